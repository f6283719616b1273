// AC-3 and MPEG audio frame headers: sizes, rates, refusals and the messages they print.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsers/audio.h"
#include "tests/parsers/parser_test_util.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

// A record that no header produces, so an untouched one is recognised.
constexpr stream_info SENTINEL = {4242, 12345, 12345.0, 77};

// Builds the five bytes the AC-3 cases need: the syncword, two filler bytes where the first CRC
// sits, and byte 4, whose top two bits are fscod and low six bits frmsizecod. The filler is no
// valid CRC, so these headers serve only header parsing, not the CRC check.
std::vector<uint8_t> ac3_header(uint8_t rate_byte) {
  return {0x0B, 0x77, 0x12, 0x34, rate_byte};
}
// The second byte, 0xFD, fixes MPEG-1 Layer II without a CRC, so only byte 2 varies: bit rate
// index in the top four bits, sampling frequency in the next two, then the padding bit.
std::vector<uint8_t> mpa_header(uint8_t rate_byte) {
  return {0xFF, 0xFD, rate_byte, 0x44};
}

// Compares the four fields SENTINEL fills. Exact comparison of the double is right here, because
// an untouched record still holds the very same value.
bool same(const stream_info& a, const stream_info& b) {
  return a.framesize == b.framesize && a.rate == b.rate && a.framerate == b.framerate &&
         a.bitrate == b.bitrate;
}

std::string describe(const stream_info& i) {
  return "framesize " + std::to_string(i.framesize) + " rate " + std::to_string(i.rate) +
         " framerate " + std::to_string(i.framerate) + " bitrate " + std::to_string(i.bitrate);
}

// One header and its outcome. Rows with usable false leave the numeric fields at 0, and those
// zeros are not compared: a refused header has to keep the sentinel values instead.
struct HeaderCase {
  const char* name;
  bool ac3;
  uint8_t rate_byte;  // AC-3 byte 4 or MPEG byte 2
  bool usable;
  int32_t framesize;  // when usable
  uint32_t rate;
  int32_t bitrate;
  const char* reason;  // when refused
};

// AC-3 example: 0x51 is fscod 1 (44.1 kHz) and frmsizecod 17, the odd code for 128 kbit/s, so the
// 556-byte frame grows by one 2-byte word to 558. MPEG example: 0xC2 is index 12 (256 kbit/s) at
// 44.1 kHz with padding, 144 * 256000 / 44100 = 835 rounded down, plus 1 = 836.
const HeaderCase HEADER_CASES[] = {
    {"ac3 384 kbit/s at 48 kHz is 4 bytes per kbit/s", true, 0x1C, true, 1536, 48000, 384, nullptr},
    {"ac3 odd frmsizecod changes nothing at 48 kHz", true, 0x1D, true, 1536, 48000, 384, nullptr},
    {"ac3 lowest rate", true, 0x00, true, 128, 48000, 32, nullptr},
    {"ac3 highest rate 640 kbit/s", true, 0x25, true, 2560, 48000, 640, nullptr},
    {"ac3 44.1 kHz even frmsizecod is the short frame", true, 0x50, true, 556, 44100, 128, nullptr},
    {"ac3 44.1 kHz odd frmsizecod adds the padding word", true, 0x51, true, 558, 44100, 128,
     nullptr},
    {"ac3 44.1 kHz 640 kbit/s padded", true, 0x65, true, 2788, 44100, 640, nullptr},
    {"ac3 32 kHz is 6 bytes per kbit/s", true, 0x9D, true, 2304, 32000, 384, nullptr},
    {"ac3 frmsizecod 38 is out of the rate table", true, 0x26, false, 0, 0, 0,
     "Rate out of bounds"},
    {"ac3 frmsizecod 63 is out of the rate table", true, 0x3F, false, 0, 0, 0,
     "Rate out of bounds"},
    {"ac3 fscod 3 is refused without storing its bit rate", true, 0xC0, false, 0, 0, 0,
     "Freq. out of bounds"},
    {"mpa 256 kbit/s at 48 kHz", false, 0xC4, true, 768, 48000, 256, nullptr},
    {"mpa 256 kbit/s at 44.1 kHz rounds down", false, 0xC0, true, 835, 44100, 256, nullptr},
    {"mpa padding bit adds one byte", false, 0xC2, true, 836, 44100, 256, nullptr},
    {"mpa padding at 48 kHz", false, 0xA6, true, 577, 48000, 192, nullptr},
    {"mpa 32 kbit/s at 32 kHz", false, 0x18, true, 144, 32000, 32, nullptr},
    {"mpa 384 kbit/s at 32 kHz", false, 0xE8, true, 1728, 32000, 384, nullptr},
    {"mpa free format has no frame size", false, 0x04, false, 0, 0, 0,
     "Bitrate index out of bounds"},
    {"mpa bitrate index 15 is forbidden", false, 0xF4, false, 0, 0, 0,
     "Bitrate index out of bounds"},
    {"mpa sampling frequency 3 is reserved", false, 0xCC, false, 0, 0, 0, "Freq. out of bounds"},
};

