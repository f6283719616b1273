// The bytes of packs: pack header, PES header fields, payload, stuffing and padding.
#include <gtest/gtest.h>

#include <cstring>

#include "common/bytes.h"
#include "mplex/mplex.h"
#include "mplex/pack_writer.h"
#include "mplex/schedule.h"
#include "mplex/std_model.h"
#include "tests/mplex/mux_fixture.h"

using namespace mux;

namespace {

struct sector {
  uint8_t b[SECTOR_SIZE] = {};
  uint16_t pes_len() const { return get16(b + 18); }
  uint8_t flags() const { return b[21]; }
  uint8_t hdl() const { return b[22]; }
  uint32_t payload_at() const { return 23 + hdl(); }
  uint32_t pes_end() const { return 20 + pes_len(); }
};

// Queues one settled AU of `size` bytes on s with the given times and type.
void queue(mux_stream& s, std::vector<uint8_t> bytes, scr_t pts, uint8_t code = 0xFF,
           bool has_pts = true, bool has_dts = false, uint32_t frame_at = NO_FRAME) {
  au_slot& e = s.ring.open_slot();
  e.pts = pts;
  e.dts = pts;
  e.code = code;
  e.has_pts = has_pts;
  e.has_dts = has_dts;
  e.frame_at = frame_at;
  queue_au(s, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (s.ring.au_settled != ALL_SETTLED) s.ring.au_settled = s.ring.au_write;
}

std::vector<uint8_t> bytes_of(size_t n, uint8_t fill = 0x55) {
  return std::vector<uint8_t>(n, fill);
}

// A picture unit of n bytes: a picture start code, then filler.
std::vector<uint8_t> picture_of(size_t n, size_t start_at = 0) {
  std::vector<uint8_t> bytes = bytes_of(n);
  put32(bytes.data() + start_at, 0x00000100u);
  return bytes;
}

constexpr scr_t LATER = 900000ULL * 300;

TEST(PackLayout, FullMpegAudioPacketAfterTheFirst) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  mux_stream& a = audio_mux();
  a.stream_id = 0xC0;
  a.buffer.pstd_sent = true;
  for (int i = 0; i < 5; ++i) queue(a, mpeg_frames(1), LATER + i * 648000, 0xFF, true, false, 0);
  sched.scr = 1000;
  sector s;
  ASSERT_TRUE(write_pack(a, s.b));
  EXPECT_EQ(get32(s.b + 14), 0x1C0u);
  EXPECT_EQ(s.pes_len(), 2028);
  EXPECT_EQ(s.hdl(), 5);
  EXPECT_EQ(s.flags(), 0x80);
  EXPECT_EQ(s.pes_end(), SECTOR_SIZE);
  EXPECT_EQ(SECTOR_SIZE - s.payload_at(), 2020u);
}

TEST(PackLayout, FirstVideoPacketCarriesTimesAndPstd) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  mux_stream& v = video_mux();
  queue(v, picture_of(5000), LATER, 1, true, true);
  sched.scr = 1000;
  sector s;
  ASSERT_TRUE(write_pack(v, s.b));
  EXPECT_EQ(s.flags(), 0xC1);
  EXPECT_EQ(s.hdl(), 13);
  EXPECT_EQ(s.pes_len(), 2028);
  EXPECT_EQ(SECTOR_SIZE - s.payload_at(), 2012u);
  EXPECT_EQ(s.b[33], 0x1E);
  EXPECT_EQ(get16(s.b + 34), (1u << 14) | (1u << 13) | 232u);  // '01', scale 1, 232 KiB
  sector next;
  ASSERT_TRUE(write_pack(v, next.b));
  EXPECT_EQ(next.flags(), 0x00);  // the rest of the split picture: no times, no P-STD again
}

// Damaged bytes before the picture start code: the times go only with the packet in which the
// picture starts; a unit without any picture start code gets none.
TEST(PackLayout, VideoTimesOnlyWhereThePictureStarts) {
  struct start_case {
    const char* name;
    size_t start_at;  // NOT_FOUND: no picture start code
    uint8_t flags;
  };
  const start_case cases[] = {
      {"start code in the first byte", 0, 0xC1},
      {"start code in the packet's last payload bytes", 2008, 0xC1},
      {"start code beyond the packet", 2012, 0x01},
      {"no picture start code", NOT_FOUND, 0x01},
  };
  for (const start_case& c : cases) {
    mux_fixture f(true, sd_video_info(), ac3_384_info());
    mux_stream& v = video_mux();
    queue(v, c.start_at == NOT_FOUND ? bytes_of(5000) : picture_of(5000, c.start_at), LATER, 1,
          true, true);
    sched.scr = 1000;
    sector s;
    ASSERT_TRUE(write_pack(v, s.b)) << c.name;
    EXPECT_EQ(s.flags(), c.flags) << c.name;
  }
}

