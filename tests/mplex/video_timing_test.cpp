// Picture types, decoding times and fields from the start codes of delivered pictures.
#include <gtest/gtest.h>

#include "common/diag.h"
#include "mplex/mux_stream.h"
#include "mplex/video_au.h"
#include "tests/mplex/mux_fixture.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

constexpr scr_t FRAME_25 = 1080000;  // ticks of one frame at 25 frames/s

stream_info pal_info() {
  stream_info i = sd_video_info();
  i.framerate = 25;
  return i;
}

TEST(VideoTiming, FirstIPictureReordersByItsTemporalReference) {
  mux_fixture f(true, pal_info(), ac3_384_info());
  mux_stream& v = video_mux();
  f.deliver(v, picture_unit(2, 1), 900000);
  const au_slot& i_pic = v.ring.slot(0);
  EXPECT_EQ(i_pic.code, 1);
  EXPECT_EQ(i_pic.dts, 900000 * 300 - 3 * FRAME_25);
  EXPECT_TRUE(i_pic.has_dts);
  EXPECT_FALSE(has_au(v));  // waits for a later picture to settle it
}

struct picture {
  uint32_t temporal_reference;
  uint8_t type;
  uint64_t pts90;  // PTS_NONE: none
};

TEST(VideoTiming, OpenGopDecodingTimes) {
  // I(2) B(0) B(1) P(5) B(3) B(4): display order B0 B1 I2 B3 B4 P5 from t0.
  const scr_t t0 = 1800000ULL * 300;
  const picture gop[] = {{2, 1, 0}, {0, 3, 0}, {1, 3, 0}, {5, 2, 0}, {3, 3, 0}, {4, 3, 0}};
  mux_fixture f(true, pal_info(), ac3_384_info());
  mux_stream& v = video_mux();
  for (const picture& p : gop)
    f.deliver(v, picture_unit(p.temporal_reference, p.type),
              (t0 + p.temporal_reference * FRAME_25) / 300);
  const scr_t i_dts = t0 + 2 * FRAME_25 - 3 * FRAME_25;
  const scr_t p_dts = t0 + 5 * FRAME_25 - 3 * FRAME_25;
  // B pictures leave the decoder buffer when they are displayed.
  const scr_t expected[] = {i_dts, t0, t0 + FRAME_25, p_dts, t0 + 3 * FRAME_25, t0 + 4 * FRAME_25};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(v.ring.slot(i).dts, expected[i]) << "picture " << i;
    EXPECT_EQ(v.ring.slot(i).has_dts, gop[i].type != 3) << "picture " << i;
  }
  EXPECT_EQ(v.scan.field_count, 12u);
  EXPECT_EQ(v.ring.au_settled, 5u);  // all but the last picture settled
}

TEST(VideoTiming, FirstReferenceWithTemporalReferenceZero) {
  // I(0) P(3) B(1) B(2): the first P must get its own DTS, not the I picture's.
  mux_fixture f(true, pal_info(), ac3_384_info());
  mux_stream& v = video_mux();
  const scr_t t0 = 1800000ULL * 300;
  for (const picture& p : {picture{0, 1, 0}, picture{3, 2, 0}, picture{1, 3, 0}})
    f.deliver(v, picture_unit(p.temporal_reference, p.type),
              (t0 + p.temporal_reference * FRAME_25) / 300);
  EXPECT_EQ(v.ring.slot(0).dts, t0 - FRAME_25);
  EXPECT_EQ(v.ring.slot(1).dts, t0 + 3 * FRAME_25 - 3 * FRAME_25);
}

TEST(VideoTiming, ReferenceWithoutPtsIsExtrapolated) {
  mux_fixture f(true, pal_info(), ac3_384_info());
  mux_stream& v = video_mux();
  const scr_t t0 = 1800000ULL * 300;
  f.deliver(v, picture_unit(0, 1), t0 / 300);
  f.deliver(v, picture_unit(1, 2), PTS_NONE);
  EXPECT_FALSE(v.ring.slot(1).has_pts);
  EXPECT_EQ(v.cur_pts, t0 + FRAME_25);
  EXPECT_EQ(v.ring.slot(1).dts, t0);
}

struct fields_case {
  uint8_t progressive, repeat, top;
  uint32_t fields;
};

TEST(VideoTiming, FieldsOfAPicture) {
  const fields_case cases[] = {
      {1, 1, 1, 6}, {1, 1, 0, 4}, {1, 0, 1, 2}, {0, 1, 0, 3}, {0, 0, 1, 2}};
  mux_fixture f(true, pal_info(), ac3_384_info());
  for (const fields_case& c : cases) {
    video_mux().scan.flags = {c.progressive, c.top, c.repeat};
    EXPECT_EQ(picture_fields(video_mux()), c.fields);
  }
}

