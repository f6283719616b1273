// The unit finder that the video and the audio path share: a unit runs from a start code to the
// next one (a PES packet's own length first, where it gives one).
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "demux/es_stream.h"

namespace mux {

constexpr uint32_t VIDEO_PES_CODE = 0x1E0;
constexpr uint32_t START_CODE_BYTES = 4;  // the prefix 00 00 01 and the code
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

// find_unit's answer: what it found and, for a unit (PARSE_OK, or PARSE_REJECTED when its PES
// header was rejected), where the unit lies and its PES header's figures.
struct found_unit {
  unit_search result = PARSE_NONE;
  uint32_t pos = NOT_FOUND;  // the unit's start code
  uint32_t len = 0;          // bytes up to the next unit's start code (or the end of the input)
  uint16_t headlen = 0;      // the length of its PES header; 0: none, or rejected
  uint16_t peslen = 0;       // the header's packet length field; 0: none, or rejected
};

// True when the video unit that the last search left open is still open: no start code has
// come in behind it (what find_unit would find, without its work for every packet). The
// search then resumes from the new end; when one has come, find_unit's search for the unit's
// end goes on at it. With `pass_over_slices` (inside a picture, where a slice changes nothing
// but where the next unit begins) a slice that another follows is passed over here, nextfrm
// moving on to that one, whose end is looked for in turn: a search each instead of a unit
// step each (an HD picture has some 68 slices).
bool video_unit_still_open(bool pass_over_slices);

// The same pass over slices for the unit step, from a slice at nextfrm whose end no search has
// looked for yet: nextfrm moves on over the slices that another follows; true when the last
// one is still open (its search stopped at the end of the data, as find_unit leaves it), else
// the search for its end goes on at the start code found.
bool video_slices_passed_over();

// What became of bytes appended to the open video unit.
enum class open_unit_extension {
  refused,          // nothing appended: no unit open, no room without a move, the trace of buffers
  still_open,       // appended, and no start code came in them: the unit goes on
  start_code_came,  // appended; the search for the unit's end goes on at the start code found
};

// Appends `count` bytes behind the held ones of a locked vstream whose open unit's search
// stopped at the end of the data, and resumes that search over them (as video_unit_still_open
// would, without the pass over slices). Inside a picture most bytes only carry it on: for
// them this is all that es_append and video_process would do.
open_unit_extension video_extend_open_unit(const uint8_t* bytes, uint32_t count);

// Finds the unit that starts at the first start code at or after `from` (video: any start
// code; audio: an audio PES header of `code`, or of either coding for ANY_AUDIO_PES_CODE) and
// ends at the next one, and sets the stream's nextfrm to its end. The video search resumes
// where an earlier one for the same unit stopped (the stream's finder state).
found_unit find_unit(es_stream& stream, uint32_t code, uint32_t from);

}  // namespace mux
