// Real AC-3 and MPEG audio streams: the first header, and a walk over every frame by the size
// the parser computes, which must land on each next frame and end exactly at the end of file.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "parsers/audio.h"
#include "tests/parsers/parser_test_util.h"

using namespace mux;

namespace {

struct MediaCase {
  const char* file;
  int stream_id;
  int32_t first_framesize;
  uint32_t rate;
  int32_t bitrate;
  const char* format_line;
  int frames;
  std::map<int32_t, int> size_counts;  // frame size -> frames of that size
};

const MediaCase MEDIA_CASES[] = {
    {"ac3_48k.ac3",
     0xBD,
     1536,
     48000,
     384,
     "AC3 audio at 48kHz, 384 kbps, 1536 bytes/sync frame\n",
     94,
     {{1536, 94}}},
    {"ac3_44k.ac3",
     0xBD,
     834,
     44100,
     192,
     "AC3 audio at 44kHz, 192 kbps, 834 bytes/sync frame\n",
     87,
     {{834, 4}, {836, 83}}},
    {"mp2_48k.mp2",
     0xC0,
     576,
     48000,
     192,
     "MPEG audio at 48kHz, 192 kbps, 576 bytes/sync frame\n",
     125,
     {{576, 125}}},
};

TEST(ParserAudioMedia, FirstHeader) {
  debug_flags_scope flags(DBG_VERBOSE);
  for (const MediaCase& c : MEDIA_CASES) {
    std::vector<uint8_t> bytes = media_bytes(c.file);
    ASSERT_FALSE(bytes.empty()) << "missing " << media_path(c.file);
    stream_info info;
    stderr_capture err;
    EXPECT_EQ(parse_audio_header(bytes, 0, info, false), c.stream_id) << c.file;
    EXPECT_EQ(err.text(), c.format_line) << c.file;
    EXPECT_EQ(info.framesize, c.first_framesize) << c.file;
    EXPECT_EQ(info.rate, c.rate) << c.file;
    EXPECT_EQ(info.framerate, static_cast<double>(c.rate)) << c.file;
    EXPECT_EQ(info.bitrate, c.bitrate) << c.file;
  }
}

TEST(ParserAudioMedia, FrameSizesWalkEveryFrame) {
  debug_flags_scope flags(0);
  for (const MediaCase& c : MEDIA_CASES) {
    std::vector<uint8_t> bytes = media_bytes(c.file);
    ASSERT_FALSE(bytes.empty()) << "missing " << media_path(c.file);
    stream_info info;
    std::map<int32_t, int> sizes;
    int frames = 0;
    size_t pos = 0;
    while (pos < bytes.size()) {
      int id = parse_audio_header(bytes, static_cast<uint32_t>(pos), info, true);
      ASSERT_EQ(id, c.stream_id) << c.file << ": no frame header at offset " << pos << ", frame "
                                 << frames;
      ++sizes[info.framesize];
      ++frames;
      pos += static_cast<size_t>(info.framesize);
    }
    EXPECT_EQ(pos, bytes.size()) << c.file << ": last frame overruns the file";
    EXPECT_EQ(frames, c.frames) << c.file;
    EXPECT_EQ(sizes, c.size_counts) << c.file;
  }
}

// From just after each frame start the search lands on the next one (the frame data of this
// file holds no other syncword).
TEST(ParserAudioMedia, SearchFindsTheNextFrame) {
  debug_flags_scope flags(0);
  std::vector<uint8_t> bytes = media_bytes("ac3_48k.ac3");
  ASSERT_FALSE(bytes.empty());
  constexpr size_t FRAME = 1536;
  for (size_t start = 1; start + FRAME < bytes.size(); start += FRAME) {
    std::span<const uint8_t> rest = std::span<const uint8_t>(bytes).subspan(start);
    EXPECT_EQ(find_audio_sync(rest, FRAME, 0xBD), static_cast<int>(FRAME - 1)) << "from " << start;
  }
}

}  // namespace
