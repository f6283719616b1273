// The CRC-16 of AC-3 and MPEG audio frames: x^16 + x^15 + x^2 + 1, most significant bit first.
#pragma once

#include <cstdint>
#include <span>

namespace mux {

constexpr uint16_t CRC16_POLY = 0x8005;

// The CRC-16 register after feeding `bytes` to it from the value `crc`, eight bytes a step.
uint16_t crc16(uint16_t crc, std::span<const uint8_t> bytes);

}  // namespace mux
