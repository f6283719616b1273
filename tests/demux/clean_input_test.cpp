// Clean recordings through the elementary stream layer: whole pictures and frames, byte-exact,
// with their timestamps, offset and timestamp base.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/diag.h"
#include "demux/audio.h"
#include "demux/es_stream.h"
#include "demux/offset.h"
#include "parsers/audio.h"
#include "tests/demux/es_harness.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

// One recording with the results that both feed styles must give. A new recording needs only a row
// in the table, since the test runs its checks for each pairing of row and style.
struct stream_case {
  const char* ts;
  const char* m2v;
  uint32_t audio_code;
  double offset_ms;       // video first PTS minus audio first PTS
  uint64_t ts_base;       // earliest first timestamp minus one second
  const char* rate_line;  // the data rate line of -dr
};

// Timestamps count 90 kHz ticks. In sd_ac3.ts the video comes first at 126000 and the audio 40 ms
// later, 40 * 90 = 3600 ticks, at 129600. The base is 126000 - 90000 = 36000, so the earlier
// stream starts at 90000 once the base is subtracted. With a positive offset the audio is the one
// at 126000.
const stream_case STREAMS[] = {
    {"sd_ac3.ts", "sd.m2v", AC3_PES_CODE, -40.0, 126000 - 90000,
     "Reported datarate 8384 Kbit/sec. (8000+384)\n"},
    {"hd_ac3.ts", "hd.m2v", AC3_PES_CODE, -20.0, 126000 - 90000,
     "Reported datarate 18384 Kbit/sec. (18000+384)\n"},
    {"pal_mp2.ts", "pal.m2v", MPEG_AUDIO_PES_CODE, 30.0, 126000 - 90000,
     "Reported datarate 7192 Kbit/sec. (7000+192)\n"},
    {"sd_ac3_44k.ts", "sd.m2v", AC3_PES_CODE, -60.0, 126000 - 90000,
     "Reported datarate 8192 Kbit/sec. (8000+192)\n"},
    {"sd_mp2.ts", "sd.m2v", MPEG_AUDIO_PES_CODE, 20.0, 126000 - 90000,
     "Reported datarate 8192 Kbit/sec. (8000+192)\n"},
};

size_t count_pictures(const std::vector<uint8_t>& bytes) {
  size_t n = 0;
  // The bound is written as i + 3 < size because size - 3 would wrap around for inputs shorter
  // than three bytes; such inputs count as no pictures.
  for (size_t i = 0; i + 3 < bytes.size(); ++i)
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0) ++n;
  return n;
}

std::vector<uint8_t> file_bytes(const std::string& name) {
  std::string s = read_media(name);
  return {s.begin(), s.end()};
}

// The DTS each picture carries: its own, or the last one seen before it.
std::vector<uint64_t> effective_dts(const std::vector<pes_packet>& packets) {
  std::vector<uint64_t> out;
  uint64_t last = 0;
  for (const pes_packet& p : packets) {
    // A dts of 0 stands for a header without one. DTS values 100, 0, 0, 130 become 100, 100, 100,
    // 130, and packets ahead of the first DTS get 0.
    if (p.dts) last = p.dts;
    out.push_back(last);
  }
  return out;
}

