// The unit finder that the video and the audio path share: a unit runs from a start code to the
// next one (a PES packet's own length first, where it gives one).
#pragma once

#include <cstdint>

#include "demux/es_stream.h"

namespace mux {

constexpr uint32_t VIDEO_PES_CODE = 0x1E0;
// find_unit's code for audio packets of either coding (AC-3 0xBD, MPEG audio 0xC0).
constexpr uint32_t ANY_AUDIO_PES_CODE = 0;
constexpr int PARSE_REJECTED = 0;    // a PES header at the unit start was rejected
constexpr int PARSE_NONE = 1;        // no start code found
constexpr int PARSE_INCOMPLETE = 2;  // no following start code in the buffer yet
constexpr int PARSE_OK = 3;          // a complete unit

// Finds the unit that starts at the first start code (video: from pos; audio: the first
// occurrence of `code` from offset 0) and ends at the next one. Returns PARSE_*; sets pos,
// the unit length, the PES header and packet lengths (0 when none) and nextfrm.
int find_unit(es_stream& stream, uint32_t code, uint16_t* headlen_out, uint32_t& pos,
              uint32_t* len_out, uint16_t* peslen_out);

}  // namespace mux
