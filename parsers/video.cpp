#include "parsers/video.h"

#include <algorithm>
#include <array>

#include "common/bytes.h"
#include "common/diag.h"
#include "common/start_code.h"
#include "parsers/bits.h"

namespace mux {

video_parser_state video_parser;

namespace {

constexpr uint32_t SEQ_FIXED_BYTES = 8;  // sizes, aspect and rate codes, bit rate word
constexpr uint32_t QUANT_MATRIX_BYTES = 64;
constexpr uint32_t EXT_CODE_BYTES = 4;  // 00 00 01 B5 behind the header
constexpr size_t SEQ_DUMP_BYTES = 24;
constexpr uint32_t HD_LINES = 720;  // vertical_size_value from which video is high definition
constexpr uint32_t SEQ_EXT_FLAGS_BYTE = 1;
constexpr uint32_t PIC_EXT_STRUCTURE_BYTE = 2;  // its low two bits
constexpr uint32_t PIC_EXT_FLAGS_BYTE = 3;

// frame_rate_value of ISO/IEC 13818-2; 0 marks the illegal codes.
constexpr std::array<double, 16> FRAME_RATES = {
    0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60, 0, 0, 0, 0, 0, 0, 0};

// The levels of profile_and_level_indication (its low half), with the highest video bit rate
// each allows.
struct level_entry {
  uint8_t code;
  uint32_t max_kbps;
  const char* name;
};
constexpr level_entry LEVELS[] = {{4, 80000, "high level"},
                                  {6, 60000, "high 1440 level"},
                                  {8, 15000, "main level"},
                                  {10, 4000, "low level"}};

const level_entry* level_of(uint32_t code) {
  for (const level_entry& level : LEVELS)
    if (level.code == code) return &level;
  return nullptr;
}

constexpr std::array<const char*, 5> PICTURE_TYPE_NAMES = {"undefined", "I", "P", "B", "D"};

// Offset of the byte after the header starting at h, or 0 when the bytes that tell are missing.
// The load_non_intra_quantiser_matrix flag stands behind the intra matrix when that is loaded.
uint64_t sequence_header_end(std::span<const uint8_t> buf, uint64_t h) {
  if (!bytes_in(buf, h, SEQ_FIXED_BYTES)) return 0;
  uint64_t end = h + SEQ_FIXED_BYTES;
  uint8_t flags = buf[end - 1];
  // A loaded intra matrix moves the other flag 64 bytes on, to the low bit of the matrix's last
  // byte: from h = 0, end goes from 8 to 72 and, with both matrices, to 136. The second matrix is
  // not bounds-checked here; the caller's test at end covers it.
  if (flags & 2) {
    end += QUANT_MATRIX_BYTES;
    if (!bytes_in(buf, h, end - h)) return 0;
    flags = buf[end - 1];
  }
  if (flags & 1) end += QUANT_MATRIX_BYTES;
  return end;
}

// A legal code replaces the frame rate in force; an illegal one leaves it and warns.
void update_frame_rate(stream_info& info, uint32_t code, double rate) {
  if (rate == 0) {
    if (debug(DBG_VERBOSE))
      log_printf("Warning: Video sequence has illegal frame rate code: %d\n",
                 static_cast<int>(code));
    return;
  }
  if (rate == info.framerate) return;
  if (info.framerate != 0 && reporting())
    log_printf("Changing video frame rate to %f from %f\n", rate, info.framerate);
  info.framerate = rate;
}

void report_frame_size(uint32_t horizontal, uint32_t vertical, double rate) {
  log_printf("Video frame size is %dx%d ", static_cast<int>(horizontal),
             static_cast<int>(vertical));
  if (!video_parser.video_low_def) log_printf(" - high definition.");
  log_printf(" Frame rate %f\n", rate);
}

// profile_and_level_indication of the sequence extension at buf[pos]; 0 for another extension
// or one not in buf.
uint8_t profile_and_level(std::span<const uint8_t> buf, uint32_t pos) {
  if (!bytes_in(buf, pos, 2) || (buf[pos] >> 4) != SEQUENCE_EXTENSION_ID) return 0;
  return static_cast<uint8_t>(((buf[pos] & 0x0F) << 4) | (buf[pos + 1] >> 4));
}

}  // namespace

double frame_rate_of_code(uint32_t code) {
  return code < FRAME_RATES.size() ? FRAME_RATES[code] : 0;
}

int32_t parse_sequence_header(std::span<const uint8_t> buf, uint32_t& pos, stream_info& info,
                              bool quiet) {
  uint64_t end = sequence_header_end(buf, pos);
  if (end == 0 || !bytes_in(buf, end, EXT_CODE_BYTES)) return SEQ_INCOMPLETE;

  const uint8_t* h = buf.data() + pos;
  uint32_t horizontal = (uint32_t{h[0]} << 4) + (h[1] >> 4);
  uint32_t vertical = (h[1] & 0x0Fu) * 256 + h[2];
  uint32_t code = h[3] & 0x0Fu;
  double rate = frame_rate_of_code(code);
  update_frame_rate(info, code, rate);
  uint32_t word = get32(h + 4);
  pos = static_cast<uint32_t>(end);

  if (debug(DBG_D)) {
    log_printf("Video seq header #2:\n");
    hex_dump(buf.data() + end, std::min<size_t>(SEQ_DUMP_BYTES, buf.size() - end));
  }
  if (find_u32(buf, START_CODE_EXT, pos, pos + 1) == NOT_FOUND) return SEQ_NO_EXTENSION;

  video_parser.video_low_def = vertical < HD_LINES;
  video_parser.width = horizontal;
  video_parser.height = vertical;
  video_parser.aspect_code = h[3] >> 4;
  video_parser.frame_rate_code = static_cast<uint8_t>(code);
  video_parser.bit_rate_value = word >> 14;
  video_parser.vbv_size_value = (word >> 3) & 0x3FF;
  video_parser.profile_level = profile_and_level(buf, pos + EXT_CODE_BYTES);
  if (!quiet && (reporting() || debug(DBG_D))) report_frame_size(horizontal, vertical, rate);
  return static_cast<int32_t>(word >> 14);
}

uint8_t extension_id(std::span<const uint8_t> buf, uint32_t pos) {
  return pos < buf.size() ? buf[pos] >> 4 : 0;
}

uint32_t level_max_kbps(std::span<const uint8_t> buf, uint32_t pos) {
  if (!bytes_in(buf, pos, 2)) return 0;
  const level_entry* level = level_of(buf[pos + 1] >> 4);  // the low half of the indication
  return level ? level->max_kbps : 0;
}

const char* level_name(uint8_t profile_level) {
  const level_entry* level = level_of(profile_level & 0x0F);
  return level ? level->name : "a reserved level";
}

bool parse_sequence_extension(picture_flags& flags, std::span<const uint8_t> buf, uint32_t pos) {
  if (!bytes_in(buf, pos, SEQ_EXT_FLAGS_BYTE + 1)) return false;
  if (buf[pos + SEQ_EXT_FLAGS_BYTE] & 0x08) flags.progressive_sequence = 1;
  return true;
}

bool parse_picture_coding_extension(picture_flags& flags, std::span<const uint8_t> buf,
                                    uint32_t pos) {
  if (!bytes_in(buf, pos, PIC_EXT_FLAGS_BYTE + 1)) return false;
  if (extension_id(buf, pos) != PICTURE_CODING_EXTENSION_ID) return false;
  flags.picture_structure = buf[pos + PIC_EXT_STRUCTURE_BYTE] & 3;
  uint8_t b = buf[pos + PIC_EXT_FLAGS_BYTE];
  if (b & 0x80) flags.top_field_first = 1;
  if (b & 0x02) flags.repeat_first_field = 1;
  return true;
}

const char* picture_type_name(uint32_t code) {
  return code < PICTURE_TYPE_NAMES.size() && code != 0 ? PICTURE_TYPE_NAMES[code]
                                                       : PICTURE_TYPE_NAMES[0];
}

}  // namespace mux
