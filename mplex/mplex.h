// Multiplexer setup, the main loop that writes the program stream, and the statistics.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/clock.h"
#include "common/page_buffer.h"

namespace mux {

struct settings;

constexpr uint32_t DEFAULT_MUX_RATE = 384253;  // 19,212,650 bytes/s
// 15000 video + 192 audio: the rates assumed when neither stream gave one.
constexpr uint32_t LOW_DEF_FALLBACK_KBPS = 15192;
constexpr uint32_t PROGRAM_END_CODE = 0x000001B9;
// Sectors gathered into one write: 256 KiB, for which the kernel's share per byte written is
// lowest (a 64 KiB write costs it some 5 to 10 % more time per byte).
constexpr size_t OUTPUT_SECTORS = 128;

struct mplex_state {
  int out_fd = -1;
  bool owns_output = false;  // a file was opened (not standard output)
  const char* out_name = nullptr;
  const char* in_name = nullptr;  // named by the closing "Done!" line
  bool low_def = false;
  bool has_audio = true;  // the output carries audio (no -A)
  int32_t offset_ms = 0;
  uint32_t sector_count = 0;
  page_bytes pending;  // sectors not written yet
  size_t pending_bytes = 0;
  uint32_t packs_done = 0;      // packs committed to the output
  scr_t last_scr = 0;           // of the latest pack, once packs_done > 0
  bool write_failed = false;    // the output refused bytes: nothing more goes to it
  bool created_output = false;  // the run created the output file (it did not exist)
  bool discard = false;         // the index pass of a cut: packs are made, nothing is written
  bool winding_up = false;      // interrupted: only the AUs begun are sent before the end code
  uint64_t bytes_out = 0;       // bytes the output took

  void reset() { *this = mplex_state{}; }
};
extern mplex_state mplex;

// What the output holds so far, as the closing statistics say it.
struct output_figures {
  uint32_t pictures = 0;  // written (pictures cut away are not)
  uint32_t fields = 0;
  double video_seconds = 0;
  uint32_t audio_frames = 0;
  double audio_seconds = 0;
  uint64_t bytes = 0;          // the output took
  double seconds_written = 0;  // of the recording, by the clock of the packs
};
output_figures mplex_figures();
// Ticks into the output of the latest unit given a time: where the conversion has come to.
uint64_t output_position();

// Every module of the multiplexer back to its start.
void mplex_reset();
// The mux rate for the low-definition setting and the two streams' bit rates.
uint32_t mux_rate_for(bool low_def, int32_t video_kbps, int32_t audio_kbps);
// Prepares both streams: rings, names, mux rate and decoder buffers from their stream_info.
void mplex_prepare_streams(bool low_def);
// Opens the output, fixes the mux rate, prepares the streams and fills them once.
void mplex_setup(settings& s);
// Writes packs until both streams are exhausted, then the end sector and the statistics.
void mplex_main_loop();

}  // namespace mux
