// Both programs on 20-second recordings at broadcast bit rates (SD at the DVD maximum, HD at
// the ATSC maximum), made at test time: the decoder buffer fills, so its model must hold
// exactly, and every byte of both streams must arrive.
#include <gtest/gtest.h>

#include "tests/e2e/consumer_checks.h"
#include "tests/support/generated_media.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"

namespace {

struct layout_case {
  const char* name;
  const char* kind;             // long_media kind
  const char* tywrite_options;  // nullptr: the transport stream itself, through packetmux
  const char* chunkmux_options;
};

const layout_case LAYOUTS[] = {
    {"sd_ac3_ts", "sd_ac3", nullptr, ""},
    {"sd_mp2_ts", "sd_mp2", nullptr, ""},
    {"hd_ac3_ts", "hd_ac3", nullptr, ""},
    {"hd_mp2_ts", "hd_mp2", nullptr, ""},
    {"sd_ac3_ty", "sd_ac3", "", ""},
    {"sd_mp2_ty", "sd_mp2", "", ""},
    {"hd_ac3_ty", "hd_ac3", "", ""},
    {"hd_mp2_ty", "hd_mp2", "", ""},
    {"hd_ac3_ts_in_ty", "hd_ac3", "--transport", "-3"},
};

void PrintTo(const layout_case& c, std::ostream* os) {
  *os << c.name;
}

class LongRecording : public testing::TestWithParam<layout_case> {};

std::string recording_for(const layout_case& c, const long_recording& m) {
  if (!c.tywrite_options) return m.ts;
  std::string options = c.tywrite_options;
  return generated_media(std::string(c.name) + ".ty",
                         std::string(TYWRITE_PATH) + " -q " + options + " '" + m.ts + "' \"$OUT\"");
}

TEST_P(LongRecording, FillsTheDecoderBufferExactlyAndLosesNothing) {
  REQUIRE_MEDIA_TOOLS();
  const layout_case& c = GetParam();
  SKIP_UNLESS_REPRESENTATIVE(std::string(c.name) == "hd_ac3_ts" ||
                             std::string(c.name) == "sd_mp2_ty");
  long_recording m = long_media(c.kind);
  ASSERT_FALSE(m.ts.empty()) << "ffmpeg could not make the " << c.kind << " media";
  std::string in = recording_for(c, m);
  ASSERT_FALSE(in.empty());
  std::string out = make_temp_dir(c.name) + "/out.mpg";
  std::vector<std::string> args = {c.tywrite_options ? CHUNKMUX_PATH : PACKETMUX_PATH, "-y"};
  if (*c.chunkmux_options) args.push_back(c.chunkmux_options);
  args.insert(args.end(), {in, out});
  run_result r = run_program_at(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
  check_output({m.ts, m.m2v, m.audio_es, m.audio_format, m.video_probe, m.audio_probe}, out,
               c.name);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LongRecording, testing::ValuesIn(LAYOUTS),
                         [](const testing::TestParamInfo<layout_case>& i) {
                           return std::string(i.param.name);
                         });

// The video with every sequence header declaring `kbps` instead of its rate.
std::string with_declared_rate(const std::string& m2v, uint32_t kbps) {
  std::string bytes = read_file(m2v);
  uint32_t value = kbps * 1000 / 400;  // bit_rate_value: 18 bits of 400 bit/s
  for (size_t i = bytes.find("\x00\x00\x01\xB3", 0, 4);
       i != std::string::npos && i + 11 <= bytes.size();
       i = bytes.find("\x00\x00\x01\xB3", i + 4, 4)) {
    auto* h = reinterpret_cast<unsigned char*>(bytes.data() + i + 4);
    h[4] = static_cast<unsigned char>(value >> 10);
    h[5] = static_cast<unsigned char>(value >> 2);
    h[6] = static_cast<unsigned char>((h[6] & 0x3F) | ((value & 3) << 6));
  }
  return bytes;
}

// Packs arrive at the mux rate, which comes from the rates the streams declare. A recording
// that declares 2 Mbit/s and carries 9.8 would be late at that pace: the rate rises, said once,
// and the output is as exact as ever.
TEST(LongRecording, TheMuxRateRisesWhereTheRecordingNeedsMore) {
  REQUIRE_MEDIA_TOOLS();
  long_recording m = long_media("sd_ac3");
  ASSERT_FALSE(m.ts.empty());
  std::string dir = make_temp_dir("declared_rate");
  std::string m2v = dir + "/low.m2v";
  write_file(m2v, with_declared_rate(m.m2v, 2000));
  std::string ts = dir + "/low.ts";
  run_result mux = run_program_at({"/usr/bin/ffmpeg",
                                   "-nostdin",
                                   "-v",
                                   "error",
                                   "-y",
                                   "-fflags",
                                   "+genpts",
                                   "-i",
                                   m2v,
                                   "-itsoffset",
                                   "0.073367",
                                   "-i",
                                   m.audio_es,
                                   "-map",
                                   "0:v",
                                   "-map",
                                   "1:a",
                                   "-c",
                                   "copy",
                                   "-f",
                                   "mpegts",
                                   ts});
  ASSERT_EQ(mux.status, 0) << mux.err;
  std::string out = dir + "/out.mpg";
  run_result r = run_program_at({PACKETMUX_PATH, "-y", ts, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Video bit rate is 2000000 bits/sec."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Mux rate raised from 3.58 to "), std::string::npos) << r.err;
  check_output({ts, m2v, m.audio_es, m.audio_format, m.video_probe, m.audio_probe}, out,
               "declared 2 Mbit/s");
}

}  // namespace
