// chunkmux on the TY layouts real recorders write, each made by the TY writer from a 20-second
// recording at a broadcast bit rate: every byte of both streams arrives, the decoder buffers
// hold, the A/V offset is the input's. The one layout that is damage (GOP time codes without
// their marker bit) costs one bit per GOP header, set again, and one warning. A real broadcast
// recorded as from an analog channel, its captions in TY records, converts as cleanly, the
// captions back in their pictures.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/consumer_checks.h"
#include "tests/support/caption_data.h"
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

struct analog_case {
  const char* name;
  const char* audio;  // of the captioned broadcast: "ac3" or "mp2"
  std::vector<std::string> tywrite_options;
  const char* audio_probe;
};

const analog_case ANALOG[] = {
    {"as_broadcast", "ac3", {"--analog-captions"}, "audio ac3 48000 2"},
    {"standalone_mp2", "mp2", {"--analog-captions", "--standalone-audio"}, "audio mp2 48000 2"},
};

void PrintTo(const analog_case& c, std::ostream* os) {
  *os << c.name;
}

std::string extracted(const std::string& ts, const std::string& map, const std::string& format) {
  std::vector<uint8_t> es = extract_stream(ts, map, format);
  return {es.begin(), es.end()};
}

class AnalogCaptions : public testing::TestWithParam<analog_case> {};

// What ffmpeg's caption decoder makes of the video's captions, as SRT.
std::string caption_cues(const std::string& path) {
  std::string srt = make_temp_dir("cues") + "/cues.srt";
  run_result r = run_program_at({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                 "movie=" + path + "[out0+subcc]", "-map", "0:s", "-y", srt});
  EXPECT_EQ(r.status, 0) << r.err;
  return read_file(srt);
}

// The caption records go back into the pictures they came from: every picture holds the pairs
// the source's held, ffmpeg decodes the same cues, and the video is otherwise the recording's,
// byte for byte; a cut takes the cues with their pictures.
TEST_P(AnalogCaptions, ComeBackIntoTheirPictures) {
  REQUIRE_MEDIA_TOOLS();
  REQUIRE_CAPTURES();
  const analog_case& c = GetParam();
  std::string ts = captioned_broadcast(c.audio);
  ASSERT_FALSE(ts.empty()) << c.name << ": ffmpeg could not make the source";
  std::string dir = make_temp_dir(std::string("analog_") + c.name);
  std::vector<std::string> tywrite = {TYWRITE_PATH};
  tywrite.insert(tywrite.end(), c.tywrite_options.begin(), c.tywrite_options.end());
  tywrite.insert(tywrite.end(), {ts, dir + "/rec.ty"});
  run_result w = run_program_at(tywrite);
  ASSERT_EQ(w.status, 0) << c.name << ": " << w.err;
  std::string out = dir + "/out.mpg";
  run_result r = run_program_at({CHUNKMUX_PATH, "-y", dir + "/rec.ty", out});
  ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << c.name << ": " << r.err;
  std::string source_video = extracted(ts, "0:v", "mpeg2video");
  size_t pairs = 0;
  for (const auto& picture : a53_pairs_by_picture(source_video)) pairs += picture.size();
  EXPECT_NE(r.err.find("Captions: " + std::to_string(pairs) + " pairs put into the pictures\n"),
            std::string::npos)
      << c.name << ": " << r.err;
  // Picture by picture, in coded order: the pairs the source's picture held.
  std::string video = extracted(out, "0:v", "mpeg2video");
  auto got = a53_pairs_by_picture(video), want = a53_pairs_by_picture(source_video);
  ASSERT_EQ(got.size(), want.size()) << c.name;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), want[i].size()) << c.name << ": picture " << i;
    for (size_t k = 0; k < got[i].size(); ++k)
      ASSERT_TRUE(got[i][k].field == want[i][k].field &&
                  std::equal(got[i][k].data, got[i][k].data + 2, want[i][k].data))
          << c.name << ": picture " << i << ", pair " << k;
  }
  EXPECT_EQ(caption_cues(out), caption_cues(ts)) << c.name;
  source_streams src{ts,      dir + "/video.m2v",         dir + "/audio",
                     c.audio, "video mpeg2video 704 480", c.audio_probe};
  write_file(src.m2v, without_a53_captions(source_video));
  write_file(src.audio_es, extracted(ts, "0:a", c.audio));
  check_output(src, out, c.name);
  // Cut as packetmux cuts the source, whose captions stay in its video: the same cues.
  run_result cut = run_program_at({CHUNKMUX_PATH, "-y", "--cut", "2-4", dir + "/rec.ty", out});
  ASSERT_EQ(cut.status, 0) << c.name << ": " << cut.err;
  std::string reference = dir + "/reference.mpg";
  run_result ref = run_program_at({PACKETMUX_PATH, "-y", "--cut", "2-4", ts, reference});
  ASSERT_EQ(ref.status, 0) << c.name << ": " << ref.err;
  EXPECT_EQ(caption_cues(out), caption_cues(reference)) << c.name << ": after the cut";
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

// A recording whose video carries captions of its own (DirecTV) keeps them as they are, and
// takes none from its caption records, which would repeat them.
TEST(DirecTvCaptions, StayAsTheyAreAndAreNotRepeated) {
  REQUIRE_MEDIA_TOOLS();
  REQUIRE_CAPTURES();
  std::string ts = captioned_broadcast("ac3");
  ASSERT_FALSE(ts.empty()) << "ffmpeg could not make the source";
  std::string dir = make_temp_dir("directv_captions");
  // Caption records with pairs in their size fields beside video that holds its own.
  run_result w = run_program_at({TYWRITE_PATH, "-q", "--captions", ts, dir + "/rec.ty"});
  ASSERT_EQ(w.status, 0) << w.err;
  std::string out = dir + "/out.mpg";
  run_result r = run_program_at({CHUNKMUX_PATH, "-y", dir + "/rec.ty", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Captions: "), std::string::npos) << r.err;
  EXPECT_TRUE(extracted(out, "0:v", "mpeg2video") == extracted(ts, "0:v", "mpeg2video"))
      << "the video is not the recording's";
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(RealBroadcast, AnalogCaptions, testing::ValuesIn(ANALOG),
                         [](const testing::TestParamInfo<analog_case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
