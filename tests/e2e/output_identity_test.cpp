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
    {"sd_ac3.ts", nullptr, "", "4967e956dc1f86c1f0bde9370275deafeb64cdab6814532417d4a26316ff8f85"},
    {"hd_ac3.ts", nullptr, "", "c72d4895662d4b9e96f29efa452e92106ddf413488d6e815a88a74b102bca0f1"},
    {"pal_mp2.ts", nullptr, "", "5c83f03a4dd2018577379e1665e1362d699c2dc9e9be05dd826c094a47d87727"},
    {"sd_ac3_44k.ts", nullptr, "",
     "80703816682b79b1c014dd35f0d8d64de9fb7e3b42e18e96ff25c22472408d5c"},
    {"sd_mp2.ts", nullptr, "", "e292b09529847483b61e70b19b28ecc7eab29b776aa9870f36003a56c1f08adc"},
    {"sample.ty", nullptr, "", "4967e956dc1f86c1f0bde9370275deafeb64cdab6814532417d4a26316ff8f85"},
    {"sd_ac3.ts", "", "", "4967e956dc1f86c1f0bde9370275deafeb64cdab6814532417d4a26316ff8f85"},
    {"hd_ac3.ts", "", "", "c72d4895662d4b9e96f29efa452e92106ddf413488d6e815a88a74b102bca0f1"},
    {"pal_mp2.ts", "", "", "5c83f03a4dd2018577379e1665e1362d699c2dc9e9be05dd826c094a47d87727"},
    {"sd_ac3_44k.ts", "", "", "80703816682b79b1c014dd35f0d8d64de9fb7e3b42e18e96ff25c22472408d5c"},
    {"sd_mp2.ts", "", "", "e292b09529847483b61e70b19b28ecc7eab29b776aa9870f36003a56c1f08adc"},
    {"hd_ac3.ts", "--transport", "-3",
     "c72d4895662d4b9e96f29efa452e92106ddf413488d6e815a88a74b102bca0f1"},
    {"sd_ac3.ts", "", "-A", "feceefe4d343e0852d430de9e8dc7b03cd234c95807f1a931f2f6f341f701816"},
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
