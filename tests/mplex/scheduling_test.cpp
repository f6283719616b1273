// The decoder buffer model and the choice of the next pack and clock value.
#include <gtest/gtest.h>

#include "mplex/audio_au.h"
#include "mplex/mplex.h"
#include "mplex/schedule.h"
#include "mplex/std_model.h"
#include "tests/mplex/mux_fixture.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

TEST(DecoderBuffer, EntriesMergeDrainAndFill) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  mux_stream& v = video_mux();
  std_add(v, 1000, 5000);
  std_add(v, 500, 5000);
  EXPECT_EQ(v.buffer.austd.count, 1u);
  EXPECT_EQ(v.buffer.austd.occupancy, 1500u);
  drain_std(v, 5000);  // at the DTS itself the bytes are still there
  EXPECT_EQ(v.buffer.austd.count, 1u);
  drain_std(v, 5001);
  EXPECT_EQ(v.buffer.austd.count, 0u);
  EXPECT_EQ(v.buffer.austd.occupancy, 0u);
}

struct full_case {
  const char* name;
  bool video;
  uint32_t bytes;
  bool full;
};

// The audio pair pins the limit to the byte: with 49152 - 47117 = 2035 bytes free there is still
// room, with 2034 there is not.
TEST(DecoderBuffer, FullThresholds) {
  const full_case cases[] = {
      {"video 235,500 of 237,568", true, 235500, false},
      {"video 235,600 of 237,568", true, 235600, true},
      {"audio 47,117 of 49,152", false, 47117, false},
      {"audio 47,118 of 49,152", false, 47118, true},
      {"empty is never full", true, 0, false},
  };
  for (const full_case& c : cases) {
    mux_fixture f(true, sd_video_info(), ac3_384_info());
    mux_stream& s = c.video ? video_mux() : audio_mux();
    if (c.bytes) std_add(s, c.bytes, 1000);
    EXPECT_EQ(buffer_full(s), c.full) << c.name;
  }
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  // Nothing was added to this buffer, so it must not count as full: with no entry left to drain,
  // that state could never clear.
  set_buffer(video_mux(), 1024, 1);
  EXPECT_FALSE(buffer_full(video_mux()));
}

TEST(DecoderBuffer, SizesByCoding) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  mux_stream& a = audio_mux();
  EXPECT_EQ(a.buffer.std_bufsiz, 49152u);
  EXPECT_EQ(a.buffer.std_units, 48u);
  EXPECT_EQ(a.buffer.std_scale, 1);
  retype(a, 0xC0, 192);
  EXPECT_EQ(a.buffer.std_bufsiz, 24576u);
  EXPECT_EQ(a.buffer.std_units, 192u);
  EXPECT_EQ(a.buffer.std_scale, 0);
  EXPECT_EQ(video_mux().buffer.std_bufsiz, 237568u);
  EXPECT_EQ(std_delay_value(audio_mux()), 6750000u);
  video_mux().info.framerate = 25;
  EXPECT_EQ(std_delay_value(video_mux()), 25379999u);
  video_mux().info.framerate = 29.97;
  EXPECT_EQ(std_delay_value(video_mux()), 25648647u);
}

// One settled AU with the given DTS queued on the stream.
void queue_settled(mux_stream& s, scr_t dts) {
  s.ring.open_slot().dts = dts;
  s.ring.open_slot().pts = dts;
  uint8_t byte = 0;
  queue_au(s, &byte, 1);
  if (s.ring.au_settled != ALL_SETTLED) s.ring.au_settled = s.ring.au_write;
}

TEST(Scheduling, EqualDtsKeepsAudio) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  queue_settled(video_mux(), 1000000);
  queue_settled(audio_mux(), 1000000);
  EXPECT_EQ(choose_stream(900000), &audio_mux());
  queue_settled(video_mux(), 2000000);
  video_mux().ring.au_read = 1;  // video's next AU now decodes later
  --video_mux().ring.aucnt;
  audio_mux().ring.next_au().dts = 900000;
  EXPECT_EQ(choose_stream(800000), &audio_mux());
}

// The limit is strict: with a delay of 6750000 the AU becomes due after 3250000, so that value
// itself yields no stream and 3250001 yields audio.
TEST(Scheduling, NotDueWithinTheDelayIsNotChosen) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  queue_settled(audio_mux(), 10000000);
  EXPECT_EQ(choose_stream(10000000 - 6750000), nullptr);
  EXPECT_EQ(choose_stream(10000000 - 6750000 + 1), &audio_mux());
}

