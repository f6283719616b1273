// Real MPEG-2 video streams: the first sequence header, then every sequence header and picture
// coding extension of the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/start_code.h"
#include "parsers/video.h"
#include "tests/parsers/parser_test_util.h"

using namespace mux;

namespace {

// What one file must yield; `frame_size_line` is the complete stderr text of its first sequence
// header, compared exactly.
struct MediaCase {
  const char* file;
  const char* frame_size_line;
  double framerate;
  int32_t bit_rate_value;  // 400 bit/s units: the -maxrate of the encoder
  bool low_def;
  uint8_t progressive_sequence;
  uint8_t top_field_first;
  int sequence_headers;
  int pictures;
};

// The rates are 20000 * 400 = 8 Mbit/s, 18 Mbit/s and 7 Mbit/s. The picture counts are about three
// seconds each: 90 at 29.97 and 75 at 25.
const MediaCase MEDIA_CASES[] = {
    {"sd.m2v", "Video frame size is 720x480  Frame rate 29.970030\n", 30000.0 / 1001, 20000, true,
     0, 1, 7, 90},
    {"hd.m2v", "Video frame size is 1920x1080  - high definition. Frame rate 29.970030\n",
     30000.0 / 1001, 45000, false, 0, 1, 7, 90},
    {"pal.m2v", "Video frame size is 720x576  Frame rate 25.000000\n", 25, 17500, true, 1, 0, 7,
     75},
};

TEST(ParserVideoMedia, FirstSequenceHeader) {
  debug_flags_scope flags(DBG_VERBOSE);
  for (const MediaCase& c : MEDIA_CASES) {
    std::vector<uint8_t> bytes = media_bytes(c.file);
    ASSERT_FALSE(bytes.empty()) << "missing " << media_path(c.file);
    // The stream must open with the sequence start code, because the fixed positions below count
    // from offset 0.
    ASSERT_EQ(find_u32(bytes, 0x1B3, 0, 1), 0u) << c.file << " does not start with a sequence";
    // Preset to the opposite of the expected value, so the check below passes only if the parser
    // really sets it.
    video_parser.video_low_def = !c.low_def;
    stream_info info;
    uint32_t pos = 4;
    stderr_capture err;
    EXPECT_EQ(parse_sequence_header(bytes, pos, info, false), c.bit_rate_value) << c.file;
    EXPECT_EQ(err.text(), c.frame_size_line) << c.file;
    // Parsing starts at 4, behind the start code, and the header without matrices is eight bytes
    // long, which gives 12. The next start code lies there, so the extension's own bytes begin at
    // `pos + 4`, 16.
    EXPECT_EQ(pos, 12u) << c.file << ": no quantiser matrices expected";
    EXPECT_EQ(info.framerate, c.framerate) << c.file;
    EXPECT_EQ(video_parser.video_low_def, c.low_def) << c.file;
    EXPECT_EQ(extension_id(bytes, pos + 4), SEQUENCE_EXTENSION_ID) << c.file;
    picture_flags picture;
    EXPECT_TRUE(parse_sequence_extension(picture, bytes, pos + 4)) << c.file;
    EXPECT_EQ(picture.progressive_sequence, c.progressive_sequence) << c.file;
  }
  // `video_parser` is shared by the tests of the program, so the values left by these files are
  // cleared.
  video_parser.reset();
}

// Every header of the stream parses alike, and every picture carries the field flags the
// encoder was told to write.
TEST(ParserVideoMedia, EveryHeaderAndPicture) {
  // Verbose stays on, so the silence expected at the end comes from the `true` passed to
  // parse_sequence_header and not from the flags.
  debug_flags_scope flags(DBG_VERBOSE);
  for (const MediaCase& c : MEDIA_CASES) {
    std::vector<uint8_t> bytes = media_bytes(c.file);
    ASSERT_FALSE(bytes.empty()) << "missing " << media_path(c.file);
    // One `info` serves all the headers of a file, so each later header meets the frame rate
    // stored by the one before.
    stream_info info;
    int sequences = 0, pictures = 0;
    stderr_capture err;
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    // Stepping by 3 passes the 00 00 01 prefix, so the same start code isn't found again.
    for (uint32_t at = find_start_code(bytes, 0, size); at != NOT_FOUND;
         at = find_start_code(bytes, at + 3, size)) {
      // Both the code at `at + 3` and the extension byte at `at + 4` are read below, so a start
      // code too close to the end stops the walk.
      if (at + 4 >= size) break;
      uint8_t code = bytes[at + 3];
      if (code == 0xB3) {
        ++sequences;
        uint32_t pos = at + 4;
        EXPECT_EQ(parse_sequence_header(bytes, pos, info, true), c.bit_rate_value)
            << c.file << " sequence header at " << at;
      } else if (code == 0xB5 && extension_id(bytes, at + 4) == PICTURE_CODING_EXTENSION_ID) {
        // Pictures are counted by their coding extension, not by their picture header.
        ++pictures;
        picture_flags picture;
        EXPECT_TRUE(parse_picture_coding_extension(picture, bytes, at + 4)) << c.file << " " << at;
        EXPECT_EQ(picture.top_field_first, c.top_field_first) << c.file << " picture at " << at;
        EXPECT_EQ(picture.repeat_first_field, 0) << c.file << " picture at " << at;
      }
    }
    EXPECT_EQ(err.text(), "") << c.file << ": quiet headers of one rate print nothing";
    EXPECT_EQ(sequences, c.sequence_headers) << c.file;
    EXPECT_EQ(pictures, c.pictures) << c.file;
    EXPECT_EQ(info.framerate, c.framerate) << c.file;
  }
  video_parser.reset();
}

}  // namespace
