// The outputs on the test media, byte for byte: their SHA-256 values were recorded before the
// programs were made faster (and again when the packs began to arrive at the mux rate), and any
// change of the bytes shows here.
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

struct identity_case {
  const char* media;    // committed file, or a transport stream that tywrite lays out first
  const char* tywrite;  // nullptr: the media is converted as it is; else tywrite's options
  const char* options;  // program options before the names, "" for none
  const char* sha256;
};

// A transport stream and its TY layout give the same program stream.
const identity_case CASES[] = {
    {"sd_ac3.ts", nullptr, "", "ae17200e65c44649a99c18fb861cff96bc3349983ebd0bb9bd68e80973ea0839"},
    {"hd_ac3.ts", nullptr, "", "32f7c36f40a7e0a3a135096021a481de222353fb349981a11bbc6a23b9298b81"},
    {"pal_mp2.ts", nullptr, "", "01d509c259f1735205897ed0d5910c9ce1431800a274e88d9fba19f4371b0717"},
    {"sd_ac3_44k.ts", nullptr, "",
     "853079dd0fe45732728687ca9e7e9a7ea44996f288fa79891bcd5576112554a6"},
    {"sd_mp2.ts", nullptr, "", "a11a07f8b40079b65200225c3940b826a16e8dd26f489b7283d4a2aabe9f8efc"},
    {"sample.ty", nullptr, "", "ae17200e65c44649a99c18fb861cff96bc3349983ebd0bb9bd68e80973ea0839"},
    {"sd_ac3.ts", "", "", "ae17200e65c44649a99c18fb861cff96bc3349983ebd0bb9bd68e80973ea0839"},
    {"hd_ac3.ts", "", "", "32f7c36f40a7e0a3a135096021a481de222353fb349981a11bbc6a23b9298b81"},
    {"pal_mp2.ts", "", "", "01d509c259f1735205897ed0d5910c9ce1431800a274e88d9fba19f4371b0717"},
    {"sd_ac3_44k.ts", "", "", "853079dd0fe45732728687ca9e7e9a7ea44996f288fa79891bcd5576112554a6"},
    {"sd_mp2.ts", "", "", "a11a07f8b40079b65200225c3940b826a16e8dd26f489b7283d4a2aabe9f8efc"},
    {"hd_ac3.ts", "--transport", "-3",
     "32f7c36f40a7e0a3a135096021a481de222353fb349981a11bbc6a23b9298b81"},
    {"sd_ac3.ts", "", "-A", "b06f6e06cd2b710ad0aeffa28054f559ba8895402325babdee5bb1aec621c363"},
    {"sd_ac3.ts", nullptr, "--dvd",
     "0efe84fd21b1f0457f3d0b6ef2afeff95af4f8b0b33b72608bb8942f1c009c27"},
    {"sd_ac3.ts", "", "--dvd", "0efe84fd21b1f0457f3d0b6ef2afeff95af4f8b0b33b72608bb8942f1c009c27"},
    {"pal_mp2.ts", nullptr, "--dvd",
     "d5d3efc2de78ecd7f08fc10250dd47d000e57c2cbe02e5ba639bb33597f71fcc"},
};

std::string sha256_of(const std::string& path) {
  run_result r = run_program_at({"/usr/bin/sha256sum", path});
  return r.out.substr(0, 64);
}

// The input of a case: the committed file, or tywrite's layout of it.
std::string input_of(const identity_case& c, const std::string& dir) {
  if (!c.tywrite) return media_path(c.media);
  std::string ty = dir + "/in.ty";
  std::vector<std::string> args = {TYWRITE_PATH, "-q"};
  if (*c.tywrite) args.push_back(c.tywrite);
  args.insert(args.end(), {media_path(c.media), ty});
  run_result w = run_program_at(args);
  EXPECT_EQ(w.status, 0) << w.err;
  return ty;
}

TEST(OutputIdentity, OutputsAreTheRecordedBytes) {
  std::string dir = make_temp_dir("identity");
  for (const identity_case& c : CASES) {
    std::string label = std::string(c.media) + (c.tywrite ? " as TY " : " ") +
                        (c.tywrite ? c.tywrite : "") + " " + c.options;
    std::string in = input_of(c, dir);
    bool ty = c.tywrite || std::string(c.media).ends_with(".ty");
    std::vector<std::string> args = {ty ? CHUNKMUX_PATH : PACKETMUX_PATH, "-y"};
    if (*c.options) args.push_back(c.options);
    std::string out = dir + "/out.mpg";
    args.insert(args.end(), {in, out});
    run_result r = run_program_at(args);
    ASSERT_EQ(r.status, 0) << label << ":\n" << r.err;
    EXPECT_EQ(sha256_of(out), c.sha256) << label;
  }
}

}  // namespace
