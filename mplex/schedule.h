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
  // The clock: the SCR of the next pack, which is never sooner than one pack time after the
  // one before it (the packs arrive at the mux rate).
  scr_t scr = SCR_UNSET;
  uint32_t mux_rate = 0;         // units of 50 bytes/s
  bool rate_fixed = false;       // --dvd: the rate never rises; packs come faster instead
  scr_t first_pack = SCR_UNSET;  // the SCR of the first pack written
  uint32_t rate_rises = 0;       // times the rate rose to keep up with the recording
  uint32_t fast_packs = 0;       // packs that came sooner than the fixed rate allows
  // pack_time() at the rate pack_time_rate, kept: asked on every pack, it divides.
  uint32_t pack_time_rate = 0;
  scr_t pack_time_ticks = 0;

  void reset() { *this = schedule_state{}; }
};
extern schedule_state sched;

// The stream whose next AU decodes first among those allowed to send at `now`, or null.
mux_stream* choose_stream(scr_t now);
// The earliest moment a stream may send, or SCR_UNSET when none has a sendable AU.
scr_t first_dts();
// The time one 2048-byte sector takes at the mux rate, rounded up to a whole tick.
scr_t pack_time();
// The largest whole number of pack times within MAX_SCR_STEP.
scr_t longest_step();
// After a pack at the clock: the SCR of the next one. One pack time on at the mux rate; but
// where a stream's next AU would be complete only after its decoding time at that rate, the
// rate rises to what the recording needs (with rate_fixed, the packs come faster there), so
// that the pacing never makes a unit late or drops it.
scr_t pace_next_pack();
// Seconds of the output's clock from its first pack to `now`.
double seconds_since_first_pack(scr_t now);
// The next SCR when no stream may send at the clock: from SCR_UNSET the earliest scheduling
// time, later the first whole number of pack times on (at least one) at which one may.
// Requires first_dts() to have a time.
scr_t next_scr();

}  // namespace mux
