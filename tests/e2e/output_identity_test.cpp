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
    {"sd_ac3.ts", nullptr, "", "e58db4ba187929588e7a13a082b51b16788b9b7c245865bd9cd6d9551d78f730"},
    {"hd_ac3.ts", nullptr, "", "550419882d9e0c4821a463848d35a10207bbcade9a46533a520b7e9f9ed8068f"},
    {"pal_mp2.ts", nullptr, "", "56b2091576f65b4837a35b647aae5e06db9be0217e98f7ef65ce8e8a17f24afd"},
    {"sd_ac3_44k.ts", nullptr, "",
     "39496cf9b24afa8465710d7bcb4c94c333fdafd89609bf4874767e7aa99b7769"},
    {"sd_mp2.ts", nullptr, "", "7ddee6ee81f95f89ee1adcf8b370fd121fd9137d781ad96b15a0a9367775d30a"},
    {"sample.ty", nullptr, "", "e58db4ba187929588e7a13a082b51b16788b9b7c245865bd9cd6d9551d78f730"},
    {"sd_ac3.ts", "", "", "e58db4ba187929588e7a13a082b51b16788b9b7c245865bd9cd6d9551d78f730"},
    {"hd_ac3.ts", "", "", "550419882d9e0c4821a463848d35a10207bbcade9a46533a520b7e9f9ed8068f"},
    {"pal_mp2.ts", "", "", "56b2091576f65b4837a35b647aae5e06db9be0217e98f7ef65ce8e8a17f24afd"},
    {"sd_ac3_44k.ts", "", "", "39496cf9b24afa8465710d7bcb4c94c333fdafd89609bf4874767e7aa99b7769"},
    {"sd_mp2.ts", "", "", "7ddee6ee81f95f89ee1adcf8b370fd121fd9137d781ad96b15a0a9367775d30a"},
    {"hd_ac3.ts", "--transport", "-3",
     "550419882d9e0c4821a463848d35a10207bbcade9a46533a520b7e9f9ed8068f"},
    {"sd_ac3.ts", "", "-A", "2f12d9dff0e8c4b47f4eeed6b70428ca39fb4bd06ec458a93106933c638bfba8"},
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
