// MPEG-2 sequence headers, extensions and picture types from hand-built headers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "parsers/video.h"
#include "tests/parsers/parser_test_util.h"

using namespace mux;

namespace {

constexpr uint32_t HEADER_AT = 4;  // behind 00 00 01 B3

// A sequence extension and the start of a picture coding extension: 28 bytes, more than the dump.
const std::vector<uint8_t> EXTENSIONS = {0x00, 0x00, 0x01, 0xB5, 0x14, 0x82, 0x00, 0x01, 0x00, 0x00,
                                         0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x40, 0x00, 0x00,
                                         0x01, 0x00, 0x00, 0x0F, 0xFF, 0xF8, 0x00, 0x00};
// A group start code where an extension would follow; the parser takes such a header for MPEG-1
// and returns SEQ_NO_EXTENSION.
const std::vector<uint8_t> GOP_AFTER = {0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x40};

// The fields a test may vary. The defaults describe a 720x480 picture at 30000/1001 frames/s
// without matrices, so a row names only what it changes.
struct header_fields {
  uint32_t width = 720;
  uint32_t height = 480;
  uint32_t code = 4;
  // The raw 18-bit field, in units of 400 bit/s: 20000 stands for 8 Mbit/s. The parser returns
  // this raw value.
  uint32_t bit_rate_value = 20000;
  bool intra = false;
  bool non_intra = false;
};

// 00 00 01 B3, the header with the matrices it announces, then `after`.
std::vector<uint8_t> sequence_header(const header_fields& f, const std::vector<uint8_t>& after) {
  std::vector<uint8_t> b = {0x00, 0x00, 0x01, 0xB3};
  b.push_back(static_cast<uint8_t>(f.width >> 4));
  // Width and height are 12 bits each and share this byte. 720x480 is 0x2D0 and 0x1E0, which gives
  // the bytes 2D 01 E0.
  b.push_back(static_cast<uint8_t>(((f.width & 0x0F) << 4) | (f.height >> 8)));
  b.push_back(static_cast<uint8_t>(f.height));
  b.push_back(static_cast<uint8_t>(0x20 | f.code));  // 4:3
  // The last four fixed bytes: 18 bits of bit rate, a marker bit, 10 bits of buffer size, the
  // constrained flag and, in the two lowest bits, the matrix flags.
  uint32_t word = (f.bit_rate_value << 14) | (1u << 13) | (112u << 3);
  // With an intra matrix the non-intra flag moves behind that matrix, so bit 0 is set here only
  // when the intra matrix is absent.
  word |= f.intra ? 2 : (f.non_intra ? 1 : 0);
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(word >> shift));
  if (f.intra) {
    // The matrix value 0x10 is even, so the lowest bit of its last byte, where the non-intra flag
    // sits, is clear unless it is set below.
    b.insert(b.end(), 64, 0x10);
    if (f.non_intra) b.back() |= 1;  // load_non_intra_quantiser_matrix behind the intra matrix
  }
  if (f.non_intra) b.insert(b.end(), 64, 0x20);
  b.insert(b.end(), after.begin(), after.end());
  return b;
}

// Formats a rate as the messages do, with six decimals, to tie the printed text to the table of
// rates.
std::string frame_rate_text(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%f", rate);
  return text;
}

// One header layout with the result, the end position and the definition flag it must lead to.
struct StructureCase {
  const char* name;
  header_fields fields;
  bool extension;
  // The raw bit_rate_value, or SEQ_NO_EXTENSION when no sequence extension follows the header.
  int32_t expected;
  uint32_t end;  // from the header's first byte
  // Chosen so that a wrong decision shows: with an extension it is the opposite of the expected
  // value, and without one it differs from what the height alone would give.
  bool low_def_before;
  bool low_def_after;
};

