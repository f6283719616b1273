// chunkmux on the TY layouts real recorders write, each made by the TY writer from a 20-second
// recording at a broadcast bit rate: every byte of both streams arrives, the decoder buffers
// hold, the A/V offset is the input's. The one layout that is damage (GOP time codes without
// their marker bit) costs one bit per GOP header, set again, and one warning.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/consumer_checks.h"
#include "tests/support/generated_media.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"

namespace {

struct layout_case {
  const char* name;
  const char* kind;             // long_media kind
  const char* tywrite_options;  // the layout
  bool markers_cleared;         // the warning about GOP time code markers is due
};

const layout_case LAYOUTS[] = {
    {"standalone_mpeg_audio", "sd_mp2", "--standalone-audio", false},
    {"series2_no_pes_records", "hd_ac3", "--no-pes-records", false},
    {"directv_ac3_padding", "sd_ac3", "--directv-ac3-padding", false},
    {"gop_marker_cleared", "sd_ac3", "--gop-marker-cleared", true},
    {"captions_in_size_fields", "hd_mp2", "--captions", false},
    {"part_header", "sd_ac3", "--part-header", false},
    {"directv_series2_all", "hd_ac3",
     "--no-pes-records --directv-ac3-padding --captions --part-header --gop-marker-cleared", true},
};

void PrintTo(const layout_case& c, std::ostream* os) {
  *os << c.name;
}

// GOP headers in the source's video: each lacks its marker bit in the damaged layouts.
size_t group_headers(const std::string& m2v) {
  std::string es = read_file(m2v);
  size_t n = 0;
  for (size_t at = es.find(std::string("\0\0\1\xB8", 4)); at != std::string::npos;
       at = es.find(std::string("\0\0\1\xB8", 4), at + 4))
    ++n;
  return n;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class TyLayouts : public testing::TestWithParam<layout_case> {};

TEST_P(TyLayouts, ConvertFaithfully) {
  REQUIRE_MEDIA_TOOLS();
  const layout_case& c = GetParam();
  SKIP_UNLESS_REPRESENTATIVE(std::string(c.name) == "directv_series2_all" ||
                             std::string(c.name) == "standalone_mpeg_audio");
  long_recording m = long_media(c.kind);
  ASSERT_FALSE(m.ts.empty()) << "ffmpeg could not make the " << c.kind << " media";
  std::string in = generated_media(
      std::string("layout_") + c.name + ".ty",
      std::string(TYWRITE_PATH) + " -q " + c.tywrite_options + " " + in_quotes(m.ts) + " \"$OUT\"");
  ASSERT_FALSE(in.empty()) << c.name;
  std::string out = make_temp_dir(c.name) + "/out.mpg";
  run_result r = run_program_at({CHUNKMUX_PATH, "-y", in, out});
  ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
  std::string warning = std::to_string(group_headers(m.m2v)) +
                        " GOP headers lacked their time code marker bit; set again\n";
  if (c.markers_cleared) {
    EXPECT_EQ(occurrences(r.err, "Warning: "), 1u) << c.name << ": " << r.err;
    EXPECT_EQ(occurrences(r.err, "Warning: " + warning), 1u) << c.name << ": " << r.err;
  } else {
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << c.name << ": " << r.err;
  }
  // The source's streams are undamaged: the repaired bits make the output equal to them.
  check_output({m.ts, m.m2v, m.audio_es, m.audio_format, m.video_probe, m.audio_probe}, out,
               c.name);
}

INSTANTIATE_TEST_SUITE_P(RealRecorders, TyLayouts, testing::ValuesIn(LAYOUTS),
                         [](const testing::TestParamInfo<layout_case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
