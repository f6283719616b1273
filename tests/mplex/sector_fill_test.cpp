// Every byte of a sector is written: the output buffer is not cleared before a pack is built in
// it, so a pack must come out the same whatever the buffer held before.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "common/bytes.h"
#include "mplex/mplex.h"
#include "mplex/pack_writer.h"
#include "mplex/schedule.h"
#include "mplex/std_model.h"
#include "tests/mplex/mux_fixture.h"

using namespace mux;

namespace {

using sector_bytes = std::array<uint8_t, SECTOR_SIZE>;

constexpr scr_t LATER = 900000ULL * 300;

// Queues one settled AU on s with the given times and type.
void queue(mux_stream& s, const std::vector<uint8_t>& bytes, scr_t pts, uint8_t code = 0xFF,
           bool has_dts = false, uint32_t frame_at = 0) {
  au_slot& e = s.ring.open_slot();
  e.pts = pts;
  e.dts = pts;
  e.code = code;
  e.has_pts = true;
  e.has_dts = has_dts;
  e.frame_at = frame_at;
  queue_au(s, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (s.ring.au_settled != ALL_SETTLED) s.ring.au_settled = s.ring.au_write;
}

std::vector<uint8_t> picture_of(size_t n) {
  std::vector<uint8_t> bytes(n, 0x55);
  put32(bytes.data(), 0x00000100u);
  return bytes;
}

mux_stream& mpeg_audio() {
  mux_stream& a = audio_mux();
  a.stream_id = 0xC0;
  a.buffer.pstd_sent = true;
  return a;
}

// The last pack that the case writes, each into a sector that held `fill` before.
using pack_case_fn = sector_bytes (*)(uint8_t fill);

sector_bytes filled(uint8_t fill) {
  sector_bytes s;
  s.fill(fill);
  return s;
}

sector_bytes full_audio_packet(uint8_t fill) {
  mux_stream& a = mpeg_audio();
  for (int i = 0; i < 5; ++i) queue(a, mpeg_frames(1), LATER + i * 648000);
  sector_bytes s = filled(fill);
  EXPECT_TRUE(write_pack(a, s.data()));
  return s;
}

// Short by `missing` bytes: stuffing in the header below MIN_PADDING, a padding packet above.
sector_bytes short_audio_packet(uint8_t fill, uint32_t missing) {
  mux_stream& a = mpeg_audio();
  queue(a, std::vector<uint8_t>(2020 - missing, 0x55), LATER);
  sector_bytes s = filled(fill);
  EXPECT_TRUE(write_pack(a, s.data()));
  return s;
}

sector_bytes stuffed_audio_packet(uint8_t fill) {
  return short_audio_packet(fill, 5);
}

sector_bytes padded_audio_packet(uint8_t fill) {
  return short_audio_packet(fill, 12);
}

// The rest of a split picture, padding behind it.
sector_bytes split_picture_end(uint8_t fill) {
  mux_stream& v = video_mux();
  v.buffer.pstd_sent = true;
  queue(v, picture_of(2015 + 500), LATER, 1, true);
  queue(v, picture_unit(3, 2), LATER + 3003 * 300, 2, true);
  sector_bytes first = filled(fill), second = filled(fill);
  EXPECT_TRUE(write_pack(v, first.data()));
  EXPECT_TRUE(write_pack(v, second.data()));
  return second;
}

// AC-3 with its sub-stream header, the packet without a frame start and so without a PTS.
sector_bytes ac3_packet_without_pts(uint8_t fill) {
  mux_stream& a = audio_mux();
  queue(a, ac3_frames(1, 36), LATER);
  a.ring.au_partial = 2300;
  sector_bytes s = filled(fill);
  EXPECT_TRUE(write_pack(a, s.data()));
  return s;
}

sector_bytes padding_pack(uint8_t fill) {
  sector_bytes s = filled(fill);
  write_padding_pack(s.data());
  return s;
}

struct fill_case {
  const char* name;
  pack_case_fn write;
};

const fill_case CASES[] = {
    {"full audio packet", full_audio_packet},
    {"short packet stuffed", stuffed_audio_packet},
    {"short packet padded", padded_audio_packet},
    {"split picture's end padded", split_picture_end},
    {"AC-3 packet without a PTS", ac3_packet_without_pts},
    {"padding pack", padding_pack},
};

TEST(SectorFill, APackIsTheSameWhateverTheSectorHeld) {
  for (const fill_case& c : CASES) {
    sector_bytes written[2];
    const uint8_t fills[2] = {0x00, 0xA5};
    for (int i = 0; i < 2; ++i) {
      mux_fixture f(true, sd_video_info(), ac3_384_info());
      sched.scr = 1000;
      written[i] = c.write(fills[i]);
    }
    for (uint32_t at = 0; at < SECTOR_SIZE; ++at)
      ASSERT_EQ(written[0][at], written[1][at]) << c.name << ": byte " << at << " left unwritten";
  }
}

}  // namespace
