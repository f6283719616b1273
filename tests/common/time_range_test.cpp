// Times and ranges of --keep and --cut: what each text means, and what a set of ranges keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/time_range.h"

using namespace mux;

namespace {

// Checks how --keep and --cut texts become tick counts, and how sets of ranges combine. Expected
// times are written as multiples of S, the signed ticks of one second, so they stay whole numbers:
// 754.2 seconds is 7542 * S / 10. Parsing is tested first for single times, then for START-END
// pairs; after that come the merged result of keeps and cuts, and the printed form.
constexpr int64_t S = static_cast<int64_t>(TICKS_PER_SECOND);

TEST(TimeRange, TimesInEveryForm) {
  struct time_case {
    const char* text;
    // Seconds may pass 59 only when they stand alone: "90" is valid, "1:60" is not. Nine decimals
    // are accepted and ten are refused.
    int64_t ticks;  // -1: rejected
  } cases[] = {
      {"0", 0},
      {"754.2", 7542 * S / 10},
      {"12:34", (12 * 60 + 34) * S},
      {"1:02:03.5", (3723 * S) + S / 2},
      {"90", 90 * S},
      {"0.000000037", 1},  // nearest tick
      {"5.", -1},
      {".5", -1},
      {"", -1},
      {"1:60", -1},
      {"1:60:00", -1},
      {"1:2:3:4", -1},
      {"-1", -1},
      {"1e3", -1},
      {" 1", -1},
      {"1.0123456789", -1},
      {"99999999999", -1},
  };
  for (const time_case& c : cases) {
    int64_t ticks = -1;
    bool ok = parse_time(c.text, ticks);
    EXPECT_EQ(ok, c.ticks >= 0) << c.text;
    if (ok) {
      EXPECT_EQ(ticks, c.ticks) << c.text;
    }
  }
}

TEST(TimeRange, RangesAndWhatIsWrongWithThem) {
  struct range_case {
    const char* text;
    // Names the part that failed. "5-1-2" reports the end time because the text is split at its
    // first dash, leaving "1-2" as the end.
    const char* wrong;  // "": accepted
    int64_t start, end;
  } cases[] = {
      {"5-12", "", 5 * S, 12 * S},
      {"1:00-", "", 60 * S, OPEN_END},
      {"0:59.5-1:00", "", 595 * S / 10, 60 * S},
      {"5", "a START-END range", 0, 0},
      {"x-5", "a start time", 0, 0},
      {"-5", "a start time", 0, 0},
      {"5-y", "an end time", 0, 0},
      {"5-1-2", "an end time", 0, 0},
      {"9-8", "an end after its start", 0, 0},
      {"8-8", "a range that is not empty", 0, 0},
  };
  for (const range_case& c : cases) {
    time_range r;
    EXPECT_EQ(parse_time_range(c.text, r), c.wrong) << c.text;
    // A refused range has no start or end worth comparing.
    if (*c.wrong) continue;
    EXPECT_EQ(r.start, c.start) << c.text;
    EXPECT_EQ(r.end, c.end) << c.text;
  }
}

// Turns ranges into pairs, which compare with == and print readably when a check fails.
std::vector<std::pair<int64_t, int64_t>> spans(const std::vector<time_range>& ranges) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const time_range& r : ranges) out.emplace_back(r.start, r.end);
  return out;
}

// Without keeps, the starting set is everything from 0 to OPEN_END, and cuts are then taken out of
// it. An empty result therefore means that nothing is kept, unlike an empty request, which keeps
// all.
TEST(TimeRange, KeepLessCutSortedAndMerged) {
  using spans_t = std::vector<std::pair<int64_t, int64_t>>;
  struct set_case {
    const char* label;
    std::vector<time_range> keep, cut;
    spans_t kept;
  } cases[] = {
      {"nothing asked", {}, {}, {{0, OPEN_END}}},
      {"overlapping and touching keeps merge, in order",
       {{20, 30}, {1, 5}, {4, 8}, {8, 10}},
       {},
       {{1, 10}, {20, 30}}},
      {"cuts alone leave the rest", {}, {{10, 20}, {40, 50}}, {{0, 10}, {20, 40}, {50, OPEN_END}}},
      {"a cut inside a keep splits it", {{0, 100}}, {{30, 40}}, {{0, 30}, {40, 100}}},
      {"a cut over a keep's edge trims it", {{10, 20}, {30, 40}}, {{15, 35}}, {{10, 15}, {35, 40}}},
      {"a cut over everything", {{10, 20}}, {{0, OPEN_END}}, {}},
      {"open keep, open cut", {{10, OPEN_END}}, {{50, OPEN_END}}, {{10, 50}}},
  };
  for (const set_case& c : cases)
    EXPECT_EQ(spans(ranges_to_keep(c.keep, c.cut)), c.kept) << c.label;
}

TEST(TimeRange, FormatsAsAPlayerShows) {
  EXPECT_EQ(format_time(0), "0:00.000");
  // 754 seconds are 12 * 60 + 34; the hours field appears only once it is needed, as in the next
  // check.
  EXPECT_EQ(format_time(754 * S + S / 5), "12:34.200");
  EXPECT_EQ(format_time(3723 * S + S / 2), "1:02:03.500");
  // Rounding up has to carry into the seconds, or the milliseconds would read 1000.
  EXPECT_EQ(format_time(S - 1), "0:01.000");  // to the nearest millisecond
  EXPECT_EQ(format_time(OPEN_END), "end");
}

}  // namespace
