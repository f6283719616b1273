// Unit timestamps held against the stream's own timing: a damaged timestamp far from it is
// taken as missing, and a lasting jump is followed by shifting the stream's later timestamps
// onto its timing so far, so the clock never has to run backwards and the rest of the
// recording is not dropped as too old.
#pragma once

#include <cstdint>

#include "mplex/mux_stream.h"

namespace mux {

constexpr scr_t TIMING_LIMIT = 5 * TICKS_PER_SECOND;  // farther ahead is out of line
// Farther back is out of line: presentation times never go back by more than the reorder of a
// few pictures, and a later unit that went back would reach the multiplexer too old to send.
constexpr scr_t TIMING_BACK_LIMIT = TICKS_PER_SECOND;
constexpr scr_t JUMP_AGREEMENT = TICKS_PER_SECOND;  // out-of-line units agreeing on a jump
constexpr uint32_t JUMP_UNITS = 3;                  // units that make a jump a lasting one
constexpr scr_t TIMING_START = TICKS_PER_SECOND;    // where the earliest first timestamp lands

// The time a unit with timestamp `raw` (ticks) is given, into `accepted`; false when the
// timestamp is out of line and the unit counts as one without a timestamp.
bool accept_unit_time(mux_stream& s, scr_t raw, scr_t& accepted);
// Keeps the latest presentation time given to a unit of the stream, from which the next unit
// is expected (decode order shows B pictures before the reference displayed after them).
void note_presentation(mux_stream& s, scr_t t);
// The stream has followed a jump and the other stream, timed on its old timing still, has not
// come as far: until it shows whether it jumps alike, the input is read on, so that the units
// of the new timing, none of them sent yet, can still move with the other's shift.
bool awaits_other_jump(const mux_stream& s);
// The AU begins a picture (video) or an audio frame.
bool starts_unit(const mux_stream& s, const au_slot& a);
// Ticks the unit that begins in the AU lasts: its picture's fields, or one audio frame.
scr_t unit_ticks(const mux_stream& s, const au_slot& a);
// The unit that begins in `next` decodes where the decoder, which times a unit without time
// stamps by the one before, puts it after the unit that begins in `before`.
bool follows_on(const mux_stream& s, const au_slot& before, const au_slot& next);
// Keeps the pictures settled since slot `from` in decode order, as a decoder times them: a
// reference picture decodes after the picture before it and before the one after it. Lost
// pictures leave the temporal references that time a reference picture's decoding counting
// from the wrong picture; its decoding time is moved next to its neighbours'.
void keep_decode_order(mux_stream& s, uint32_t from);
// Where a stream that has no timing yet starts: the other stream's time, else where the
// timestamp base puts the earliest first timestamp.
scr_t untimed_start(const mux_stream& s);

}  // namespace mux
