// The CRC-16 of AC-3 and MPEG audio frames: x^16 + x^15 + x^2 + 1, most significant bit first.
#pragma once

#include <cstdint>
#include <span>

namespace mux {

constexpr uint16_t CRC16_POLY = 0x8005;

// The CRC-16 register after feeding `bytes` to it from the value `crc`: by carry-less
// multiplication where the processor has it and the bytes are many, else eight bytes a step
// by tables.
uint16_t crc16(uint16_t crc, std::span<const uint8_t> bytes);

// The two ways of this build, each of which must give the same register.
enum class crc16_method { table, clmul };
bool crc16_method_runs(crc16_method method);
// crc16 by the given way, which must run here (the carry-less one takes 16 bytes or more;
// fewer go by the table).
uint16_t crc16_with(crc16_method method, uint16_t crc, std::span<const uint8_t> bytes);

}  // namespace mux
