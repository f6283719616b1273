// A recording joined to itself end to end, its second copy's clock starting again or after a
// gap: both streams take one shift across the splice, so the A/V offset after it is the
// input's; no stream's times go back; every unit arrives, none after its decoding time, with
// or without video. And the real damaged radio capture, audio only, with its gaps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "tests/support/generated_media.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"
#include "tests/tools/damage/input_damage.h"
#include "tests/tools/ps_check/ps_check.h"

namespace {

constexpr int64_t SECOND = 90000;    // 90 kHz
constexpr int64_t PICTURE = 3003;    // 29.97 pictures a second
constexpr int64_t RESTART = -1;      // the second copy's clock starts again
constexpr int64_t AC3_FRAME = 2880;  // 1536 samples at 48 kHz
constexpr int64_t MP2_FRAME = 2160;  // 1152 samples at 48 kHz

struct splice_case {
  const char* name;
  const char* kind;  // long_media kind
  int64_t gap;       // 90 kHz between the end of the first copy and the second; or RESTART
  bool indicated;    // the discontinuity_indicator set in each PID's first packet after it
  bool ty;           // through the TY writer and chunkmux
  const char* only;  // "-V" audio only, "-A" video only, "" both
};

const splice_case CASES[] = {
    {"ac3_restart", "sd_ac3", RESTART, false, false, ""},
    {"mp2_restart", "sd_mp2", RESTART, false, false, ""},
    {"ac3_restart_indicated", "sd_ac3", RESTART, true, false, ""},
    {"mp2_restart_indicated", "sd_mp2", RESTART, true, false, ""},
    {"mp2_gap_30s", "sd_mp2", 30 * SECOND, false, false, ""},
    {"ac3_gap_1_3s", "sd_ac3", 13 * SECOND / 10, false, false, ""},
    {"mp2_gap_1_3s", "sd_mp2", 13 * SECOND / 10, false, false, ""},
    {"mp2_restart_ty", "sd_mp2", RESTART, false, true, ""},
    {"ac3_gap_30s_ty", "sd_ac3", 30 * SECOND, false, true, ""},
    {"mp2_gap_1_3s_ty", "sd_mp2", 13 * SECOND / 10, false, true, ""},
    {"mp2_restart_audio_only", "sd_mp2", RESTART, false, false, "-V"},
    {"mp2_gap_1_3s_audio_only", "sd_mp2", 13 * SECOND / 10, false, false, "-V"},
    {"ac3_gap_30s_ty_audio_only", "sd_ac3", 30 * SECOND, false, true, "-V"},
    {"ac3_restart_video_only", "sd_ac3", RESTART, false, false, "-A"},
};

void PrintTo(const splice_case& c, std::ostream* os) {
  *os << c.name;
}

struct unit_time {
  int64_t pts, dts;  // 90 kHz
};

// The units of one stream in file order, as ffprobe reads them: "v" or "a".
std::vector<unit_time> units(const std::string& path, const char* stream) {
  run_result r = run_program_at({"/usr/bin/ffprobe", "-v", "error", "-select_streams", stream,
                                 "-show_entries", "packet=pts,dts", "-of", "csv=p=0", path});
  std::vector<unit_time> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t comma = line.find(',');
    if (comma == 0 || comma == std::string::npos || line[0] == 'N') continue;
    int64_t pts = std::stoll(line.substr(0, comma));
    bool has_dts = comma + 1 < line.size() && line[comma + 1] != 'N';
    out.push_back({pts, has_dts ? std::stoll(line.substr(comma + 1)) : pts});
  }
  return out;
}

int64_t first_pts(const std::vector<unit_time>& u) {
  return u.empty() ? 0 : u.front().pts;
}

// Ticks from the first picture shown to the end of the last one.
int64_t video_length(const std::vector<unit_time>& video) {
  int64_t first = video.front().pts, last = first;
  for (const unit_time& u : video) {
    first = std::min(first, u.pts);
    last = std::max(last, u.pts);
  }
  return last - first + PICTURE;
}

