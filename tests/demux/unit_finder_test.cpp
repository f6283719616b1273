// The unit finder and the first-sequence-header search on a few hand-built bytes: the places
// where a literal reading would read outside the buffer or hold it forever.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "demux/es_stream.h"
#include "demux/unit_finder.h"
#include "demux/video.h"
#include "tests/demux/es_harness.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

using bytes = std::vector<uint8_t>;

void append(const bytes& b) {
  es_append(vstream, b.data(), static_cast<uint32_t>(b.size()));
}

TEST(UnitFinder, FewerThanFourBytesFindNothing) {
  // The longest input, 00 00 01, is a start code prefix still lacking the byte that tells its
  // kind, so no unit can be reported yet.
  for (const bytes& b : {bytes{}, bytes{0}, bytes{0, 0}, bytes{0, 0, 1}}) {
    es_harness h(INPUT_TS);
    append(b);
    uint32_t pos = 0;
    EXPECT_EQ(find_unit(vstream, VIDEO_PES_CODE, nullptr, pos, nullptr, nullptr), PARSE_NONE);
    video_process();  // also safe on a first transport payload of 1 byte
  }
}

TEST(UnitFinder, AudioPacketReachingPastTheDataIsIncomplete) {
  es_harness h(INPUT_TY);
  // The header is built for 1000 bytes but only 8 follow, and those contain another 00 00 01 BD.
  // The finder must go by the stated length and ask for more, not end the packet at the inner
  // start code.
  bytes b = make_pes_header(0xBD, 90000, 0, 1000);
  b.insert(b.end(), {0x0B, 0x77, 0, 0, 1, 0xBD, 0, 0});
  es_append(astream, b.data(), static_cast<uint32_t>(b.size()));
  uint32_t pos = 0, len = 0;
  EXPECT_EQ(find_unit(astream, 0x1BD, nullptr, pos, &len, nullptr), PARSE_INCOMPLETE);
}

TEST(FirstSequenceHeader, NoStartCodeKeepsOnlyTheLastThreeBytes) {
  es_harness h(INPUT_TS);
  bytes junk(5000, 0x5A);
  // The trailing zeros could open a start code, but the next block begins with 0x5A, so none is
  // ever completed.
  junk[4998] = 0;
  junk[4999] = 0;
  for (int i = 0; i < 200; ++i) {  // a megabyte of scrambled payload
    append(junk);
    video_process();
  }
  // Three bytes are the most that an unfinished four-byte start code can occupy. Keeping more
  // would let the buffer fill up on such input.
  EXPECT_EQ(vstream.idx_end, 3u);
  EXPECT_FALSE(vstream.locked);
}

TEST(FirstSequenceHeader, HeaderWithoutExtensionIsPassedOver) {
  es_harness h(INPUT_TS);
  // An MPEG-1 style sequence header (no 00 00 01 B5 behind it), then an MPEG-2 one.
  bytes mpeg1 = {0, 0, 1, 0xB3, 0x2D, 0x01, 0xE0, 0x14, 0xFF, 0xFF, 0xE0, 0x00, 0, 0, 1, 0xB8};
  // The 18 bits after the first four payload bytes hold the bit rate: 04 E2 and the top two bits
  // of 0B make 1250 * 4 = 5000, in units of 400 bit/s, which is 2000 kbit/s.
  bytes seq = {0, 0, 1, 0xB3, 0x2D, 0x01, 0xE0, 0x14, 0x04, 0xE2, 0x0B, 0x00};
  bytes ext = {0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00};
  bytes pic = {0, 0, 1, 0x00, 0x00, 0x0F, 0xFF, 0xF8, 0, 0, 1, 0x01, 0x12};
  for (int i = 0; i < 10; ++i) {
    append(mpeg1);
    video_process();
  }
  EXPECT_FALSE(vstream.locked);
  append(seq);
  append(ext);
  append(pic);
  // The second picture's start code closes the first one, so exactly one picture is delivered and
  // the second stays buffered.
  append(pic);
  video_process();
  EXPECT_TRUE(vstream.locked);
  EXPECT_EQ(vstream.info.bitrate, 2000);  // bit_rate_value 5000
  // The delivery has to begin at the MPEG-2 sequence header, with none of the ten earlier headers
  // in front of it.
  bytes first = seq;
  for (const bytes* part : {&ext, &pic}) first.insert(first.end(), part->begin(), part->end());
  ASSERT_EQ(h.video.size(), 1u);
  EXPECT_EQ(h.video[0].bytes, first);
}

TEST(ElementaryStream, LastPtsStartsUnset) {
  es_harness h(INPUT_TY);
  EXPECT_EQ(vstream.last_pts, PTS_NONE);
  EXPECT_EQ(astream.last_pts, PTS_NONE);
}

TEST(ElementaryStream, AppendFillsExactlyThenFails) {
  es_harness h(INPUT_TY);
  // One byte short of the capacity, so the next append fills the last byte and the one after it
  // has no room.
  bytes big(AUDIO_BUFSIZ - 1, 0);
  es_append(astream, big.data(), static_cast<uint32_t>(big.size()));
  es_append(astream, big.data(), 1);
  EXPECT_EQ(astream.idx_end, AUDIO_BUFSIZ);
  // The trap must be in place before the failing append, which then throws instead of ending the
  // test program.
  exit_trap trap;
  stderr_capture err;
  EXPECT_THROW(es_append(astream, big.data(), 1), program_exit_request);
  EXPECT_EQ(err.text(), "error: Cannot fit Audio buffer, size 1 offset 131072\n");
}

TEST(ElementaryStream, DeliverOfNothingOnlySqueezes) {
  es_harness h(INPUT_TY);
  bytes b = {1, 2, 3, 4, 5};
  es_append(astream, b.data(), 5);
  // Two of the five bytes are marked as used; the squeeze drops them and leaves 3, 4, 5, while a
  // count of 0 never reaches the sink.
  astream.nextfrm = 2;
  es_deliver(astream, 0, 0);
  EXPECT_TRUE(h.audio.empty());
  EXPECT_EQ(astream.idx_end, 3u);
  EXPECT_EQ(astream.buf[0], 3);
}

}  // namespace
