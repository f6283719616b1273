// The committed transport streams through the whole reader: discovery, then the main pass with
// every delivery captured. The video and audio delivered are the committed elementary streams
// byte for byte, to the end: the last picture and the last audio PES packet go out when the
// input ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/demux_ts/ts_fixture.h"
#include "tests/support/pes_source.h"
#include "tests/support/test_support.h"

namespace {

struct media_case {
  const char* ts;
  const char* m2v;
  const char* audio;
  size_t pictures;
  size_t audio_pes;
};

const media_case MEDIA[] = {
    {"sd_ac3.ts", "sd.m2v", "ac3_48k.ac3", 90, 94},
    {"hd_ac3.ts", "hd.m2v", "ac3_48k.ac3", 90, 94},
    {"pal_mp2.ts", "pal.m2v", "mp2_48k.mp2", 75, 25},
    {"sd_ac3_44k.ts", "sd.m2v", "ac3_44k.ac3", 90, 29},
    {"sd_mp2.ts", "sd.m2v", "mp2_48k.mp2", 90, 25},
};

long first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

TEST(CommittedMedia, DeliveriesAreTheElementaryStreams) {
  for (const media_case& c : MEDIA) {
    ts_run r = run_reader(media_path(c.ts));
    ASSERT_EQ(r.status, 0) << c.ts << "\n" << r.err;
    EXPECT_EQ(r.packets, read_media(c.ts).size() / TS_LEN) << c.ts << ": packets parsed";

    std::vector<uint8_t> m2v = media_bytes(c.m2v);
    EXPECT_EQ(first_difference(r.video, m2v), -1) << c.ts << ": video";
    EXPECT_TRUE(r.video_held.empty()) << c.ts << ": video held at the end";
    EXPECT_EQ(r.video_units, c.pictures) << c.ts << ": pictures delivered";

    std::vector<uint8_t> audio = media_bytes(c.audio);
    std::vector<pes_packet> pes = read_pes_packets(media_path(c.ts), AUDIO_PID);
    ASSERT_EQ(pes.size(), c.audio_pes) << c.ts;
    EXPECT_TRUE(r.audio_held.empty()) << c.ts << ": audio held at the end";
    EXPECT_EQ(first_difference(r.audio, audio), -1) << c.ts << ": audio";
    EXPECT_EQ(r.audio_units, audio_frames(audio).size()) << c.ts << ": audio frames delivered";
  }
}

// The tables choose the tracks once; the PMT (0x1000) and SDT (0x11) packets between the
// audio PES packets never become audio.
TEST(CommittedMedia, TablePacketsNeverBecomeAudio) {
  for (const media_case& c : MEDIA) {
    ts_run r = run_reader(media_path(c.ts));
    EXPECT_EQ(count_of(r.err, "TS set video,audio pid: 100,101.  Audio is "), 1u) << c.ts << "\n"
                                                                                  << r.err;
    EXPECT_EQ(count_of(r.err, "pid now"), 0u) << c.ts << "\n" << r.err;
    EXPECT_EQ(count_of(r.err, "Warning"), 0u) << c.ts << "\n" << r.err;
  }
}

}  // namespace