void check_video(const stream_case& c, const es_harness& h, const char* style) {
  std::vector<uint8_t> source = file_bytes(c.m2v);
  std::vector<uint8_t> got = joined(h.video);
  // This has to stop the function on failure: a longer result would put the start of the held
  // range below past the end of the source.
  ASSERT_LE(got.size(), source.size()) << c.ts << " " << style;
  EXPECT_EQ(first_difference(got, source), -1) << c.ts << " " << style;
  // Everything is delivered but the last picture, which waits for a following start code.
  std::vector<uint8_t> held(source.begin() + static_cast<long>(got.size()), source.end());
  EXPECT_EQ(count_pictures(held), 1u) << c.ts << " " << style;
  size_t pictures = count_pictures(source);
  ASSERT_EQ(h.video.size(), pictures - 1) << c.ts << " " << style;
  // Delivery i is compared with PES packet i, which relies on recordings that carry one picture in
  // each video packet.
  std::vector<pes_packet> packets = read_pes_packets(media_path(c.ts), 0x100);
  std::vector<uint64_t> dts = effective_dts(packets);
  for (size_t i = 0; i < h.video.size(); ++i) {
    EXPECT_EQ(count_pictures(h.video[i].bytes), 1u) << c.ts << " " << style << " picture " << i;
    // Delivered timestamps already have the base taken off, so the same subtraction is applied to
    // the values read straight from the file.
    EXPECT_EQ(h.video[i].pts, pts_sub(packets[i].pts, c.ts_base))
        << c.ts << " " << style << " picture " << i;
    EXPECT_EQ(h.video[i].dts, pts_sub(dts[i], c.ts_base))
        << c.ts << " " << style << " picture " << i;
  }
}

// The frame of the coding at the start of `bytes`: its size, or 0.
size_t frame_size(const std::vector<uint8_t>& bytes) {
  stream_info info;
  return parse_audio_header(bytes, 0, info, true) > 0 ? static_cast<size_t>(info.framesize) : 0;
}

// Every frame goes out whole, one a delivery, in the source's order; the first frame of each
// PES packet carries the packet's PTS, and no frame is missing before any. The last packet
// waits for a next one, so the frames it would complete stay held.
void check_audio(const stream_case& c, const es_harness& h, const char* style) {
  std::vector<pes_packet> packets = read_pes_packets(media_path(c.ts), 0x101);
  ASSERT_GT(packets.size(), 2u);
  std::vector<uint8_t> source = concat_payloads(packets), got = joined(h.audio);
  std::vector<pes_packet> all_but_last(packets.begin(), packets.end() - 2);
  EXPECT_GE(got.size(), concat_payloads(all_but_last).size()) << c.ts << " " << style;
  ASSERT_LE(got.size(), source.size()) << c.ts << " " << style;
  EXPECT_EQ(first_difference(got, source), -1) << c.ts << " " << style;
  size_t timed = 0;
  for (size_t i = 0; i < h.audio.size(); ++i) {
    const delivery& d = h.audio[i];
    EXPECT_EQ(frame_size(d.bytes), d.bytes.size()) << c.ts << " " << style << " frame " << i;
    EXPECT_EQ(d.frames_before, 0u) << c.ts << " " << style << " frame " << i;
    if (d.pts == PTS_NONE) continue;
    ASSERT_LT(timed, packets.size()) << c.ts << " " << style;
    EXPECT_EQ(d.pts, pts_sub(packets[timed++].pts, c.ts_base))
        << c.ts << " " << style << " frame " << i;
  }
  EXPECT_GE(timed, packets.size() - 2) << c.ts << " " << style;
}

TEST(CleanInput, PicturesAndFramesAreDeliveredWholeAndExact) {
  for (const stream_case& c : STREAMS) {
    for (feed_style style : {feed_style::ty, feed_style::transport}) {
      const char* style_name = style == feed_style::ty ? "ty" : "transport";
      // The input type has to agree with the feed style, and a new harness for each run keeps one
      // recording's stream state out of the next.
      es_harness h(style == feed_style::ty ? INPUT_TY : INPUT_TS);
      ts_source src{media_path(c.ts), c.audio_code};
      std::string printed = run_discovery_and_main_pass(h, src, style, DBG_r);
      // The offsets are read after both passes, so the values must still be right at the end of
      // the main pass and not only after discovery.
      EXPECT_NEAR(offsets.av_offset_ms, c.offset_ms, 1e-9) << c.ts << " " << style_name;
      EXPECT_EQ(offsets.ts_base, c.ts_base) << c.ts << " " << style_name;
      EXPECT_NE(printed.find(c.rate_line), std::string::npos) << c.ts << " " << printed;
      check_video(c, h, style_name);
      check_audio(c, h, style_name);
    }
  }
}

}  // namespace
