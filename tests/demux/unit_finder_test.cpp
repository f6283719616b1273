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
  for (const bytes& b : {bytes{}, bytes{0}, bytes{0, 0}, bytes{0, 0, 1}}) {
    es_harness h(INPUT_TS);
    append(b);
    EXPECT_EQ(find_unit(vstream, VIDEO_PES_CODE, 0).result, PARSE_NONE);
    video_process();  // also safe on a first transport payload of 1 byte
  }
}

TEST(UnitFinder, AudioPacketReachingPastTheDataIsIncomplete) {
  es_harness h(INPUT_TY);
  bytes b = make_pes_header(0xBD, 90000, 0, 1000);
  b.insert(b.end(), {0x0B, 0x77, 0, 0, 1, 0xBD, 0, 0});
  es_append(astream, b.data(), static_cast<uint32_t>(b.size()));
  EXPECT_EQ(find_unit(astream, 0x1BD, 0).result, PARSE_INCOMPLETE);
}

bytes joined_bytes(std::initializer_list<bytes> parts) {
  bytes all;
  for (const bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const bytes PICTURE = {0, 0, 1, 0x00, 0x00, 0x0F, 0xFF, 0xF8};
const bytes SLICE = {0, 0, 1, 0x01, 0x12, 0x34};
const bytes AC3_PAYLOAD = {0x0B, 0x77, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // 12 bytes

struct found_case {
  const char* name;
  bool video;
  uint32_t code;
  bytes data;
  found_unit expected;
};

// Where the unit found starts and ends, and its PES header's figures.
TEST(UnitFinder, FiguresOfTheUnitFound) {
  const found_case CASES[] = {
      {"video PES header: a unit up to the picture",
       true,
       VIDEO_PES_CODE,
       joined_bytes({make_pes_header(0xE0, 90000, 0, 0), PICTURE, SLICE}),
       {PARSE_OK, 0, 14, 14, 0}},
      {"picture behind junk",
       true,
       VIDEO_PES_CODE,
       joined_bytes({{0xFF, 0xFF, 0xFF}, PICTURE, SLICE}),
       {PARSE_OK, 3, 8, 0, 0}},
      {"audio packet up to the next one",
       false,
       0x1BD,
       joined_bytes({make_pes_header(0xBD, 90000, 0, 8 + 12), AC3_PAYLOAD,
                     make_pes_header(0xBD, 93000, 0, 8 + 12), AC3_PAYLOAD}),
       {PARSE_OK, 0, 26, 14, 20}},
      {"audio packet of either coding behind junk",
       false,
       ANY_AUDIO_PES_CODE,
       joined_bytes({{0, 0, 1, 0xE0, 0x7F},
                     make_pes_header(0xC0, 90000, 0, 8 + 12),
                     AC3_PAYLOAD,
                     make_pes_header(0xBD, 93000, 0, 8 + 12),
                     AC3_PAYLOAD}),
       {PARSE_OK, 5, 26, 14, 20}},
  };
  for (const found_case& c : CASES) {
    es_harness h(INPUT_TY);
    es_stream& stream = c.video ? vstream : astream;
    es_append(stream, c.data.data(), static_cast<uint32_t>(c.data.size()));
    found_unit found = find_unit(stream, c.code, 0);
    EXPECT_EQ(found.result, c.expected.result) << c.name;
    EXPECT_EQ(found.pos, c.expected.pos) << c.name;
    EXPECT_EQ(found.len, c.expected.len) << c.name;
    EXPECT_EQ(found.headlen, c.expected.headlen) << c.name;
    EXPECT_EQ(found.peslen, c.expected.peslen) << c.name;
    EXPECT_EQ(stream.nextfrm, c.expected.pos + c.expected.len) << c.name;
  }
}

// A search that stopped at the end of the data goes on behind what it examined; the start
// code that the end of the data cut must still be found when its last bytes come.
TEST(UnitFinder, ResumedSearchFindsAStartCodeCutByTheEnd) {
  const bytes NEXT = {0, 0, 1, 0xB3, 0x2D};
  for (size_t held = 0; held < 4; ++held) {
    es_harness h(INPUT_TS);
    bytes filler(20, 0xFF);
    bytes first = joined_bytes({PICTURE, filler, bytes(NEXT.begin(), NEXT.begin() + held)});
    append(first);
    EXPECT_EQ(find_unit(vstream, VIDEO_PES_CODE, 0).result, PARSE_INCOMPLETE) << held;
    append(bytes(NEXT.begin() + held, NEXT.end()));
    found_unit found = find_unit(vstream, VIDEO_PES_CODE, 0);
    EXPECT_EQ(found.result, PARSE_OK) << held << " bytes of the start code held";
    EXPECT_EQ(found.len, PICTURE.size() + filler.size()) << held << " bytes of the start code held";
  }
}

// Four slices, then a picture start or the end of the data. With the pass over slices the search
// moves nextfrm on to the last slice that another follows and leaves the search for the next
// unit's end where the unit step goes on; without it, the search stops at the first start code,
// as before. The search resumes for an open unit (video_unit_still_open) or starts afresh from
// the unit step (video_slices_passed_over).
TEST(UnitFinder, SlicesThatOthersFollowArePassedOverByTheSearch) {
  struct pass_case {
    const char* name;
    bool from_step, pass_over, picture_behind;
    bool still_open;
    uint32_t nextfrm_slice;  // which of the four slices nextfrm stands at
  };
  const pass_case CASES[] = {
      {"open unit, not passed over", false, false, true, false, 0},
      {"open unit, passed over up to the picture start", false, true, true, false, 3},
      {"open unit, passed over up to the end of the data", false, true, false, true, 3},
      {"unit step, passed over up to the picture start", true, true, true, false, 3},
      {"unit step, passed over up to the end of the data", true, true, false, true, 3},
  };
  for (const pass_case& c : CASES) {
    es_harness h(INPUT_TS);
    const bytes filler(20, 0xFF);
    append(joined_bytes({SLICE, filler}));
    // The open unit's search stops at the end of the data; the unit step's has not begun.
    if (!c.from_step) {
      ASSERT_EQ(find_unit(vstream, VIDEO_PES_CODE, 0).result, PARSE_INCOMPLETE);
    }
    append(joined_bytes({SLICE, filler, SLICE, filler, SLICE, filler}));
    if (c.picture_behind) append(PICTURE);
    const uint32_t slice_bytes = static_cast<uint32_t>(SLICE.size() + filler.size());
    bool open = c.from_step ? video_slices_passed_over() : video_unit_still_open(c.pass_over);
    EXPECT_EQ(open, c.still_open) << c.name;
    EXPECT_EQ(vstream.nextfrm, c.nextfrm_slice * slice_bytes) << c.name;
    // The step goes on from there and finds the unit that nextfrm begins whole, or open.
    found_unit found = find_unit(vstream, VIDEO_PES_CODE, vstream.nextfrm);
    EXPECT_EQ(found.result, c.picture_behind ? PARSE_OK : PARSE_INCOMPLETE) << c.name;
    EXPECT_EQ(found.pos, c.nextfrm_slice * slice_bytes) << c.name;
    if (c.picture_behind) {
      EXPECT_EQ(found.len, slice_bytes) << c.name;
    }
  }
}

TEST(FirstSequenceHeader, NoStartCodeKeepsOnlyTheLastThreeBytes) {
  es_harness h(INPUT_TS);
  bytes junk(5000, 0x5A);
  junk[4998] = 0;
  junk[4999] = 0;
  for (int i = 0; i < 200; ++i) {  // a megabyte of scrambled payload
    append(junk);
    video_process();
  }
  EXPECT_EQ(vstream.idx_end, 3u);
  EXPECT_FALSE(vstream.locked);
}

TEST(FirstSequenceHeader, HeaderWithoutExtensionIsPassedOver) {
  es_harness h(INPUT_TS);
  // An MPEG-1 style sequence header (no 00 00 01 B5 behind it), then an MPEG-2 one.
  bytes mpeg1 = {0, 0, 1, 0xB3, 0x2D, 0x01, 0xE0, 0x14, 0xFF, 0xFF, 0xE0, 0x00, 0, 0, 1, 0xB8};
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
  append(pic);
  video_process();
  EXPECT_TRUE(vstream.locked);
  EXPECT_EQ(vstream.info.bitrate, 2000);  // bit_rate_value 5000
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
  bytes big(AUDIO_BUFSIZ - 1, 0);
  es_append(astream, big.data(), static_cast<uint32_t>(big.size()));
  es_append(astream, big.data(), 1);
  EXPECT_EQ(astream.idx_end, AUDIO_BUFSIZ);
  exit_trap trap;
  stderr_capture err;
  EXPECT_THROW(es_append(astream, big.data(), 1), program_exit_request);
  EXPECT_EQ(err.text(), "error: Cannot fit Audio buffer, size 1 offset 131072\n");
}

TEST(ElementaryStream, DeliverOfNothingOnlySqueezes) {
  es_harness h(INPUT_TY);
  bytes b = {1, 2, 3, 4, 5};
  es_append(astream, b.data(), 5);
  astream.nextfrm = 2;
  es_deliver(astream, 0, 0);
  EXPECT_TRUE(h.audio.empty());
  EXPECT_EQ(astream.idx_end, 3u);
  EXPECT_EQ(astream.buf[0], 3);
}

}  // namespace