TEST(ParserAudioHeader, FieldsAndRefusals) {
  debug_flags_scope flags(0);
  for (const HeaderCase& c : HEADER_CASES) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = c.ac3 ? ac3_header(c.rate_byte) : mpa_header(c.rate_byte);
    // Starting from the sentinel exposes partial writes. Byte 0xC0, for instance, has a valid
    // frmsizecod but a bad fscod, so storing the bit rate before checking the frequency would show
    // up as a changed record.
    stream_info info = SENTINEL;
    const char* reason = nullptr;
    bool ok = c.ac3 ? parse_ac3_header(bytes, 0, info, &reason, true)
                    : parse_mpa_header(bytes, 0, info, &reason, true);
    ASSERT_EQ(ok, c.usable);
    if (!c.usable) {
      EXPECT_TRUE(same(info, SENTINEL)) << "info changed: " << describe(info);
      ASSERT_NE(reason, nullptr);
      EXPECT_STREQ(reason, c.reason);
      // The remaining checks compare fields that have no meaning in a refused row.
      continue;
    }
    EXPECT_EQ(info.framesize, c.framesize);
    EXPECT_EQ(info.rate, c.rate);
    // For audio, framerate carries the sampling rate as a double, not the number of frames per
    // second.
    EXPECT_EQ(info.framerate, static_cast<double>(c.rate));
    EXPECT_EQ(info.bitrate, c.bitrate);
  }
}

// The callers cut frames by framesize: no accepted header may leave it at 0 or below a header.
TEST(ParserAudioHeader, AcceptedHeadersHaveUsableFrameSizes) {
  debug_flags_scope flags(0);
  // The counter is wider than a byte on purpose: a uint8_t would wrap from 255 to 0 and the loop
  // would never end.
  for (uint32_t b = 0; b < 256; ++b) {
    stream_info info;
    if (parse_ac3_header(ac3_header(static_cast<uint8_t>(b)), 0, info, nullptr, true)) {
      // 128 bytes is the 32 kbit/s frame at 48 kHz, 4 bytes per kbit/s, the smallest AC-3 frame.
      EXPECT_GE(info.framesize, 128) << "ac3 byte 4 = " << b;
    }
    // Clears what the AC-3 parse may have stored, so the MPEG result cannot pass on a leftover
    // frame size.
    info = stream_info{};
    if (parse_mpa_header(mpa_header(static_cast<uint8_t>(b)), 0, info, nullptr, true)) {
      // The smallest MPEG-1 Layer II frame is 32 kbit/s at 48 kHz: 144 * 32000 / 48000 = 96 bytes.
      EXPECT_GE(info.framesize, 96) << "mpa byte 2 = " << b;
    }
  }
}

// expected is the return value of parse_audio_header: 0xBD for AC-3, 0xC0 for MPEG audio whatever
// its layer, -1 for anything refused.
struct DispatchCase {
  const char* name;
  std::vector<uint8_t> bytes;
  uint32_t pos;
  int expected;
};

