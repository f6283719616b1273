// Audio deliveries cut into access units at frame boundaries and timed in whole frames.
#include <gtest/gtest.h>

#include "common/diag.h"
#include "mplex/audio_au.h"
#include "mplex/mux_stream.h"
#include "tests/mplex/mux_fixture.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

constexpr scr_t AC3_FRAME = 864000;  // 1536 samples at 48 kHz, in ticks
constexpr uint64_t P = 900000;       // 90 kHz

std::vector<uint8_t> part(const std::vector<uint8_t>& b, size_t from, size_t to) {
  return {b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to)};
}

TEST(AudioUnits, WholeFramesTimedFromTheDeliveryPts) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  mux_stream& a = audio_mux();
  f.deliver(a, ac3_frames(3), P);
  ASSERT_EQ(a.ring.aucnt, 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a.ring.slot(i).size, 1536u);
    EXPECT_EQ(a.ring.slot(i).pts, P * 300 + i * AC3_FRAME);
    EXPECT_EQ(a.ring.slot(i).frame_at, 0u);
  }
}

TEST(AudioUnits, FrameSplitAcrossDeliveries) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  mux_stream& a = audio_mux();
  std::vector<uint8_t> frames = ac3_frames(4);
  f.deliver(a, part(frames, 0, 2000), P);
  ASSERT_EQ(a.ring.aucnt, 2u);
  EXPECT_EQ(a.ring.slot(1).size, 464u);
  EXPECT_EQ(audio_au.carry, 1072);
  // The next packet's PTS is that of the first frame that starts in it: frame 2.
  f.deliver(a, part(frames, 2000, 6144), P + 2 * 2880);
  ASSERT_EQ(a.ring.aucnt, 4u);
  EXPECT_EQ(a.ring.slot(2).size, 1072u + 1536u);  // the tail with the frame after it
  EXPECT_EQ(a.ring.slot(2).frame_at, 1072u);
  EXPECT_EQ(a.ring.slot(2).pts, (P + 2 * 2880) * 300);
  EXPECT_EQ(a.ring.slot(3).pts, (P + 2 * 2880) * 300 + AC3_FRAME);
}

TEST(AudioUnits, HeldBytesCompleteTheirFrameOneFrameEarlier) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  mux_stream& a = audio_mux();
  std::vector<uint8_t> frames = ac3_frames(3);
  f.deliver(a, part(frames, 0, 1536 + 3), P);
  EXPECT_EQ(audio_au.carry, -3);
  EXPECT_EQ(a.ring.aucnt, 1u);
  f.deliver(a, part(frames, 1539, 4608), P + 2 * 2880);
  ASSERT_EQ(a.ring.aucnt, 3u);
  EXPECT_EQ(a.ring.slot(1).size, 1536u);
  EXPECT_EQ(a.ring.slot(1).pts, P * 300 + AC3_FRAME);  // one frame before the new PTS
  EXPECT_EQ(a.ring.slot(2).pts, (P + 2 * 2880) * 300);
  EXPECT_EQ(audio_au.carry, 0);
}

TEST(AudioUnits, DeliveryWithoutPtsGoesOnOneFrameLater) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  mux_stream& a = audio_mux();
  f.deliver(a, ac3_frames(1), P);
  f.deliver(a, ac3_frames(1), PTS_NONE);
  EXPECT_EQ(a.ring.slot(1).pts, P * 300 + AC3_FRAME);
}

TEST(AudioUnits, ShortTailIsQueuedAndTheRestHeld) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  mux_stream& a = audio_mux();
  std::vector<uint8_t> frames = ac3_frames(3);
  f.deliver(a, part(frames, 0, 2000), P);            // carry 1072
  f.deliver(a, part(frames, 2000, 2500), P + 2880);  // all of it belongs to the pending tail
  EXPECT_EQ(a.ring.slot(2).size, 500u);
  EXPECT_EQ(a.ring.slot(2).frame_at, NO_FRAME);
  EXPECT_EQ(audio_au.carry, 572);
  f.deliver(a, part(frames, 2500, 3075), P + 2 * 2880);  // tail 572, then 3 bytes: held
  EXPECT_EQ(a.ring.slot(3).size, 572u);
  EXPECT_EQ(audio_au.carry, -3);
}

