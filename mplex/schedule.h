// The scheduling of packs: which stream sends next, and when the system clock advances.
#pragma once

#include <cstdint>

#include "common/clock.h"
#include "mplex/mux_stream.h"

namespace mux {

constexpr scr_t CLOCK_WARP_THRESHOLD = 27000000;          // 1 s
constexpr uint64_t PACK_TIME_NUMERATOR = 55296000000ULL;  // 2048 bytes x 27 MHz
constexpr scr_t MAX_SCR_STEP = 18900000;  // 0.7 s: the longest a program stream's SCR may wait

struct schedule_state {
  scr_t scr = SCR_UNSET;  // the current system clock reference
  uint32_t mux_rate = 0;  // units of 50 bytes/s

  void reset() { *this = schedule_state{}; }
};
extern schedule_state sched;

// The stream whose next AU decodes first among those allowed to send at `now`, or null.
mux_stream* choose_stream(scr_t now);
// The earliest moment a stream may send, or SCR_UNSET when none has a sendable AU.
scr_t first_dts();
// The time one 2048-byte sector takes at the mux rate.
scr_t pack_time();
// The largest whole number of pack times within MAX_SCR_STEP.
scr_t longest_step();
// The next SCR: from SCR_UNSET the earliest scheduling time, later whole pack times on.
// Requires first_dts() to have a time.
scr_t next_scr();

}  // namespace mux
