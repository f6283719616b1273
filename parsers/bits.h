// Bit fields most significant bit first over a byte buffer, and the PES timestamp field.
#pragma once

#include <cstdint>
#include <span>

namespace mux {

// One bit cursor; the module works on the cursor last given to bits_init.
struct bs {
  uint8_t bit = 7;  // next bit in the current byte: 7 most significant
  uint8_t* ptr = nullptr;
};

// Makes `cursor` current, at the first bit of `buffer`.
void bits_init(bs& cursor, uint8_t* buffer);
// ORs one bit into the buffer and advances.
void put_bit(uint32_t value);
// Writes the low `count` bits of value, most significant first; bits are ORed, never cleared.
void put_bits(uint8_t count, uint32_t value);
// Reads one bit and advances.
uint32_t get_bit();
// Reads `count` bits; beyond 32 only the last 32 remain.
uint32_t get_bits(uint8_t count);
// Moves the cursor n whole bytes on.
void skip_bytes(uint32_t n);
// The byte after the last one written or read; the cursor must be byte-aligned.
uint8_t* bits_end();

// The 33-bit value of a 5-byte PES timestamp field; prefix and marker bits are ignored.
uint64_t get_timestamp(const uint8_t* p);

// `count` bytes from `pos` lie inside `buf`.
inline bool bytes_in(std::span<const uint8_t> buf, uint64_t pos, uint64_t count) {
  return pos <= buf.size() && buf.size() - pos >= count;
}

}  // namespace mux