// In the second MPEG byte, bits 4-3 give the version, bits 2-1 the layer and bit 0 is set when
// there is no CRC. So 0xF9 has layer bits 00, the reserved value, and 0xE3 has version bits 00,
// MPEG 2.5. The last row puts pos 9 beyond a five-byte span, where an unsigned size minus pos
// would wrap to a huge remainder.
const DispatchCase DISPATCH_CASES[] = {
    {"ac3 syncword with a usable header", {0x0B, 0x77, 0, 0, 0x1C}, 0, 0xBD},
    {"ac3 syncword with an unusable header", {0x0B, 0x77, 0, 0, 0x26}, 0, -1},
    {"mpeg-1 layer II without CRC", {0xFF, 0xFD, 0xC4, 0}, 0, 0xC0},
    {"mpeg-1 layer II with CRC", {0xFF, 0xFC, 0xC4, 0}, 0, 0xC0},
    {"mpeg-1 layer III is MPEG audio", {0xFF, 0xFB, 0xC4, 0}, 0, 0xC0},
    {"mpeg-2 layer II is MPEG audio", {0xFF, 0xF5, 0xC4, 0}, 0, 0xC0},
    {"mpeg-1 layer I is MPEG audio", {0xFF, 0xFF, 0xC4, 0}, 0, 0xC0},
    {"the reserved layer is refused", {0xFF, 0xF9, 0xC4, 0}, 0, -1},
    {"mpeg 2.5 is no ISO audio", {0xFF, 0xE3, 0xC4, 0}, 0, -1},
    {"layer II free format is refused", {0xFF, 0xFD, 0x04, 0}, 0, -1},
    {"other word", {0x12, 0x34, 0x56, 0x78, 0x9A}, 0, -1},
    {"header behind pos", {0x00, 0x00, 0x0B, 0x77, 0, 0, 0x1C}, 2, 0xBD},
    {"ac3 header cut by the end of the span", {0x0B, 0x77, 0, 0}, 0, -1},
    {"mpeg header cut by the end of the span", {0xFF, 0xFD}, 0, -1},
    {"one byte", {0x0B}, 0, -1},
    {"pos past the end", {0x0B, 0x77, 0, 0, 0x1C}, 9, -1},
};

// Each layer sizes its frames by its own rule (ISO/IEC 11172-3 and 13818-3): Layer I in 4-byte
// slots, Layers II and III in bytes, Layer III at the lower sampling frequencies half as many
// samples; the padding bit adds one slot.
TEST(ParserAudioHeader, EveryLayerHasItsFrameSize) {
  struct layer_case {
    const char* name;
    std::vector<uint8_t> header;
    int32_t framesize;
    uint32_t rate;
    int32_t kbps;
    uint32_t samples;
  };
  const layer_case CASES[] = {
      {"layer I 448 kbit/s 44.1 kHz padded", {0xFF, 0xFF, 0xE2, 0}, 488, 44100, 448, 384},
      {"layer I 32 kbit/s 32 kHz", {0xFF, 0xFF, 0x18, 0}, 48, 32000, 32, 384},
      {"layer II 384 kbit/s 48 kHz", {0xFF, 0xFD, 0xE4, 0}, 1152, 48000, 384, 1152},
      {"layer III 128 kbit/s 44.1 kHz", {0xFF, 0xFB, 0x90, 0}, 417, 44100, 128, 1152},
      {"layer III 128 kbit/s 44.1 kHz padded", {0xFF, 0xFB, 0x92, 0}, 418, 44100, 128, 1152},
      {"layer III 320 kbit/s 48 kHz", {0xFF, 0xFB, 0xE4, 0}, 960, 48000, 320, 1152},
      {"mpeg-2 layer III 64 kbit/s 24 kHz", {0xFF, 0xF3, 0x84, 0}, 192, 24000, 64, 576},
      {"mpeg-2 layer II 64 kbit/s 24 kHz", {0xFF, 0xF5, 0x84, 0}, 384, 24000, 64, 1152},
      {"mpeg-2 layer I 256 kbit/s 16 kHz", {0xFF, 0xF7, 0xE8, 0}, 768, 16000, 256, 384},
  };
  for (const layer_case& c : CASES) {
    stream_info info;
    ASSERT_TRUE(parse_mpa_header(c.header, 0, info, nullptr, true)) << c.name;
    EXPECT_EQ(info.framesize, c.framesize) << c.name;
    EXPECT_EQ(info.rate, c.rate) << c.name;
    EXPECT_EQ(info.bitrate, c.kbps) << c.name;
    EXPECT_EQ(info.frame_samples, c.samples) << c.name;
  }
}

// The committed AC-3 streams' frames pass both CRCs; one flipped bit in either part fails.
TEST(ParserAudioHeader, Ac3FramesCarryTwoCrcs) {
  for (const char* name : {"ac3_48k.ac3", "ac3_44k.ac3"}) {
    std::string es = read_media(name);
    std::vector<uint8_t> bytes(es.begin(), es.end());
    size_t frames = 0;
    // The condition guarantees a whole header before it is parsed. The loop header advances only
    // the frame count; the position moves by the parsed size at the end of the body.
    for (uint32_t at = 0; at + AC3_HEADER_BYTES <= bytes.size(); ++frames) {
      stream_info info;
      ASSERT_TRUE(parse_ac3_header(bytes, at, info, nullptr, true)) << name << " at " << at;
      auto size = static_cast<uint32_t>(info.framesize);
      // A last frame cut short by the end of the file is not checked or counted, as its CRCs
      // cannot be complete.
      if (at + size > bytes.size()) break;
      std::vector<uint8_t> frame(bytes.begin() + at, bytes.begin() + at + size);
      EXPECT_TRUE(audio_frame_crc_ok(frame, true)) << name << " frame " << frames;
      // In a 1536-byte frame these are bytes 10, 768 and 1533. The first CRC covers about the
      // first five eighths, up to byte 960, so the first two hit that part and the last hits the
      // part only the second CRC protects. All three values must be uint32_t for the braced list
      // to have one element type.
      for (uint32_t flip : {10u, size / 2, size - 3}) {
        // Each flip works on a fresh copy, so exactly one bit is wrong every time.
        std::vector<uint8_t> damaged = frame;
        damaged[flip] ^= 0x04;
        EXPECT_FALSE(audio_frame_crc_ok(damaged, true))
            << name << " frame " << frames << " bit at " << flip;
      }
      at += size;
    }
    // Without a minimum count, an empty or very short file would pass with hardly a frame checked.
    EXPECT_GT(frames, 20u) << name;
  }
}

