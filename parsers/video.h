// MPEG-2 video sequence headers, extensions and picture types.
#pragma once

#include <cstdint>
#include <span>

#include "parsers/stream_info.h"

namespace mux {

struct video_parser_state {
  bool video_low_def = false;  // the last parsed sequence had fewer than 720 lines
  uint32_t width = 0;          // the last parsed sequence's frame size
  uint32_t height = 0;
  // The rest of what the last parsed sequence declares: what a DVD's video must meet.
  uint8_t aspect_code = 0;      // aspect_ratio_information
  uint8_t frame_rate_code = 0;  // frame_rate_code
  uint32_t bit_rate_value = 0;  // 400 bit/s units; VBR_BIT_RATE when variable
  uint32_t vbv_size_value = 0;  // vbv_buffer_size_value, 16 kbit units
  uint8_t profile_level = 0;    // profile_and_level_indication (0: no sequence extension)

  void reset() { *this = video_parser_state{}; }
};
extern video_parser_state video_parser;

constexpr uint32_t START_CODE_EXT = 0x000001B5;  // extension start code
// The byte behind 00 00 01 of the start codes the system acts upon.
constexpr uint8_t PICTURE_START = 0x00;
constexpr uint8_t SEQUENCE_HEADER = 0xB3;
constexpr uint8_t EXTENSION_START = 0xB5;
constexpr uint8_t SEQUENCE_END = 0xB7;
constexpr uint8_t GROUP_START = 0xB8;

// A picture, sequence header, sequence end or group start code ends the picture before it.
inline bool is_picture_boundary(uint8_t code) {
  return code == PICTURE_START || code == SEQUENCE_HEADER || code == SEQUENCE_END ||
         code == GROUP_START;
}
constexpr uint8_t FIRST_SLICE_CODE = 0x01;
constexpr uint8_t LAST_SLICE_CODE = 0xAF;
inline bool is_slice(uint8_t code) {
  return code >= FIRST_SLICE_CODE && code <= LAST_SLICE_CODE;
}
constexpr uint8_t SEQUENCE_EXTENSION_ID = 1;  // extension_start_code_identifier values
constexpr uint8_t PICTURE_CODING_EXTENSION_ID = 8;
constexpr uint8_t TOP_FIELD = 1;  // picture_structure values
constexpr uint8_t BOTTOM_FIELD = 2;
constexpr uint8_t FRAME_PICTURE = 3;
constexpr int32_t SEQ_NO_EXTENSION = -1;   // no extension start code behind the header
constexpr int32_t SEQ_INCOMPLETE = -2;     // the header or the 4 bytes behind it not yet in buf
constexpr int32_t VBR_BIT_RATE = 0x3FFFF;  // bit_rate_value of a variable-rate stream

// The field flags the extensions set on a multiplexer stream; only ever set here, cleared by
// the multiplexer at the start codes that end their scope.
struct picture_flags {
  uint8_t progressive_sequence = 0;
  uint8_t top_field_first = 0;
  uint8_t repeat_first_field = 0;
  uint8_t picture_structure = FRAME_PICTURE;  // of the current picture
};

// Frames per second for frame_rate_code (ISO/IEC 13818-2 frame_rate_value); 0 when illegal.
double frame_rate_of_code(uint32_t code);

// Parses the sequence header whose first byte after 00 00 01 B3 is buf[pos] into `info` and
// video_parser.video_low_def; returns the 18-bit bit_rate_value (400 bit/s units),
// SEQ_NO_EXTENSION or SEQ_INCOMPLETE. Unless incomplete, pos moves to the byte after the
// header (and its quantiser matrices). quiet suppresses the frame size line.
int32_t parse_sequence_header(std::span<const uint8_t> buf, uint32_t& pos, stream_info& info,
                              bool quiet);

// extension_start_code_identifier of the extension whose first byte after 00 00 01 B5 is
// buf[pos]; 0 (reserved) when that byte is not in buf.
uint8_t extension_id(std::span<const uint8_t> buf, uint32_t pos);

// The highest video bit rate (kbit/s) of the level that the sequence extension at buf[pos]
// names in its profile_and_level_indication; 0 for an unknown level or bytes not in buf.
uint32_t level_max_kbps(std::span<const uint8_t> buf, uint32_t pos);
// "main level" and the like for the level of a profile_and_level_indication; "a reserved
// level" for another code.
const char* level_name(uint8_t profile_level);

// Sets progressive_sequence from the sequence extension at buf[pos] (identifier not checked);
// false, nothing set, when its bytes are not in buf.
bool parse_sequence_extension(picture_flags& flags, std::span<const uint8_t> buf, uint32_t pos);

// Sets top_field_first, repeat_first_field and picture_structure from the picture coding
// extension at buf[pos]; false, nothing set, for another extension or one not wholly in buf.
bool parse_picture_coding_extension(picture_flags& flags, std::span<const uint8_t> buf,
                                    uint32_t pos);

// "I", "P", "B", "D" for picture_coding_type 1-4, else "undefined".
const char* picture_type_name(uint32_t code);

}  // namespace mux
