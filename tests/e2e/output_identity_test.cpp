// The outputs on the test media, byte for byte: their SHA-256 values were recorded before the
// programs were made faster, and any change of the bytes shows here.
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
    {"sd_ac3.ts", nullptr, "", "26324dc05a10c5e18923f42d44818a097b90057fe3939696222c31102170c997"},
    {"hd_ac3.ts", nullptr, "", "44f4e54d708da1778aa4c5fa530c9fffe1e6d1cc5bc11c7cab739a7bf01bf4e7"},
    {"pal_mp2.ts", nullptr, "", "f7ef28b6623e477606bb0918778fb1b5a4cc715c8e8ced27033250f1d00205c5"},
    {"sd_ac3_44k.ts", nullptr, "",
     "ae561cae56c7c0938892ffb767c94bf6fa25800f9ee02e04783f0e165f02a300"},
    {"sd_mp2.ts", nullptr, "", "5ab8c88806e513056741eb25804333fc24e46820a1f25985a9290d133f5c5bb6"},
    {"sample.ty", nullptr, "", "26324dc05a10c5e18923f42d44818a097b90057fe3939696222c31102170c997"},
    {"sd_ac3.ts", "", "", "26324dc05a10c5e18923f42d44818a097b90057fe3939696222c31102170c997"},
    {"hd_ac3.ts", "", "", "44f4e54d708da1778aa4c5fa530c9fffe1e6d1cc5bc11c7cab739a7bf01bf4e7"},
    {"pal_mp2.ts", "", "", "f7ef28b6623e477606bb0918778fb1b5a4cc715c8e8ced27033250f1d00205c5"},
    {"sd_ac3_44k.ts", "", "", "ae561cae56c7c0938892ffb767c94bf6fa25800f9ee02e04783f0e165f02a300"},
    {"sd_mp2.ts", "", "", "5ab8c88806e513056741eb25804333fc24e46820a1f25985a9290d133f5c5bb6"},
    {"hd_ac3.ts", "--transport", "-3",
     "44f4e54d708da1778aa4c5fa530c9fffe1e6d1cc5bc11c7cab739a7bf01bf4e7"},
    {"sd_ac3.ts", "", "-A", "4520d449f676a897e2ccf80444809ea6db6c19753b86682db7c9386b7598e604"},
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
