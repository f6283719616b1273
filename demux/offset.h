// Audio/video offset, the timestamp base and the remux hints.
#pragma once

#include <cstdint>
#include <string>

namespace mux {

// How far stream discovery reads: the stream found first may run this long before the other
// must have shown a timestamp (a recording started mid-broadcast may begin seconds apart), and
// no more than this many bytes are read in all.
constexpr uint32_t DISCOVERY_SECONDS = 12;
constexpr uint32_t DISCOVERY_MIB = 64;
constexpr uint64_t DISCOVERY_BYTES = uint64_t{DISCOVERY_MIB} << 20;

struct offset_state {
  bool offset_done = false;
  double av_offset_ms = 0;  // video first PTS minus audio first PTS
  bool datarate_done = false;
  uint64_t ts_base = 0;  // 90 kHz, subtracted from every delivered timestamp
  // While only one stream has shown timestamps: how far they have run (90 kHz), and the
  // latest of them.
  uint64_t lone_run = 0;
  uint64_t lone_latest = 0;

  void reset() { *this = offset_state{}; }
};
extern offset_state offsets;

// Once both streams have a first PTS: the offset; once both bit rates are known as well: the
// timestamp base, the data rate line and the remux hint. Each happens once per run.
void av_update();

// True once the stream found first has run DISCOVERY_SECONDS without the other one showing
// a timestamp.
bool discovery_time_spent();

enum class discovery_end { input_ended, time_spent, bytes_spent };
// When the other stream is complete, how to convert it alone: " (-A converts the video
// alone)" while the audio is missing, " (-V converts the audio alone)" while the video is;
// else "".
const char* convert_alone_hint(bool audio_missing);
// Where discovery looked, for its messages: "in the input", "in the first 12 s" or "in the
// first 64 MB".
std::string discovery_bounds(discovery_end end);
// Ends the run after a failed stream discovery: a stream that never showed up within the
// bounds is named; streams that showed nothing usable may be scrambled; else the input ended
// first.
[[noreturn]] void discovery_failed(discovery_end end);

// Prints the remux hint for a total data rate in kbit/s.
void print_remux_hint(uint32_t total_kbps);

}  // namespace mux
