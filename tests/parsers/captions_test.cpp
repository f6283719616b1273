// The A/53 cc_data user data that carries caption pairs in a picture.
#include <gtest/gtest.h>

#include <vector>

#include "parsers/captions.h"

using namespace mux;

namespace {

TEST(A53UserData, HoldsEachPairWithItsField) {
  const caption_pair pairs[] = {{1, {0x94, 0x2C}}, {2, {0x80, 0x80}}, {1, {0xC1, 0xC2}}};
  // The 0xEE fill makes a byte the writer skipped show up in the comparison. Three pairs take 11
  // header bytes, 9 of constructs and the closing 0xFF, 21 in all.
  std::vector<uint8_t> out(a53_user_data_bytes(3), 0xEE);
  ASSERT_EQ(write_a53_user_data(pairs, out.data()), out.size());
  const std::vector<uint8_t> expected = {0x00, 0x00, 0x01, 0xB2, 'G',  'A',
                                         '9',  '4',  0x03, 0xC3, 0xFF,  // header, 3 pairs
                                         0xFC, 0x94, 0x2C,              // field 1
                                         0xFD, 0x80, 0x80,              // field 2
                                         0xFC, 0xC1, 0xC2, 0xFF};
  EXPECT_EQ(out, expected);
}

TEST(A53UserData, TakesAtMostThirtyOnePairs) {
  std::vector<caption_pair> pairs(40);
  // The buffer has room for MAX_CC_COUNT pairs only, though 40 are passed: cc_count has five bits,
  // so the writer must stop at 31, and the count byte becomes 0xC0 | 31 = 0xDF.
  std::vector<uint8_t> out(a53_user_data_bytes(MAX_CC_COUNT));
  EXPECT_EQ(write_a53_user_data(pairs, out.data()), a53_user_data_bytes(MAX_CC_COUNT));
  EXPECT_EQ(out[9], 0xC0 | MAX_CC_COUNT);
}

}  // namespace