constexpr scr_t FIELD_25 = FRAME_25 / 2;

struct field_picture {
  uint32_t temporal_reference;
  uint8_t type;
  uint8_t structure;
  bool own_pts;  // its PES header gives it a PTS (the frame's time, or the field's own)
  scr_t dts;     // from t0
  scr_t pts;     // from t0
  bool has_dts;
};

struct field_case {
  const char* name;
  std::vector<field_picture> pictures;
  int32_t frames;
  bool order_warning;
};

// Each field picture is its own AU: the second field of a frame shares the first one's
// temporal_reference and is decoded and shown one field after it.
TEST(VideoTiming, FieldPicturesAreTimedAsHalvesOfTheirFrame) {
  const scr_t F = FRAME_25, H = FIELD_25;
  const uint8_t T = TOP_FIELD, B = BOTTOM_FIELD;
  const field_case cases[] = {
      // I(2) B(0) B(1) P(5) as field pairs, one PES (and PTS) per frame.
      {"pes_per_frame",
       {{2, 1, T, true, -F, 2 * F, true},
        {2, 2, B, false, -F + H, 2 * F + H, true},
        {0, 3, T, true, 0, 0, false},
        {0, 3, B, false, H, H, false},
        {1, 3, T, true, F, F, false},
        {1, 3, B, false, F + H, F + H, false},
        {5, 2, T, true, 2 * F, 5 * F, true},
        {5, 2, B, false, 2 * F + H, 5 * F + H, true}},
       4,
       false},
      // One PES per field, bottom field first: the second field keeps the PTS it came with.
      {"pes_per_field",
       {{1, 1, B, true, -F, F, true},
        {1, 1, T, true, -F + H, F + H, true},
        {0, 3, B, true, 0, 0, false},
        {0, 3, T, true, H, H, false},
        {3, 2, B, true, F, 3 * F, true},
        {3, 2, T, true, F + H, 3 * F + H, true}},
       3,
       false},
      // The partner of the first field was lost: the next field starts a frame of its own.
      {"lone_field",
       {{0, 1, T, true, -F, 0, true},
        {1, 2, T, true, 0, F, true},
        {1, 2, B, false, H, F + H, true}},
       2,
       false},
      // A P frame displayed before the I frame it follows is a genuine order problem.
      {"reference_out_of_order",
       {{4, 1, T, true, -F, 4 * F, true},
        {4, 1, B, false, -F + H, 4 * F + H, true},
        {1, 2, T, true, 0, F, true},
        {1, 2, B, false, H, F + H, true}},
       2,
       true},
  };
  const scr_t t0 = 1800000ULL * 300;
  for (const field_case& c : cases) {
    mux_fixture f(true, pal_info(), ac3_384_info());
    mux_stream& v = video_mux();
    stderr_capture err;
    for (const field_picture& p : c.pictures)
      f.deliver(v, picture_unit(p.temporal_reference, p.type, 64, p.structure),
                p.own_pts ? (t0 + p.pts) / 300 : PTS_NONE);
    for (size_t i = 0; i < c.pictures.size(); ++i) {
      const field_picture& p = c.pictures[i];
      EXPECT_EQ(v.ring.slot(i).dts, t0 + p.dts) << c.name << ": field " << i;
      EXPECT_EQ(v.ring.slot(i).pts, t0 + p.pts) << c.name << ": field " << i;
      EXPECT_EQ(v.ring.slot(i).has_dts, p.has_dts) << c.name << ": field " << i;
      EXPECT_EQ(v.ring.slot(i).has_pts, p.own_pts) << c.name << ": field " << i;
    }
    EXPECT_EQ(v.frame_count, c.frames) << c.name;
    EXPECT_EQ(v.scan.field_count, c.pictures.size()) << c.name;
    std::string text = err.text();
    EXPECT_EQ(text.find("temporal_reference order problem") != std::string::npos, c.order_warning)
        << c.name << ": " << text;
  }
}

TEST(VideoTiming, PiecesOfAnOversizePictureCarryNoTimes) {
  mux_fixture f(true, pal_info(), ac3_384_info());
  mux_stream& v = video_mux();
  f.deliver(v, picture_unit(0, 1), 900000);
  std::vector<uint8_t> rest = {0, 0, 1, 0x05, 1, 2, 3, 4, 5};
  f.deliver(v, rest, 900000);  // the layer leaves the picture's PTS in place
  EXPECT_FALSE(v.ring.slot(1).has_pts);
  EXPECT_FALSE(v.ring.slot(1).has_dts);
  EXPECT_EQ(v.ring.slot(1).dts, v.ring.slot(0).dts);
  EXPECT_EQ(v.ring.slot(1).code, 1);
}

}  // namespace
