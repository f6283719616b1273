// Recordings whose audio changes coding part way through: two 20-second recordings of the two
// codings joined into one, with the time stamps running on across the join or starting again.
// Every frame of both parts goes out under its own coding, in sync with the video.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/generated_media.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"
#include "tests/tools/ps_check/ps_check.h"

namespace {

// The time stamps of the second part move by one part's video: its 599 pictures and the frame
// period by which ffmpeg's remux starts the second part's first picture early.
constexpr double PART_SECONDS = 600 * 1001 / 30000.0;
constexpr int64_t FRAME_90K = 3003;  // one picture at 30000/1001 fps
constexpr size_t PART_PICTURES = 599;

struct join_case {
  const char* name;
  const char* first;  // long_media kinds
  const char* second;
  bool continuous;             // the second part's time stamps follow the first's
  const char* tywrite_option;  // nullptr: the transport stream; "": TY records; else tywrite's
};

void PrintTo(const join_case& c, std::ostream* os) {
  *os << c.name;
}

const join_case CASES[] = {
    {"ac3_then_mp2_continuous_ts", "sd_ac3", "sd_mp2", true, nullptr},
    {"ac3_then_mp2_reset_ts", "sd_ac3", "sd_mp2", false, nullptr},
    {"mp2_then_ac3_continuous_ts", "sd_mp2", "sd_ac3", true, nullptr},
    {"mp2_then_ac3_reset_ts", "sd_mp2", "sd_ac3", false, nullptr},
    {"ac3_then_mp2_continuous_ty", "sd_ac3", "sd_mp2", true, ""},
    {"mp2_then_ac3_reset_ty", "sd_mp2", "sd_ac3", false, ""},
    {"ac3_then_mp2_reset_ts_in_ty", "sd_ac3", "sd_mp2", false, "--transport"},
    {"mp2_then_ac3_continuous_ts_in_ty", "sd_mp2", "sd_ac3", true, "--transport"},
};

// The two transport streams one after the other; with `continuous` the second is remuxed with
// its time stamps moved to follow the first's video.
std::string joined(const join_case& c, const long_recording& a, const long_recording& b) {
  std::string name = std::string("join_") + c.first + "_" + c.second +
                     (c.continuous ? "_continuous" : "_reset") + ".ts";
  std::string second = "'" + b.ts + "'";
  std::string make;
  if (c.continuous) {
    make = "/usr/bin/ffmpeg -nostdin -v error -y -i " + second + " -c copy -output_ts_offset " +
           std::to_string(PART_SECONDS) + " -f mpegts \"$OUT.second\" && ";
    second = "\"$OUT.second\"";
  }
  make += "cat '" + a.ts + "' " + second + " > \"$OUT\" && rm -f \"$OUT.second\"";
  return generated_media(name, make);
}

std::string layout(const join_case& c, const std::string& ts) {
  if (!c.tywrite_option) return ts;
  std::string name = std::string(c.name) + ".ty";
  return generated_media(
      name, std::string(TYWRITE_PATH) + " -q " + c.tywrite_option + " '" + ts + "' \"$OUT\"");
}

std::vector<uint8_t> bytes_of(const std::string& path) {
  std::string s = read_file(path);
  return {s.begin(), s.end()};
}

// The video of both parts: the sequence end code that closed the first is stripped at the join.
std::vector<uint8_t> joined_video(const long_recording& a, const long_recording& b) {
  std::vector<uint8_t> v = bytes_of(a.m2v);
  const uint8_t end_code[] = {0, 0, 1, 0xB7};
  if (v.size() >= 4 && std::equal(end_code, end_code + 4, v.end() - 4))
    v.erase(v.end() - 4, v.end());
  std::vector<uint8_t> second = bytes_of(b.m2v);
  v.insert(v.end(), second.begin(), second.end());
  return v;
}

const ps_stream_stats& coding_stats(const ps_report& r, const char* kind) {
  return std::string(kind).ends_with("ac3") ? r.ac3 : r.mpeg_audio;
}

// Audio minus video first PTS of a source, in 90 kHz ticks.
int64_t source_offset(const long_recording& m) {
  auto [v, a] = first_pts(m.ts);
  return std::llround((a - v) * 90000);
}

class AudioCodingChange : public testing::TestWithParam<join_case> {};

TEST_P(AudioCodingChange, EveryFrameGoesOutInItsOwnCodingAndInSync) {
  REQUIRE_MEDIA_TOOLS();
  const join_case& c = GetParam();
  SKIP_UNLESS_REPRESENTATIVE(std::string(c.name) == "ac3_then_mp2_reset_ts");
  long_recording a = long_media(c.first), b = long_media(c.second);
  ASSERT_FALSE(a.ts.empty() || b.ts.empty());
  std::string ts = joined(c, a, b);
  ASSERT_FALSE(ts.empty());
  std::string in = layout(c, ts);
  ASSERT_FALSE(in.empty());
  std::string out = make_temp_dir(c.name) + "/out.mpg";
  std::vector<std::string> args = {c.tywrite_option ? CHUNKMUX_PATH : PACKETMUX_PATH, "-y"};
  if (c.tywrite_option && *c.tywrite_option) args.push_back("-3");
  args.insert(args.end(), {in, out});
  run_result r = run_program_at(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Stream audio: 1459 frames ("), std::string::npos) << r.err;

  EXPECT_EQ(probe(out).errors, "");
  EXPECT_EQ(decode_errors(out), "");
  EXPECT_TRUE(extract_stream(out, "0:v", "mpeg2video") == joined_video(a, b));

  ps_report report = check_program_stream_strictly(out);
  EXPECT_TRUE(report.ok()) << format_report(report);
  const ps_stream_stats& first = coding_stats(report, c.first);
  const ps_stream_stats& second = coding_stats(report, c.second);
  EXPECT_TRUE(first.es == bytes_of(a.audio_es)) << "first part's audio";
  EXPECT_TRUE(second.es == bytes_of(b.audio_es)) << "second part's audio";
  const ps_stream_stats& video_stats = report.video;
  for (const ps_stream_stats* s : {&video_stats, &first, &second}) {
    EXPECT_EQ(s->overflows, 0u) << int{s->stream_id};
    EXPECT_EQ(s->underflows, 0u) << int{s->stream_id};
  }
  // Each part keeps its source's A/V offset, measured from its own first picture (an I picture
  // of a closed GOP, displayed first).
  std::vector<int64_t> pictures = picture_times(out);
  ASSERT_EQ(pictures.size(), 2 * PART_PICTURES);
  EXPECT_NEAR(first.first_pts - pictures[0], source_offset(a), 1) << "first part";
  EXPECT_NEAR(second.first_pts - pictures[PART_PICTURES], source_offset(b), 1) << "second part";
  // The second part follows the first as if recorded so. Across a reset both streams take the
  // least shift that overlaps neither: the pictures may pause for as long as the first part's
  // audio runs on past its last picture, less than a picture here.
  int64_t video_end = pictures[0] + int64_t{PART_PICTURES} * FRAME_90K;
  if (c.continuous) {
    EXPECT_EQ(pictures[PART_PICTURES], video_end);
    return;
  }
  int64_t audio_end = first.last_pts + (std::string(c.first).ends_with("ac3") ? 2880 : 2160);
  EXPECT_GE(pictures[PART_PICTURES], video_end);
  EXPECT_LT(pictures[PART_PICTURES], video_end + FRAME_90K);
  EXPECT_GE(second.first_pts, audio_end);
}

INSTANTIATE_TEST_SUITE_P(Joins, AudioCodingChange, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<join_case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace

namespace {

// AC-3 at 384 kbit/s and 48 kHz joined to AC-3 at 192 kbit/s and 44.1 kHz: the coding stays,
// its bit rate and sampling rate change, and the new decoder buffer size is announced.
TEST(AudioCodingChange, BitRateAndSamplingRateChangeWithinAc3) {
  REQUIRE_MEDIA_TOOLS();
  std::string second = media_path("sd_ac3_44k.ts");
  std::string ts = generated_media(
      "join_committed_ac3_48k_44k.ts",
      "/usr/bin/ffmpeg -nostdin -v error -y -i '" + second + "' -c copy -output_ts_offset " +
          std::to_string(91 * 1001 / 30000.0) + " -f mpegts \"$OUT.second\" && cat '" +
          media_path("sd_ac3.ts") + "' \"$OUT.second\" > \"$OUT\" && rm -f \"$OUT.second\"");
  ASSERT_FALSE(ts.empty());
  std::string out = make_temp_dir("ac3_rates") + "/out.mpg";
  run_result r = run_program_at({PACKETMUX_PATH, "-y", ts, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Stream audio: 181 frames ("), std::string::npos) << r.err;
  EXPECT_EQ(decode_errors(out), "");
  ps_report report = check_program_stream_strictly(out);
  EXPECT_TRUE(report.ok()) << format_report(report);
  std::vector<uint8_t> audio = bytes_of(media_path("ac3_48k.ac3"));
  std::vector<uint8_t> rest = bytes_of(media_path("ac3_44k.ac3"));
  audio.insert(audio.end(), rest.begin(), rest.end());
  EXPECT_TRUE(report.ac3.es == audio);
  ASSERT_EQ(report.ac3.pstd.size(), 2u);
  EXPECT_EQ(report.ac3.pstd[0].size, 384u * 128);
  EXPECT_EQ(report.ac3.pstd[1].size, 192u * 128);
}

}  // namespace
