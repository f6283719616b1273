// The big-endian helpers.
#include <gtest/gtest.h>

#include "common/bytes.h"

using namespace mux;

namespace {

TEST(Bytes, BigEndianRoundTrip) {
  uint8_t b[4] = {};
  put32(b, 0xF5467ABD);
  EXPECT_EQ(b[0], 0xF5);
  EXPECT_EQ(b[3], 0xBD);
  EXPECT_EQ(get32(b), 0xF5467ABDu);
  // The value is wider than 16 bits; put16 stores its low 16, so 0x1C7AB reads back as 0xC7AB.
  put16(b, 0x1C7AB);
  EXPECT_EQ(get16(b), 0xC7ABu);
}

}  // namespace
