#include "mplex/unit_timing.h"

#include <cstdlib>

#include "common/damage.h"
#include "common/diag.h"
#include "mplex/audio_au.h"
#include "mplex/video_au.h"

namespace mux {

namespace {

scr_t as_clock_value(int64_t ticks) {
  int64_t m = static_cast<int64_t>(SCR_MODULUS);
  return static_cast<scr_t>((ticks % m + m) % m);
}

const mux_stream& other_stream(const mux_stream& s) {
  return is_video(s) ? audio_mux() : video_mux();
}

bool within(int64_t distance, scr_t limit) {
  return static_cast<uint64_t>(std::llabs(distance)) <= limit;
}

// Ticks one unit lasts: a frame of video, a frame of audio.
scr_t unit_duration(const mux_stream& s) {
  if (!is_video(s)) return audio_duration(s, 1);
  if (s.info.framerate <= 0) return 0;
  return static_cast<scr_t>(static_cast<double>(TICKS_PER_SECOND) / s.info.framerate);
}

// Where the stream's own timing puts its next unit: after the latest one presented.
scr_t expected_time(const mux_stream& s) {
  return s.timing.timed ? scr_add(s.timing.latest_pts, unit_duration(s)) : untimed_start(s);
}

bool in_line(const mux_stream& s, scr_t t) {
  const mux_stream& other = other_stream(s);
  // Before any timing, and with no timestamp base found, every time is a start.
  if (!s.timing.timed && !other.timing.timed && !s.base_known) return true;
  // The base puts every first timestamp at TIMING_START or later: one well before it is damaged.
  if (!s.timing.timed && scr_diff(t, TIMING_START / 2) < 0) return false;
  int64_t ahead = scr_diff(t, expected_time(s));
  // A stream's first unit may lie on either side of where the other stream is.
  if (!s.timing.timed) return within(ahead, TIMING_LIMIT);
  if (ahead >= -static_cast<int64_t>(TIMING_BACK_LIMIT) && ahead <= int64_t{TIMING_LIMIT})
    return true;
  // A stream that resumes after a gap comes back where the other stream is.
  return ahead > 0 && other.timing.timed && within(scr_diff(t, other.cur_pts), TIMING_LIMIT);
}

// Counts an out-of-line unit; true once JUMP_UNITS in a row agree on the same jump.
bool lasting_jump(mux_stream& s, int64_t jump) {
  stream_timing& timing = s.timing;
  if (timing.jump_units > 0 && within(jump - timing.jump_seen, JUMP_AGREEMENT)) {
    ++timing.jump_units;
  } else {
    timing.jump_seen = jump;
    timing.jump_units = 1;
    timing.jump_slot = s.ring.au_write;  // the unit about to be queued
  }
  return timing.jump_units >= JUMP_UNITS;
}

// The slot is queued and none of it has been sent: the AU at the head may be half out, its
// timestamps with it.
bool unsent(const mux_stream& s, uint32_t slot) {
  uint32_t n = s.ring.autotcnt();
  if (slot == s.ring.au_read && s.ring.au_partial != 0) return false;
  return (slot + n - s.ring.au_read) % n < s.ring.aucnt;
}

// The units of the run were taken as missing and timed on from where the stream was, which
// is where the first of them lands with the shift that follows the jump itself; another
// shift (the other stream's) moves them all. Once the jump is followed their own timestamps
// are right: a picture takes its own again, with the decoding time moved alike. Only when
// none of them has been sent.
void retime_run(mux_stream& s, scr_t new_shift) {
  if (s.timing.jump_units == 0 || !unsent(s, s.timing.jump_slot)) return;
  scr_t own = scr_sub(s.timing.time_shift, as_clock_value(s.timing.jump_seen));
  scr_t delta = scr_sub(new_shift, own);
  for (uint32_t i = s.timing.jump_slot; i != s.ring.au_write; i = s.ring.next_index(i)) {
    au_slot& a = s.ring.slot(i);
    if (is_video(s) && a.out_of_line) {
      scr_t pts = a.cut.held(scr_add(a.raw_pts, new_shift));
      a.dts = scr_add(a.dts, scr_sub(pts, a.pts));
      a.pts = pts;
      a.has_pts = true;
      continue;
    }
    a.pts = scr_add(a.pts, delta);
    a.dts = scr_add(a.dts, delta);
  }
  s.cur_pts = scr_add(s.cur_pts, delta);
  s.cur_dts = scr_add(s.cur_dts, delta);
  s.timing.latest_pts = scr_add(s.timing.latest_pts, delta);
}

mux_stream& other_stream(mux_stream& s) {
  return is_video(s) ? audio_mux() : video_mux();
}

// Marks the slot, whose unit is given time `t`, as the first one timed in the stream's new
// shift.
void note_followed(mux_stream& s, uint32_t slot, scr_t t) {
  s.timing.followed_slot = slot;
  s.ring.slot(slot).follows_jump = true;
  s.timing.jump_at = t;
}

// Moves the units timed since the stream followed its latest jump, and its timing, by `delta`;
// false when the first of them has gone out (or its slot serves another unit now).
bool move_followed_run(mux_stream& s, scr_t delta) {
  uint32_t first = s.timing.followed_slot;
  if (first == NO_SLOT || !s.ring.slot(first).follows_jump || !unsent(s, first)) return false;
  for (uint32_t i = first; i != s.ring.au_write; i = s.ring.next_index(i)) {
    au_slot& a = s.ring.slot(i);
    a.pts = scr_add(a.pts, delta);
    a.dts = scr_add(a.dts, delta);
  }
  s.cur_pts = scr_add(s.cur_pts, delta);
  s.cur_dts = scr_add(s.cur_dts, delta);
  s.timing.latest_pts = scr_add(s.timing.latest_pts, delta);
  s.timing.time_shift = scr_add(s.timing.time_shift, delta);
  return true;
}

// The least shift that puts the stream's run of out-of-line units, or else the unit with
// timestamp `raw`, where the stream's timing expects its next unit.
scr_t least_shift(const mux_stream& s, scr_t raw) {
  if (s.timing.jump_units > 0)
    return scr_sub(s.timing.time_shift, as_clock_value(s.timing.jump_seen));
  return scr_sub(expected_time(s), raw);
}

// The shift a stream takes to follow the jump the other stream has followed already: the
// other's, so that the two keep the input's offset. When that would put the stream's first
// unit before its own timing expects it (its part before the splice ran on longer), `own`, the
// least shift that does not, is taken instead, and the other stream is moved to it as well,
// unless it has sent a unit of the new timing already: a stream's times never go back.
scr_t shared_shift(mux_stream& s, scr_t own) {
  mux_stream& other = other_stream(s);
  int64_t short_by = scr_diff(own, other.timing.time_shift);
  if (short_by <= 0) return other.timing.time_shift;
  if (!move_followed_run(other, static_cast<scr_t>(short_by)) && debug(DBG_t))
    print_scr("Stream timings apart after a jump by ", static_cast<scr_t>(short_by));
  return own;
}

// The shift that puts the first unit of the run where the stream's timing expected it. When
// the other stream has already followed the same jump, the two share one shift.
scr_t follow_jump(mux_stream& s) {
  scr_t shift = scr_sub(s.timing.time_shift, as_clock_value(s.timing.jump_seen));
  const mux_stream& other = other_stream(s);
  if (other.timing.time_shift != s.timing.time_shift &&
      within(scr_diff(shift, other.timing.time_shift), JUMP_AGREEMENT))
    shift = shared_shift(s, shift);
  log_printf("Warning: Stream %s timestamps jump by %.3f seconds; following the new timing\n",
             s.name, static_cast<double>(s.timing.jump_seen) / TICKS_PER_SECOND);
  note_damage(damage_kind::timestamp_jumps, 1);
  retime_run(s, shift);
  if (unsent(s, s.timing.jump_slot))
    note_followed(s, s.timing.jump_slot, s.ring.slot(s.timing.jump_slot).pts);
  else
    s.timing.followed_slot = NO_SLOT;
  return shift;
}

// Ticks a settled picture lasts; one without its fields counted lasts a frame.
scr_t picture_ticks(const mux_stream& s, const au_slot& a) {
  if (s.info.framerate <= 0) return 0;
  double fields = a.fields ? a.fields : 2;
  return static_cast<scr_t>(fields * 0.5 * TICKS_PER_SECOND / s.info.framerate);
}

// How far a unit may decode off the time the one before it puts it and still count as following
// on: a frame of video, where repeated fields leave reference pictures' decoding times that
// far off in clean recordings; half a frame of audio, whose time stamps only round.
scr_t follow_tolerance(const mux_stream& s) {
  return is_video(s) ? unit_duration(s) : unit_duration(s) / 2;
}

// The pieces of a picture after its first slot leave the buffer with it.
void time_pieces(mux_stream& s, uint32_t picture, uint32_t end) {
  for (uint32_t i = s.ring.next_index(picture); i != end; i = s.ring.next_index(i))
    s.ring.slot(i).dts = s.ring.slot(picture).dts;
}

void trace_decode_move(const char* what, scr_t from, scr_t to) {
  if (!debug(DBG_t)) return;
  log_printf("Reference picture decodes %s its neighbour: ", what);
  print_scr("DTS ", from);
  print_scr(" now ", to);
}

// A reference picture still unsent that would decode at or after the picture behind it (slot
// `next`) decodes one picture time before it instead, or as near to that as its floor allows.
void decode_before(mux_stream& s, uint32_t picture, uint32_t next) {
  au_slot& p = s.ring.slot(picture);
  const au_slot& n = s.ring.slot(next);
  if (!is_reference(p.code) || !unsent(s, picture) || scr_lt(p.dts, n.dts)) return;
  scr_t moved = scr_sub(n.dts, picture_ticks(s, p));
  if (s.order.have_floor && scr_lt(moved, s.order.order_floor)) moved = s.order.order_floor;
  if (!scr_lt(moved, p.dts)) return;  // only ever earlier, so never after its presentation
  trace_decode_move("after", p.dts, moved);
  p.dts = moved;
  time_pieces(s, picture, next);
}

// A reference picture that would decode at or before the picture before it decodes when that
// one ends, but never after its own presentation.
void decode_after(mux_stream& s, uint32_t before, au_slot& a) {
  const au_slot& b = s.ring.slot(before);
  if (!is_reference(a.code) || scr_gt(a.dts, b.dts)) return;
  scr_t moved = scr_add(b.dts, picture_ticks(s, b));
  if (scr_gt(moved, a.pts)) moved = a.pts;
  trace_decode_move("before", a.dts, moved);
  a.dts = moved;
}

}  // namespace

bool starts_unit(const mux_stream& s, const au_slot& a) {
  return is_video(s) ? a.picture_at != NOT_FOUND : a.frame_at != NO_FRAME;
}

scr_t unit_ticks(const mux_stream& s, const au_slot& a) {
  return is_video(s) ? picture_ticks(s, a) : unit_duration(s);
}

bool follows_on(const mux_stream& s, const au_slot& before, const au_slot& next) {
  scr_t expected = scr_add(before.dts, unit_ticks(s, before));
  return within(scr_diff(next.dts, expected), follow_tolerance(s));
}

void keep_decode_order(mux_stream& s, uint32_t from) {
  decode_order& order = s.order;
  for (uint32_t i = from; i != s.ring.au_settled; i = s.ring.next_index(i)) {
    au_slot& a = s.ring.slot(i);
    uint32_t before = order.order_slot;
    if (a.picture_at == NOT_FOUND) {
      if (before != NO_SLOT) a.dts = s.ring.slot(before).dts;
      continue;
    }
    if (before != NO_SLOT) {
      decode_before(s, before, i);
      decode_after(s, before, a);
      const au_slot& b = s.ring.slot(before);
      order.order_floor = scr_add(b.dts, picture_ticks(s, b));
      order.have_floor = true;
    }
    order.order_slot = i;
  }
}

void note_presentation(mux_stream& s, scr_t t) {
  if (s.timing.have_latest && !scr_gt(t, s.timing.latest_pts)) return;
  s.timing.latest_pts = t;
  s.timing.have_latest = true;
}

bool awaits_other_jump(const mux_stream& s) {
  uint32_t first = s.timing.followed_slot;
  if (first == NO_SLOT || !s.ring.slot(first).follows_jump || !unsent(s, first)) return false;
  const mux_stream& other = other_stream(s);
  if (!other.timing.timed || other.eof || other.timing.time_shift == s.timing.time_shift)
    return false;
  return scr_diff(other.timing.latest_pts, s.timing.jump_at) < int64_t{JUMP_AGREEMENT};
}

scr_t untimed_start(const mux_stream& s) {
  const mux_stream& other = other_stream(s);
  return other.timing.timed ? other.cur_pts : TIMING_START;
}

bool accept_unit_time(mux_stream& s, scr_t raw, scr_t& accepted) {
  scr_t t = scr_add(raw, s.timing.time_shift);
  mux_stream& other = other_stream(s);
  // The other stream has followed a jump this one now shows: the same shift, at once.
  if (!in_line(s, t) && other.timing.time_shift != s.timing.time_shift &&
      in_line(s, scr_add(raw, other.timing.time_shift))) {
    log_printf("Warning: Stream %s timestamps jump as the %s stream's did; following\n", s.name,
               other.name);
    note_damage(damage_kind::timestamp_jumps, 1);
    scr_t shift = s.timing.timed ? shared_shift(s, least_shift(s, raw)) : other.timing.time_shift;
    retime_run(s, shift);
    s.timing.time_shift = shift;
    t = scr_add(raw, s.timing.time_shift);
    note_followed(s, s.ring.au_write, t);
  }
  if (in_line(s, t)) {
    s.timing.jump_units = 0;
    s.timing.timed = true;
    accepted = t;
    return true;
  }
  int64_t jump = scr_diff(t, expected_time(s));
  if (!lasting_jump(s, jump)) {
    if (debug(DBG_t)) print_scr("Out-of-line timestamp taken as missing: ", t);
    return false;
  }
  s.timing.time_shift = follow_jump(s);
  s.timing.jump_units = 0;
  s.timing.timed = true;
  accepted = scr_add(raw, s.timing.time_shift);
  return true;
}

}  // namespace mux
