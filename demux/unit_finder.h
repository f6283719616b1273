// The unit finder that the video and the audio path share: a unit runs from a start code to the
// next one (a PES packet's own length first, where it gives one).
#pragma once

#include <cstdint>

#include "demux/es_stream.h"

namespace mux {

constexpr uint32_t VIDEO_PES_CODE = 0x1E0;
// find_unit's code for audio packets of either coding (AC-3 0xBD, MPEG audio 0xC0).
constexpr uint32_t ANY_AUDIO_PES_CODE = 0;
// What a search for a unit found.
enum class unit_search {
  PARSE_REJECTED,    // a PES header at the unit start was rejected
  PARSE_NONE,        // no start code found
  PARSE_INCOMPLETE,  // no following start code in the buffer yet
  PARSE_OK,          // a complete unit
};
using enum unit_search;

// True when the video unit that the last search left open is still open: no start code has
// come in behind it (what find_unit would find, without its work for every packet). The
// search then resumes from the new end.
bool video_unit_still_open();

// Finds the unit that starts at the first start code (video: from pos; audio: the first
// occurrence of `code` from offset 0) and ends at the next one. Returns PARSE_*; sets pos,
// the unit length, the PES header and packet lengths (0 when none) and nextfrm.
unit_search find_unit(es_stream& stream, uint32_t code, uint16_t* headlen_out, uint32_t& pos,
                      uint32_t* len_out, uint16_t* peslen_out);

}  // namespace mux
