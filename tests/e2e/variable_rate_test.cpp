// A sequence header whose bit_rate_value is the variable-rate marker (0x3FFFF, what ffmpeg
// writes without -maxrate) names no rate: the highest rate of the stream's level stands in for
// it, so an SD recording declares a mux rate it can use instead of one of 157 Mbit/s.
#include <gtest/gtest.h>

#include "tests/e2e/consumer_checks.h"
#include "tests/support/generated_media.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"
#include "tests/tools/ps_check/ps_check.h"

namespace {

const std::string FFMPEG = "/usr/bin/ffmpeg -nostdin -v error -y ";

// 6 Mbit/s MPEG-2 main profile at main level, no maximum rate: the header carries the marker.
source_streams variable_rate_source() {
  std::string m2v = generated_media(
      "vbr_sd.m2v", FFMPEG +
                        "-f lavfi -i 'testsrc2=size=720x480:rate=30000/1001' -t 20 "
                        "-c:v mpeg2video -b:v 6M -g 15 -bf 2 -threads 4 -f mpeg2video \"$OUT\"");
  long_recording audio = long_media("sd_ac3");
  std::string ts = generated_media(
      "vbr_sd_ac3.ts", FFMPEG + "-fflags +genpts -i '" + m2v + "' -itsoffset 0.073367 -i '" +
                           audio.audio_es + "' -map 0:v -map 1:a -c copy -f mpegts \"$OUT\"");
  return {ts, m2v, audio.audio_es, "ac3", audio.video_probe, audio.audio_probe};
}

uint32_t mux_rate_of(const std::string& path) {
  return check_program_stream_file(path).mux_rate;
}

struct rate_case {
  const char* name;
  bool ty;
};

TEST(VariableRate, TheLevelsHighestRateStandsInForTheMarker) {
  REQUIRE_MEDIA_TOOLS();
  source_streams src = variable_rate_source();
  ASSERT_FALSE(src.ts.empty() || src.m2v.empty());
  std::string dir = make_temp_dir("variable_rate");
  for (const rate_case& c : {rate_case{"transport stream", false}, rate_case{"TY", true}}) {
    std::string in = src.ts;
    if (c.ty) {
      in = dir + "/in.ty";
      run_result w = run_program_at({TYWRITE_PATH, "-q", src.ts, in});
      ASSERT_EQ(w.status, 0) << w.err;
    }
    std::string out = dir + "/out.mpg";
    run_result r = run_program_at({c.ty ? CHUNKMUX_PATH : PACKETMUX_PATH, "-dr", "-y", in, out});
    ASSERT_EQ(r.status, 0) << c.name << ":\n" << r.err;
    EXPECT_NE(r.err.find("Video bit rate is variable, at most 15000 Kbit/sec.\n"),
              std::string::npos)
        << c.name << ":\n"
        << r.err;
    EXPECT_NE(r.err.find("Reported datarate variable, at most 15384 Kbit/sec. (15000+384)\n"),
              std::string::npos)
        << c.name << ":\n"
        << r.err;
    EXPECT_NE(r.err.find("mplex -f 8 -V "), std::string::npos) << c.name << ":\n" << r.err;
    // (15000 + 384) kbit/s x 1.5 in units of 50 bytes/s.
    EXPECT_EQ(mux_rate_of(out), 57690u) << c.name;
    check_output(src, out, c.name);
  }
}

}  // namespace
