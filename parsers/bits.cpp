/*
 * Packs and unpacks bit fields through one shared cursor: bits_init keeps the address of the
 * caller's bs, so it must run first and that object must outlive the put, get and skip calls that
 * move it.
 */
#include "parsers/bits.h"

#include "common/bytes.h"
#include "common/diag.h"

namespace mux {

namespace {

bs* current = nullptr;

void advance_bit() {
  if (current->bit == 0) {
    current->bit = 7;
    ++current->ptr;
  } else {
    --current->bit;
  }
}

}  // namespace

void bits_init(bs& cursor, uint8_t* buffer) {
  current = &cursor;
  cursor.ptr = buffer;
  cursor.bit = 7;
}

void put_bit(uint32_t value) {
  *current->ptr |= static_cast<uint8_t>((value & 1) << current->bit);
  advance_bit();
}

void put_bits(uint8_t count, uint32_t value) {
  for (int i = count - 1; i >= 0; --i) put_bit((value >> i) & 1);
}

uint32_t get_bit() {
  uint32_t bit = (*current->ptr >> current->bit) & 1;
  advance_bit();
  return bit;
}

uint32_t get_bits(uint8_t count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 1) | get_bit();
  return value;
}

void skip_bytes(uint32_t n) {
  current->ptr += n;
}

uint8_t* bits_end() {
  struct bs* bs = current;
  MUX_ASSERT(bs->bit == 7);
  return bs->ptr;
}

uint64_t get_timestamp(const uint8_t* p) {
  // Bits 3-1 of the first byte land at 32-30, then two 15-bit groups at 29-15 and 14-0, each group
  // losing its marker bit.
  return (uint64_t{p[0] & 0x0Eu} << 29) | (uint64_t{get16(p + 1) & 0xFFFEu} << 14) |
         (get16(p + 3) >> 1);
}

}  // namespace mux