struct scr_case {
  // The clock before the call, and the DTS of the only queued AU.
  scr_t scr, first;
  scr_t expected;
};

TEST(Scheduling, NextScrMovesInWholePackTimes) {
  const scr_case cases[] = {
      {1000000, 1010000, 1000000 + 4 * 2879},  // the pack time 2878.07 ticks, rounded up
      {1000000, 1001000, 1002879},
      {1000000, 999000, 1002879},
      {1000000, 1000000 + 2 * 2879 - 1, 1000000 + 2 * 2879},  // exactly two pack times on
  };
  for (const scr_case& c : cases) {
    mux_fixture f(false, sd_video_info(), ac3_384_info());
    audio_mux().buffer.std_delay = 0;
    queue_settled(audio_mux(), c.first);
    sched.scr = c.scr;
    EXPECT_EQ(next_scr(), c.expected) << c.first;
  }
  mux_fixture f(false, sd_video_info(), ac3_384_info());
  audio_mux().buffer.std_delay = 0;
  queue_settled(audio_mux(), 5000);
  sched.scr = SCR_UNSET;
  EXPECT_EQ(next_scr(), 5001u);  // the first value: the earliest time plus one tick
}

struct pace_case {
  const char* name;
  scr_t due_in;     // the audio AU's DTS after the pack just written
  bool rate_fixed;  // --dvd
  scr_t expected;   // the next pack's SCR after it (0: the rate rises)
  const char* said;
};

// The packs go one pack time apart, unless an AU would then be complete only after its DTS:
// the rate rises to keep up, or with a fixed rate the packs come faster.
TEST(Scheduling, PacksArriveAtTheMuxRateUnlessAUnitWouldBeLate) {
  constexpr scr_t P = 2879;  // the pack time at the default rate
  const pace_case cases[] = {
      {"in time", 10 * P, false, P, ""},
      {"already due: no pace helps", 0, false, P, ""},
      {"late at the rate: it rises", 2 * P, false, 0, "Mux rate raised from 153.70 to "},
      {"late at a fixed rate", 2 * P, true, P / 2, "Warning: --dvd: 0.0 s into the output"},
  };
  for (const pace_case& c : cases) {
    mux_fixture f(false, sd_video_info(), ac3_384_info());
    ASSERT_EQ(pack_time(), P);
    sched.scr = sched.first_pack = 1000000;
    sched.rate_fixed = c.rate_fixed;
    queue_settled(audio_mux(), sched.scr + c.due_in);
    stderr_capture err;
    scr_t next = pace_next_pack();
    if (c.expected) {
      EXPECT_EQ(next, sched.scr + c.expected) << c.name;
    } else {
      EXPECT_GT(sched.mux_rate, DEFAULT_MUX_RATE) << c.name;
      EXPECT_EQ(next, sched.scr + P) << c.name;  // the pack just written came at the old rate
      EXPECT_LE(pack_time(), P / 2) << c.name;
    }
    EXPECT_EQ(sched.fast_packs, c.rate_fixed ? 1u : 0u) << c.name;
    EXPECT_NE(err.text().find(c.said), std::string::npos) << c.name << ": " << err.text();
    if (!*c.said) {
      EXPECT_EQ(err.text(), "") << c.name;
    }
  }
}

// An AU due within the decoder delay of 0 would start the clock before 0, across its wrap.
TEST(Scheduling, ClockStartsAtZeroAtTheEarliest) {
  mux_fixture f(false, sd_video_info(), ac3_384_info());
  queue_settled(audio_mux(), audio_mux().buffer.std_delay / 2);
  sched.scr = SCR_UNSET;
  EXPECT_EQ(next_scr(), 0u);
}

TEST(Scheduling, WarpingTheClockIsReported) {
  mux_fixture f(false, sd_video_info(), ac3_384_info());
  audio_mux().buffer.std_delay = 0;
  queue_settled(audio_mux(), 100000000);
  sched.scr = 1000000;
  stderr_capture err;
  next_scr();
  EXPECT_EQ(err.text().rfind("Warning: Warping clock by 99000001 ", 0), 0u);
}

TEST(MuxRate, LowDefinitionFromTheBitRates) {
  // Rates count 50 bytes/s: 8384 kbit/s in total is 20960 units, and half as much again gives
  // 31440. With both bit rates 0 the result is 56970, about 22.8 Mbit/s.
  EXPECT_EQ(mux_rate_for(true, 8000, 384), 31440u);
  EXPECT_EQ(mux_rate_for(true, 0, 0), 56970u);
  EXPECT_EQ(mux_rate_for(false, 8000, 384), 384253u);
}

}  // namespace