// The 8 fixed bytes are followed by 64 for each matrix present, so the header ends at 8, 72 or
// 136. Low definition means fewer than 720 lines, whatever the width, and it is decided only when
// an extension follows. In the last row 1080 lines would clear the flag, but without an extension
// it must stay set.
const StructureCase STRUCTURE_CASES[] = {
    {"no matrices end at h + 8", {}, true, 20000, 8, false, true},
    {"intra matrix only ends at h + 72", {.intra = true}, true, 20000, 72, false, true},
    {"non-intra matrix only ends at h + 72", {.non_intra = true}, true, 20000, 72, false, true},
    {"both matrices end at h + 136",
     {.intra = true, .non_intra = true},
     true,
     20000,
     136,
     false,
     true},
    {"720 lines are high definition",
     {.width = 1280, .height = 720, .code = 7},
     true,
     20000,
     8,
     true,
     false},
    {"1080 lines are high definition",
     {.width = 1920, .height = 1080},
     true,
     20000,
     8,
     true,
     false},
    {"719 lines are low definition", {.width = 1280, .height = 719}, true, 20000, 8, false, true},
    {"width plays no part", {.width = 1920, .height = 576}, true, 20000, 8, false, true},
    {"largest bit_rate_value", {.bit_rate_value = 0x3FFFF}, true, 0x3FFFF, 8, false, true},
    {"mpeg-1 header without extension keeps low-def", {}, false, SEQ_NO_EXTENSION, 8, false, false},
    {"no extension behind both matrices",
     {.height = 1080, .intra = true, .non_intra = true},
     false,
     SEQ_NO_EXTENSION,
     136,
     true,
     true},
};

TEST(ParserVideoHeader, HeaderLengthAndDefinition) {
  debug_flags_scope flags(0);
  for (const StructureCase& c : STRUCTURE_CASES) {
    std::vector<uint8_t> bytes = sequence_header(c.fields, c.extension ? EXTENSIONS : GOP_AFTER);
    // The definition flag lives in the shared video_parser and not in stream_info, so it is set
    // anew before each call.
    video_parser.video_low_def = c.low_def_before;
    stream_info info;
    uint32_t pos = HEADER_AT;
    EXPECT_EQ(parse_sequence_header(bytes, pos, info, true), c.expected) << c.name;
    // The parser advances pos past the header and its matrices even when it finds no extension.
    EXPECT_EQ(pos, HEADER_AT + c.end) << c.name;
    EXPECT_EQ(video_parser.video_low_def, c.low_def_after) << c.name;
    // The bit rate comes back only as the return value. The parser leaves framesize, rate and
    // bitrate in the record alone.
    EXPECT_EQ(info.framesize, 0) << c.name;
    EXPECT_EQ(info.rate, 0u) << c.name;
    EXPECT_EQ(info.bitrate, 0) << c.name;
  }
  // Puts the shared parser state back, so that the last row's definition flag does not reach other
  // tests.
  video_parser.reset();
}

// A frame rate code with its value and with the text that messages show for it.
struct RateCase {
  uint32_t code;
  double expected;
  const char* printed;
};

// Codes 1, 4 and 7 are the NTSC rates, whole rates times 1000/1001, written as divisions to keep
// full double precision. Code 0 and codes from 9 upward yield 0; 16 no longer fits the 4-bit
// header field, yet the function must accept it as an argument.
const RateCase RATE_CASES[] = {
    {0, 0, "0.000000"},
    {1, 24000.0 / 1001, "23.976024"},
    {2, 24, "24.000000"},
    {3, 25, "25.000000"},
    {4, 30000.0 / 1001, "29.970030"},
    {5, 30, "30.000000"},
    {6, 50, "50.000000"},
    {7, 60000.0 / 1001, "59.940060"},
    {8, 60, "60.000000"},
    {9, 0, "0.000000"},
    {15, 0, "0.000000"},
    {16, 0, "0.000000"},
};

TEST(ParserVideoHeader, FrameRateCodes) {
  for (const RateCase& c : RATE_CASES) {
    EXPECT_EQ(frame_rate_of_code(c.code), c.expected) << "code " << c.code;
    EXPECT_EQ(frame_rate_text(frame_rate_of_code(c.code)), c.printed) << "code " << c.code;
  }
}

// One header parsed against an earlier frame rate, with the exact text printed and the rate kept
// afterwards.
struct MessageCase {
  const char* name;
  uint32_t flags;
  bool quiet;
  // Frame rate in the record before the call; 0 means none yet, so no change is announced.
  double old_rate;
  header_fields fields;
  bool extension;
  std::string expected;
  double rate_after;
};

