// Audio frame headers (AC-3 and MPEG audio of the three layers) and the frames' CRCs.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "parsers/stream_info.h"

namespace mux {

constexpr uint16_t AC3_SYNCWORD = 0x0B77;
constexpr uint32_t AC3_HEADER_BYTES = 5;  // syncword, CRC, fscod and frmsizecod
constexpr uint32_t MPA_HEADER_BYTES = 3;  // sync, version, layer, protection, rate byte
constexpr uint32_t SYNCWORD_BYTES = 2;
constexpr uint32_t MAX_AUDIO_FRAME = 4096;  // bytes: AC-3 at 640 kbit/s and 32 kHz is the largest

// Nominal AC-3 rates of ATSC A/52 in kbit/s, indexed by frmsizecod / 2.
constexpr std::array<int32_t, 19> AC3_BITRATES = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                                  192, 224, 256, 320, 384, 448, 512, 576, 640};
// AC-3 sampling rates in Hz by fscod; fscod 3 is reserved.
constexpr std::array<uint32_t, 3> AC3_SAMPLE_RATES = {48000, 44100, 32000};
// MPEG-1 audio sampling rates in Hz by sampling_frequency; 3 is reserved. MPEG-2's lower
// sampling frequencies (ISO/IEC 13818-3) are half of these.
constexpr std::array<uint32_t, 3> MPA_SAMPLE_RATES = {44100, 48000, 32000};

// The AC-3 sync frame starts with this 16-bit word.
inline bool is_ac3_sync(uint16_t word) {
  return word == AC3_SYNCWORD;
}
// Eleven sync bits, MPEG-1 or MPEG-2 audio (ID 1 or 0 behind the twelfth sync bit; MPEG 2.5's
// 00 is not ISO audio), and a layer (00 is reserved); the protection bit is free.
inline bool is_mpa_sync(uint16_t word) {
  return (word & 0xFFE0) == 0xFFE0 && (word & 0x10) && (word & 0x06);
}

// Reads the AC-3 header at buf[pos] (its syncword already tested) into `info`; false, with
// `info` untouched and the cause in *reason when given ("Rate out of bounds", "Freq. out of
// bounds", "Incomplete header" when it does not lie wholly in `buf`), for an unusable header.
// Prints the format line (verbose flag) unless quiet.
bool parse_ac3_header(std::span<const uint8_t> buf, uint32_t pos, stream_info& info,
                      const char** reason, bool quiet);

// The same for the MPEG audio header at buf[pos] (its sync pattern already tested): Layer I, II
// or III of MPEG-1 or of MPEG-2's lower sampling frequencies, each frame sized by its layer's
// rule. Free format and the forbidden bit rate are refused with "Bitrate index out of bounds",
// the reserved sampling rate with "Freq. out of bounds".
bool parse_mpa_header(std::span<const uint8_t> buf, uint32_t pos, stream_info& info,
                      const char** reason, bool quiet);

// The PES stream id of the usable frame header at buf[pos]: 0xBD AC-3, 0xC0 MPEG audio; -1 for
// anything else, with `info` untouched.
int parse_audio_header(std::span<const uint8_t> buf, uint32_t pos, stream_info& info, bool quiet);

// First offset 0..last where a frame of stream_id's kind starts (AC-3: syncword and a usable
// header; MPEG: sync pattern), or -1. Candidates not wholly inside `buf` do not match.
// stream_id must be 0xBD or 0xC0.
int find_audio_sync(std::span<const uint8_t> buf, uint32_t last, uint32_t stream_id);

// Whether the whole frame in `frame` (from its syncword) passes its CRC: AC-3 always carries two
// (crc1 over the first 5/8 of the frame, crc2 over all of it); MPEG audio one when its
// protection bit is 0, over the header's last two bytes and the layer's side information. A
// frame without a CRC passes.
bool audio_frame_crc_ok(std::span<const uint8_t> frame, bool ac3);

}  // namespace mux