// Damaged timing can leave a picture whose decoding time has passed but not its display
// time: it goes, without the times that would make its packet late.
TEST(PackLayout, PictureDecodedLateGoesWithoutTimes) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  mux_stream& v = video_mux();
  v.buffer.pstd_sent = true;
  queue(v, picture_of(3000), LATER, 1, true, true);
  v.ring.next_au().dts = LATER - 3003 * 300;
  sched.scr = LATER - 1000;
  sector s;
  ASSERT_TRUE(write_pack(v, s.b));
  EXPECT_EQ(s.flags(), 0x00);
}

TEST(PackLayout, ReferencePictureWithoutPtsGetsNoDts) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  mux_stream& v = video_mux();
  v.buffer.pstd_sent = true;
  queue(v, bytes_of(3000), LATER, 2, false, true);
  sched.scr = 1000;
  sector s;
  ASSERT_TRUE(write_pack(v, s.b));
  EXPECT_EQ(s.flags(), 0x00);
}

struct short_case {
  uint32_t missing;
  uint8_t hdl;
  uint32_t padding;
};

TEST(PackLayout, ShortPacketsAreStuffedOrPadded) {
  const short_case cases[] = {{5, 5 + 5, 0}, {12, 5, 12}};
  for (const short_case& c : cases) {
    mux_fixture f(true, sd_video_info(), ac3_384_info());
    mux_stream& a = audio_mux();
    a.stream_id = 0xC0;
    a.buffer.pstd_sent = true;
    queue(a, bytes_of(2020 - c.missing), LATER, 0xFF, true, false, 0);
    sched.scr = 1000;
    sector s;
    ASSERT_TRUE(write_pack(a, s.b));
    EXPECT_EQ(s.hdl(), c.hdl) << c.missing;
    for (uint32_t i = 28; i < 23u + s.hdl(); ++i) EXPECT_EQ(s.b[i], 0xFF) << c.missing;
    if (c.padding) {
      EXPECT_EQ(s.pes_end(), SECTOR_SIZE - c.padding);
      EXPECT_EQ(get32(s.b + s.pes_end()), 0x1BEu);
      EXPECT_EQ(get16(s.b + s.pes_end() + 4), c.padding - 6);
    } else {
      EXPECT_EQ(s.pes_end(), SECTOR_SIZE);
    }
    EXPECT_TRUE(a.packets.last_short);
  }
}

TEST(PackLayout, SplitPictureEndsBeforeTheNextReference) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  mux_stream& v = video_mux();
  v.buffer.pstd_sent = true;
  queue(v, picture_of(2015 + 500), LATER, 1, true, true);  // 2015 fit behind PTS and DTS
  std::vector<uint8_t> p_picture = picture_unit(3, 2);
  queue(v, p_picture, LATER + 3003 * 300, 2, true, true);
  sched.scr = 1000;
  sector first, second;
  ASSERT_TRUE(write_pack(v, first.b));
  EXPECT_EQ(v.ring.au_partial, 500u);
  ASSERT_TRUE(write_pack(v, second.b));
  EXPECT_EQ(second.pes_len(), 503);
  EXPECT_EQ(second.flags(), 0x00);
  EXPECT_EQ(get32(second.b + 14 + 509), 0x1BEu);
  EXPECT_EQ(get16(second.b + 14 + 509 + 4), 1525 - 6);
  EXPECT_EQ(v.ring.next_au().code, 2);  // the P picture opens the next packet
}

