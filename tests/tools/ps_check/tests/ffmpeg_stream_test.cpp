// A program stream made by ffmpeg's vob muxer from the committed transport stream, checked in
// tolerant mode: the elementary streams the checker extracts must equal the committed sources
// and ffmpeg's own extraction byte for byte; our format's checks must name how it differs.
#include <gtest/gtest.h>

#include <string>

#include "tests/tools/ps_check/tests/ps_fixture.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"

namespace {

// The position of the first differing byte, or -1.
long first_difference(const bytes& a, const bytes& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

TEST(PsCheckFfmpeg, VobExtractionEqualsSourcesAndFfmpegs) {
  REQUIRE_MEDIA_TOOLS();
  std::string dir = make_temp_dir("pscheck_ffmpeg");
  std::string vob = dir + "/out.mpg";
  run_result made = run_program_at({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i",
                                    media_path("sd_ac3.ts"), "-c", "copy", "-f", "vob", vob});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string text = read_file(vob);
  bytes file(text.begin(), text.end());

  ps_report r = check(file, {.tolerant = true});
  EXPECT_TRUE(r.ok()) << format_report(r);
  struct expect {
    const char* name;
    const bytes& got;
    bytes want;
  };
  const expect streams[] = {
      {"video vs sd.m2v", r.video.es, media_bytes("sd.m2v")},
      {"video vs ffmpeg's extraction", r.video.es, extract_stream(vob, "0:v", "mpeg2video")},
      {"audio vs ac3_48k.ac3", r.ac3.es, media_bytes("ac3_48k.ac3")},
      {"audio vs ffmpeg's extraction", r.ac3.es, extract_stream(vob, "0:a", "ac3")}};
  for (const expect& e : streams) {
    EXPECT_FALSE(e.want.empty()) << e.name;
    EXPECT_EQ(first_difference(e.got, e.want), -1)
        << e.name << ": " << e.got.size() << " bytes extracted, " << e.want.size() << " expected";
  }
  EXPECT_EQ(r.video.access_units, 90u);
  EXPECT_EQ(r.ac3.access_units, 94u);
  EXPECT_EQ(r.ac3.first_pts - r.video.first_pts, 3600);  // 40 ms, as in the transport stream

  // How ffmpeg's layout differs from ours, each by its own error.
  ps_report ours = check(file, {});
  for (const char* difference : {"system header (our format writes none)",
                                 "PES_extension flags 0x10, expected 0x1E", "no end sector"})
    EXPECT_TRUE(has_error(ours, difference)) << difference << ":\n" << error_text(ours);
  run_program_at({"/bin/rm", "-rf", dir});
}

}  // namespace
