// The caption file: each picture's field-1 pairs at its presentation time (and a frame later for
// each pair before it in the picture), and the SCC text made of them: runs of pairs in
// consecutive frames on one line, drop-frame time codes at 29.97 Hz, non-drop at other rates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/settings.h"
#include "mplex/caption_file.h"
#include "parsers/captions.h"

using namespace mux;

namespace {

constexpr double NTSC = 30000.0 / 1001.0;
constexpr int64_t NTSC_FRAME = 900900;  // ticks
constexpr int64_t PAL_FRAME = 1080000;

timed_caption cue(int64_t ticks, uint8_t first, uint8_t second) {
  return timed_caption{ticks, {first, second}};
}

struct SccCase {
  const char* name;
  std::vector<timed_caption> cues;
  int64_t origin;
  double framerate;
  const char* lines;  // behind the header and its blank line
};

const SccCase SCC_CASES[] = {
    {"no_captions", {}, 0, NTSC, ""},
    {"one_run",
     {cue(0, 0x94, 0x20), cue(NTSC_FRAME, 0x94, 0x20), cue(2 * NTSC_FRAME, 0xC1, 0xC2)},
     0,
     NTSC,
     "00:00:00;00\t9420 9420 c1c2\n"},
    {"a_frame_between_ends_the_run",
     {cue(0, 0x94, 0x2C), cue(2 * NTSC_FRAME, 0x94, 0x2F), cue(3 * NTSC_FRAME, 0x94, 0x2F)},
     0,
     NTSC,
     "00:00:00;00\t942c\n\n00:00:00;02\t942f 942f\n"},
    {"shown_order_not_sent_order",
     {cue(3 * NTSC_FRAME, 0xC3, 0xC4), cue(NTSC_FRAME, 0xC1, 0xC2),
      cue(2 * NTSC_FRAME, 0x80, 0xC2)},
     0,
     NTSC,
     "00:00:00;01\tc1c2 80c2 c3c4\n"},
    {"times_from_the_origin",
     {cue(1000 * NTSC_FRAME, 0x94, 0x20)},
     970 * NTSC_FRAME,
     NTSC,
     "00:00:01;00\t9420\n"},
    {"drop_frame_minute", {cue(1800 * NTSC_FRAME, 0x94, 0x20)}, 0, NTSC, "00:01:00;02\t9420\n"},
    {"drop_frame_tenth_minute",
     {cue(17982 * NTSC_FRAME, 0x94, 0x20)},
     0,
     NTSC,
     "00:10:00;00\t9420\n"},
    {"drop_frame_hour", {cue(107892 * NTSC_FRAME, 0x94, 0x20)}, 0, NTSC, "01:00:00;00\t9420\n"},
    {"non_drop_at_25",
     {cue(1526 * PAL_FRAME, 0x94, 0x20), cue(1527 * PAL_FRAME, 0x94, 0x20)},
     0,
     25.0,
     "00:01:01:01\t9420 9420\n"},
    {"pairs_of_one_time_run_on",
     {cue(0, 0x94, 0x20), cue(0, 0x94, 0x20), cue(0, 0xC1, 0xC2)},
     0,
     NTSC,
     "00:00:00;00\t9420 9420 c1c2\n"},
};

TEST(CaptionFile, SccTextHasARunOfPairsALine) {
  for (const SccCase& c : SCC_CASES) {
    std::vector<timed_caption> cues = c.cues;
    EXPECT_EQ(scc_text(cues, c.origin, c.framerate),
              std::string("Scenarist_SCC V1.0\n\n") + c.lines)
        << c.name;
  }
}

class TakenCaptions : public testing::Test {
 protected:
  void SetUp() override {
    caption_file.reset();
    settings s;
    s.captions_path = "unused.scc";
    captions_setup(s, false);
    video.info.framerate = NTSC;
  }
  void TearDown() override { caption_file.reset(); }

  // Sends a picture whose user data carries `pairs`, presented at `pts`.
  void send(scr_t pts, const std::vector<caption_pair>& pairs) {
    au_slot a;
    a.data.assign(a53_user_data_bytes(static_cast<uint32_t>(pairs.size())) + 4, 0);
    a.size = write_a53_user_data(pairs, a.data.data());
    const uint8_t slice[] = {0x00, 0x00, 0x01, 0x01};
    std::copy(std::begin(slice), std::end(slice), a.data.begin() + a.size);
    a.size += 4;
    a.pts = pts;
    a.picture_at = 0;
    take_captions(video, a);
  }

  mux_stream video;
};

// A picture that repeats its first field carries two field-1 pairs: the second is shown a frame
// after the first. Null pairs count as pairs the output carries, but are no cues; field-2 pairs
// count and stay out of the file.
TEST_F(TakenCaptions, FieldOnePairsAtTheirFramesTheNullsLeftOut) {
  const scr_t start = 5 * TICKS_PER_SECOND;
  send(start + 2 * NTSC_FRAME, {{1, {0x94, 0x20}}, {2, {0x15, 0x2C}}, {1, {0x94, 0x20}}});
  send(start, {{1, {0x80, 0x80}}, {2, {0x80, 0x80}}});  // a leading B picture, shown first
  send(start + NTSC_FRAME, {{1, {0xC1, 0xC2}}});
  EXPECT_EQ(caption_file.pairs, 6u);
  EXPECT_EQ(caption_file.earliest, -2 * NTSC_FRAME);
  ASSERT_EQ(caption_file.cues.size(), 3u);
  EXPECT_EQ(scc_text(caption_file.cues, caption_file.earliest, NTSC),
            "Scenarist_SCC V1.0\n\n00:00:00;01\tc1c2 9420 9420\n");
}

// The clock wraps: the pictures after the wrap are still later.
TEST_F(TakenCaptions, TimesRunOnAcrossTheClockWrap) {
  send(SCR_MODULUS - NTSC_FRAME, {{1, {0x94, 0x20}}});
  send(0, {{1, {0x94, 0x20}}});
  ASSERT_EQ(caption_file.cues.size(), 2u);
  EXPECT_EQ(caption_file.cues[1].ticks - caption_file.cues[0].ticks, NTSC_FRAME);
}

// Without a caption file (a report only), the pairs are counted and none is kept.
TEST_F(TakenCaptions, AReportAloneKeepsNoCues) {
  settings s;
  s.report_path = "report.json";
  captions_setup(s, false);
  send(0, {{1, {0x94, 0x20}}, {2, {0x80, 0x80}}});
  EXPECT_EQ(caption_file.pairs, 2u);
  EXPECT_TRUE(caption_file.cues.empty());
}

// The index pass of a cut, or a run that asks for neither, takes nothing.
TEST_F(TakenCaptions, NothingTakenWhenNoneIsAsked) {
  settings s;
  s.captions_path = "unused.scc";
  captions_setup(s, true);
  send(0, {{1, {0x94, 0x20}}});
  captions_setup(settings{}, false);
  send(NTSC_FRAME, {{1, {0x94, 0x20}}});
  EXPECT_EQ(caption_file.pairs, 0u);
  EXPECT_TRUE(caption_file.cues.empty());
}

}  // namespace
