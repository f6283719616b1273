// The assembly buffer's window: a squeeze moves the start on instead of the bytes, a cut moves
// the shorter side, and an append that needs the room brings the held bytes back to the start
// of the storage. What the buffer holds reads the same whichever way it went, and when the
// receiver of a video unit takes the storage it lay in.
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

// A receiver that keeps what it was handed and, when `takes`, the storage offered with it,
// leaving `given` in its place.
struct storage_taker {
  bool takes = false;
  unit_bytes given;
  unit_bytes taken;
  bool offered = false;
  std::vector<uint8_t> unit;
  uint32_t unit_at = 0;  // where the unit lay in the storage

  static bool receive(void* context, const es_unit& u) {
    auto& t = *static_cast<storage_taker*>(context);
    t.unit.assign(u.bytes, u.bytes + u.count);
    t.offered = u.storage != nullptr;
    if (!t.takes || !u.storage) return true;
    t.unit_at = static_cast<uint32_t>(u.bytes - u.storage->data());
    t.taken.swap(*u.storage);
    u.storage->swap(t.given);
    return true;
  }
};

TEST(EsBuffer, AVideoUnitsStorageGoesWithItWhenLessIsHeldBehindIt) {
  struct take_case {
    const char* name;
    // Bytes squeezed out before the unit, held from before it, of the unit, held behind it.
    uint32_t dropped, kept, unit, behind;
    bool takes;
    size_t given;  // bytes of the buffer the receiver leaves in its place
    bool offered;
  };
  const take_case CASES[] = {
      {"taken, an empty buffer left", 100, 8, 6000, 184, true, 0, true},
      {"taken from inside the window, a larger buffer left", 9000, 5000, 6000, 184, true,
       2 * VIDEO_BUFSIZ, true},
      {"taken from inside the window, an empty buffer left", 9000, 5000, 6000, 184, true, 0, true},
      {"offered, not taken", 100, 8, 6000, 184, false, 0, true},
      {"more held behind than the unit: copied", 100, 8, 1000, 5000, true, 0, false},
  };
  for (const take_case& c : CASES) {
    es_harness h(INPUT_TY);
    es_stream& s = vstream;
    storage_taker taker;
    taker.takes = c.takes;
    taker.given.resize(c.given);
    s.deliver = storage_taker::receive;
    s.deliver_ctx = &taker;
    append(s, counting(c.dropped + c.kept, 3));
    s.nextfrm = c.dropped;
    es_squeeze(s);  // many bytes kept stay where they are, behind the dropped ones
    uint32_t window = s.window;
    std::vector<uint8_t> unit = counting(c.unit, 1), behind = counting(c.behind, 100);
    append(s, unit);
    append(s, behind);
    std::vector<uint8_t> whole(s.buf, s.buf + c.kept + c.unit);
    s.nextfrm = c.kept + c.unit;
    es_deliver(s, c.kept + c.unit, 0);

    EXPECT_EQ(taker.offered, c.offered) << c.name;
    EXPECT_EQ(taker.unit, whole) << c.name;
    EXPECT_EQ(held(s), behind) << c.name;
    bool taken = c.takes && c.offered;
    if (taken) {
      // The unit is where it was assembled, in the storage now the receiver's.
      EXPECT_EQ(taker.unit_at, window) << c.name;
      ASSERT_GE(taker.taken.size(), taker.unit_at + whole.size()) << c.name;
      EXPECT_TRUE(std::equal(whole.begin(), whole.end(), taker.taken.begin() + taker.unit_at))
          << c.name;
      EXPECT_EQ(s.buf, demux.video_buf.data()) << c.name;
      EXPECT_EQ(s.window, 0u) << c.name;
      EXPECT_GE(demux.video_buf.size(), size_t{s.bufsiz}) << c.name;
    }
    // The next unit goes in after what was held, whichever storage holds it now.
    append(s, unit);
    EXPECT_TRUE(std::equal(unit.begin(), unit.end(), s.buf + c.behind)) << c.name;
    s.deliver = nullptr;
  }
}

}  // namespace
