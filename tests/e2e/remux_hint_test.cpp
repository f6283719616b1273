// The remux hint of -dr: the ffmpeg command it prints works when copied as it stands, and the
// file it makes keeps the A/V offset of the source.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/generated_media.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"
#include "tests/tools/ps_check/ps_check.h"

namespace {

// ffprobe's start times are printed to the microsecond, the hint's offset to 0.1 ms.
constexpr double OFFSET_TOLERANCE = 0.0002;  // seconds

// The hint's ffmpeg command line, without its leading tab.
std::string ffmpeg_hint(const std::string& err) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("\tffmpeg ", 0) == 0) return line.substr(1);
  return "";
}

struct hint_case {
  const char* name;
  std::string ts;
  const char* format;  // of the extracted audio
  std::string audio;   // the -a name, or the placeholder the hint prints
  std::string video;
  bool named;  // given with -a and -v
};

void expect_strict_buffers(const std::string& path, const char* name) {
  ps_report report = check_program_stream_strictly(path);
  EXPECT_TRUE(report.ok()) << name << ":\n" << format_report(report);
}

// Extracts the source's elementary streams, converts it with -dr, runs the ffmpeg command of
// the hint in the same folder and compares the offsets (video start less audio start).
void check_hint(const hint_case& c) {
  std::string dir = make_temp_dir("remux_hint");
  run_program_at({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", c.ts, "-map", "0:v:0", "-c",
                  "copy", "-f", "mpeg2video", dir + "/" + c.video});
  run_program_at({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", c.ts, "-map", "0:a:0", "-c",
                  "copy", "-f", c.format, dir + "/" + c.audio});
  std::vector<std::string> args = {PACKETMUX_PATH, "-dr", "-y"};
  if (c.named) args.insert(args.end(), {"-a", c.audio, "-v", c.video});
  args.insert(args.end(), {c.ts, "out.mpg"});
  run_result r = run_program_at(args, dir);
  ASSERT_EQ(r.status, 0) << c.name << ":\n" << r.err;
  expect_strict_buffers(dir + "/out.mpg", c.name);
  std::string hint = ffmpeg_hint(r.err);
  ASSERT_FALSE(hint.empty()) << c.name << ":\n" << r.err;
  EXPECT_EQ(hint.find("(null)"), std::string::npos) << hint;
  run_result remux = run_program_at({"/bin/sh", "-c", hint + " </dev/null"}, dir);
  ASSERT_EQ(remux.status, 0) << c.name << ": " << hint << "\n" << remux.err;
  probe_result p = probe(dir + "/out.vob");
  EXPECT_EQ(p.streams.size(), 2u) << c.name << ": " << hint << "\n" << p.errors;
  auto [source_video, source_audio] = first_pts(c.ts);
  auto [remux_video, remux_audio] = first_pts(dir + "/out.vob");
  EXPECT_NEAR(remux_video - remux_audio, source_video - source_audio, OFFSET_TOLERANCE)
      << c.name << ": " << hint;
}

// The first picture of these is shown first (temporal_reference 0, a P picture before the
// first B picture).
TEST(RemuxHint, TheFfmpegCommandKeepsTheOffset) {
  REQUIRE_MEDIA_TOOLS();
  long_recording ntsc = long_media("sd_ac3");
  ASSERT_FALSE(ntsc.ts.empty());
  const hint_case cases[] = {
      {"NTSC AC-3, 20 s, placeholders", ntsc.ts, "ac3", "AUDIO.ac3", "VIDEO.m2v", false},
      {"NTSC MPEG audio, placeholders", media_path("sd_mp2.ts"), "mp2", "AUDIO.mp2", "VIDEO.m2v",
       false},
      {"PAL, names with a space", media_path("pal_mp2.ts"), "mp2", "my audio.mp2", "my video.m2v",
       true},
  };
  for (const hint_case& c : cases) check_hint(c);
}

// Real captures that begin with an open group: B pictures to show before the first picture.
TEST(RemuxHint, OnBroadcastCapturesTheFfmpegCommandKeepsTheOffset) {
  REQUIRE_MEDIA_TOOLS();
  REQUIRE_CAPTURES();
  const hint_case cases[] = {
      {"NTSC broadcast, AC-3", capture_path("ccextractor_options_480i_mpeg2_ac3_cc.ts"), "ac3",
       "AUDIO.ac3", "VIDEO.m2v", false},
      {"PAL broadcast, MPEG audio", capture_path("test-025.ts"), "mp2", "AUDIO.mp2", "VIDEO.m2v",
       false},
  };
  for (const hint_case& c : cases) check_hint(c);
}

}  // namespace
