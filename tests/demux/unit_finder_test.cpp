// The unit finder and the first-sequence-header search on a few hand-built bytes: the places
// where a literal reading would read outside the buffer or hold it forever.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/clock.h"
#include "demux/es_stream.h"
#include "demux/pes.h"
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

// How a test appends video bytes: as the general path does, or with the open unit extended.
void append_generally(const uint8_t* data, uint32_t count) {
  es_append(vstream, data, count);
  video_process();
}

// What an append left: the units delivered and where the layer stands.
struct append_result {
  std::vector<delivery> units;
  uint32_t idx_end, nextfrm, finder_unit, finder_at;
  bool in_picture;
};

bool same_units(const std::vector<delivery>& a, const std::vector<delivery>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].bytes != b[i].bytes || a[i].pts != b[i].pts || a[i].dts != b[i].dts ||
        a[i].storage_offered != b[i].storage_offered)
      return false;
  return true;
}

// The video of `packets` appended in pieces of `piece` bytes, then the end of the input: as
// the transport reader hands it over (each PES header parsed, its payload in pieces), or as
// TY records hold it (the PES headers among the bytes, so that every start code, a picture's
// too, is cut by the end of a piece at each of its bytes somewhere).
append_result appended_in_pieces(const std::vector<pes_packet>& packets, feed_style style,
                                 size_t piece, void (*append_fn)(const uint8_t*, uint32_t)) {
  es_harness h(style == feed_style::ty ? INPUT_TY : INPUT_TS);
  auto append_pieces = [&](const uint8_t* data, size_t size) {
    for (size_t at = 0; at < size; at += piece)
      append_fn(data + at, static_cast<uint32_t>(std::min(piece, size - at)));
  };
  if (style == feed_style::ty) {
    std::vector<uint8_t> all = whole_packets(packets);
    append_pieces(all.data(), all.size());
  }
  for (const pes_packet& pkt :
       style == feed_style::transport ? packets : std::vector<pes_packet>{}) {
    uint16_t headlen = 0;
    parse_pes_header(vstream, pkt.bytes.data(), static_cast<uint32_t>(pkt.bytes.size()), &headlen,
                     nullptr);
    append_pieces(pkt.bytes.data() + headlen, pkt.bytes.size() - headlen);
  }
  append_result r{{},
                  vstream.idx_end,
                  vstream.nextfrm,
                  vstream.finder.unit,
                  vstream.finder.at,
                  vstream.in_picture};
  es_end_of_input();
  r.units = h.video;
  return r;
}

// Bytes that only carry the open unit on are taken with only the resumed search: the same
// units, and the layer where the general path leaves it, whatever the pieces.
TEST(OpenUnitExtension, CutsTheSameUnitsAsTheGeneralPath) {
  for (const char* ts : {"sd_ac3.ts", "hd_ac3.ts"}) {
    std::vector<pes_packet> packets = read_pes_packets(media_path(ts), 0x100);
    for (feed_style style : {feed_style::transport, feed_style::ty}) {
      for (size_t piece :
           {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{7}, size_t{184}, size_t{4000}}) {
        std::string label = std::string(ts) + (style == feed_style::ty ? ", TY" : ", transport") +
                            ", pieces of " + std::to_string(piece);
        append_result general = appended_in_pieces(packets, style, piece, append_generally);
        append_result extended = appended_in_pieces(packets, style, piece, video_append_bytes);
        ASSERT_FALSE(general.units.empty()) << label;
        EXPECT_TRUE(same_units(extended.units, general.units)) << label;
        EXPECT_EQ(extended.idx_end, general.idx_end) << label;
        EXPECT_EQ(extended.nextfrm, general.nextfrm) << label;
        EXPECT_EQ(extended.finder_unit, general.finder_unit) << label;
        EXPECT_EQ(extended.finder_at, general.finder_at) << label;
        EXPECT_EQ(extended.in_picture, general.in_picture) << label;
      }
    }
  }
}

// The outcomes of one extension behind a slice: refused before the stream is locked and under
// the trace of buffers; the unit still open; a start code come, inside the bytes or across the
// seam with its prefix cut after each of its bytes.
TEST(OpenUnitExtension, TakesOnlyAnOpenUnitsBytes) {
  struct extension_case {
    const char* name;
    bool lock, trace;
    bytes held_tail;  // appended the general way behind the slice's first bytes
    bytes behind;
    open_unit_extension expected;
  };
  const bytes LOCKING = {0,    0,    1, 0xB3, 0x2D, 0x01, 0xE0, 0x14, 0x04, 0xE2,
                         0x0B, 0x00, 0, 0,    1,    0xB5, 0x14, 0x8A, 0x00, 0x01,
                         0x00, 0x00, 0, 0,    1,    0x00, 0x00, 0x0F, 0xFF, 0xF8,
                         0,    0,    1, 0x01, 0x12, 0x34, 0x55, 0x55};
  const bytes PLAIN = {0x55, 0x55, 0x55, 0x55};
  using enum open_unit_extension;
  const extension_case CASES[] = {
      {"not locked", false, false, {}, PLAIN, refused},
      {"the trace of buffers", true, true, {}, PLAIN, refused},
      {"no start code", true, false, {}, {0x55, 0, 0, 0x55, 0, 1}, still_open},
      {"zeros across the seam, no start code", true, false, {0, 0}, {0, 0, 0, 0x55}, still_open},
      {"a start code inside", true, false, {}, {0x55, 0, 0, 1, 0x01}, start_code_came},
      {"the code byte behind", true, false, {0, 0, 1}, {0x01, 0x55, 0x55, 0x55}, start_code_came},
      {"00 00 | 01", true, false, {0, 0}, {1, 0x01, 0x55, 0x55}, start_code_came},
      {"00 | 00 01", true, false, {0}, {0, 1, 0x01, 0x55}, start_code_came},
      {"fewer than four bytes", true, false, {0}, {0, 1, 0x01}, start_code_came},
  };
  for (const extension_case& c : CASES) {
    es_harness h(INPUT_TS);
    if (c.lock) {
      append_generally(LOCKING.data(), static_cast<uint32_t>(LOCKING.size()));
      ASSERT_TRUE(vstream.locked) << c.name;
      append_generally(c.held_tail.data(), static_cast<uint32_t>(c.held_tail.size()));
    }
    uint32_t held = vstream.idx_end;
    uint32_t flags = diag.debug_flags;
    if (c.trace) diag.debug_flags |= DBG_b;
    open_unit_extension got =
        video_extend_open_unit(c.behind.data(), static_cast<uint32_t>(c.behind.size()));
    diag.debug_flags = flags;
    EXPECT_EQ(got, c.expected) << c.name;
    auto appended = static_cast<uint32_t>(got == refused ? 0 : c.behind.size());
    EXPECT_EQ(vstream.idx_end, held + appended) << c.name;
  }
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
