// Unit timestamps against the stream's own timing: a damaged timestamp is taken as missing,
// a lasting jump is followed without moving the stream off its timing, a small jump is kept.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/clock.h"
#include "demux/offset.h"
#include "mplex/mux_stream.h"
#include "tests/mplex/mux_fixture.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

constexpr uint64_t P = 90000;              // first unit: where the timestamp base puts it
constexpr uint64_t AUDIO_STEP = 2880;      // one AC-3 frame at 48 kHz
constexpr uint64_t VIDEO_STEP = 3003;      // one picture at 29.97 frames/s
constexpr uint64_t HOUR = 3600 * 90000;    // 90 kHz
constexpr uint64_t HIGH_BIT = 1ULL << 32;  // a flipped top bit: 13 hours
constexpr int UNITS = 12;

struct timing_case {
  const char* name;
  int from, to;      // units [from, to) carry the damage
  int64_t damage;    // added to their timestamps (90 kHz)
  int64_t expected;  // how far the output timing of those units and later ones moves
  bool lasting;      // the move stays after `to`
};

const timing_case CASES[] = {
    {"one timestamp flipped hours ahead", 5, 6, int64_t(HIGH_BIT), 0, false},
    {"one timestamp hours back", 5, 6, -int64_t(HOUR) * 3, 0, false},
    {"two damaged timestamps in a row", 5, 7, int64_t(HOUR), 0, false},
    {"lasting jump an hour ahead", 4, UNITS, int64_t(HOUR), 0, true},
    {"lasting jump an hour back", 4, UNITS, -int64_t(HOUR), 0, true},
    {"a jump of two seconds ahead is kept", 4, UNITS, 180000, 180000, true},
    {"a jump of two seconds back is followed", 4, UNITS, -180000, 0, true},
};

uint64_t damaged(const timing_case& c, int k, uint64_t t) {
  if (k < c.from || k >= c.to) return t;
  return static_cast<uint64_t>(static_cast<int64_t>(t) + c.damage) & (PTS_MODULUS - 1);
}

// Output time of unit k: the regular timing, moved by the case's expected amount.
scr_t output_time(const timing_case& c, int k, uint64_t step) {
  int64_t t = static_cast<int64_t>(P + k * step);
  if (k >= c.from && (c.lasting || k < c.to)) t += c.expected;
  return static_cast<scr_t>(t) * TICKS_PER_PTS;
}

struct timing_fixture {
  mux_fixture f{true, sd_video_info(), ac3_384_info()};
  timing_fixture() { offsets.datarate_done = true; }
  ~timing_fixture() { offsets.reset(); }
  void audio(const timing_case& c, int k) {
    f.deliver(audio_mux(), ac3_frames(1), damaged(c, k, P + k * AUDIO_STEP));
  }
  void video(const timing_case& c, int k) {
    f.deliver(video_mux(), picture_unit(0, 1), damaged(c, k, P + k * VIDEO_STEP));
  }
};

TEST(UnitTiming, EachStreamStaysOnItsTiming) {
  for (bool video : {false, true}) {
    for (const timing_case& c : CASES) {
      timing_fixture t;
      stderr_capture err;
      for (int k = 0; k < UNITS; ++k) {
        if (video)
          t.video(c, k);
        else
          t.audio(c, k);
        const mux_stream& s = video ? video_mux() : audio_mux();
        EXPECT_EQ(s.cur_pts, output_time(c, k, video ? VIDEO_STEP : AUDIO_STEP))
            << s.name << ": " << c.name << ", unit " << k;
      }
    }
  }
}

