// The table-driven CRC-16 against its definition bit by bit, and its published check values.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "parsers/crc16.h"

using namespace mux;

namespace {

// The definition: each bit, most significant first, shifted into the register.
uint16_t crc16_bitwise(uint16_t crc, std::span<const uint8_t> bytes) {
  for (uint8_t byte : bytes)
    for (int bit = 7; bit >= 0; --bit) {
      bool top = crc & 0x8000;
      crc = static_cast<uint16_t>(crc << 1);
      if (top != static_cast<bool>((byte >> bit) & 1)) crc ^= CRC16_POLY;
    }
  return crc;
}

TEST(Crc16, CheckValuesOfTheNineDigits) {
  struct Case {
    const char* name;
    uint16_t init;
    uint16_t check;
  };
  const Case cases[] = {
      {"from zero (CRC-16/BUYPASS)", 0x0000, 0xFEE8},
      {"from all ones (CRC-16/CMS)", 0xFFFF, 0xAEE7},
  };
  const std::vector<uint8_t> digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  for (const Case& c : cases) EXPECT_EQ(crc16(c.init, digits), c.check) << c.name;
}

// Each way this processor runs (and the choice between them), on lengths on both sides of the
// eight-byte and the 16-byte steps, every start value class, random bytes at every alignment.
TEST(Crc16, MatchesTheBitwiseDefinitionOnRandomData) {
  std::mt19937 rng(20261231);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> data(4100);
  for (uint8_t& b : data) b = static_cast<uint8_t>(byte(rng));
  std::uniform_int_distribution<size_t> length(0, data.size());
  std::uniform_int_distribution<uint32_t> init(0, 0xFFFF);
  for (int round = 0; round < 1200; ++round) {
    size_t n = round < 200 ? static_cast<size_t>(round) : length(rng);
    size_t from = std::uniform_int_distribution<size_t>(0, data.size() - n)(rng);
    auto start = static_cast<uint16_t>(init(rng));
    std::span<const uint8_t> bytes(data.data() + from, n);
    uint16_t defined = crc16_bitwise(start, bytes);
    ASSERT_EQ(crc16(start, bytes), defined)
        << "length " << n << " from offset " << from << " start " << start;
    for (crc16_method method : {crc16_method::table, crc16_method::clmul}) {
      if (!crc16_method_runs(method)) continue;
      ASSERT_EQ(crc16_with(method, start, bytes), defined)
          << "way " << static_cast<int>(method) << ", length " << n << " from offset " << from
          << " start " << start;
    }
  }
  EXPECT_TRUE(crc16_method_runs(crc16_method::table));
}

// A frame's CRC is taken over two ranges in turn: any split gives the CRC of the whole.
TEST(Crc16, SplitAnywhereGivesTheWhole) {
  std::vector<uint8_t> data(61);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  std::span<const uint8_t> all(data);
  uint16_t whole = crc16(0x1234, all);
  for (size_t cut = 0; cut <= data.size(); ++cut)
    EXPECT_EQ(crc16(crc16(0x1234, all.first(cut)), all.subspan(cut)), whole) << "cut at " << cut;
}

// A message followed by its own CRC, big-endian, comes to zero: how AC-3 checks its frames.
TEST(Crc16, MessageWithItsCrcComesToZero) {
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ (i >> 3));
  uint16_t crc = crc16(0, data);
  data.push_back(static_cast<uint8_t>(crc >> 8));
  data.push_back(static_cast<uint8_t>(crc));
  EXPECT_EQ(crc16(0, data), 0);
}

}  // namespace
