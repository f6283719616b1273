// Audio access units: each delivered run of frames cut at frame boundaries and timed in whole
// frame durations; the stream follows changes of coding and bit rate.
#pragma once

#include <cstdint>

#include "common/record.h"
#include "mplex/mux_stream.h"

namespace mux {

constexpr uint32_t MIN_HEADER_BYTES = 5;  // enough to parse any audio frame header
constexpr uint32_t MAX_HELD = 4;          // frame-start bytes held over to the next delivery

struct audio_au_state {
  int32_t carry = 0;  // < 0: -carry bytes of a frame start held; > 0: tail bytes still due
  uint8_t carry_buf[MAX_HELD + AUDIO_AU_BUFSIZ] = {};

  void reset() { reset_in_place(*this); }
};
extern audio_au_state audio_au;

// Cuts one delivery into frames and queues them; `own_pts` tells whether it came with a PTS,
// `missing` how many frames before it never came (so its first frame is timed after them).
void deliver_audio(mux_stream& s, const uint8_t* bytes, uint32_t count, bool own_pts,
                   uint32_t missing);
// At the end of the input: a frame whose end never came is taken back out of the ring and
// not counted (unless its sending has begun), and reported.
void drop_cut_frame(mux_stream& s);
// Sends from now on in coding `id` (0xBD AC-3, 0xC0 MPEG audio; others are ignored) at `kbps`:
// stream id, decoder buffer, delay and, when any of them changed, the P-STD field again.
void retype(mux_stream& s, int id, int32_t kbps);
// Before a packet: the stream takes the coding of the AU it sends first.
void follow_sent_coding(mux_stream& s);
// The next AU to send is of another coding than the packet being filled.
bool coding_changes(mux_stream& s);
// Ticks that k frames of the stream's coding last.
scr_t audio_duration(const mux_stream& s, int32_t k);
// Samples in one frame of the stream's coding (0 for an unknown coding).
uint32_t samples_per_frame(const mux_stream& s);

}  // namespace mux
