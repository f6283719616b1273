// The decoder buffer model and the scheduling of packs: which stream sends next, and when
// the system clock advances.
#pragma once

#include <cstdint>

#include "common/clock.h"
#include "common/diag.h"
#include "mplex/mux_stream.h"

namespace mux {

constexpr uint32_t PACKET_ROOM = 2034;  // bytes of a PES packet in a full sector
constexpr uint32_t VIDEO_PACKET_ALLOWANCE = 2039;
constexpr scr_t AUDIO_STD_DELAY = 6750000;                // 0.25 s
constexpr scr_t CLOCK_WARP_THRESHOLD = 27000000;          // 1 s
constexpr uint64_t PACK_TIME_NUMERATOR = 55296000000ULL;  // 2048 bytes x 27 MHz
constexpr uint32_t LOW_DEF_VIDEO_BUFSIZ = 0x3A000;
constexpr uint32_t HIGH_DEF_VIDEO_BUFSIZ = 0x1D0000;

struct schedule_state {
  scr_t scr = SCR_UNSET;  // the current system clock reference
  uint32_t mux_rate = 0;  // units of 50 bytes/s

  void reset() { *this = schedule_state{}; }
};
extern schedule_state sched;

// Adds n bytes that leave the decoder buffer at t.
void std_add(mux_stream& s, uint32_t n, scr_t t);
// Removes what has left the buffer by `now`.
void drain_std(mux_stream& s, scr_t now);
// The buffer cannot take one more packet.
bool buffer_full(const mux_stream& s);
// Sets the decoder buffer size and scale; true when either changed.
bool set_buffer(mux_stream& s, uint32_t size, uint8_t scale);
// The std_delay the stream's kind and frame rate call for.
scr_t std_delay_value(const mux_stream& s);
// Stores a changed std_delay ("Changing delay" under `flag`).
void update_delay(mux_stream& s, uint32_t flag = DBG_a);
// The stream whose next AU decodes first among those allowed to send at `now`, or null.
mux_stream* choose_stream(scr_t now);
// The earliest moment a stream may send, or SCR_UNSET when none has a sendable AU.
scr_t first_dts();
// The next SCR: from SCR_UNSET the earliest scheduling time, later whole pack times on.
// Requires first_dts() to have a time.
scr_t next_scr();

}  // namespace mux
