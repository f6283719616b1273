// Caption pairs read from video user data in its three forms (A/53, SCTE 20, the DVD's), from
// small hand-built blocks: each form gives its pairs with their fields, what is no caption
// data gives none, and a block cut anywhere is never read beyond its end.
#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "parsers/captions.h"
#include "parsers/user_data.h"
#include "tests/support/caption_forms.h"

using namespace mux;

namespace {

using bytes = std::vector<uint8_t>;

const bytes START = {0x00, 0x00, 0x01, 0xB2};

bytes user_data(const bytes& body) {
  bytes b = START;
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A/53 cc_data of raw constructs (marker bits, cc_valid, cc_type, two bytes each).
bytes a53_block(uint8_t flags, const bytes& constructs) {
  bytes body = {'G', 'A', '9', '4', CC_DATA_TYPE, flags, 0xFF};
  body.insert(body.end(), constructs.begin(), constructs.end());
  body.push_back(0xFF);
  return user_data(body);
}

std::string text_of(const std::vector<caption_pair>& pairs) {
  std::string text;
  char cell[16];
  for (const caption_pair& p : pairs) {
    std::snprintf(cell, sizeof cell, "%s%u:%02x%02x", text.empty() ? "" : " ", p.field, p.data[0],
                  p.data[1]);
    text += cell;
  }
  return text;
}

std::string read_text(const bytes& b) {
  std::vector<caption_pair> out;
  size_t count = read_user_data_captions(b, out);
  EXPECT_EQ(count, out.size());
  return text_of(out);
}

using enum user_data_form;

struct FormCase {
  const char* name;
  bytes block;
  user_data_form form;
  const char* pairs;  // field:bytes, in order
};

class Forms : public testing::TestWithParam<FormCase> {};

TEST_P(Forms, GiveThePairsOfTheirFields) {
  const FormCase& c = GetParam();
  std::span<const uint8_t> body(c.block.data() + START.size(), c.block.size() - START.size());
  EXPECT_EQ(caption_form_of(body), c.form) << c.name;
  EXPECT_EQ(read_text(c.block), c.pairs) << c.name;
}

const FormCase FORM_CASES[] = {
    {"a53_fields_1_and_2", a53_block(0x42, {0xFC, 0x94, 0x2C, 0xFD, 0x80, 0x80}), a53,
     "1:942c 2:8080"},
    {"a53_skips_dtvcc_and_invalid",
     a53_block(0x44, {0xFE, 0x03, 0x41, 0xFF, 0x01, 0x02, 0xF8, 0x94, 0x20, 0xFC, 0xC1, 0xC2}), a53,
     "1:c1c2"},
    {"a53_without_process_flag", a53_block(0x02, {0xFC, 0x94, 0x2C, 0xFD, 0x80, 0x80}), a53, ""},
    {"a53_count_beyond_the_block", a53_block(0x43, {0xFC, 0x94, 0x2C}), a53, "1:942c"},
    {"a53_other_type_code", user_data({'G', 'A', '9', '4', 0x06, 0x41, 0xFF, 0xFC, 0x94, 0x2C}),
     other, ""},
    {"scte20_fields_and_repeated_field",
     scte20_user_data({{1, {0x94, 0x2C}}, {2, {0x15, 0x80}}, {3, {0xC1, 0xC2}}}, 0x01), scte20,
     "1:942c 2:1580 1:c1c2"},
    {"scte20_reserved_bit_set", scte20_user_data({{1, {0x94, 0x20}}}), scte20, "1:9420"},
    {"scte20_forbidden_field_skipped", scte20_user_data({{0, {0x94, 0x20}}, {1, {0xAE, 0xAD}}}),
     scte20, "1:aead"},
    {"scte20_without_vbi_data", scte20_user_data({{1, {0x94, 0x20}}}, 0x00), other, ""},
    {"dvd_marked_pairs", dvd_user_data({0xFF, 0x94, 0x2C, 0xFE, 0x80, 0x80, 0xFF, 0xC1, 0xC2}), dvd,
     "1:942c 2:8080 1:c1c2"},
    {"dvd_ends_at_an_unmarked_triple",
     dvd_user_data({0xFF, 0x94, 0x2C, 0x00, 0x11, 0x22, 0xFF, 0x01, 0x02}), dvd, "1:942c"},
    {"afd_user_data", user_data({'D', 'T', 'G', '1', 0x41, 0xF8}), other, ""},
    {"empty_user_data", START, other, ""},
};

INSTANTIATE_TEST_SUITE_P(UserData, Forms, testing::ValuesIn(FORM_CASES),
                         [](const testing::TestParamInfo<FormCase>& i) {
                           return std::string(i.param.name);
                         });

const bytes PICTURE_HEADER = {0x00, 0x00, 0x01, 0x00, 0x00, 0x0F, 0xFF, 0xF8};
const bytes CODING_EXTENSION = {0x00, 0x00, 0x01, 0xB5, 0x8F, 0xFF, 0xF3, 0x41, 0x80};
const bytes SLICE = {0x00, 0x00, 0x01, 0x01, 0x22, 0x00, 0x00, 0x01, 0xB2, 'G', 'A', '9', '4'};

bytes joined(std::initializer_list<bytes> parts) {
  bytes b;
  for (const bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A picture as the multiplexer sends it: a group header with the DVD's captions, the picture
// header and its extension with A/53 captions, then slices (whose data looks like user data
// here, to show that they are not searched).
TEST(UserData, APictureGivesTheBlocksBeforeItsFirstSlice) {
  bytes group = {0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x40};
  bytes picture = joined({group, dvd_user_data({0xFF, 0x94, 0x20, 0xFE, 0x80, 0x80}),
                          PICTURE_HEADER, CODING_EXTENSION, a53_block(0x41, {0xFC, 0xC1, 0xC2}),
                          SLICE, a53_block(0x41, {0xFC, 0xAA, 0xAA})});
  EXPECT_EQ(read_text(picture), "1:9420 2:8080 1:c1c2");
}

TEST(UserData, AppendsToWhatTheListHolds) {
  std::vector<caption_pair> out = {caption_pair{2, {0x01, 0x02}}};
  EXPECT_EQ(read_user_data_captions(a53_block(0x41, {0xFC, 0x94, 0x2C}), out), 1u);
  EXPECT_EQ(text_of(out), "2:0102 1:942c");
}

// Every block, cut after any byte, gives at most what the whole gave, in the same order; its
// bytes lie at the end of an allocation of their own, so a read beyond them is caught under
// the sanitizers.
TEST(UserData, ABlockCutAnywhereIsReadWithinItsBytes) {
  for (const FormCase& c : FORM_CASES) {
    std::string whole = read_text(c.block);
    for (size_t length = 0; length < c.block.size(); ++length) {
      bytes cut(c.block.begin(), c.block.begin() + static_cast<ptrdiff_t>(length));
      cut.shrink_to_fit();
      std::string part = read_text(cut);
      EXPECT_EQ(whole.compare(0, part.size(), part), 0)
          << c.name << " cut to " << length << " bytes: \"" << part << "\" of \"" << whole << "\"";
    }
  }
}

}  // namespace