// Must stay above MESSAGE_CASES, as must EXTENSIONS: these objects are built at startup in the
// order of their definition, and the table copies from both.
const std::string SD_LINE = "Video frame size is 720x480  Frame rate 29.970030\n";

// An illegal code leaves the old rate in the record while the frame size line prints 0.000000, the
// rate of that code. Quiet suppresses the frame size line but neither the warning nor the rate
// change. A header without an extension still updates the rate, though it prints no frame size
// line.
const MessageCase MESSAGE_CASES[] = {
    {"first header prints the frame size line",
     DBG_VERBOSE,
     false,
     0,
     {},
     true,
     SD_LINE,
     30000.0 / 1001},
    {"high definition is named",
     DBG_VERBOSE,
     false,
     0,
     {.width = 1280, .height = 720, .code = 7},
     true,
     "Video frame size is 1280x720  - high definition. Frame rate 59.940060\n",
     60000.0 / 1001},
    {"quiet header prints nothing", DBG_VERBOSE, true, 0, {}, true, "", 30000.0 / 1001},
    {"another frame rate is announced",
     DBG_VERBOSE,
     true,
     25,
     {},
     true,
     "Changing video frame rate to 29.970030 from 25.000000\n",
     30000.0 / 1001},
    {"the same frame rate says nothing",
     DBG_VERBOSE,
     true,
     30000.0 / 1001,
     {},
     true,
     "",
     30000.0 / 1001},
    {"illegal code warns and keeps the rate",
     DBG_VERBOSE,
     false,
     25,
     {.code = 9},
     true,
     "Warning: Video sequence has illegal frame rate code: 9\n"
     "Video frame size is 720x480  Frame rate 0.000000\n",
     25},
    {"illegal code 0 warns even when quiet",
     DBG_VERBOSE,
     true,
     0,
     {.code = 0},
     true,
     "Warning: Video sequence has illegal frame rate code: 0\n",
     0},
    {"messages need the verbose flag", 0, false, 25, {}, true, "", 30000.0 / 1001},
    {"flag D dumps 24 bytes and prints the frame size line",
     DBG_D,
     false,
     0,
     {},
     true,
     "Video seq header #2:\n" +
         hex_lines(std::vector<uint8_t>(EXTENSIONS.begin(), EXTENSIONS.begin() + 24)) + SD_LINE,
     30000.0 / 1001},
    {"no extension: rate changed, no frame size line",
     DBG_VERBOSE,
     false,
     30,
     {.code = 3},
     false,
     "Changing video frame rate to 25.000000 from 30.000000\n",
     25},
};

TEST(ParserVideoHeader, Messages) {
  for (const MessageCase& c : MESSAGE_CASES) {
    debug_flags_scope flags(c.flags);
    std::vector<uint8_t> bytes = sequence_header(c.fields, c.extension ? EXTENSIONS : GOP_AFTER);
    stream_info info;
    // The only field preset: the parser compares the new rate with it to decide on the change
    // message.
    info.framerate = c.old_rate;
    uint32_t pos = HEADER_AT;
    stderr_capture err;
    parse_sequence_header(bytes, pos, info, c.quiet);
    EXPECT_EQ(err.text(), c.expected) << c.name;
    EXPECT_EQ(info.framerate, c.rate_after) << c.name;
  }
  video_parser.reset();
}

TEST(ParserVideoHeader, DumpStopsAtTheEndOfTheSpan) {
  debug_flags_scope flags(DBG_D);
  // Only four bytes follow the header, just enough to recognise the extension, so the dump has to
  // stop there instead of printing its usual 24.
  std::vector<uint8_t> bytes = sequence_header({}, {0x00, 0x00, 0x01, 0xB5});
  stream_info info;
  uint32_t pos = HEADER_AT;
  stderr_capture err;
  EXPECT_EQ(parse_sequence_header(bytes, pos, info, true), 20000);
  EXPECT_EQ(err.text(), "Video seq header #2:\n00 00 01 b5 \n");
  video_parser.reset();
}

// A complete header of which the parser is shown only the first span_size bytes.
struct IncompleteCase {
  const char* name;
  header_fields fields;
  size_t span_size;  // bytes of the buffer handed over, counted from 00 00 01 B3
};