// The recording twice; the second copy's times moved to follow after the gap.
std::string splice(const std::string& ts, int64_t length, const splice_case& c) {
  std::string joined = ts + ts;
  size_t second = ts.size() / TS_PACKET_SIZE;
  if (c.gap != RESTART) {
    shift_pes_times(joined, {ALL_PIDS, second, false}, length + c.gap);
    shift_pcr(joined, second, length + c.gap);
  }
  if (c.indicated) {
    EXPECT_TRUE(mark_discontinuity(joined, second)) << c.name;
  }
  return joined;
}

// Display times never go back and no two pictures are shown at once; decoding times rise.
void expect_video_runs_on(const std::vector<unit_time>& video, const std::string& name) {
  std::vector<int64_t> shown;
  for (size_t k = 0; k < video.size(); ++k) {
    shown.push_back(video[k].pts);
    if (k == 0) continue;
    ASSERT_GT(video[k].dts, video[k - 1].dts)
        << name << ": picture " << k << " decodes " << video[k].dts << ", the one before "
        << video[k - 1].dts;
  }
  std::sort(shown.begin(), shown.end());
  for (size_t k = 1; k < shown.size(); ++k)
    ASSERT_GE(shown[k] - shown[k - 1], PICTURE)
        << name << ": pictures shown at " << shown[k - 1] << " and " << shown[k];
}

void expect_audio_runs_on(const std::vector<unit_time>& audio, int64_t frame,
                          const std::string& name) {
  for (size_t k = 1; k < audio.size(); ++k)
    ASSERT_GE(audio[k].pts - audio[k - 1].pts, frame)
        << name << ": audio frame " << k << " at " << audio[k].pts << ", the one before at "
        << audio[k - 1].pts;
}

// How far each unit from `from` on is moved from its input time; they must all move alike
// (within `tolerance`) and as far as `shift`.
void expect_moved(const std::vector<unit_time>& in, const std::vector<unit_time>& out, size_t from,
                  int64_t shift, int64_t tolerance, const std::string& what) {
  for (size_t k = from; k < std::min(in.size(), out.size()); ++k)
    ASSERT_LE(std::llabs(out[k].pts - in[k].pts - shift), tolerance)
        << what << " unit " << k << " (" << k - from << " after the splice) moved by "
        << out[k].pts - in[k].pts << ", expected " << shift;
}

class Splices : public testing::TestWithParam<splice_case> {};

