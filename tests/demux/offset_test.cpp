// The A/V offset, the timestamp base, the data rate line and the remux hints.
#include <gtest/gtest.h>

#include "common/diag.h"
#include "demux/audio.h"
#include "demux/es_stream.h"
#include "demux/offset.h"
#include "demux/video.h"
#include "tests/demux/es_harness.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

// One set of first timestamps and bit rates, with the results expected from them. Timestamps are
// in 90 kHz ticks.
struct offset_case {
  const char* name;
  uint64_t video_pts, video_dts, audio_pts;
  int32_t video_kbps, audio_kbps;
  bool ac3;
  int32_t first_temporal_reference;  // of the first picture: 0 when it is shown first
  const char* video_name;
  const char* audio_name;
  double offset_ms;
  // One second (90000 ticks) before the earlier of the two first timestamps, modulo 2^33.
  uint64_t ts_base;
  // Compared as a whole with what went to stderr; nullptr leaves the text unchecked.
  const char* printed;
};

// The offset is video minus audio: (900000 - 891000) / 90 = 100 ms, with base 891000 - 90000 =
// 801000. The mplex rate is 1.5 times the sum, 6384 giving 9576, but at 30000 it is 153701. The
// ffmpeg offset has the opposite sign and adds frame times of 33.37 ms, two for a first temporal
// reference of 0 and one for 2: 250.7 + 66.7 gives 0.3174 s. In the wrap case video at 2^33 - 4500
// is the earlier one, 9000 ticks ahead of audio at 4500.
const offset_case CASES[] = {
    {"video 100 ms after audio", 900000, 894003, 891000, 6000, 384, false, 2, nullptr, nullptr,
     100.0, 801000,
     "Audio timestamp offset: 100.000000 ms\n"
     "Reported datarate 6384 Kbit/sec. (6000+384)\n"
     "Proceed with remuxer:\n\tmplex -f 8 -O 100ms -r 9576 AUDIO.mp2 VIDEO.m2v -o "
     "OUTPUT.remux.mpg\n"
     "OR\n\tffmpeg -i VIDEO.m2v -itsoffset -0.0666 -i AUDIO.mp2 -map 0:v:0 -map 1:a:0 -c copy "
     "-f vob OUTPUT.vob\n"},
    {"negative offset with AC-3", 90000 + 22563, 0, 90000 + 45126, 8000, 384, true, 0, "v.m2v",
     "a.ac3", -250.7, 90000 + 22563 - 90000,
     "Audio timestamp offset: -250.700000 ms\n"
     "Reported datarate 8384 Kbit/sec. (8000+384)\n"
     "Proceed with remuxer:\n\tmplex -f 8 -O -250ms -r 12576 a.ac3 v.m2v -o OUTPUT.remux.mpg\n"
     "OR\n\tffmpeg -i v.m2v -itsoffset 0.3174 -f ac3 -i a.ac3 -map 0:v:0 -map 1:a:0 -c copy "
     "-f vob OUTPUT.vob\n"},
    {"positive offset with AC-3", 900000, 0, 891000, 6000, 384, true, 2, "v", "a", 100.0, 801000,
     "Audio timestamp offset: 100.000000 ms\n"
     "Reported datarate 6384 Kbit/sec. (6000+384)\n"
     "Proceed with remuxer:\n\tmplex -f 8 -O 100ms -r 9576 a v -o OUTPUT.remux.mpg\n"
     "OR\n\tffmpeg -i v -itsoffset -0.0666 -f ac3 -i a -map 0:v:0 -map 1:a:0 -c copy -f vob "
     "OUTPUT.vob\n"},
    {"30000 kbit/s and more", 900000, 0, 900000, 29616, 384, false, 0, "v", "a", 0.0, 810000,
     "Audio timestamp offset: 0.000000 ms\n"
     "Reported datarate 30000 Kbit/sec. (29616+384)\n"
     "Proceed with remuxer:\n\tmplex -f 8 -O 0ms -r 153701 a v -o OUTPUT.remux.mpg\n"
     "OR\n\tffmpeg -i v -itsoffset 0.0667 -i a -map 0:v:0 -map 1:a:0 -c copy -f vob "
     "OUTPUT.vob\n"},
    {"first video timestamp 0 is the earliest", 0, 0, 5000, 6000, 384, false, 0, "v", "a",
     -5000 / 90.0, (1ULL << 33) - 90000, nullptr},
    {"audio starts after the 33-bit wrap", (1ULL << 33) - 4500, 0, 4500, 6000, 384, false, 0, "v",
     "a", -100.0, (1ULL << 33) - 94500, nullptr},
};

TEST(Offset, OffsetBaseRateAndHints) {
  for (const offset_case& c : CASES) {
    // The harness comes first because its constructor resets diag and the streams, which the lines
    // below then fill in by hand in place of parsed input.
    es_harness h(INPUT_TY);
    debug_flags_scope scoped_flags(diag.debug_flags | DBG_r);
    // Timestamps count through this flag and not by being nonzero, which lets the case with a
    // first video timestamp of 0 work.
    vstream.pts_seen = astream.pts_seen = true;
    vstream.initial_pts = c.video_pts;
    vstream.initial_dts = c.video_dts;
    astream.initial_pts = c.audio_pts;
    vstream.info.bitrate = c.video_kbps;
    vstream.info.framerate = 29.97;
    astream.info.bitrate = c.audio_kbps;
    vstream.es_name = c.video_name;
    astream.es_name = c.audio_name;
    audio_state.audio_is_ac3 = c.ac3;
    video_es.first_temporal_reference = c.first_temporal_reference;
    // The capture spans both calls, so a line printed again by the second one would break the
    // exact comparison.
    stderr_capture err;
    av_update();
    av_update();  // everything happens once
    std::string text = err.text();
    EXPECT_NEAR(offsets.av_offset_ms, c.offset_ms, 1e-9) << c.name;
    EXPECT_EQ(offsets.ts_base, c.ts_base) << c.name;
    EXPECT_TRUE(offsets.datarate_done) << c.name;
    if (c.printed) {
      EXPECT_EQ(text, c.printed) << c.name;
    }
  }
}

// The offset needs just the two timestamps, while the base and the data rate also wait for the
// audio bit rate. A later av_update must then finish the rest.
TEST(Offset, BaseWaitsForBothBitRates) {
  es_harness h(INPUT_TY);
  vstream.pts_seen = astream.pts_seen = true;
  vstream.initial_pts = 900000;
  astream.initial_pts = 891000;
  vstream.info.bitrate = 6000;
  vstream.info.framerate = 29.97;
  av_update();
  EXPECT_TRUE(offsets.offset_done);
  EXPECT_FALSE(offsets.datarate_done);
  // Still 0 although the offset is known, so datarate_done is the flag that tells whether the base
  // has been set.
  EXPECT_EQ(offsets.ts_base, 0u);
  astream.info.bitrate = 384;
  av_update();
  EXPECT_TRUE(offsets.datarate_done);
  // 891000 - 90000, from the audio timestamp as the earlier one.
  EXPECT_EQ(offsets.ts_base, 801000u);
}

}  // namespace
