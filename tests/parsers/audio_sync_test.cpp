// Searching audio payloads for the next frame start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsers/audio.h"
#include "tests/parsers/parser_test_util.h"

using namespace mux;

namespace {

// `size` filler bytes with the given bytes written from `at`.
std::vector<uint8_t> payload(size_t size, std::vector<std::pair<size_t, std::vector<uint8_t>>> at) {
  // Neither 0x0B 0x77 nor a 0xFF byte can arise in 0x55 filler, so a match can only come from a
  // pattern the case placed.
  std::vector<uint8_t> bytes(size, 0x55);
  // Patterns are cut at `size`: AC3 written at 36 of 40 leaves its first four bytes and loses the
  // fifth, the one that holds the rate codes.
  for (const auto& [offset, pattern] : at)
    for (size_t i = 0; i < pattern.size() && offset + i < size; ++i) bytes[offset + i] = pattern[i];
  return bytes;
}

// The fifth byte holds fscod in its top two bits and frmsizecod in the low six: 0x1C is fscod 0
// and frmsizecod 28, both legal.
const std::vector<uint8_t> AC3 = {0x0B, 0x77, 0x00, 0x00, 0x1C};
// 0xFF gives fscod 3 and frmsizecod 63, both outside the legal values.
const std::vector<uint8_t> AC3_BAD_RATE = {0x0B, 0x77, 0x00, 0x00, 0xFF};
// 0xC4 gives the reserved fscod 3 with a legal frmsizecod of 4, so the frequency alone must make
// the search reject it.
const std::vector<uint8_t> AC3_BAD_FREQ = {0x0B, 0x77, 0x00, 0x00, 0xC4};
// In 0xFD the layer bits are 10, Layer II; 0xFB below has 01, Layer III, and the 0xF9 used in the
// table has the reserved 00.
const std::vector<uint8_t> MPA = {0xFF, 0xFD};
const std::vector<uint8_t> MPA_LAYER3 = {0xFF, 0xFB};

// One search: `last` is the highest offset at which a frame may start, and `expected` is the
// offset found or -1.
struct SyncCase {
  const char* name;
  std::vector<uint8_t> bytes;
  size_t span_size;  // the bytes handed over; the rest lie behind the span in memory
  uint32_t last;
  uint32_t stream_id;
  int expected;
};

// Most cases use 40 bytes and a `last` of 35, the last offset at which the five AC-3 header bytes
// still fit. A larger `last` leaves the end of the span as the only limit: a header at 30 needs
// bytes 30 to 34, so a span of 33 gives -1. MPEG sync needs just two bytes and so still matches at
// 38.
const SyncCase SYNC_CASES[] = {
    {"ac3 frame at 0", payload(40, {{0, AC3}}), 40, 35, 0xBD, 0},
    {"ac3 false syncword before a real frame is passed over",
     payload(40, {{3, AC3_BAD_RATE}, {20, AC3}}), 40, 35, 0xBD, 20},
    {"ac3 syncword with reserved fscod is passed over", payload(40, {{3, AC3_BAD_FREQ}, {20, AC3}}),
     40, 35, 0xBD, 20},
    {"ac3 search ignores mpeg sync", payload(40, {{2, MPA}}), 40, 35, 0xBD, -1},
    {"mpeg sync matches without a header check", payload(40, {{7, {0xFF, 0xFD, 0xF0}}}), 40, 35,
     0xC0, 7},
    {"mpeg layer III pattern matches too", payload(40, {{7, MPA_LAYER3}}), 40, 35, 0xC0, 7},
    {"mpeg reserved layer is no match", payload(40, {{7, {0xFF, 0xF9}}}), 40, 35, 0xC0, -1},
    {"mpeg search ignores ac3 syncwords", payload(40, {{7, AC3}}), 40, 35, 0xC0, -1},
    {"last is inclusive", payload(40, {{10, AC3}}), 40, 10, 0xBD, 10},
    {"sync one past last is not found", payload(40, {{11, AC3}}), 40, 10, 0xBD, -1},
    {"ac3 header wholly at the end of the span matches", payload(40, {{35, AC3}}), 40, 100, 0xBD,
     35},
    {"ac3 header running past the span is no match", payload(40, {{36, AC3}}), 40, 100, 0xBD, -1},
    {"ac3 header cut by the span although memory holds it", payload(40, {{30, AC3}}), 33, 100, 0xBD,
     -1},
    {"mpeg sync on the last two bytes matches", payload(40, {{38, MPA}}), 40, 100, 0xC0, 38},
    {"mpeg sync cut by the span is no match", payload(40, {{38, MPA}}), 39, 100, 0xC0, -1},
    {"last far past the span", payload(40, {{20, AC3}}), 40, 0xFFFFFFFF, 0xBD, 20},
    {"empty span", payload(8, {{0, AC3}}), 0, 4, 0xBD, -1},
    {"span shorter than a syncword", payload(8, {{0, MPA}}), 1, 4, 0xC0, -1},
};

TEST(ParserAudioSync, FindFrameStart) {
  debug_flags_scope flags(0);
  for (const SyncCase& c : SYNC_CASES) {
    // The span is built from pointer and length so that the vector's remaining bytes stay readable
    // behind it; a search that ignored the span's size would find the header there and fail the
    // case.
    std::span<const uint8_t> span(c.bytes.data(), c.span_size);
    EXPECT_EQ(find_audio_sync(span, c.last, c.stream_id), c.expected) << c.name;
  }
}

struct LostSyncCase {
  const char* name;
  uint32_t flags;
  size_t size;
  size_t dumped;  // bytes of the hex dump
  bool reported;
};

// Flag r decides whether anything is printed, and D only adds the dump to that report. 200 bytes
// are cut to 96, six lines of sixteen, while 20 bytes give one line of sixteen and one of four.
const LostSyncCase LOST_SYNC_CASES[] = {
    {"report needs flag r", DBG_VERBOSE | DBG_D | DBG_a, 200, 0, false},
    {"flag r reports without a dump", DBG_r, 200, 0, true},
    {"flags r and D dump the first 96 bytes", DBG_r | DBG_D, 200, 96, true},
    {"dump of a short buffer stops at its end", DBG_r | DBG_D, 20, 20, true},
    {"empty buffer reports without a dump", DBG_r | DBG_D, 0, 0, true},
};

TEST(ParserAudioSync, LostSyncReport) {
  for (const LostSyncCase& c : LOST_SYNC_CASES) {
    debug_flags_scope flags(c.flags);
    std::vector<uint8_t> bytes(c.size);
    // The values count up from 0 and the longest buffer ends at 199, so no 0xFF occurs and the
    // MPEG search has to miss.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    std::string expected;
    if (c.reported) expected = "Audio frame lacks syncword\n";
    // `dumped` must not exceed `size`, or the end iterator would pass the end of the vector; 0
    // adds no text.
    expected += hex_lines(std::vector<uint8_t>(bytes.begin(), bytes.begin() + c.dumped));
    stderr_capture err;
    EXPECT_EQ(find_audio_sync(bytes, 1000, 0xC0), -1) << c.name;
    EXPECT_EQ(err.text(), expected) << c.name;
  }
}

TEST(ParserAudioSync, FoundFrameSaysNothing) {
  // All the reporting flags are on and a false syncword at 3 is rejected on the way, so the empty
  // output shows that passing over a candidate is not reported as lost sync.
  debug_flags_scope flags(DBG_r | DBG_D | DBG_a | DBG_VERBOSE);
  std::vector<uint8_t> bytes = payload(40, {{3, AC3_BAD_RATE}, {20, AC3}});
  stderr_capture err;
  EXPECT_EQ(find_audio_sync(bytes, 35, 0xBD), 20);
  EXPECT_EQ(err.text(), "");
}

// Only the two audio stream ids are a legal request; anything else is the caller's defect.
TEST(ParserAudioSync, OtherStreamIdFailsTheAssertion) {
  std::vector<uint8_t> bytes = payload(40, {{0, AC3}});
  // 0x1BD has the legal 0xBD as its low byte, so it shows that the whole value is compared.
  for (uint32_t id : {0xE0u, 0x1BDu, 0u}) {
    exit_trap trap;
    stderr_capture err;
    try {
      find_audio_sync(bytes, 35, id);
      // Reached only when the call returns normally, which would mean that the id was accepted.
      ADD_FAILURE() << "stream id " << id << " returned";
    } catch (const program_exit_request& exit) {
      EXPECT_EQ(exit.kind, exit_kind::abort) << "stream id " << id;
    }
    std::string text = err.text();
    // rfind from position 0 tests for a prefix, which leaves the line number open, so edits to
    // audio.cpp don't break the test.
    EXPECT_EQ(text.rfind("Assertion failed: FALSE, file audio.cpp, line ", 0), 0u)
        << "stream id " << id << ": " << text;
  }
}

}  // namespace
