// Audio/video offset, the timestamp base and the remux hints.
#pragma once

#include <cstdint>

struct offset_state {
  bool offset_done = false;
  double av_offset_ms = 0;  // video first PTS minus audio first PTS
  bool datarate_done = false;
  uint64_t ts_base = 0;  // 90 kHz, subtracted from every delivered timestamp

  void reset() { *this = offset_state{}; }
};
extern offset_state offsets;

// Once both streams have a first PTS: the offset; once both bit rates are known as well: the
// timestamp base, the data rate line and the remux hint. Each happens once per run.
void av_update();

// Ends the run after a failed stream discovery: the streams were not recognised when the
// reader's limit was reached, else the input ended first.
[[noreturn]] void discovery_failed(bool limit_reached);

// Prints the remux hint for a total data rate in kbit/s.
void print_remux_hint(uint32_t total_kbps);