// An MPEG frame without a CRC passes; one whose CRC word or covered bits changed fails.
TEST(ParserAudioHeader, MpegFramesCheckTheirCrcWhereTheyCarryOne) {
  std::string es = read_media("mp2_48k.mp2");
  // 576 bytes is exactly the first frame: 144 * 192000 / 48000 at 192 kbit/s and 48 kHz.
  std::vector<uint8_t> frame(es.begin(), es.begin() + 576);
  // The rest depends on this: clearing the bit below makes a false claim only if the frame really
  // has no CRC.
  ASSERT_TRUE(frame[1] & 1) << "the committed stream carries no CRC";
  EXPECT_TRUE(audio_frame_crc_ok(frame, false));
  std::vector<uint8_t> claimed = frame;
  claimed[1] &= 0xFE;  // protection_bit 0: bytes 4 and 5 are now taken as the CRC
  EXPECT_FALSE(audio_frame_crc_ok(claimed, false));
  // Five bytes end in the middle of the CRC word at bytes 4 and 5. The claimed copy is needed
  // here, since a frame with the protection bit set has no CRC to be cut.
  EXPECT_FALSE(audio_frame_crc_ok(std::span(claimed).first(5), false)) << "too short for a CRC";
}

TEST(ParserAudioHeader, DispatchByCoding) {
  debug_flags_scope flags(0);
  for (const DispatchCase& c : DISPATCH_CASES) {
    // A new sentinel for each row keeps an accepted header's values from passing as a change made
    // by the next refused one.
    stream_info info = SENTINEL;
    int id = parse_audio_header(c.bytes, c.pos, info, true);
    EXPECT_EQ(id, c.expected) << c.name;
    if (id == -1) {
      EXPECT_TRUE(same(info, SENTINEL)) << c.name << ": info changed to " << describe(info);
    }
  }
}

// A usable header lies beyond the span in memory: the parser must judge the span, not memory.
TEST(ParserAudioHeader, HeaderCutBySpanIsIncomplete) {
  // Both message flags are on and quiet is false below, so the empty output checked at the end
  // shows that an incomplete header is silent, not merely that printing was off.
  debug_flags_scope flags(DBG_VERBOSE | DBG_a);
  const std::vector<uint8_t> ac3 = {0x0B, 0x77, 0x12, 0x34, 0x1C};
  const std::vector<uint8_t> mpa = {0xFF, 0xFD, 0xC4, 0x00};
  // Cuts 0 to 4 all lack AC-3 byte 4, which holds the rate. The MPEG rate is in byte 2, so only
  // cuts 0 to 2 lack it, hence the narrower condition for that parser.
  for (size_t cut = 0; cut < 5; ++cut) {
    stderr_capture err;
    stream_info info = SENTINEL;
    const char* reason = nullptr;
    EXPECT_FALSE(parse_ac3_header(std::span(ac3).first(cut), 0, info, &reason, false))
        << "ac3 cut to " << cut;
    EXPECT_STREQ(reason, "Incomplete header") << "ac3 cut to " << cut;
    if (cut < 3) {
      // Both parsers give the same text, so a reason left from the AC-3 call would hide an MPEG
      // parser that sets none.
      reason = nullptr;
      EXPECT_FALSE(parse_mpa_header(std::span(mpa).first(cut), 0, info, &reason, false))
          << "mpa cut to " << cut;
      EXPECT_STREQ(reason, "Incomplete header") << "mpa cut to " << cut;
    }
    EXPECT_TRUE(same(info, SENTINEL)) << "cut to " << cut << ": " << describe(info);
    EXPECT_EQ(err.text(), "") << "cut to " << cut;
  }
}

