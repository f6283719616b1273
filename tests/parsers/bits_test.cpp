// The bit cursor on the pack header pattern, and PES timestamp fields.
#include <gtest/gtest.h>

#include "parsers/bits.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

TEST(Bits, WriterOrsFieldsMostSignificantFirst) {
  // The writer ORs its bits into memory, so the buffer has to be zero before the first field.
  uint8_t buf[8] = {};
  bs w;
  // Makes w the current cursor. put_bits and bits_end take no cursor argument, so they work on the
  // one initialised last.
  bits_init(w, buf);
  put_bits(2, 1);
  put_bits(6, 0x3F);
  EXPECT_EQ(buf[0], 0x7F);
  EXPECT_EQ(bits_end(), buf + 1);
  bits_init(w, buf + 1);
  put_bits(8, 0x1FF);  // bits above the count are ignored
  put_bits(0, 0xFFFFFFFF);
  put_bits(32, 0x80000001);
  EXPECT_EQ(buf[1], 0xFF);
  EXPECT_EQ(buf[2], 0x80);
  EXPECT_EQ(buf[5], 0x01);
  EXPECT_EQ(bits_end(), buf + 6);
}

// The SCR field of a pack header: '01', 3 bits, marker, 15, marker, 15, marker, 9, marker.
TEST(Bits, PackHeaderScrField) {
  uint64_t base = 0x1ABCDEF12ULL;  // 33 bits
  uint32_t ext = 0x155;
  uint8_t buf[6] = {};
  bs w;
  bits_init(w, buf);
  put_bits(2, 1);
  put_bits(3, static_cast<uint32_t>(base >> 30));
  put_bits(1, 1);
  // The shifted value still carries the upper three bits of the base; put_bits drops them because
  // it keeps only the low 15. The fields add up to 48 bits, hence the end at buf + 6.
  put_bits(15, static_cast<uint32_t>(base >> 15));
  put_bits(1, 1);
  put_bits(15, static_cast<uint32_t>(base));
  put_bits(1, 1);
  put_bits(9, ext);
  put_bits(1, 1);
  EXPECT_EQ(bits_end(), buf + 6);
  const uint8_t expected[6] = {0x76, 0xBC, 0xDF, 0x78, 0x96, 0xAB};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(buf[i], expected[i]) << "byte " << i;
}

TEST(Bits, ReaderTakesNibblesAndKeepsLast32) {
  uint8_t buf[6] = {0xA5, 0x12, 0x34, 0x56, 0x78, 0x9A};
  bs r;
  bits_init(r, buf);
  EXPECT_EQ(get_bits(4), 0xAu);
  EXPECT_EQ(get_bits(4), 0x5u);
  // A count of zero returns 0 and leaves the cursor where it was, as the next check shows.
  EXPECT_EQ(get_bits(0), 0u);
  EXPECT_EQ(bits_end(), buf + 1);
  bits_init(r, buf);
  EXPECT_EQ(get_bits(40), 0x12345678u);  // counts above 32 keep the last 32 bits
  skip_bytes(1);
  EXPECT_EQ(bits_end(), buf + 6);
}

// After three bits the cursor stands inside a byte, where no end pointer exists, so bits_end must
// fail its assertion.
TEST(Bits, EndRequiresByteAlignment) {
  uint8_t buf[2] = {};
  bs r;
  bits_init(r, buf);
  get_bits(3);
  exit_trap trap;
  stderr_capture err;
  EXPECT_THROW(bits_end(), program_exit_request);
  EXPECT_NE(err.text().find("Assertion failed: bs->bit == 7, file bits.cpp, line "),
            std::string::npos);
}

struct timestamp_case {
  uint8_t field[5];
  uint64_t value;
};

// The 33 bits lie in groups of 3, 15 and 15, each followed by a marker bit. In the third case the
// middle group is 2 and the last is 24464: 2 * 32768 + 24464 = 90000.
TEST(Bits, TimestampFieldIgnoresPrefixAndMarkers) {
  const timestamp_case cases[] = {
      {{0x21, 0x00, 0x01, 0x00, 0x01}, 0},
      {{0x3F, 0xFF, 0xFF, 0xFF, 0xFF}, (1ULL << 33) - 1},
      {{0x31, 0x00, 0x05, 0xBF, 0x21}, 90000},
      {{0x00, 0x00, 0x00, 0x00, 0x00}, 0},  // markers cleared: still read
  };
  for (const timestamp_case& c : cases) EXPECT_EQ(get_timestamp(c.field), c.value);
}

}  // namespace
