// Picture types, decoding times and fields from the start codes of delivered pictures.
#include <gtest/gtest.h>

#include "mplex/mux_stream.h"
#include "mplex/video_au.h"
#include "tests/mplex/mux_fixture.h"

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
  const au_slot& i_pic = v.slot(0);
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
    EXPECT_EQ(v.slot(i).dts, expected[i]) << "picture " << i;
    EXPECT_EQ(v.slot(i).has_dts, gop[i].type != 3) << "picture " << i;
  }
  EXPECT_EQ(v.field_count, 12u);
  EXPECT_EQ(v.au_settled, 5u);  // all but the last picture settled
}

TEST(VideoTiming, FirstReferenceWithTemporalReferenceZero) {
  // I(0) P(3) B(1) B(2): the first P must get its own DTS, not the I picture's.
  mux_fixture f(true, pal_info(), ac3_384_info());
  mux_stream& v = video_mux();
  const scr_t t0 = 1800000ULL * 300;
  for (const picture& p : {picture{0, 1, 0}, picture{3, 2, 0}, picture{1, 3, 0}})
    f.deliver(v, picture_unit(p.temporal_reference, p.type),
              (t0 + p.temporal_reference * FRAME_25) / 300);
  EXPECT_EQ(v.slot(0).dts, t0 - FRAME_25);
  EXPECT_EQ(v.slot(1).dts, t0 + 3 * FRAME_25 - 3 * FRAME_25);
}

TEST(VideoTiming, ReferenceWithoutPtsIsExtrapolated) {
  mux_fixture f(true, pal_info(), ac3_384_info());
  mux_stream& v = video_mux();
  const scr_t t0 = 1800000ULL * 300;
  f.deliver(v, picture_unit(0, 1), t0 / 300);
  f.deliver(v, picture_unit(1, 2), PTS_NONE);
  EXPECT_FALSE(v.slot(1).has_pts);
  EXPECT_EQ(v.cur_pts, t0 + FRAME_25);
  EXPECT_EQ(v.slot(1).dts, t0);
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
    video_mux().flags = {c.progressive, c.top, c.repeat};
    EXPECT_EQ(picture_fields(video_mux()), c.fields);
  }
}

TEST(VideoTiming, PiecesOfAnOversizePictureCarryNoTimes) {
  mux_fixture f(true, pal_info(), ac3_384_info());
  mux_stream& v = video_mux();
  f.deliver(v, picture_unit(0, 1), 900000);
  std::vector<uint8_t> rest = {0, 0, 1, 0x05, 1, 2, 3, 4, 5};
  f.deliver(v, rest, 900000);  // the layer leaves the picture's PTS in place
  EXPECT_FALSE(v.slot(1).has_pts);
  EXPECT_FALSE(v.slot(1).has_dts);
  EXPECT_EQ(v.slot(1).dts, v.slot(0).dts);
  EXPECT_EQ(v.slot(1).code, 1);
}

}  // namespace
