// The checker's walk over audio frames where they lost their sync: it regains sync like a
// decoder, from inside the frame before, at a header that another one follows.
#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tests/tools/ps_check/ps_timing.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes media_frames(const char* name, size_t frame_size, size_t count) {
  std::string all = read_media(name);
  return bytes(all.begin(), all.begin() + static_cast<long>(frame_size * count));
}

std::vector<uint64_t> anchors(const es_units& u) {
  std::vector<uint64_t> at;
  for (const es_unit& unit : u.units) at.push_back(unit.anchor);
  return at;
}

TEST(PsCheckAudioSync, FrameCutShortThenANewOne) {
  bytes es = media_frames("ac3_48k.ac3", 1536, 4);
  es.erase(es.begin() + 1536 + 802, es.begin() + 2 * 1536);  // the second frame lost its tail
  es_units u = find_ac3_units(es);
  EXPECT_EQ(anchors(u), (std::vector<uint64_t>{0, 1536, 2338, 3874}));
  EXPECT_EQ(u.sync_losses, 1u);
  ASSERT_EQ(u.damaged.size(), 1u);
  EXPECT_EQ(u.damaged[0], (std::pair<uint64_t, uint64_t>{1536, 2338 + 1536}));
}

TEST(PsCheckAudioSync, DamagedHeaderAndAFalseOneInsideTheFrame) {
  bytes es = media_frames("mp2_48k.mp2", 576, 4);
  es[1152] = 0xFE;                                    // the third frame's syncword is damaged...
  const uint8_t mpeg25[] = {0xFF, 0xE4, 0x65, 0x67};  // ...and an MPEG 2.5 "header" follows it
  std::copy(std::begin(mpeg25), std::end(mpeg25), es.begin() + 1153);
  es_units u = find_mpeg_audio_units(es);
  EXPECT_EQ(anchors(u), (std::vector<uint64_t>{0, 576, 1728}));
  EXPECT_EQ(u.sync_losses, 1u);
}

// A header of another sampling rate in the chain is damage: the walk does not follow its
// size but regains sync at the next frame of the stream's rate.
TEST(PsCheckAudioSync, HeaderOfAnotherRateIsDamage) {
  bytes es = media_frames("ac3_48k.ac3", 1536, 4);
  es[1536 + 4] = static_cast<uint8_t>(0x80 | (es[1536 + 4] & 0x3F));  // fscod 2: 32 kHz
  es_units u = find_ac3_units(es);
  EXPECT_EQ(anchors(u), (std::vector<uint64_t>{0, 3072, 4608}));
  EXPECT_EQ(u.sync_losses, 1u);
}

}  // namespace
