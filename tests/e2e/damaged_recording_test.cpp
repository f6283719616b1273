// Damaged recordings from the TY writer: every run ends with status 0 and a valid program
// stream whose timestamps are still the input's (no drift), with the warnings the damage
// calls for.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "tests/support/media_tools.h"
#include "tests/support/pes_source.h"
#include "tests/support/test_support.h"
#include "tests/tools/ps_check/ps_check.h"

namespace {

// An AC-3 frame carries 1536 samples, so at 48 kHz it lasts 32 ms, or 2880 ticks.
constexpr double AC3_FRAME_TICKS = 1536 * 90000.0 / 48000;  // 90 kHz

struct damage_case {
  const char* name;
  // Handed to the writer ahead of the input and output paths, an option and its value as separate
  // arguments.
  std::vector<std::string> options;
  std::vector<std::string> flags;  // chunkmux debug flags
  const char* warning;             // "" when the damage is repaired silently
};

const damage_case CASES[] = {
    {"time jump",
     {"--time-jump", "2:30"},
     {},
     "Warning: Skipping chunk 2 due to timestamp discontinuity,"},
    {"dropped chunk", {"--drop", "2"}, {}, ""},
    {"all-zero chunk", {"--zero-chunk", "2"}, {}, ""},
    {"garbage chunk", {"--garbage-chunk", "2"}, {}, "Garbage chunk at 2: Claims 4096 TY records\n"},
    {"record past the chunk", {"--oversize-record", "1"}, {"-dr"}, "Header "},
    {"truncated mid-chunk", {"--truncate", "600000"}, {}, ""},
    {"audio frames shifted across packets", {"--audio-shift", "100"}, {}, ""},
    {"zero padding after PES headers",
     {"--pes-padding", "3"},
     {"-dp"},
     "Next start code has extra padding of: 3\n"},
    {"sequence end codes", {"--seq-end-every", "2"}, {"-dr"}, "Have vid sequence end.  Stripping."},
};

// Every time the input presents a frame at, relative to its first video PTS (90 kHz).
std::set<int64_t> input_times(const std::vector<pes_packet>& packets, double frame_ticks,
                              size_t frames_per_packet, int64_t origin) {
  // A packet at 93000 with origin 90000 and two frames of 2880 ticks gives 3000 and 5880. The set
  // keeps the times sorted, which the search in near_one_of needs.
  std::set<int64_t> times;
  for (const pes_packet& p : packets)
    for (size_t k = 0; k < frames_per_packet; ++k)
      times.insert(static_cast<int64_t>(p.pts + k * frame_ticks) - origin);
  return times;
}

bool near_one_of(const std::set<int64_t>& times, int64_t t) {
  // The first time at or after t - 2 is the only candidate to test: if it lies beyond t + 2, so do
  // all later ones. With times 0 and 2880, t = 2879 finds 2880 and passes; t = 2883 finds nothing.
  auto it = times.lower_bound(t - 2);
  return it != times.end() && *it <= t + 2;
}

// Output stamps are the input's, rebased by one constant: the first video PTS.
void check_no_drift(const ps_report& report, const std::string& label) {
  std::string ts = media_path("hd_ac3.ts");
  std::vector<pes_packet> video = read_pes_packets(ts, 0x100);
  std::vector<pes_packet> audio = read_pes_packets(ts, 0x101);
  int64_t origin = static_cast<int64_t>(video[0].pts);
  // With one frame per packet the sets hold just the packets' own stamps. Audio is measured from
  // the video origin too, so a shift between the two streams fails as well.
  std::set<int64_t> video_times = input_times(video, 0, 1, origin);
  std::set<int64_t> audio_times = input_times(audio, AC3_FRAME_TICKS, 1, origin);
  // Must belong to the same picture as the input's origin, or every difference below is off by a
  // constant.
  int64_t out_origin = report.video.first_pts;
  // On failure this leaves only the helper; the caller goes on with its next case.
  ASSERT_NE(report.audio(), nullptr) << label;
  for (const ps_stamp& s : report.video.stamps) {
    if (s.pts < 0) continue;
    // Checked in one direction only: input times absent from the output pass, since damage may
    // cost frames.
    EXPECT_TRUE(near_one_of(video_times, s.pts - out_origin)) << label << " video " << s.pts;
  }
  for (const ps_stamp& s : report.audio()->stamps) {
    if (s.pts < 0) continue;
    EXPECT_TRUE(near_one_of(audio_times, s.pts - out_origin)) << label << " audio " << s.pts;
  }
}

TEST(DamagedRecordings, ConvertWithoutDriftAndWithTheirWarnings) {
  std::string dir = make_temp_dir("damaged");
  for (const damage_case& c : CASES) {
    std::string rec = dir + "/rec.ty";
    std::vector<std::string> args = {TYWRITE_PATH, "-q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {media_path("hd_ac3.ts"), rec});
    run_result w = run_program_at(args);
    // The paths are reused by each case, so a failed run ends the whole test before an earlier
    // case's files can be read as its result.
    ASSERT_EQ(w.status, 0) << c.name << ": " << w.err;
    std::vector<std::string> run = {CHUNKMUX_PATH, "-y"};
    run.insert(run.end(), c.flags.begin(), c.flags.end());
    run.insert(run.end(), {rec, dir + "/out.mpg"});
    run_result r = run_program_at(run);
    ASSERT_EQ(r.status, 0) << c.name << ":\n" << r.err;
    // An empty string asserts nothing, not even that the run was quiet.
    if (*c.warning) {
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << c.name << ":\n" << r.err;
    }
    std::string bytes = read_file(dir + "/out.mpg");
    ps_report report =
        check_program_stream({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_TRUE(report.ok()) << c.name << ":\n" << format_report(report);
    // Without packets the drift loops would have nothing to compare and would pass.
    EXPECT_GT(report.video.packets, 10u) << c.name;
    check_no_drift(report, c.name);
    if (media_tools_present()) {
      EXPECT_EQ(probe(dir + "/out.mpg").errors, "") << c.name;
    }
  }
}

}  // namespace
