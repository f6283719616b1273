// The end of the input: the last picture and every whole audio frame go out, a frame cut off
// by the end is dropped and reported, and the counts printed are what the output holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/tools/ps_check/ps_check.h"

namespace {

struct end_case {
  const char* name;
  const char* media;            // committed file
  size_t cut;                   // bytes taken off the end
  const char* tywrite_options;  // nullptr: converted as it is
  unsigned pictures, frames;    // in the output
};

// sd_ac3.ts holds 90 pictures and 94 AC-3 frames of 1536 bytes; its last packet is audio, 80
// bytes of payload behind a stuffed adaptation field.
const end_case CASES[] = {
    {"whole transport stream", "sd_ac3.ts", 0, nullptr, 90, 94},
    {"last packet cut inside the last frame", "sd_ac3.ts", 100, nullptr, 90, 93},
    {"whole MPEG audio stream", "sd_mp2.ts", 0, nullptr, 90, 125},
    {"sample recording", "sample.ty", 0, nullptr, 90, 94},
    {"TY layout", "pal_mp2.ts", 0, "", 75, 125},
};

std::string input_of(const end_case& c, const std::string& dir) {
  std::string bytes = read_media(c.media);
  std::string in = dir + "/in" + (std::string(c.media).ends_with(".ty") ? ".ty" : ".ts");
  write_file(in, bytes.substr(0, bytes.size() - c.cut));
  if (!c.tywrite_options) return in;
  std::string ty = dir + "/in.ty";
  run_result w = run_program_at({TYWRITE_PATH, "-q", in, ty});
  EXPECT_EQ(w.status, 0) << w.err;
  return ty;
}

// The statistics lines' counts: audio, then video.
std::vector<std::string> counts_text(unsigned pictures, unsigned frames) {
  char text[160];
  std::snprintf(text, sizeof text, "Stream audio: %u frames ", frames);
  std::string audio = text;
  std::snprintf(text, sizeof text, "Stream video: %u frames, %u fields ", pictures, 2 * pictures);
  return {audio, text};
}

TEST(EndOfInput, EverythingWholeGoesOutAndTheCountsSaySo) {
  std::string dir = make_temp_dir("end_of_input");
  for (const end_case& c : CASES) {
    std::string in = input_of(c, dir);
    bool ty = in.ends_with(".ty");
    std::string out = dir + "/out.mpg";
    run_result r = run_program_at({ty ? CHUNKMUX_PATH : PACKETMUX_PATH, "-y", in, out});
    ASSERT_EQ(r.status, 0) << c.name << ":\n" << r.err;
    ps_report report = check_program_stream_strictly(out);
    EXPECT_TRUE(report.ok()) << c.name << ":\n" << format_report(report);
    ASSERT_NE(report.audio(), nullptr) << c.name;
    EXPECT_EQ(report.video.access_units, c.pictures) << c.name;
    EXPECT_EQ(report.audio()->access_units, c.frames) << c.name;
    for (const std::string& line : counts_text(c.pictures, c.frames))
      EXPECT_NE(r.err.find(line), std::string::npos) << c.name << ":\n" << r.err;
    bool warned = r.err.find(
                      "Warning: Stream audio: the last frame is cut off by the end of the "
                      "input; dropped\n") != std::string::npos;
    EXPECT_EQ(warned, c.cut != 0) << c.name << ":\n" << r.err;
  }
}

}  // namespace
