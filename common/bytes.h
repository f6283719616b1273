// Big-endian field access, start code searches and whole reads of the input.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <span>

namespace mux {

constexpr uint32_t NOT_FOUND = 0xFFFFFFFF;  // "-1" of the unsigned searches

inline uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t get64(const uint8_t* p) {
  return (uint64_t{get32(p)} << 32) | get32(p + 4);
}
inline void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// First pos >= from with pos + 2 < end where 00 00 01 stands, or NOT_FOUND. Reads only bytes
// before `end` and inside `buf`.
uint32_t find_start_code(std::span<const uint8_t> buf, uint32_t from, uint32_t end);

// The start code searches of this build: the plain one, the reference, and the vector ones;
// find_start_code runs the widest that the processor has.
enum class prefix_search { plain, sse2, avx2, avx512 };
bool prefix_search_runs(prefix_search kind);
prefix_search widest_prefix_search();
// find_start_code by the given search, which must run here.
uint32_t find_start_code_with(prefix_search kind, std::span<const uint8_t> buf, uint32_t from,
                              uint32_t end);

// First i with from <= i < end where the four bytes at i equal `value` big-endian, or
// NOT_FOUND. A match needs all four bytes inside `buf`.
uint32_t find_u32(std::span<const uint8_t> buf, uint32_t value, uint32_t from, uint32_t end);

// The name of the input, for the messages about reading it.
// The input's name for messages, and how many bytes were read from it (the progress line
// shows them for a pipe).
struct input_naming {
  const char* name = nullptr;
  int64_t bytes_read = 0;

  void reset() { *this = input_naming{}; }
};
extern input_naming input_file;

// Reads until n bytes arrived or the file ended (or a signal asks the run to end: at once when
// nothing is written yet, else by a short read); returns the bytes read. A read error is fatal and
// names the input ("reading rec.ts: ...", "rec.ts is a directory").
size_t read_full(int fd, uint8_t* buf, size_t n);

// Positions the input at byte `offset` from its start; fatal "lseek failed" when it cannot.
off_t seek_input(int fd, off_t offset);

// Positions the input, now at byte `at`, at byte `offset`: by seeking, or on an input that
// cannot seek (a pipe) by reading forward. Fatal "lseek failed" for a pipe asked to go back.
void advance_input(int fd, off_t at, off_t offset);

}  // namespace mux
