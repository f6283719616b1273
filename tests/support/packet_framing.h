// Transport streams framed otherwise than in plain 188-byte packets, as recorders and
// broadcast equipment write them, made from a plain stream.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t PLAIN_PACKET = 188;
constexpr uint32_t M2TS_PACKET = 192;  // a 4-byte time code before each packet
constexpr uint32_t RS_PACKET = 204;    // 16 bytes of parity after each packet

// The 188-byte packets of `ts` in units of `packet_size`: M2TS with a rising 30-bit arrival
// time code, or 204 bytes with pseudo-random parity (which may hold sync bytes); 188 returns
// `ts` as it is.
std::string reframed(const std::string& ts, uint32_t packet_size);

// `n` pseudo-random bytes in which every 13th is a stray sync byte: 13 divides none of the
// packet sizes, so they line up at none.
std::string garbage(size_t n);