// old_framesize stands for the size left by the previous frame, with 0 meaning there was none. The
// text in expected is the whole output, so an extra line or a different order fails too.
struct MessageCase {
  const char* name;
  std::vector<uint8_t> bytes;
  int32_t old_framesize;
  uint32_t flags;
  bool quiet;
  const char* expected;
};

// The two kinds of line are gated separately: the format line needs DBG_VERBOSE and quiet false,
// while the size line needs only DBG_a and appears even when quiet. The codings differ on a first
// frame: with an old size of 0, AC-3 prints no size line but MPEG reports "was 0".
const MessageCase MESSAGE_CASES[] = {
    {"ac3 format line",
     {0x0B, 0x77, 0, 0, 0x1C},
     0,
     DBG_VERBOSE,
     false,
     "AC3 audio at 48kHz, 384 kbps, 1536 bytes/sync frame\n"},
    {"ac3 format line shows 44.1 kHz as 44",
     {0x0B, 0x77, 0, 0, 0x51},
     0,
     DBG_VERBOSE,
     false,
     "AC3 audio at 44kHz, 128 kbps, 558 bytes/sync frame\n"},
    {"ac3 quiet prints no format line", {0x0B, 0x77, 0, 0, 0x1C}, 0, DBG_VERBOSE, true, ""},
    {"ac3 format line needs the verbose flag", {0x0B, 0x77, 0, 0, 0x1C}, 0, 0, false, ""},
    {"ac3 size change",
     {0x0B, 0x77, 0, 0, 0x51},
     556,
     DBG_a,
     true,
     "Audio frame size now 558 was 556\n"},
    {"ac3 size change before the format line",
     {0x0B, 0x77, 0, 0, 0x50},
     558,
     DBG_a | DBG_VERBOSE,
     false,
     "Audio frame size now 556 was 558\nAC3 audio at 44kHz, 128 kbps, 556 bytes/sync frame\n"},
    {"ac3 first size is no change", {0x0B, 0x77, 0, 0, 0x1C}, 0, DBG_a, true, ""},
    {"ac3 same size", {0x0B, 0x77, 0, 0, 0x1C}, 1536, DBG_a, true, ""},
    {"ac3 size change needs flag a", {0x0B, 0x77, 0, 0, 0x51}, 556, DBG_VERBOSE, true, ""},
    {"ac3 refused header says nothing",
     {0x0B, 0x77, 0, 0, 0xC0},
     556,
     DBG_a | DBG_VERBOSE,
     false,
     ""},
    {"mpa format line",
     {0xFF, 0xFD, 0xC4, 0},
     768,
     DBG_VERBOSE,
     false,
     "MPEG audio at 48kHz, 256 kbps, 768 bytes/sync frame\n"},
    {"mpa format line at 44.1 kHz",
     {0xFF, 0xFD, 0xC2, 0},
     836,
     DBG_VERBOSE,
     false,
     "MPEG audio at 44kHz, 256 kbps, 836 bytes/sync frame\n"},
    {"mpa quiet prints no format line", {0xFF, 0xFD, 0xC4, 0}, 768, DBG_VERBOSE, true, ""},
    {"mpa first size is reported",
     {0xFF, 0xFD, 0xC4, 0},
     0,
     DBG_a,
     true,
     "Frame size now 768 was 0 bitrate 256 kbps rate 48000 Hz\n"},
    {"mpa padding changes the size",
     {0xFF, 0xFD, 0xC2, 0},
     835,
     DBG_a | DBG_VERBOSE,
     false,
     "Frame size now 836 was 835 bitrate 256 kbps rate 44100 Hz\n"
     "MPEG audio at 44kHz, 256 kbps, 836 bytes/sync frame\n"},
    {"mpa same size", {0xFF, 0xFD, 0xC4, 0}, 768, DBG_a, true, ""},
    {"mpa refused header says nothing", {0xFF, 0xFD, 0xF4, 0}, 768, DBG_a | DBG_VERBOSE, false, ""},
};

TEST(ParserAudioHeader, Messages) {
  for (const MessageCase& c : MESSAGE_CASES) {
    debug_flags_scope flags(c.flags);
    stream_info info;
    // The parser compares the new size with the one already in the record, so it has to be set
    // before the call.
    info.framesize = c.old_framesize;
    stderr_capture err;
    // The return value is ignored because the table mixes accepted and refused headers; only the
    // printed text is judged.
    parse_audio_header(c.bytes, 0, info, c.quiet);
    EXPECT_EQ(err.text(), c.expected) << c.name;
  }
}

}  // namespace
