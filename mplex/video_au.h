// Video access units: picture type, decoding time and field counts from each picture's start
// codes; a picture becomes sendable once a later one settles it.
#pragma once

#include <cstdint>
#include <span>

#include "mplex/mux_stream.h"

namespace mux {

// Picture coding types as a picture header gives them.
constexpr uint8_t TYPE_I = 1;
constexpr uint8_t TYPE_P = 2;
constexpr uint8_t TYPE_B = 3;

// The coding type is that of a picture: I, P or B.
inline bool is_picture_type(uint8_t code) {
  return code >= TYPE_I && code <= TYPE_B;
}
// An I or P picture, which later pictures refer to.
inline bool is_reference(uint8_t code) {
  return code == TYPE_I || code == TYPE_P;
}

// A video unit that opens a group of pictures: it holds a group header (`group_at`, from the
// scan) or begins with a sequence header.
bool opens_group(uint32_t group_at, std::span<const uint8_t> unit);
// Scans the start codes of one delivered unit; its effects land on the open slot.
void scan_video_unit(mux_stream& s, const uint8_t* bytes, uint32_t len);
// Sets the marker bit of the queued unit's GOP time code when a recorder left it clear.
void repair_time_code_marker(mux_stream& s, au_slot& q);
// The warning, once per run, when any marker bit was set again.
void report_time_code_markers(const mux_stream& s);
// At the end of the input: every queued picture is final and may be sent.
void settle_at_end(mux_stream& s);
// Fields the current picture lasts.
uint32_t picture_fields(const mux_stream& s);
// Ticks the current picture is shown.
scr_t picture_duration(const mux_stream& s);

}  // namespace mux
