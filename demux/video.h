// Video elementary stream assembly: the first sequence header, then one delivery per picture
// with the headers in front of it, cleaned of PES headers, padding and sequence end codes.
#pragma once

#include <cstdint>

#include "demux/es_stream.h"
#include "demux/unit_finder.h"

namespace mux {

struct video_es_state {
  uint32_t scan_pos = 0;       // last start code examined while the first sequence header is sought
  bool seq_seen = false;       // a sequence header was parsed in this run (survives discovery)
  bool dropping = false;       // discarding the rest of a picture whose PES header was bad
  bool variable_rate = false;  // the sequence header names no rate: the level's highest is used
  // The temporal_reference of the first picture after the first sequence header, -1 before it.
  int32_t first_temporal_reference = -1;
  // The held bytes end in the start code that a record begins with, appended alone.
  bool record_start_alone = false;

  void reset() { *this = video_es_state{}; }
};
extern video_es_state video_es;

// Runs after every append to vstream: seeks the first sequence header, then cuts pictures.
void video_process();
// Appends `count` bytes to vstream and runs video_process. When the held bytes end in a PES
// header that waits for the start code behind it, or the bytes begin a picture, sequence or
// group, the start code they begin with goes in alone first. The header is then cut away with
// nothing behind it to move, not with the bytes behind it (or the picture in front) moved over
// it; and the picture in front, whole once that start code is held, is delivered with only the
// start code behind it, which is all that goes over into a buffer of its own when the
// multiplexer takes the picture's storage. Cuts the same units.
void video_append(const uint8_t* bytes, uint32_t count);
// Appends `count` bytes to vstream and runs video_process, with only the search for the open
// unit's end where they carry it on.
void video_append_bytes(const uint8_t* bytes, uint32_t count);
// At the end of the input: cuts what is left and delivers the last picture, with the sequence
// end code that closes the recording.
void video_flush();

}  // namespace mux