// Both streams jump together: the second follows with the first one's shift at once, so the
// output keeps the input's A/V offset exactly.
TEST(UnitTiming, StreamsJumpingTogetherKeepTheirOffset) {
  const timing_case& back = CASES[4];
  timing_fixture t;
  stderr_capture err;
  for (int k = 0; k < UNITS; ++k) {
    t.video(back, k);
    t.audio(back, k);
    EXPECT_EQ(video_mux().cur_pts, output_time(back, k, VIDEO_STEP)) << "unit " << k;
    EXPECT_EQ(audio_mux().cur_pts, output_time(back, k, AUDIO_STEP)) << "unit " << k;
  }
  EXPECT_EQ(video_mux().timing.time_shift, audio_mux().timing.time_shift);
  std::string text = err.text();
  EXPECT_NE(text.find("Warning: Stream video timestamps jump by -3600.000 seconds"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Warning: Stream audio timestamps jump as the video stream's did"),
            std::string::npos)
      << text;
}

// The recording again, an hour back, after audio that ran on past the last picture: the video
// follows first, and when the audio shows the jump the one shift both take is the audio's, the
// least that keeps its times from going back; the pictures not yet sent move with it, so the
// input's A/V offset holds.
TEST(UnitTiming, StreamThatRanOnLongerSetsTheSharedShift) {
  const timing_case none = {"none", 0, 0, 0, 0, false};
  const timing_case back = {"hour back", 0, UNITS, -int64_t(HOUR), 0, true};
  constexpr int PICTURES = 10, FRAMES = 12;  // the audio ends 4530 ticks after the video
  timing_fixture t;
  stderr_capture err;
  for (int k = 0; k < PICTURES; ++k) t.video(none, k);
  for (int k = 0; k < FRAMES; ++k) t.audio(none, k);
  for (int k = 0; k < 4; ++k) t.video(back, k);
  ASSERT_EQ(video_mux().cur_pts, (P + PICTURES * VIDEO_STEP + 3 * VIDEO_STEP) * TICKS_PER_PTS);
  for (int k = 0; k < 3; ++k) {
    t.audio(back, k);
    EXPECT_EQ(audio_mux().cur_pts, (P + (FRAMES + k) * AUDIO_STEP) * TICKS_PER_PTS) << k;
  }
  EXPECT_EQ(video_mux().cur_pts, (P + FRAMES * AUDIO_STEP + 3 * VIDEO_STEP) * TICKS_PER_PTS);
  EXPECT_EQ(video_mux().timing.time_shift, audio_mux().timing.time_shift);
}

// Audio that returns after a gap near where the video is counts as in line.
TEST(UnitTiming, AudioReturningNearTheVideoIsInLine) {
  const timing_case none = {"none", 0, 0, 0, 0, false};
  timing_fixture t;
  for (int k = 0; k < 400; ++k) t.video(none, k);  // 13 seconds of video
  t.audio(none, 0);
  for (int k = 0; k < 4; ++k) {
    t.f.deliver(audio_mux(), ac3_frames(1), P + 399 * VIDEO_STEP + k * AUDIO_STEP);
    EXPECT_EQ(audio_mux().cur_pts, (P + 399 * VIDEO_STEP + k * AUDIO_STEP) * TICKS_PER_PTS);
  }
  EXPECT_EQ(audio_mux().timing.time_shift, 0u);
}

// A recording started mid-broadcast: one stream starts seconds after the other. Its first
// timestamp lies where the other stream has got to by then, so it is no jump: neither stream
// moves, and the input's offset is kept exactly. A real jump of both later is still followed.
struct startup_case {
  const char* name;
  int64_t video_late;  // 90 kHz; negative: the audio starts late
};

const startup_case STARTUPS[] = {
    {"video 1 s late", 90000},   {"audio 1 s late", -90000},  {"video 3 s late", 270000},
    {"audio 3 s late", -270000}, {"video 10 s late", 900000}, {"audio 10 s late", -900000},
};

TEST(UnitTiming, StartupOffsetIsNoJump) {
  for (const startup_case& c : STARTUPS) {
    timing_fixture t;
    stderr_capture err;
    uint64_t video_start = P + static_cast<uint64_t>(std::max<int64_t>(c.video_late, 0));
    uint64_t audio_start = P + static_cast<uint64_t>(std::max<int64_t>(-c.video_late, 0));
    uint64_t end = std::max(video_start, audio_start) + 2 * 90000;
    // Both streams in the order of their timestamps, as a recording interleaves them.
    uint64_t v = video_start, a = audio_start;
    while (v < end || a < end) {
      if (v <= a) {
        t.f.deliver(video_mux(), picture_unit(0, 1), v);
        EXPECT_EQ(video_mux().cur_pts, v * TICKS_PER_PTS) << c.name;
        v += VIDEO_STEP;
      } else {
        t.f.deliver(audio_mux(), ac3_frames(1), a);
        EXPECT_EQ(audio_mux().cur_pts, a * TICKS_PER_PTS) << c.name;
        a += AUDIO_STEP;
      }
    }
    EXPECT_EQ(video_mux().timing.time_shift, 0u) << c.name;
    EXPECT_EQ(audio_mux().timing.time_shift, 0u) << c.name;
    EXPECT_EQ(err.text().find("jump"), std::string::npos) << c.name << ": " << err.text();
    // Now both jump an hour back together: followed, with one shift for both.
    const timing_case back = {"hour back", 0, UNITS, -int64_t(HOUR), 0, true};
    for (int k = 0; k < UNITS; ++k) {
      t.f.deliver(video_mux(), picture_unit(0, 1), damaged(back, k, v + k * VIDEO_STEP));
      t.f.deliver(audio_mux(), ac3_frames(1), damaged(back, k, a + k * AUDIO_STEP));
    }
    EXPECT_EQ(video_mux().cur_pts, (v + (UNITS - 1) * VIDEO_STEP) * TICKS_PER_PTS) << c.name;
    EXPECT_NE(video_mux().timing.time_shift, 0u) << c.name;
    EXPECT_EQ(video_mux().timing.time_shift, audio_mux().timing.time_shift) << c.name;
  }
}

}  // namespace
