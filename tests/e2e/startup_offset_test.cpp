// Recordings whose video and audio start seconds apart, as a capture started mid-broadcast
// often does: both programs keep the input's A/V offset and every picture and frame. The
// stream that starts late is whole, only delayed; the audio is cut at a frame end so that
// both streams end together, as they do in a real capture. Two transport layouts make the
// start harder: without program tables the video PID is learnt only from the video's first
// packet, after audio went by; and with the audio packets sent late, the video is timed first
// though its first picture is shown seconds after the audio's first frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "tests/e2e/consumer_checks.h"
#include "tests/support/generated_media.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"
#include "tests/tools/damage/input_damage.h"

namespace {

constexpr double SECONDS = 20;           // the long media
constexpr double AUDIO_OVERHANG = 0.04;  // seconds a late audio runs past the video

// ts_without_tables: the PAT and the PMT taken out; ts_audio_sent_late: every audio packet
// AUDIO_PACKETS_LATE packets later among the video packets.
enum class layout { ts, ts_without_tables, ts_audio_sent_late, ty, ts_in_ty };

constexpr uint16_t AUDIO_PID = 0x101;         // ffmpeg's PID for the second stream
constexpr size_t AUDIO_PACKETS_LATE = 12000;  // some 0.9 s of the HD stream

bool transport(layout l) {
  return l == layout::ts || l == layout::ts_without_tables || l == layout::ts_audio_sent_late;
}

struct offset_case {
  const char* name;
  const char* kind;   // long_media kind
  double video_late;  // seconds the video starts after the audio; negative: audio late
  layout container;
};

const offset_case CASES[] = {
    {"ts_sd_ac3_video_1s_late", "sd_ac3", 1, layout::ts},
    {"ts_hd_mp2_audio_1s_late", "hd_mp2", -1, layout::ts},
    {"ts_hd_ac3_video_3s_late", "hd_ac3", 3, layout::ts},
    {"ts_sd_mp2_audio_3s_late", "sd_mp2", -3, layout::ts},
    {"ts_sd_mp2_video_10s_late", "sd_mp2", 10, layout::ts},
    {"ts_sd_ac3_audio_10s_late", "sd_ac3", -10, layout::ts},
    {"ts_sd_ac3_video_1s_late_without_tables", "sd_ac3", 1, layout::ts_without_tables},
    {"ts_hd_ac3_video_3s_late_audio_sent_late", "hd_ac3", 3, layout::ts_audio_sent_late},
    {"ty_sd_mp2_video_1s_late", "sd_mp2", 1, layout::ty},
    {"ty_sd_ac3_audio_1s_late", "sd_ac3", -1, layout::ty},
    {"ty_sd_ac3_video_3s_late", "sd_ac3", 3, layout::ty},
    {"ty_hd_mp2_audio_3s_late", "hd_mp2", -3, layout::ty},
    {"ty_hd_ac3_video_10s_late", "hd_ac3", 10, layout::ty},
    {"ty_sd_mp2_audio_10s_late", "sd_mp2", -10, layout::ty},
    {"ts_in_ty_hd_ac3_video_3s_late", "hd_ac3", 3, layout::ts_in_ty},
    {"ts_in_ty_sd_ac3_audio_10s_late", "sd_ac3", -10, layout::ts_in_ty},
};

void PrintTo(const offset_case& c, std::ostream* os) {
  *os << c.name;
}

const std::string FFMPEG = "/usr/bin/ffmpeg -nostdin -v error -y ";

// The same tones as the long media's audio, long enough to run on past a late video.
std::string long_audio(const long_recording& m) {
  bool ac3 = std::string(m.audio_format) == "ac3";
  return generated_media(std::string("long30.") + m.audio_format,
                         FFMPEG +
                             "-f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=31' "
                             "-f lavfi -i 'sine=frequency=660:sample_rate=48000:duration=31' "
                             "-filter_complex '[0:a][1:a]join=inputs=2:channel_layout=stereo' " +
                             (ac3 ? "-c:a ac3 -b:a 384k -f ac3" : "-c:a mp2 -b:a 256k -f mp2") +
                             " \"$OUT\"");
}

// The first whole frames of the audio that last at most `seconds`.
std::string cut_audio(const std::string& audio, const std::string& format, const std::string& name,
                      double seconds) {
  return generated_media(name, FFMPEG + "-i " + in_quotes(audio) + " -c copy -t " +
                                   std::to_string(seconds) + " -f " + format + " \"$OUT\"");
}

// The recording's source: the late stream whole, delayed by the offset; the early one cut so
// that it ends with it.
source_streams offset_source(const offset_case& c, const long_recording& m) {
  double late = std::fabs(c.video_late);
  std::string tag = std::string(c.kind) + (c.video_late > 0 ? "_video_" : "_audio_") +
                    std::to_string(static_cast<int>(late)) + "s_late";
  std::string source = c.video_late > 0 ? long_audio(m) : m.audio_es;
  if (source.empty()) return {};
  double length = c.video_late > 0 ? SECONDS + late : SECONDS - late;
  std::string audio =
      cut_audio(source, m.audio_format, tag + "." + m.audio_format, length + AUDIO_OVERHANG);
  if (audio.empty()) return {};
  double video_delay = c.video_late > 0 ? late : 0;
  double audio_delay = c.video_late > 0 ? 0 : late;
  std::string ts = generated_media(
      tag + ".ts", FFMPEG + "-fflags +genpts -itsoffset " + std::to_string(video_delay) + " -i " +
                       in_quotes(m.m2v) + " -itsoffset " + std::to_string(audio_delay) + " -i " +
                       in_quotes(audio) + " -map 0:v:0 -map 1:a:0 -c copy -f mpegts \"$OUT\"");
  if (ts.empty()) return {};
  return {ts, m.m2v, audio, m.audio_format, m.video_probe, m.audio_probe};
}

// The recording in the case's layout; a transport stream rewritten here goes to `dir`.
std::string recording_for(const offset_case& c, const std::string& ts, const std::string& dir) {
  if (c.container == layout::ts) return ts;
  if (transport(c.container)) {
    std::string bytes = read_file(ts);
    if (c.container == layout::ts_without_tables) drop_program_tables(bytes);
    if (c.container == layout::ts_audio_sent_late)
      delay_packets(bytes, AUDIO_PID, AUDIO_PACKETS_LATE);
    write_file(dir + "/in.ts", bytes);
    return dir + "/in.ts";
  }
  std::string options = c.container == layout::ts_in_ty ? " --transport" : "";
  return generated_media(std::string(c.name) + ".ty", std::string(TYWRITE_PATH) + " -q" + options +
                                                          " " + in_quotes(ts) + " \"$OUT\"");
}

class StartupOffset : public testing::TestWithParam<offset_case> {};

TEST_P(StartupOffset, KeepsTheOffsetAndEveryPictureAndFrame) {
  REQUIRE_MEDIA_TOOLS();
  const offset_case& c = GetParam();
  SKIP_UNLESS_REPRESENTATIVE(std::string(c.name) == "ts_hd_ac3_video_3s_late" ||
                             std::string(c.name) == "ts_sd_ac3_audio_10s_late");
  long_recording m = long_media(c.kind);
  ASSERT_FALSE(m.ts.empty()) << "ffmpeg could not make the " << c.kind << " media";
  source_streams src = offset_source(c, m);
  ASSERT_FALSE(src.ts.empty()) << "ffmpeg could not make the offset recording";
  std::string dir = make_temp_dir(c.name);
  std::string in = recording_for(c, src.ts, dir);
  ASSERT_FALSE(in.empty());
  std::string out = dir + "/out.mpg";
  std::vector<std::string> args = {transport(c.container) ? PACKETMUX_PATH : CHUNKMUX_PATH, "-y"};
  if (c.container == layout::ts_in_ty) args.push_back("-3");
  args.insert(args.end(), {in, out});
  run_result r = run_program_at(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // A start-up offset is no timestamp jump, and nothing is too old to send.
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
  auto [video, audio] = first_pts(src.ts);
  EXPECT_NEAR(video - audio, c.video_late, 0.2) << "the source's own offset";
  check_output(src, out, c.name);
}

INSTANTIATE_TEST_SUITE_P(Offsets, StartupOffset, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<offset_case>& i) {
                           return std::string(i.param.name);
                         });

// A stream that never shows up within the first 12 s is named.
TEST(StartupOffset, NamesTheStreamDiscoveryDidNotFind) {
  REQUIRE_MEDIA_TOOLS();
  long_recording m = long_media("sd_ac3");
  ASSERT_FALSE(m.ts.empty());
  std::string video_only =
      generated_media("sd_video_only.ts",
                      FFMPEG + "-i " + in_quotes(m.ts) + " -map 0:v -c copy -f mpegts \"$OUT\"");
  ASSERT_FALSE(video_only.empty());
  std::string dir = make_temp_dir("no_audio");
  run_result r = run_program_at({PACKETMUX_PATH, video_only, dir + "/out.mpg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find("error: no audio stream found in the first 12 s (-A converts the video alone)\n"),
      std::string::npos)
      << r.err;
  EXPECT_FALSE(file_exists(dir + "/out.mpg"));
}

// PCRs cleared at the long media's start: some 3 s of it then come before the first PCR.
constexpr size_t PCRS_STRIPPED = 50;

// A recording whose first seconds of video and audio come before its first PCR, and with no
// PID table to name the tracks: the video PID is learnt from the first video PES, so the
// conversion starts at the first picture, with the first timestamps, as without the damage.
TEST(StartupOffset, VideoBeforeTheFirstPcrStartsTheConversion) {
  REQUIRE_MEDIA_TOOLS();
  long_recording m = long_media("sd_ac3");
  ASSERT_FALSE(m.ts.empty());
  std::string dir = make_temp_dir("video_before_pcr");
  std::string bytes = read_file(m.ts);
  strip_first_pcrs(bytes, PCRS_STRIPPED);
  write_file(dir + "/in.ts", bytes);
  run_result w = run_program_at(
      {TYWRITE_PATH, "-q", "--transport", "--pid-table", "none", dir + "/in.ts", dir + "/in.ty"});
  ASSERT_EQ(w.status, 0) << w.err;
  std::string undamaged = dir + "/undamaged.mpg";
  ASSERT_EQ(run_program_at({PACKETMUX_PATH, "-y", m.ts, undamaged}).status, 0);
  for (const std::vector<std::string>& run :
       {std::vector<std::string>{PACKETMUX_PATH, "-y", dir + "/in.ts"},
        std::vector<std::string>{CHUNKMUX_PATH, "-y", "-3", dir + "/in.ty"}}) {
    std::string out = dir + "/out.mpg";
    std::vector<std::string> args = run;
    args.push_back(out);
    run_result r = run_program_at(args);
    std::string label = run.back();
    ASSERT_EQ(r.status, 0) << label << ":\n" << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << label << ":\n" << r.err;
    check_output({m.ts, m.m2v, m.audio_es, m.audio_format, m.video_probe, m.audio_probe}, out,
                 label);
    EXPECT_EQ(first_pts(out), first_pts(undamaged)) << label;
  }
}

}  // namespace