TEST(AudioUnits, LostFrameIsCutAgainAtTheNextHeader) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  mux_stream& a = audio_mux();
  std::vector<uint8_t> frames = ac3_frames(5);
  f.deliver(a, part(frames, 0, 2000), P);  // expects 1072 bytes of tail next
  stderr_capture err;
  f.deliver(a, part(frames, 3072, 7680), P + 2 * 2880);  // a packet was tossed in between
  EXPECT_EQ(a.ring.slot(2).size, 1536u);
  EXPECT_EQ(a.ring.slot(2).frame_at, 0u);
  EXPECT_EQ(a.ring.slot(3).size, 1536u);
  EXPECT_EQ(audio_au.carry, 0);
  EXPECT_NE(err.text().find("Warning: ac3 audio frame didn't parse\n"), std::string::npos);
}

// A damaged header claimed a frame longer than the next delivery, which begins with a frame
// of its own: that frame starts there, the rest of the long one never came.
TEST(AudioUnits, DeliveryThatBeginsAFrameEndsATailDue) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  mux_stream& a = audio_mux();
  std::vector<uint8_t> long_frame = ac3_frames(1, 36);  // 640 kbit/s: 2560 bytes
  f.deliver(a, part(long_frame, 0, 500), P);
  ASSERT_EQ(audio_au.carry, 2060);
  f.deliver(a, ac3_frames(1), P + 2880);
  ASSERT_EQ(a.ring.aucnt, 2u);
  EXPECT_EQ(a.ring.slot(1).frame_at, 0u);
  EXPECT_EQ(a.ring.slot(1).size, 1536u);
  EXPECT_EQ(a.ring.slot(1).pts, (P + 2880) * 300);
  EXPECT_EQ(audio_au.carry, 0);
}

// Frames keep the coding of their own headers while queued; the stream is re-typed when the
// first AU of the new coding goes out, not before the AC-3 frames queued ahead of it.
TEST(AudioUnits, RetypeToMpegAudio) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  mux_stream& a = audio_mux();
  f.deliver(a, ac3_frames(1), P);
  a.buffer.pstd_sent = true;
  debug_flags_scope scoped_flags(diag.debug_flags | DBG_a);
  stderr_capture err;
  f.audio_source.stream_id = 0xC0;
  f.deliver(a, mpeg_frames(2), P + 2880);
  EXPECT_EQ(a.ring.slot(0).coding, 0xBD);
  EXPECT_EQ(a.ring.slot(1).coding, 0xC0);
  EXPECT_EQ(a.ring.slot(2).coding, 0xC0);
  follow_sent_coding(a);
  EXPECT_EQ(a.stream_id, 0xBD) << "the AC-3 frame goes first";
  a.ring.au_read = a.ring.next_index(a.ring.au_read);
  --a.ring.aucnt;
  follow_sent_coding(a);
  std::string text = err.text();
  EXPECT_NE(text.find("Stream now mpeg at 192kbps, at frame 1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Stream now mpeg at 384"), std::string::npos) << text;
  EXPECT_EQ(a.stream_id, 0xC0);
  EXPECT_EQ(a.buffer.std_scale, 0);
  EXPECT_EQ(a.buffer.std_units, 192u);
  EXPECT_FALSE(a.buffer.pstd_sent);
  EXPECT_EQ(a.ring.slot(2).pts, (P + 2880) * 300 + 648000);  // 1152 samples at 48 kHz
}

TEST(AudioUnits, DurationCountsSamples) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  mux_stream& a = audio_mux();
  a.info.bitrate = 448;
  a.info.framesize = 1792;
  EXPECT_EQ(audio_duration(a, 2), 2 * AC3_FRAME);  // 1536 samples whatever the bit rate
  a.info.rate = 44100;
  EXPECT_EQ(audio_duration(a, 1), 940408u);
}

}  // namespace