// Sizes are written as 4 bytes of start code plus the part of the header that is visible. In the
// third row 4 + 71 ends just before the last byte of the intra matrix, at header offset 71, which
// holds the non-intra flag: without it the header length is still unknown. The illegal rate row
// makes sure that the warning is not printed now and again when the header is parsed a second
// time.
const IncompleteCase INCOMPLETE_CASES[] = {
    {"header shorter than its 8 fixed bytes", {}, 4 + 7},
    {"intra matrix cut", {.intra = true}, 4 + 8 + 30},
    {"flag byte at the end of the intra matrix missing",
     {.intra = true, .non_intra = true},
     4 + 71},
    {"non-intra matrix cut", {.non_intra = true}, 4 + 8 + 63},
    {"extension code cut", {}, 4 + 8 + 3},
    {"extension code cut behind both matrices", {.intra = true, .non_intra = true}, 4 + 136 + 2},
    {"illegal frame rate is not warned about yet", {.code = 9}, 4 + 8 + 3},
    {"nothing behind the start code", {}, 4},
};

// Bytes not yet buffered must not be parsed: nothing may change, nothing be printed, and the
// caller learns to wait.
TEST(ParserVideoHeader, IncompleteHeaderChangesNothing) {
  // Messages and dump are both enabled, so silence can come only from the parser's early return.
  debug_flags_scope flags(DBG_VERBOSE | DBG_D);
  for (const IncompleteCase& c : INCOMPLETE_CASES) {
    std::vector<uint8_t> bytes = sequence_header(c.fields, EXTENSIONS);
    std::span<const uint8_t> span(bytes.data(), c.span_size);
    // 480 lines would turn this to true if the parser decided before it had the whole header.
    video_parser.video_low_def = false;
    stream_info info;
    // Differs from every rate these headers carry, so an early update would change the value.
    info.framerate = 50;
    uint32_t pos = HEADER_AT;
    stderr_capture err;
    EXPECT_EQ(parse_sequence_header(span, pos, info, false), SEQ_INCOMPLETE) << c.name;
    EXPECT_EQ(err.text(), "") << c.name;
    // pos must stay on the header, because the caller will parse it again from there once more
    // bytes have arrived.
    EXPECT_EQ(pos, HEADER_AT) << c.name;
    EXPECT_EQ(info.framerate, 50) << c.name;
    EXPECT_FALSE(video_parser.video_low_def) << c.name;
  }
  video_parser.reset();
}

TEST(ParserVideoHeader, FourBytesBehindTheHeaderAreEnough) {
  debug_flags_scope flags(0);
  std::vector<uint8_t> bytes = sequence_header({}, EXTENSIONS);
  uint32_t pos = HEADER_AT;
  stream_info info;
  // The start code, the 8 fixed bytes and the 4 bytes that identify the extension: 16 in all, the
  // shortest span the parser accepts for a header without matrices.
  EXPECT_EQ(parse_sequence_header(std::span(bytes).first(4 + 8 + 4), pos, info, true), 20000);
  EXPECT_EQ(pos, HEADER_AT + 8);
  // A position at the very end leaves nothing to read, which counts as incomplete and not as an
  // error.
  pos = static_cast<uint32_t>(bytes.size());
  EXPECT_EQ(parse_sequence_header(bytes, pos, info, true), SEQ_INCOMPLETE) << "pos at the end";
  video_parser.reset();
}

// One extension parsed on top of flags that may already be set.
struct ExtensionCase {
  const char* name;
  std::vector<uint8_t> bytes;  // from the byte after 00 00 01 B5
  picture_flags before;
  bool sequence;  // parse as a sequence extension, else as a picture coding extension
  bool expected;
  picture_flags after;
};