TEST_P(Splices, OneShiftForBothStreamsAndEveryUnitInTime) {
  REQUIRE_MEDIA_TOOLS();
  const splice_case& c = GetParam();
  SKIP_UNLESS_REPRESENTATIVE(std::string(c.name) == "mp2_restart");
  long_recording m = long_media(c.kind);
  ASSERT_FALSE(m.ts.empty()) << "ffmpeg could not make the " << c.kind << " media";
  std::vector<unit_time> copy_video = units(m.ts, "v"), copy_audio = units(m.ts, "a");
  ASSERT_FALSE(copy_video.empty());
  ASSERT_FALSE(copy_audio.empty());

  std::string dir = make_temp_dir(c.name);
  std::string ts = dir + "/spliced.ts";
  write_file(ts, splice(read_file(m.ts), video_length(copy_video), c));
  std::string in = ts;
  if (c.ty) {
    in = dir + "/spliced.ty";
    run_result w = run_program_at({TYWRITE_PATH, "-q", ts, in});
    ASSERT_EQ(w.status, 0) << w.err;
  }
  std::string out = dir + "/out.mpg";
  std::vector<std::string> args = {c.ty ? CHUNKMUX_PATH : PACKETMUX_PATH, "-y"};
  if (*c.only) args.push_back(c.only);
  args.insert(args.end(), {in, out});
  run_result r = run_program_at(args);
  ASSERT_EQ(r.status, 0) << r.err;

  ps_report report = check_program_stream_strictly(out);
  EXPECT_TRUE(report.ok()) << c.name << "\n" << format_report(report);
  EXPECT_EQ(probe(out).errors, "") << c.name;
  EXPECT_EQ(decode_errors(out), "") << c.name;

  bool video = std::string(c.only) != "-V";
  bool audio = std::string(c.only) != "-A";
  std::vector<unit_time> in_video = units(ts, "v"), in_audio = units(ts, "a");
  std::vector<unit_time> out_video = units(out, "v"), out_audio = units(out, "a");
  size_t splice_video = copy_video.size(), splice_audio = copy_audio.size();
  int64_t frame = std::string(c.kind).ends_with("ac3") ? AC3_FRAME : MP2_FRAME;
  // Every picture and frame of both copies arrives: the splice cuts none of them.
  if (video) {
    EXPECT_EQ(out_video.size(), in_video.size()) << c.name;
    expect_video_runs_on(out_video, c.name);
  }
  if (audio) {
    EXPECT_EQ(out_audio.size(), in_audio.size()) << c.name;
    expect_audio_runs_on(out_audio, frame, c.name);
  }
  // The second copy moves as one, the audio with the video: the A/V offset is the input's to
  // the tick. Where one stream ran on longer before the splice, the other pauses for it.
  int64_t shift = video ? out_video[splice_video].pts - in_video[splice_video].pts
                        : out_audio[splice_audio].pts - in_audio[splice_audio].pts;
  if (video) {
    expect_moved(in_video, out_video, splice_video, shift, 1, std::string(c.name) + " video");
  }
  if (audio) {
    expect_moved(in_audio, out_audio, splice_audio, shift, 1, std::string(c.name) + " audio");
  }
  // Before the splice the offset is the input's too.
  if (video && audio) {
    EXPECT_EQ(first_pts(out_audio) - first_pts(out_video),
              first_pts(in_audio) - first_pts(in_video))
        << c.name;
  }
}

// The real DVB-T radio capture, audio only: its gaps (flagged packets, lost ones) leave no
// frame late and no time going back; each damaged place costs at most the frame it falls in.
TEST(Splices, DamagedRadioCaptureAudioOnly) {
  REQUIRE_MEDIA_TOOLS();
  REQUIRE_CAPTURES();
  std::string capture = capture_path("crete_dvbt_radio_mp2_tei_damaged.ts");
  constexpr size_t DAMAGED_PLACES = 47 + 19;  // its audio packets flagged, its continuity breaks
  size_t source_frames = units(capture, "a").size();
  std::string work = make_temp_dir("splice_radio");
  std::string ty = work + "/capture.ty";
  run_result w = run_program_at({TYWRITE_PATH, "-q", capture, ty});
  ASSERT_EQ(w.status, 0) << w.err;
  for (bool through_ty : {false, true}) {
    std::string out = work + (through_ty ? "/ty.mpg" : "/ts.mpg");
    run_result r = run_program_at(
        {through_ty ? CHUNKMUX_PATH : PACKETMUX_PATH, "-y", "-V", through_ty ? ty : capture, out});
    ASSERT_EQ(r.status, 0) << r.err;
    ps_report report = check_program_stream_strictly(out);
    EXPECT_TRUE(report.ok()) << out << "\n" << format_report(report);
    EXPECT_EQ(probe(out).errors, "") << out;
    EXPECT_EQ(decode_errors(out), "") << out;
    std::vector<unit_time> audio = units(out, "a");
    EXPECT_GE(audio.size() + DAMAGED_PLACES, source_frames) << out;
    expect_audio_runs_on(audio, MP2_FRAME, out);
  }
}

INSTANTIATE_TEST_SUITE_P(Media, Splices, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<splice_case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