// The split picture's rest of 2 bytes goes in a packet that also carries the P-STD field a new
// sequence header made due: its header is 12 bytes, and the padding fills the sector exactly
// (found by fuzzing: the room for the rest was taken as if the header were 9 bytes).
TEST(PackLayout, SplitPictureEndWithAPstdFieldDue) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  mux_stream& v = video_mux();
  queue(v, picture_of(2012 + 2), LATER, 1, true, true);  // 2012 fit behind PTS, DTS and P-STD
  queue(v, picture_unit(3, 2), LATER + 3003 * 300, 2, true, true);
  sched.scr = 1000;
  sector first, second;
  ASSERT_TRUE(write_pack(v, first.b));
  ASSERT_EQ(v.ring.au_partial, 2u);
  v.buffer.pstd_sent = false;
  ASSERT_TRUE(write_pack(v, second.b));
  EXPECT_EQ(second.flags(), 0x01);
  EXPECT_EQ(second.pes_len(), 2 + 12 - 6);
  EXPECT_EQ(get32(second.b + 14 + 14), 0x1BEu);
  EXPECT_EQ(get16(second.b + 14 + 14 + 4), SECTOR_SIZE - 14 - 14 - 6);
}

TEST(PackLayout, ScrBaseAbove32Bits) {
  sched.reset();
  sched.scr = (1ULL << 32) * 300 + 7;
  sched.mux_rate = 384253;
  sector s;
  write_pack_header(s.b);
  EXPECT_EQ(get32(s.b), 0x1BAu);
  EXPECT_EQ(s.b[4], 0x64);  // '01', base bit 32 set, marker
  EXPECT_EQ(s.b[13], 0xF8);
  sched.reset();
}

TEST(PackLayout, Ac3SubstreamHeaderCountsFramesThatStart) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  mux_stream& a = audio_mux();
  a.buffer.pstd_sent = true;
  std::vector<uint8_t> frames = ac3_frames(4, 0);  // 128-byte frames (32 kbit/s)
  for (int i = 0; i < 4; ++i)
    queue(a, {frames.begin() + 128 * i, frames.begin() + 128 * (i + 1)}, LATER + i * 864000, 0xFF,
          true, false, 0);
  a.ring.au_partial = 100;  // 28 bytes of the first frame went out in an earlier packet
  sched.scr = 1000;
  sector s;
  ASSERT_TRUE(write_pack(a, s.b));
  uint32_t sub = s.payload_at();
  EXPECT_EQ(s.b[sub], 0x80);
  EXPECT_EQ(s.b[sub + 1], 3);
  EXPECT_EQ(get16(s.b + sub + 2), 101);
  // The PTS is the first new frame's, not the split one's.
  uint64_t pts = (uint64_t{s.b[23] & 0x0Eu} << 29) | (uint64_t{get16(s.b + 24)} >> 1 << 15) |
                 (get16(s.b + 26) >> 1);
  EXPECT_EQ(pts * 300, LATER + 864000);
}

TEST(PackLayout, PacketWithoutAFrameStartHasNoPts) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  mux_stream& a = audio_mux();
  a.buffer.pstd_sent = false;  // the P-STD field stays in front of the stuffing
  queue(a, ac3_frames(1, 36 /* 576 kbit/s: 2304 bytes */), LATER, 0xFF, true, false, 0);
  a.ring.au_partial = 2300;
  sched.scr = 1000;
  sector s;
  ASSERT_TRUE(write_pack(a, s.b));
  EXPECT_EQ(s.flags(), 0x01);
  EXPECT_EQ(s.hdl(), 8);
  EXPECT_EQ(s.b[23], 0x1E);  // P-STD first, then the five stuffing bytes
  for (int i = 26; i < 31; ++i) EXPECT_EQ(s.b[i], 0xFF) << i;
  EXPECT_EQ(s.b[s.payload_at() + 1], 0);
}

TEST(PackLayout, TooOldUnitIsDroppedBeforeThePacket) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  mux_stream& a = audio_mux();
  a.stream_id = 0xC0;
  a.buffer.pstd_sent = true;
  queue(a, mpeg_frames(1), 500, 0xFF, true, false, 0);
  queue(a, mpeg_frames(1), LATER, 0xFF, true, false, 0);
  sched.scr = 1000;
  sector s;
  ASSERT_TRUE(write_pack(a, s.b));
  uint64_t pts = (uint64_t{s.b[23] & 0x0Eu} << 29) | (uint64_t{get16(s.b + 24)} >> 1 << 15) |
                 (get16(s.b + 26) >> 1);
  EXPECT_EQ(pts * 300, LATER);
}

}  // namespace
