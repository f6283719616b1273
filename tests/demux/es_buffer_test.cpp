// The assembly buffer's window: a squeeze moves the start on instead of the bytes, a cut moves
// the shorter side, and an append that needs the room brings the held bytes back to the start
// of the storage. What the buffer holds reads the same whichever way it went.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "demux/es_stream.h"
#include "tests/demux/es_harness.h"

using namespace mux;

namespace {

std::vector<uint8_t> held(const es_stream& s) {
  return {s.buf, s.buf + s.idx_end};
}

std::vector<uint8_t> counting(uint32_t n, uint8_t first) {
  std::vector<uint8_t> b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

void append(es_stream& s, const std::vector<uint8_t>& b) {
  es_append(s, b.data(), static_cast<uint32_t>(b.size()));
}

TEST(EsBuffer, SqueezeKeepsTheBytesAndAFullAppendMovesThemBack) {
  es_harness h(INPUT_TY);
  es_stream& s = astream;
  const uint8_t* storage = s.buf;
  std::vector<uint8_t> first = counting(6000, 0);
  append(s, first);
  // Many bytes kept: the window moves, the bytes stay where they are.
  s.nextfrm = 1000;
  es_squeeze(s);
  EXPECT_EQ(held(s), std::vector<uint8_t>(first.begin() + 1000, first.end()));
  EXPECT_EQ(s.buf, storage + 1000);
  // Filling the rest of the storage needs the 1000 dropped bytes in front.
  std::vector<uint8_t> rest(s.bufsiz - 5000, 7);
  append(s, rest);
  EXPECT_EQ(s.buf, storage);
  EXPECT_EQ(s.window, 0u);
  ASSERT_EQ(s.idx_end, s.bufsiz);
  EXPECT_TRUE(std::equal(s.buf, s.buf + 5000, first.begin() + 1000));
  EXPECT_EQ(s.buf[5000], 7);
  // A few bytes kept go back to the start at once.
  s.nextfrm = s.idx_end - 10;
  es_squeeze(s);
  EXPECT_EQ(s.buf, storage);
  EXPECT_EQ(held(s), std::vector<uint8_t>(10, 7));
}

TEST(EsBuffer, CutMovesTheShorterSide) {
  struct cut_case {
    const char* name;
    uint32_t at, count;
  };
  const cut_case CASES[] = {{"near the start", 10, 20}, {"near the end", 150, 20}};
  for (const cut_case& c : CASES) {
    es_harness h(INPUT_TY);
    es_stream& s = vstream;
    append(s, counting(200, 0));
    s.nextfrm = 190;
    es_cut(s, c.at, c.count);
    std::vector<uint8_t> want = counting(200, 0);
    want.erase(want.begin() + c.at, want.begin() + c.at + c.count);
    EXPECT_EQ(held(s), want) << c.name;
    EXPECT_EQ(s.nextfrm, 190 - c.count) << c.name;
    EXPECT_LE(s.window + s.idx_end, s.bufsiz) << c.name;
  }
}

}  // namespace