// Flags are listed as progressive, top field first, repeat first field. Bit 3 of the second byte
// marks a progressive sequence: 0x8A has it, 0x82 does not. In a picture coding extension the
// fourth byte holds top field first in bit 7 and repeat first field in bit 1, so 0x82 sets both.
// The parsers only ever set flags; one left from an earlier picture stays until something else
// clears it.
const ExtensionCase EXTENSION_CASES[] = {
    {"progressive sequence", {0x14, 0x8A, 0x00, 0x01}, {}, true, true, {1, 0, 0}},
    {"interlaced sequence leaves the flag", {0x14, 0x82, 0x00, 0x01}, {}, true, true, {}},
    {"sequence extension never clears the flag", {0x14, 0x82}, {1, 1, 1}, true, true, {1, 1, 1}},
    {"sequence extension cut after its first byte", {0x1F}, {}, true, false, {}},
    {"top field first", {0x8F, 0xFF, 0xF8, 0x80}, {}, false, true, {0, 1, 0}},
    {"repeat first field", {0x8F, 0xFF, 0xF8, 0x02}, {}, false, true, {0, 0, 1}},
    {"both field flags", {0x8F, 0xFF, 0xF8, 0x82}, {}, false, true, {0, 1, 1}},
    {"picture coding extension never clears",
     {0x8F, 0xFF, 0xF8, 0x00},
     {1, 1, 1},
     false,
     true,
     {1, 1, 1}},
    {"sequence extension is no picture coding extension",
     {0x14, 0x82, 0x00, 0x82},
     {},
     false,
     false,
     {}},
    {"picture coding extension cut before its flags", {0x8F, 0xFF, 0xF8}, {}, false, false, {}},
};

TEST(ParserVideoHeader, Extensions) {
  for (const ExtensionCase& c : EXTENSION_CASES) {
    picture_flags flags = c.before;
    bool ok = c.sequence ? parse_sequence_extension(flags, c.bytes, 0)
                         : parse_picture_coding_extension(flags, c.bytes, 0);
    EXPECT_EQ(ok, c.expected) << c.name;
    // The flags are checked on refusal too: an extension that is cut or of the other kind must not
    // alter them.
    EXPECT_EQ(flags.progressive_sequence, c.after.progressive_sequence) << c.name;
    EXPECT_EQ(flags.top_field_first, c.after.top_field_first) << c.name;
    EXPECT_EQ(flags.repeat_first_field, c.after.repeat_first_field) << c.name;
  }
}

TEST(ParserVideoHeader, ExtensionIdentifier) {
  // The identifier is the high nibble: 0x14 gives 1, 0x8F gives 8 and 0x2A gives 2. Outside the
  // span the result is 0, which matches neither of the two known identifiers.
  const std::vector<uint8_t> bytes = {0x14, 0x8F, 0x2A};
  EXPECT_EQ(extension_id(bytes, 0), SEQUENCE_EXTENSION_ID);
  EXPECT_EQ(extension_id(bytes, 1), PICTURE_CODING_EXTENSION_ID);
  EXPECT_EQ(extension_id(bytes, 2), 2);
  EXPECT_EQ(extension_id(bytes, 3), 0) << "byte outside the span";
}

TEST(ParserVideoHeader, PictureTypeNames) {
  const char* const expected[] = {"undefined", "I", "P", "B", "D", "undefined", "undefined"};
  for (uint32_t code = 0; code < 7; ++code)
    EXPECT_STREQ(picture_type_name(code), expected[code]) << "code " << code;
  // The largest code checks that the name lookup is bounded and does not index past its table.
  EXPECT_STREQ(picture_type_name(0xFFFFFFFF), "undefined");
}

// The level is the high nibble of the second byte, and the profile is in the low nibble of the
// first. For 14 8A that is profile 4 (main) and level 8 (main), at most 15000 kbit/s.
TEST(ParserVideoHeader, LevelsHighestRate) {
  struct level_case {
    const char* name;
    std::vector<uint8_t> extension;  // from the byte after 00 00 01 B5
    uint32_t kbps;
  };
  // 0 means that no limit is known, either because the level is reserved or because its byte has
  // not arrived, so a caller must not take it for a real rate.
  const level_case cases[] = {
      {"main profile, main level", {0x14, 0x8A}, 15000},
      {"main profile, high level", {0x14, 0x4A}, 80000},
      {"main profile, high 1440", {0x14, 0x6A}, 60000},
      {"main profile, low level", {0x14, 0xAA}, 4000},
      {"reserved level", {0x14, 0x2A}, 0},
      {"level byte not buffered", {0x14}, 0},
  };
  for (const level_case& c : cases) EXPECT_EQ(level_max_kbps(c.extension, 0), c.kbps) << c.name;
}

}  // namespace
