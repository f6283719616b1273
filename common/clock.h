// Clock values: 27 MHz system clock ticks modulo 300 x 2^33, and 33-bit 90 kHz timestamps.
#pragma once

#include <cstdint>

namespace mux {

using scr_t = uint64_t;

constexpr scr_t SCR_MODULUS = 300ULL << 33;   // 0x25800000000 ticks
constexpr scr_t SCR_HALF = SCR_MODULUS / 2;   // 300 x 2^32: the ordering horizon
constexpr scr_t SCR_UNSET = 2048ULL << 32;    // above SCR_MODULUS: no clock value
constexpr uint64_t PTS_NONE = 1ULL << 34;     // outside the 33-bit range: no timestamp
constexpr uint64_t PTS_MODULUS = 1ULL << 33;  // 90 kHz timestamps wrap here
constexpr scr_t TICKS_PER_PTS = 300;          // 27 MHz ticks per 90 kHz tick
constexpr scr_t TICKS_PER_MS = 27000;
constexpr scr_t TICKS_PER_SECOND = 27000000;

// (a + b) mod SCR_MODULUS.
scr_t scr_add(scr_t a, scr_t b);
// (a - b) mod SCR_MODULUS, always in [0, SCR_MODULUS).
scr_t scr_sub(scr_t a, scr_t b);
// a is later than b: 0 < scr_sub(a, b) < half the modulus.
bool scr_gt(scr_t a, scr_t b);
// a is earlier than b: scr_gt(b, a).
bool scr_lt(scr_t a, scr_t b);
// a equals b or is later than b.
bool scr_ge(scr_t a, scr_t b);
// (a - b) mod 2^33 on 90 kHz timestamps.
uint64_t pts_sub(uint64_t a, uint64_t b);
// How much later a is than b on 90 kHz timestamps, across a wrap: in [-2^32, 2^32).
int64_t pts_diff(uint64_t a, uint64_t b);
// How much later a is than b in clock ticks, across a wrap: in [-SCR_HALF, SCR_HALF).
int64_t scr_diff(scr_t a, scr_t b);

// label, the value, " (base.ext) " and "seconds.ticks\n" of the 90 kHz count.
void print_scr(const char* label, scr_t value);
// label, then the value in decimal and one space.
void print_u64(const char* label, uint64_t value);

}  // namespace mux
