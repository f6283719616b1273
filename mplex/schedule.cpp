#include "mplex/schedule.h"

#include <algorithm>

#include "common/diag.h"
#include "mplex/std_model.h"

namespace mux {

schedule_state sched;

namespace {

constexpr uint32_t MAX_MUX_RATE = 0x3FFFFF;  // the 22 bits of program_mux_rate

// The longest step between packs, from the pack at `now` on and at most `longest` (the pack
// time at the mux rate), at which each stream's next AU is complete by its decoding time: its
// remaining bytes go in full packets one step apart, one step more for a pack of the other
// stream among them, and the bytes of the last one take a whole pack time to arrive. An AU
// already due (damaged timing) is no matter of the rate: no pace makes it in time.
scr_t step_that_keeps_up(scr_t now, scr_t longest) {
  scr_t step = longest;
  for (const mux_stream& s : mux.streams) {
    if (!has_au(s)) continue;
    const au_slot& head = s.ring.slot(s.ring.au_read);
    if (!scr_gt(head.dts, now)) continue;
    uint32_t bytes = s.ring.au_partial ? s.ring.au_partial : head.size;
    scr_t steps = (bytes + PACKET_ROOM - 1) / PACKET_ROOM + 1;
    scr_t slack = scr_sub(head.dts, now);
    if (slack <= longest) return 0;
    // Only a quotient below the step found so far makes it smaller: most AUs are far from due,
    // and the product says so without the division.
    if (slack - longest < steps * step) step = (slack - longest) / steps;
  }
  return step;
}

double megabits(uint32_t rate) {
  return rate * 400.0 / 1e6;
}

// The mux rate rises to one whose pack time is `step` (and by a quarter at the least, so that
// it does not rise a little on every pack).
void raise_mux_rate(scr_t now, scr_t step) {
  uint64_t wanted = PACK_TIME_NUMERATOR / (std::max<scr_t>(step, 1) * 50) + 1;
  uint64_t rate = std::max<uint64_t>(wanted, uint64_t{sched.mux_rate} * 5 / 4);
  rate = std::min<uint64_t>(rate, MAX_MUX_RATE);
  if (sched.rate_rises++ == 0 && reporting())
    log_printf(
        "Mux rate raised from %.2f to %.2f Mbit/s %.1f s into the output: the recording needs "
        "more than its bit rates declare\n",
        megabits(sched.mux_rate), megabits(static_cast<uint32_t>(rate)),
        seconds_since_first_pack(now));
  sched.mux_rate = static_cast<uint32_t>(rate);
}

}  // namespace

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
  if (sched.mux_rate != sched.pack_time_rate || sched.pack_time_ticks == 0) {
    uint64_t bytes_per_second = uint64_t{sched.mux_rate} * 50;
    // Rounded up: a pack never starts before the bytes of the one before it have arrived.
    sched.pack_time_ticks = (PACK_TIME_NUMERATOR + bytes_per_second - 1) / bytes_per_second;
    sched.pack_time_rate = sched.mux_rate;
  }
  return sched.pack_time_ticks;
}

scr_t longest_step() {
  return MAX_SCR_STEP / pack_time() * pack_time();
}

double seconds_since_first_pack(scr_t now) {
  return static_cast<double>(scr_sub(now, sched.first_pack)) /
         static_cast<double>(TICKS_PER_SECOND);
}

scr_t pace_next_pack() {
  scr_t now = sched.scr;
  scr_t p = pack_time();
  scr_t step = step_that_keeps_up(now, p);
  if (step == p || sched.mux_rate == MAX_MUX_RATE) return scr_add(now, p);
  if (!sched.rate_fixed) {
    raise_mux_rate(now, step);  // from the next pack on: this one's bytes came at the old rate
    return scr_add(now, p);
  }
  if (sched.fast_packs++ == 0)
    log_printf(
        "Warning: --dvd: %.1f s into the output the recording needs more than a DVD's %.2f "
        "Mbit/s; its packs come faster there\n",
        seconds_since_first_pack(now), megabits(sched.mux_rate));
  return scr_add(now, step);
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
  return scr_add(sched.scr, (d + p - 1) / p * p);
}

}  // namespace mux
