// Every byte of a sector is written: the output buffer is not cleared before a pack is built in
// it, so a pack must come out the same whatever the buffer held before. And a video unit taken
// with the storage it was assembled in goes out as a copied one does, while the buffers go round
// between the ring and the layer below without growing in number.
#include <gtest/gtest.h>

#include <algorithm>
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

// Gives the open slot of s the times and type of the AU about to be queued.
void stamp_open_slot(mux_stream& s, scr_t pts, uint8_t code, bool has_dts, uint32_t frame_at) {
  au_slot& e = s.ring.open_slot();
  e.pts = pts;
  e.dts = pts;
  e.code = code;
  e.has_pts = true;
  e.has_dts = has_dts;
  e.frame_at = frame_at;
}

void settle_queued(mux_stream& s) {
  if (s.ring.au_settled != ALL_SETTLED) s.ring.au_settled = s.ring.au_write;
}

// Queues one settled AU on s with the given times and type.
void queue(mux_stream& s, const std::vector<uint8_t>& bytes, scr_t pts, uint8_t code = 0xFF,
           bool has_dts = false, uint32_t frame_at = 0) {
  stamp_open_slot(s, pts, code, has_dts, frame_at);
  queue_au(s, bytes.data(), static_cast<uint32_t>(bytes.size()));
  settle_queued(s);
}

// The same, the AU taken with `storage`, where it lies `at` bytes in, as the layer below hands
// a video unit over.
void queue_taken(mux_stream& s, unit_bytes& storage, uint32_t at, const std::vector<uint8_t>& bytes,
                 scr_t pts, uint8_t code) {
  if (storage.size() < at + bytes.size()) storage.resize(at + bytes.size());
  std::copy(bytes.begin(), bytes.end(), storage.begin() + at);
  stamp_open_slot(s, pts, code, true, 0);
  queue_au_taking(s, storage, storage.data() + at, static_cast<uint32_t>(bytes.size()));
  settle_queued(s);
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

// The packs of two pictures, one split across packs, queued by copy or taken from the storage.
std::vector<sector_bytes> packs_of_two_pictures(bool taken) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  sched.scr = 1000;
  mux_stream& v = video_mux();
  v.buffer.pstd_sent = true;
  const std::vector<uint8_t> pictures[2] = {picture_of(2015 + 500), picture_unit(3, 2)};
  unit_bytes storage;
  for (int i = 0; i < 2; ++i) {
    scr_t pts = LATER + static_cast<scr_t>(i) * 3003 * 300;
    uint8_t code = static_cast<uint8_t>(i + 1);
    if (taken)
      queue_taken(v, storage, 3000 + 7 * static_cast<uint32_t>(i), pictures[i], pts, code);
    else
      queue(v, pictures[i], pts, code, true);
  }
  std::vector<sector_bytes> packs;
  while (v.ring.aucnt > 0) {
    packs.push_back(filled(0));
    EXPECT_TRUE(write_pack(v, packs.back().data()));
  }
  return packs;
}

TEST(AuBuffers, ATakenUnitGoesOutAsACopiedOne) {
  std::vector<sector_bytes> copied = packs_of_two_pictures(false);
  std::vector<sector_bytes> taken = packs_of_two_pictures(true);
  ASSERT_EQ(copied.size(), 3u);
  ASSERT_EQ(taken.size(), copied.size());
  for (size_t i = 0; i < copied.size(); ++i) EXPECT_EQ(taken[i], copied[i]) << "pack " << i;
}

// The buffers that hold bytes: the layer's storage, the slots' and the spares.
size_t buffers_in_use(const mux_stream& s, const unit_bytes& storage) {
  size_t n = storage.capacity() > 0;
  for (const au_slot& slot : s.ring.slots) n += slot.data.capacity() > 0;
  for (const unit_bytes& b : s.ring.spare) n += b.capacity() > 0;
  return n;
}

// Rounds of one to four pictures taken from the layer's storage, each round sent whole: the
// sent buffers come back as spares, so there are never more buffers than the pictures queued at
// once and the one being filled, however many rounds go round the ring.
TEST(AuBuffers, TheBuffersGoRoundWithoutGrowingInNumber) {
  mux_fixture f(true, sd_video_info(), ac3_384_info());
  sched.scr = 1000;
  mux_stream& v = video_mux();
  v.buffer.pstd_sent = true;
  unit_bytes storage;
  sector_bytes sector;
  scr_t pts = LATER;
  size_t most = 0, queued = 0;
  for (uint32_t round = 0; round < 300; ++round) {
    for (uint32_t i = 0; i <= round % 4; ++i, pts += 3003 * 300, ++queued)
      queue_taken(v, storage, 0, picture_of(3000 + 100 * i), pts, 1);
    while (v.ring.aucnt > 0) ASSERT_TRUE(write_pack(v, sector.data()));
    most = std::max(most, buffers_in_use(v, storage));
  }
  EXPECT_GT(queued, size_t{v.ring.autotcnt()});  // the rounds went round the ring
  EXPECT_EQ(most, 5u);
}

}  // namespace
