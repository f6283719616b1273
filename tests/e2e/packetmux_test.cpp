// packetmux end to end on the committed transport streams and on remuxes of them, judged by
// ffprobe and ffmpeg as real consumers see the output.
#include <gtest/gtest.h>

#include "tests/e2e/consumer_checks.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"

namespace {

TEST(Packetmux, ConvertsEveryStreamForRealConsumers) {
  REQUIRE_MEDIA_TOOLS();
  std::string dir = make_temp_dir("packetmux");
  for (const recording_case& c : RECORDINGS) {
    std::string out = dir + "/out.mpg";
    run_result r = run_program_at({PACKETMUX_PATH, "-y", media_path(c.ts), out});
    ASSERT_EQ(r.status, 0) << c.ts << ":\n" << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << c.ts << ":\n" << r.err;
    check_output(c, out, c.ts);
  }
}

TEST(Packetmux, DerivedNameSkipAndStandardOutput) {
  REQUIRE_MEDIA_TOOLS();
  std::string dir = make_temp_dir("packetmux_cli");
  write_file(dir + "/in.ts", read_media("sd_ac3.ts"));
  run_result r = run_program_at({PACKETMUX_PATH, "in.ts"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string produced = read_file(dir + "/in.mpg");
  EXPECT_FALSE(produced.empty());
  run_result piped = run_program_at({PACKETMUX_PATH, "-c", "in.ts"}, dir);
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, produced);
  run_result again = run_program_at({PACKETMUX_PATH, "in.ts"}, dir);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(read_file(dir + "/in.mpg"), produced);
}

// A second audio track (another language) whose PES packets interleave with the first must
// not take the audio over at every packet: the output carries the first track whole.
TEST(Packetmux, SecondAudioTrackIsNotMixedIn) {
  REQUIRE_MEDIA_TOOLS();
  std::string dir = make_temp_dir("packetmux_two_tracks");
  std::string two = dir + "/two.ts";
  run_result made = run_program_at({"/usr/bin/ffmpeg",
                                    "-nostdin",
                                    "-v",
                                    "error",
                                    "-y",
                                    "-i",
                                    media_path("sd_ac3.ts"),
                                    "-i",
                                    media_path("sd_mp2.ts"),
                                    "-map",
                                    "0:v",
                                    "-map",
                                    "0:a",
                                    "-map",
                                    "1:a",
                                    "-c",
                                    "copy",
                                    "-f",
                                    "mpegts",
                                    two});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string out = dir + "/out.mpg";
  run_result r = run_program_at({PACKETMUX_PATH, "-y", two, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("TS set video,audio pid: 100,101.  Audio is AC3\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("pid now"), std::string::npos) << r.err;
  check_output(RECORDINGS[0], out, "two audio tracks");
}

// A large -O reaches the setup trace in clock ticks without overflowing (found by fuzzing).
TEST(Packetmux, LargeOffsetInTheSetupTrace) {
  std::string dir = make_temp_dir("offset");
  run_result r = run_program_at(
      {PACKETMUX_PATH, "-y", "-dI", "-O", "100000", media_path("sd_ac3.ts"), dir + "/o.mpg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Multiplexor: Offset: 100000 Low-def: TRUE\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("vid offset: -1594967296\n"), std::string::npos) << r.err;
}

}  // namespace
