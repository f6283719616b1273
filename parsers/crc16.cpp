#include "parsers/crc16.h"

#include <array>
#include <cstddef>

namespace mux {

namespace {

constexpr size_t SLICES = 8;  // bytes fed a step

using crc16_tables = std::array<std::array<uint16_t, 256>, SLICES>;

// tables[k][b]: the register after byte b and then k zero bytes, from zero. The CRC is linear,
// so the register after eight bytes is the XOR of each byte's entry at its distance from the
// end, once the register's two bytes are folded into the first two.
constexpr crc16_tables make_crc16_tables() {
  crc16_tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    auto crc = static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i)
      crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ CRC16_POLY : crc << 1);
    t[0][b] = crc;
  }
  for (size_t k = 1; k < SLICES; ++k)
    for (uint32_t b = 0; b < 256; ++b) {
      uint16_t prev = t[k - 1][b];
      t[k][b] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
    }
  return t;
}
constexpr crc16_tables CRC16_TABLES = make_crc16_tables();

uint16_t crc16_eight(uint16_t crc, const uint8_t* p) {
  const auto& t = CRC16_TABLES;
  return static_cast<uint16_t>(t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFF)] ^ t[5][p[2]] ^
                               t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
}

uint16_t crc16_byte(uint16_t crc, uint8_t b) {
  return static_cast<uint16_t>((crc << 8) ^ CRC16_TABLES[0][(crc >> 8) ^ b]);
}

}  // namespace

uint16_t crc16(uint16_t crc, std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  for (; n >= SLICES; n -= SLICES, p += SLICES) crc = crc16_eight(crc, p);
  for (; n > 0; --n, ++p) crc = crc16_byte(crc, *p);
  return crc;
}

}  // namespace mux
