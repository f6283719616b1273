// The start code searches: the plain one and the vector ones, the processor's widest chosen
// once; and the search for a four-byte value.
#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.h"  // NOT_FOUND, what the searches report when they find nothing

namespace mux {

// The bytes begin with the start code 00 00 01 `code`.
inline bool begins_with_code(std::span<const uint8_t> bytes, uint8_t code) {
  return bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1 && bytes[3] == code;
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

}  // namespace mux
