// The remux hint of -dr: the ffmpeg command it prints works when copied as it stands.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"

namespace {

// The hint's ffmpeg command line, without its leading tab.
std::string ffmpeg_hint(const std::string& err) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("\tffmpeg ", 0) == 0) return line.substr(1);
  return "";
}

struct hint_case {
  const char* name;
  const char* ts;
  const char* format;  // of the extracted audio
  std::string audio;   // the -a name, or the placeholder the hint prints
  std::string video;
  bool named;  // given with -a and -v
};

TEST(RemuxHint, TheFfmpegCommandRunsAsPrinted) {
  REQUIRE_MEDIA_TOOLS();
  const hint_case cases[] = {
      {"AC-3, placeholders", "sd_ac3.ts", "ac3", "AUDIO.ac3", "VIDEO.m2v", false},
      {"MPEG audio, placeholders", "sd_mp2.ts", "mp2", "AUDIO.mp2", "VIDEO.m2v", false},
      {"names with a space", "pal_mp2.ts", "mp2", "my audio.mp2", "my video.m2v", true},
  };
  for (const hint_case& c : cases) {
    std::string dir = make_temp_dir("remux_hint");
    std::string ts = media_path(c.ts);
    run_program_at({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", ts, "-map", "0:v", "-c",
                    "copy", "-f", "mpeg2video", dir + "/" + c.video});
    run_program_at({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", ts, "-map", "0:a", "-c",
                    "copy", "-f", c.format, dir + "/" + c.audio});
    std::vector<std::string> args = {PACKETMUX_PATH, "-dr", "-y"};
    if (c.named) args.insert(args.end(), {"-a", c.audio, "-v", c.video});
    args.insert(args.end(), {ts, "out.mpg"});
    run_result r = run_program_at(args, dir);
    ASSERT_EQ(r.status, 0) << c.name << ":\n" << r.err;
    std::string hint = ffmpeg_hint(r.err);
    ASSERT_FALSE(hint.empty()) << c.name << ":\n" << r.err;
    EXPECT_EQ(hint.find("(null)"), std::string::npos) << hint;
    run_result remux = run_program_at({"/bin/sh", "-c", hint + " </dev/null"}, dir);
    EXPECT_EQ(remux.status, 0) << c.name << ": " << hint << "\n" << remux.err;
    probe_result p = probe(dir + "/out.vob");
    EXPECT_EQ(p.streams.size(), 2u) << c.name << ": " << hint << "\n" << p.errors;
  }
}

}  // namespace
