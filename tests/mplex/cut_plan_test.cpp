// The plan of a cut made from the index of groups of pictures: which groups each range keeps,
// where its kept video begins and ends, and how far its times move.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/settings.h"
#include "mplex/cut.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

constexpr scr_t PICTURE = TICKS_PER_SECOND / 25;
constexpr uint32_t GROUP = 12;  // pictures
constexpr scr_t ORIGIN = TICKS_PER_SECOND;

// 20 groups of 12 pictures at 25 a second. Open groups show two B pictures before their I
// picture, closed ones none; the first group of a recording never has them.
void index_groups(bool open) {
  cuts.reset();
  begin_pass(INDEX_PASS);
  for (uint32_t g = 0; g < 20; ++g) {
    gop_entry e;
    e.first_picture = g * GROUP;
    e.pictures = GROUP;
    e.leading = open && g > 0 ? 2 : 0;
    e.closed = e.leading == 0;
    e.start_pts = ORIGIN + g * GROUP * PICTURE;
    e.display_begin = e.start_pts - e.leading * PICTURE;
    e.display_end = e.start_pts + (GROUP - (open ? 2 : 0)) * PICTURE;
    if (g == 19) e.display_end = e.start_pts + GROUP * PICTURE;
    cuts.gops.push_back(e);
  }
}

time_range seconds(double start, double end) {
  time_range r;
  r.start = static_cast<int64_t>(start * TICKS_PER_SECOND);
  r.end = end < 0 ? OPEN_END : static_cast<int64_t>(end * TICKS_PER_SECOND);
  return r;
}

struct planned {
  uint32_t first_gop, last_gop;
  bool drop_leading;
};

struct plan_case {
  const char* label;
  bool open;
  std::vector<time_range> keep, cut;
  std::vector<planned> ranges;
};

TEST(CutPlan, GroupsOfEachRange) {
  const plan_case cases[] = {
      // Groups start at 0, 0.48, 0.96 ... s; open ones are shown from 2 pictures (0.08 s) before.
      {"a start on an I picture keeps its group", false, {seconds(0.96, 2.0)}, {}, {{2, 4, false}}},
      {"a start inside a group keeps the group shown at it",
       false,
       {seconds(1.0, 2.0)},
       {},
       {{2, 4, false}}},
      {"an end inside a group keeps that whole group",
       true,
       {seconds(1.0, 1.45)},
       {},
       {{2, 3, true}}},
      {"an end among the B pictures shown before an I picture keeps its group",
       true,
       {seconds(1.0, 1.41)},
       {},
       {{2, 3, true}}},
      {"an end just before them does not", true, {seconds(1.0, 1.36)}, {}, {{2, 2, true}}},
      {"open groups keep their leading pictures where nothing is cut before",
       true,
       {seconds(0, 1.0)},
       {},
       {{0, 2, false}}},
      {"ranges in adjacent groups become one",
       false,
       {seconds(0.5, 0.9), seconds(1.0, 1.4)},
       {},
       {{1, 2, false}}},
      {"cuts leave three ranges",
       true,
       {},
       {seconds(2.0, 3.0), seconds(5.0, 6.5)},
       {{0, 4, false}, {6, 10, true}, {13, 19, true}}},
  };
  for (const plan_case& c : cases) {
    index_groups(c.open);
    settings s;
    s.keep_ranges = c.keep;
    s.cut_ranges = c.cut;
    plan_cuts(s);
    ASSERT_EQ(cuts.plan.ranges.size(), c.ranges.size()) << c.label;
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      const cut_range& r = cuts.plan.ranges[i];
      EXPECT_EQ(r.first_gop, c.ranges[i].first_gop) << c.label << ", range " << i;
      EXPECT_EQ(r.last_gop, c.ranges[i].last_gop) << c.label << ", range " << i;
      EXPECT_EQ(r.drop_leading, c.ranges[i].drop_leading) << c.label << ", range " << i;
      EXPECT_EQ(r.first_picture, cuts.gops[r.first_gop].first_picture) << c.label;
    }
  }
}

// Each range's kept video follows the one before it without a gap.
TEST(CutPlan, EachRangeFollowsTheOneBefore) {
  for (bool open : {false, true}) {
    index_groups(open);
    settings s;
    s.cut_ranges = {seconds(0, 0.7), seconds(2.0, 3.0), seconds(5.0, 6.5)};
    plan_cuts(s);
    ASSERT_EQ(cuts.plan.ranges.size(), 3u);
    EXPECT_EQ(scr_sub(cuts.plan.ranges[0].begin, cuts.plan.ranges[0].shift), cuts.plan.origin)
        << open;
    for (size_t i = 1; i < cuts.plan.ranges.size(); ++i) {
      const cut_range& a = cuts.plan.ranges[i - 1];
      const cut_range& b = cuts.plan.ranges[i];
      EXPECT_EQ(scr_sub(b.begin, b.shift), scr_sub(a.end, a.shift)) << open << ", range " << i;
      // An open group after a cut is shown from its I picture: its leading pictures go.
      EXPECT_EQ(b.begin,
                open ? cuts.gops[b.first_gop].start_pts : cuts.gops[b.first_gop].display_begin);
      EXPECT_EQ(a.end_picture, cuts.gops[a.last_gop + 1].first_picture);
      // A range's first group ends where the group after it begins.
      EXPECT_EQ(b.first_group_end, cuts.gops[b.first_gop + 1].first_picture) << open;
    }
    EXPECT_EQ(cuts.plan.ranges.back().end_picture, 0xFFFFFFFFu);
  }
}

TEST(CutPlan, RangesOutsideTheRecordingAreRefused) {
  struct refused {
    std::vector<time_range> keep, cut;
    const char* error;
  } cases[] = {
      {{seconds(9.6, -1)},
       {},
       "error: --keep (null): the recording lasts 0:09.600, so that range lies outside it\n"},
      {{},
       {seconds(20, 30)},
       "error: --cut (null): the recording lasts 0:09.600, so that range lies outside it\n"},
      {{seconds(1, 2)},
       {seconds(0.5, 3)},
       "error: the ranges asked leave nothing of the recording\n"},
  };
  for (const refused& c : cases) {
    index_groups(false);
    settings s;
    s.keep_ranges = c.keep;
    s.cut_ranges = c.cut;
    exit_trap trap;
    stderr_capture err;
    EXPECT_THROW(plan_cuts(s), program_exit_request);
    EXPECT_EQ(err.text(), c.error);
  }
}

TEST(CutPlan, NoPictureNoCut) {
  cuts.reset();
  settings s;
  s.keep_ranges = {seconds(0, 1)};
  exit_trap trap;
  stderr_capture err;
  EXPECT_THROW(plan_cuts(s), program_exit_request);
  EXPECT_EQ(err.text(), "error: the recording has no picture to cut at\n");
}

}  // namespace
