#include "mplex/schedule.h"

#include "common/diag.h"
#include "mplex/std_model.h"

namespace mux {

schedule_state sched;

mux_stream* choose_stream(scr_t now) {
  mux_stream* kept = nullptr;
  for (mux_stream& s : mux.streams) {
    if (!has_au(s) || buffer_full(s)) continue;
    scr_t dts = s.ring.next_au().dts;
    if (scr_ge(dts, scr_add(now, s.buffer.std_delay))) continue;
    if (!kept || scr_gt(kept->ring.next_au().dts, dts)) kept = &s;
  }
  return kept;
}

scr_t first_dts() {
  scr_t kept = SCR_UNSET;
  auto consider = [&kept](scr_t value) {
    if (kept == SCR_UNSET || scr_lt(value, kept)) kept = value;
  };
  for (mux_stream& s : mux.streams) {
    if (!has_au(s)) continue;
    if (buffer_full(s)) consider(scr_add(s.buffer.austd.at(0).dts, 1));
    consider(scr_sub(s.ring.next_au().dts, s.buffer.std_delay));
  }
  return kept;
}

scr_t pack_time() {
  return PACK_TIME_NUMERATOR / (uint64_t{sched.mux_rate} * 50);
}

scr_t longest_step() {
  return MAX_SCR_STEP / pack_time() * pack_time();
}

scr_t next_scr() {
  scr_t a = first_dts();
  MUX_ASSERT(a != SCR_UNSET);
  scr_t b = scr_add(a, 1);
  // The clock starts at 0 at the earliest: an AU due within the first decoder delay would put
  // the first pack before it, across the clock's wrap.
  if (sched.scr == SCR_UNSET) return scr_diff(b, 0) < 0 ? 0 : b;
  scr_t p = pack_time();
  scr_t m = scr_add(sched.scr, p);
  if (scr_lt(b, m) || b == m) return m;
  scr_t d = scr_sub(b, sched.scr);
  if (d > CLOCK_WARP_THRESHOLD && sched.scr != 0) print_scr("Warning: Warping clock by ", d);
  return scr_add(sched.scr, (d / p + 1) * p);
}

}  // namespace mux
