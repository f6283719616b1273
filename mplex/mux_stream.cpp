#include "mplex/mux_stream.h"

#include <algorithm>
#include <cstring>

#include "common/diag.h"
#include "demux/es_stream.h"
#include "mplex/audio_au.h"
#include "mplex/cut.h"
#include "mplex/unit_timing.h"
#include "mplex/video_au.h"

namespace mux {

mplex_streams mux;

namespace {

constexpr uint32_t SLOT_GROWTH = 0x4000;  // bytes a slot buffer grows by, rounded up

// A buffer that must grow grows to the largest AU the stream has had, so that the circulating
// buffers share one size and each grows only a few times.
void reserve_slot(mux_stream& s, au_slot& slot, uint32_t len) {
  if (len <= slot.data.size()) return;
  s.ring.largest_au = std::max(s.ring.largest_au, len);
  slot.data.resize((s.ring.largest_au + SLOT_GROWTH - 1) / SLOT_GROWTH * SLOT_GROWTH);
}

void open_slot(mux_stream& s) {
  au_slot& e = s.ring.open_slot();
  e.pts = s.cur_pts;
  e.dts = s.cur_dts;
  e.size = 0;
  e.code = NO_CODE;
  e.parsed = false;
  e.has_dts = false;
  e.has_pts = false;
  e.frame_at = NO_FRAME;
  e.out_of_line = false;
  e.follows_jump = false;
  e.picture_at = e.group_at = NOT_FOUND;
  e.fields = 0;
  e.cut = slot_cut{};
  e.captions_placed = false;
}

// Doubles the ring before it fills, keeping the queued AUs and the open slot in order.
void grow_ring(mux_stream& s) {
  au_ring& r = s.ring;
  uint32_t n = r.autotcnt();
  // Slot i of the ring is slot moved(i) of the grown one, where the queued AUs start at 0.
  auto moved = [&r, n](uint32_t i) { return (i + n - r.au_read) % n; };
  std::vector<au_slot> grown(2 * n);
  for (uint32_t i = 0; i < n; ++i) grown[i] = std::move(r.slots[(r.au_read + i) % n]);
  if (r.au_settled != ALL_SETTLED) r.au_settled = moved(r.au_settled);
  s.timing.jump_slot = moved(s.timing.jump_slot);
  if (s.timing.followed_slot != NO_SLOT) s.timing.followed_slot = moved(s.timing.followed_slot);
  if (s.order.order_slot != NO_SLOT) s.order.order_slot = moved(s.order.order_slot);
  r.au_write = r.aucnt;
  r.au_cur = moved(r.au_cur);
  r.au_read = 0;
  r.spare.reserve(2 * n + 1);
  r.slots.swap(grown);
}

// The input has ended: the last picture is final as it is; an audio frame whose end never
// came is dropped.
void end_of_stream(mux_stream& s) {
  s.eof = true;
  if (!is_video(s)) return drop_cut_frame(s);
  uint32_t settled = s.ring.au_settled;
  settle_at_end(s);
  keep_decode_order(s, settled);
}

// A picture larger than the assembly limit arrives in pieces: a piece that continues the open
// picture carries none of its timestamps.
bool continues_picture(const mux_stream& s, const uint8_t* bytes, uint32_t count) {
  if (!s.scan.in_picture || s.scan.state_machine != PARSE_SLICES_AND_HDR) return false;
  if (count < 4 || bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 1) return true;
  return !is_picture_boundary(bytes[3]);
}

// Gives the open slot the unit's times; false when it counts as a unit without a timestamp.
bool take_unit_times(mux_stream& s, const es_unit& unit, bool continuation) {
  au_slot& e = s.ring.open_slot();
  if (continuation) {
    const au_slot& picture = s.ring.newest();
    e.has_pts = false;
    e.pts = picture.pts;
    e.dts = picture.dts;
    return false;
  }
  scr_t t = 0;
  scr_t raw = (unit.pts * TICKS_PER_PTS) % SCR_MODULUS;
  // An audio frame behind others of its PES packet lies that many frames after its PTS.
  if (!is_video(s)) raw = scr_add(raw, audio_duration(s, static_cast<int32_t>(unit.frames_before)));
  if (unit.pts == PTS_NONE || !accept_unit_time(s, raw, t)) {
    // Kept, should a lasting jump show that the timestamp was right.
    e.out_of_line = unit.pts != PTS_NONE;
    e.raw_pts = raw;
    // Without a timing of its own yet, the stream starts where the other one is.
    if (!s.timing.timed) s.cur_pts = s.cur_dts = untimed_start(s);
    e.has_pts = false;
    e.pts = s.cur_pts;
    e.dts = s.cur_dts;
    return false;
  }
  e.has_pts = true;
  s.cur_pts = t;
  note_presentation(s, t);
  // Video DTS comes from the picture's own stamp; audio presents as it decodes. The audio
  // coding is followed by the frame headers themselves (retype), never set on its own.
  s.cur_dts = s.cur_pts;
  e.pts = s.cur_pts;
  e.dts = s.cur_dts;
  return true;
}

}  // namespace

void mplex_streams::reset() {
  for (mux_stream& s : streams) s = mux_stream{};
  filling = nullptr;
  units_received = 0;
  unmet_at = NO_ANSWER;
}

void alloc_stream(mux_stream& s, uint32_t slots) {
  s.ring.slots.assign(slots, au_slot{});
  s.ring.spare.clear();
  s.ring.spare.reserve(slots + 1);  // every buffer but the one the layer below fills
  s.buffer.austd.entries.assign(AU_OUT_Q_SIZE, std_entry{});
}

bool mux_deliver(void* context, const es_unit& unit) {
  mux_stream& s = *static_cast<mux_stream*>(context);
  ++mux.units_received;
  s.unit_stream_id = unit.stream_id;
  s.base_known = unit.base_known;
  if (unit.bitrate != s.info.bitrate) s.info.bitrate = unit.bitrate;
  if (is_video(s)) {
    bool continuation = continues_picture(s, unit.bytes, unit.count);
    take_unit_times(s, unit, continuation);
    uint32_t settled = s.ring.au_settled;
    uint32_t fields = s.scan.field_count;
    scan_video_unit(s, unit.bytes, unit.count);
    // The fields of the picture stamped in this unit, if one was.
    s.ring.open_slot().fields = s.scan.field_count - fields;
    keep_decode_order(s, settled);
    video_piece piece = cut_video_unit(s, unit.bytes, unit.count, continuation);
    if (!piece.kept) {
      open_slot(s);  // cut away: the slot serves the next unit
      return true;
    }
    if (unit.storage && piece.bytes == unit.bytes && piece.count == unit.count)
      queue_au_taking(s, *unit.storage, unit.bytes, unit.count);
    else
      queue_au(s, piece.bytes, piece.count);
    repair_time_code_marker(s, s.ring.newest());
  } else {
    bool has_pts = take_unit_times(s, unit, false);
    deliver_audio(s, unit.bytes, unit.count, has_pts, has_pts ? 0 : unit.frames_before);
  }
  return true;
}

namespace {

// The new AU takes the buffer of the AU sent last: that buffer was just read and is still in
// the cache. The slot's own, if it kept one, becomes a spare in its place.
void take_spare_buffer(au_ring& r, au_slot& e) {
  if (r.spare.empty()) return;
  e.data.swap(r.spare.back());
  if (r.spare.back().capacity() == 0) r.spare.pop_back();
}

}  // namespace

void note_sent(mux_stream& s, uint32_t slot) {
  au_ring& r = s.ring;
  r.spare.emplace_back();
  r.spare.back().swap(r.slot(slot).data);
}

namespace {

// The open slot holds its AU: it is queued and the next slot opens.
void queue_open_slot(mux_stream& s, uint32_t len) {
  au_ring& r = s.ring;
  au_slot& e = r.open_slot();
  e.size = len;
  r.au_write = r.next_index(r.au_write);
  ++r.aucnt;
  if (debug(DBG_q))
    log_printf("%s: Queued AU %d len %d, count %d\n", s.name, r.au_write, e.size, r.aucnt);
  if (r.aucnt + 1 >= r.autotcnt()) grow_ring(s);
  open_slot(s);
}

}  // namespace

void queue_au(mux_stream& s, const uint8_t* bytes, uint32_t len) {
  au_slot& e = s.ring.open_slot();
  take_spare_buffer(s.ring, e);
  reserve_slot(s, e, len);
  e.at = 0;
  std::memcpy(e.data.data(), bytes, len);
  queue_open_slot(s, len);
}

void queue_au_taking(mux_stream& s, unit_bytes& storage, const uint8_t* bytes, uint32_t len) {
  au_slot& e = s.ring.open_slot();
  take_spare_buffer(s.ring, e);  // the layer below fills it next: it is best in the cache
  e.data.swap(storage);
  e.at = static_cast<uint32_t>(bytes - e.data.data());
  s.ring.largest_au = std::max(s.ring.largest_au, len);
  queue_open_slot(s, len);
}

bool unqueue_newest(mux_stream& s) {
  au_ring& r = s.ring;
  if (r.aucnt == 0 || (r.aucnt == 1 && r.au_partial != 0)) return false;
  r.au_write = r.prev_index(r.au_write);
  --r.aucnt;
  open_slot(s);
  return true;
}

bool has_au(const mux_stream& s) {
  return s.ring.aucnt > 0 && s.ring.au_read != s.ring.au_settled;
}

void keep_started_au(mux_stream& s) {
  au_ring& r = s.ring;
  uint32_t kept = 0;
  if (r.au_partial != 0) {
    kept = 1;
    for (uint32_t i = r.next_index(r.au_read); kept < r.aucnt && !starts_unit(s, r.slot(i));
         i = r.next_index(i))
      ++kept;
  }
  while (r.aucnt > kept && unqueue_newest(s)) {
  }
  r.au_settled = ALL_SETTLED;  // what stays was sendable, or continues what was
  s.eof = true;
}

bool ready(const mux_stream& s) {
  const au_ring& r = s.ring;
  if (r.aucnt < s.lookahead || awaits_other_jump(s)) return false;
  // The first `lookahead` slots from au_read are settled: au_settled lies beyond them.
  if (r.au_settled == ALL_SETTLED) return true;
  uint32_t settled = r.au_settled >= r.au_read ? r.au_settled - r.au_read
                                               : r.au_settled + r.autotcnt() - r.au_read;
  return settled >= s.lookahead;
}

bool any_ring_half_full() {
  for (const mux_stream& s : mux.streams)
    if (s.ring.aucnt > s.ring.autotcnt() / 2) return true;
  return false;
}

void refill_stream(mux_stream& s) {
  if (ready(s)) return;
  mux.unmet_at = mplex_streams::NO_ANSWER;
  bool result = s.refill && s.refill();
  // Once frames have been parsed their headers tell the coding: a damaged container may
  // name the other one.
  if (!is_video(s) && s.frame_count == 0) retype(s, s.unit_stream_id, s.info.bitrate);
  if (result) return;
  // The streams share the input: its end is the end of both, before anything more is sent.
  for (mux_stream& t : mux.streams)
    if (!t.eof) end_of_stream(t);
}

bool fill_stream(mux_stream& s) {
  mux.filling = &s;
  while (!ready(s)) {
    if (s.eof) return s.ring.aucnt > 0;
    if (any_ring_half_full()) return true;
    refill_stream(s);
  }
  return true;
}

namespace {

bool some_lookahead_queued() {
  for (const mux_stream& s : mux.streams)
    if (s.ring.aucnt >= s.lookahead) return true;
  return false;
}

bool demand_met_now() {
  // When fill_stream would only call for the next refill, the reader goes on by itself.
  const mux_stream* s = mux.filling;
  if (s && !s->eof && (is_video(*s) || s->frame_count != 0) && !ready(*s) && !any_ring_half_full())
    return false;
  return some_lookahead_queued();
}

}  // namespace

bool mux_demand_met() {
  if (mux.unmet_at == mux.units_received) return false;
  bool met = demand_met_now();
  if (!met) mux.unmet_at = mux.units_received;
  return met;
}

}  // namespace mux
