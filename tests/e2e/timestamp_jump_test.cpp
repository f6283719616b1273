// One damaged timestamp or a lasting jump of the recording's clock, in transport stream and
// TY input: the output keeps every picture and frame, stays valid, and its A/V offset after the
// damage is the input's.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/test_support.h"
#include "tests/tools/damage/input_damage.h"
#include "tests/tools/ps_check/ps_check.h"

namespace {

constexpr uint16_t VIDEO_PID = 0x100;
constexpr uint16_t AUDIO_PID = 0x101;
constexpr int64_t HOUR = 3600LL * 90000;  // 90 kHz
constexpr int64_t ONE_SECOND = 90000;
constexpr size_t MIDDLE = 1200;  // packet: about half-way through sd_ac3.ts

struct jump_case {
  const char* name;
  void (*damage)(std::string& ts);
};

const jump_case CASES[] = {
    {"one video PTS flipped hours ahead",
     [](std::string& ts) {
       flip_pes_time_bit(ts, {VIDEO_PID, MIDDLE, true}, 32);
     }},
    {"one audio PTS flipped hours back",
     [](std::string& ts) {
       flip_pes_time_bit(ts, {AUDIO_PID, MIDDLE, true}, 31);
     }},
    {"one video DTS flipped",
     [](std::string& ts) {
       flip_pes_time_bit(ts, {VIDEO_PID, MIDDLE, true}, 30, true);
     }},
    {"the clock jumps an hour ahead",
     [](std::string& ts) {
       shift_pes_times(ts, {ALL_PIDS, MIDDLE, false}, HOUR);
       shift_pcr(ts, MIDDLE, HOUR);
     }},
    {"the clock jumps an hour back",
     [](std::string& ts) {
       shift_pes_times(ts, {ALL_PIDS, MIDDLE, false}, -HOUR);
       shift_pcr(ts, MIDDLE, -HOUR);
     }},
};

struct converted {
  ps_report report;
  std::string err;
};

// Last video PTS minus last audio PTS of the output (90 kHz): the A/V offset at the end.
int64_t end_offset(const ps_report& r) {
  return r.video.last_pts - r.audio()->last_pts;
}

class TimestampJumps : public ::testing::TestWithParam<bool> {
 protected:
  bool ty() const { return GetParam(); }

  converted convert(const std::string& ts_bytes, const std::string& tag) {
    std::string ts = dir_ + "/" + tag + ".ts";
    write_file(ts, ts_bytes);
    std::string in = ts;
    if (ty()) {
      in = dir_ + "/" + tag + ".ty";
      run_result w = run_program_at({TYWRITE_PATH, "-q", ts, in});
      EXPECT_EQ(w.status, 0) << w.err;
    }
    std::string out = dir_ + "/" + tag + ".mpg";
    run_result r = run_program_at({ty() ? CHUNKMUX_PATH : PACKETMUX_PATH, "-y", in, out});
    EXPECT_EQ(r.status, 0) << tag << ":\n" << r.err;
    std::string file = read_file(out);
    converted c{
        check_program_stream(std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size())),
        r.err};
    EXPECT_TRUE(c.report.ok()) << tag << ": "
                               << (c.report.errors.empty() ? "" : c.report.errors[0]);
    EXPECT_NE(c.report.audio(), nullptr) << tag;
    return c;
  }

  std::string dir_ = make_temp_dir("timestamp_jumps");
};

TEST_P(TimestampJumps, EveryUnitArrivesAndTheOffsetReturns) {
  std::string clean = read_media("sd_ac3.ts");
  converted base = convert(clean, "clean");
  ASSERT_NE(base.report.audio(), nullptr);
  for (const jump_case& c : CASES) {
    std::string damaged = clean;
    c.damage(damaged);
    ASSERT_TRUE(damaged != clean) << c.name << ": the damage changed nothing";
    converted out = convert(damaged, "damaged");
    ASSERT_NE(out.report.audio(), nullptr) << c.name;
    EXPECT_EQ(out.report.video.access_units, base.report.video.access_units) << c.name;
    EXPECT_EQ(out.report.audio()->access_units, base.report.audio()->access_units) << c.name;
    EXPECT_TRUE(out.report.video.es == base.report.video.es) << c.name << ": video differs";
    EXPECT_TRUE(out.report.audio()->es == base.report.audio()->es) << c.name << ": audio differs";
    EXPECT_EQ(out.report.video.first_pts, base.report.video.first_pts) << c.name;
    EXPECT_LE(std::llabs(end_offset(out.report) - end_offset(base.report)), ONE_SECOND)
        << c.name << ": A/V offset at the end " << end_offset(out.report) << ", input's "
        << end_offset(base.report);
  }
}

// The recording spliced to itself: its clock goes back a few seconds once. Nothing of the
// second part may be dropped as too old.
TEST_P(TimestampJumps, SpliceBackAFewSecondsKeepsBothParts) {
  std::string clean = read_media("sd_ac3.ts");
  converted base = convert(clean, "clean");
  converted twice = convert(clean + clean, "twice");
  ASSERT_NE(base.report.audio(), nullptr);
  ASSERT_NE(twice.report.audio(), nullptr);
  // Each part loses at most the units still held when its input ends.
  EXPECT_GE(twice.report.video.access_units, 2 * base.report.video.access_units - 2);
  EXPECT_GE(twice.report.audio()->access_units, 2 * base.report.audio()->access_units - 2);
  EXPECT_LE(std::llabs(end_offset(twice.report) - end_offset(base.report)), ONE_SECOND / 10);
}

INSTANTIATE_TEST_SUITE_P(Inputs, TimestampJumps, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "ty" : "transport";
                         });

}  // namespace
