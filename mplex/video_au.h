// Video access units: picture type, decoding time and field counts from each picture's start
// codes; a picture becomes sendable once a later one settles it.
#pragma once

#include <cstdint>

#include "mplex/mux_stream.h"

struct video_au_state {
  scr_t last_ref_dts = 0;  // DTS of the last I or P picture

  void reset() { *this = video_au_state{}; }
};
extern video_au_state video_au;

// Scans the start codes of one delivered unit; its effects land on the open slot.
void scan_video_unit(mux_stream& s, const uint8_t* bytes, uint32_t len);
// Fields the current picture lasts.
uint32_t picture_fields(const mux_stream& s);
