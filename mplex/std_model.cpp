/*
 * Keeps a model of how many bytes a decoder's buffer holds for each stream. std_add queues bytes
 * with the time they leave, drain_std takes out those whose time has passed, and buffer_full
 * compares the running occupancy with the size that set_buffer stored. The occupancy must equal
 * the sum of the queued entries, so both queue operations change the two together.
 */
#include "mplex/std_model.h"

#include "common/diag.h"

namespace mux {

namespace {

uint32_t allowance(const mux_stream& s) {
  return is_video(s) ? VIDEO_PACKET_ALLOWANCE : PACKET_ROOM;
}

// Copying in queue order puts the oldest entry at index 0, which is why the head restarts there.
void grow_queue(std_queue& q) {
  std::vector<std_entry> grown(q.entries.empty() ? AU_OUT_Q_SIZE : 2 * q.entries.size());
  for (uint32_t i = 0; i < q.count; ++i) grown[i] = q.at(i);
  q.entries.swap(grown);
  q.head = 0;
}

}  // namespace

void std_add(mux_stream& s, uint32_t n, scr_t t) {
  std_queue& q = s.buffer.austd;
  if (q.count > 0 && q.at(q.count - 1).dts == t) {
    std_entry& newest = q.at(q.count - 1);
    newest.bytes += n;
    q.occupancy += n;
    if (debug(DBG_q))
      log_printf("%s: Inc count by %d to %d Depth: %d\n", s.name, n, newest.bytes, q.count);
    return;
  }
  // Grows before the write, which also gives a queue without storage its first entries.
  if (q.count + 1 >= q.entries.size()) grow_queue(q);
  q.at(q.count) = {t, n};
  ++q.count;
  q.occupancy += n;
  if (!debug(DBG_q)) return;
  log_printf("%s: Adding %d Count: %d", s.name, n, q.count);
  if (debug(DBG_t))
    print_scr(" dts ", t);
  else
    log_printf("\n");
}

void drain_std(mux_stream& s, scr_t now) {
  std_queue& q = s.buffer.austd;
  uint32_t k = 0;
  // Stops at the first entry not yet due; one that leaves exactly at `now` stays, hence the extra
  // tick in first_dts().
  uint64_t bytes = 0;
  while (k < q.count && !scr_ge(q.at(k).dts, now)) bytes += q.at(k++).bytes;
  if (k == 0) return;
  scr_t last = q.at(k - 1).dts;
  if (debug(DBG_q)) {
    log_printf("%s: Dequeued %d up to", s.name, k);
    print_scr(" ", last);
  }
  if (k == q.count && debug(DBG_VERBOSE)) {
    log_printf("%s: Warning: Decoder buffer empty", s.name);
    print_scr(", scr ahead by ", scr_sub(now, last));
    if (any_ring_half_full()) log_printf("\t... and encoder buffer full\n");
  }
  q.head = static_cast<uint32_t>(q.wrapped(q.head + k));
  q.count -= k;
  q.occupancy -= bytes;
}

bool buffer_full(const mux_stream& s) {
  const decoder_buffer& b = s.buffer;
  // An empty buffer takes a packet whatever its size, so a full one has an entry to wait for.
  if (b.austd.occupancy == 0) return false;
  uint64_t size = uint64_t{b.std_units} * (b.std_scale ? 1024 : 128);
  return b.austd.occupancy + allowance(s) >= size;
}

bool set_buffer(mux_stream& s, uint32_t size, uint8_t scale) {
  decoder_buffer& b = s.buffer;
  bool changed = size != b.std_bufsiz || scale != b.std_scale;
  if (debug(DBG_r) && size != b.std_bufsiz)
    log_printf("Stream %s buffer size was %d now %d\n", s.name, b.std_bufsiz, size);
  if (debug(DBG_r) && scale != b.std_scale)
    log_printf("Stream %s buffer scale was %d now %d\n", s.name, b.std_scale, scale);
  b.std_bufsiz = size;
  b.std_scale = scale;
  b.std_units = scale ? size >> 10 : size >> 7;
  return changed;
}

scr_t std_delay_value(const mux_stream& s) {
  scr_t value = AUDIO_STD_DELAY;
  if (is_video(s)) {
    double rate = s.info.framerate;
    // At 25 frames/s: 23.5 * 27000000 / 25 - 1 = 25379999 ticks. Rates up to 1.5 give 0, avoiding
    // a negative delay or division by zero.
    value = rate > 1.5 ? static_cast<scr_t>((rate - 1.5) * 27000000.0 / rate) - 1 : 0;
  }
  if (debug(DBG_t)) print_scr("std_delay: ", value);
  return value;
}

void update_delay(mux_stream& s, uint32_t flag) {
  scr_t value = std_delay_value(s);
  scr_t& delay = s.buffer.std_delay;
  if (value == delay) return;
  if (debug(flag) && delay != 0) log_printf("Changing delay\n");
  delay = value;
}

}  // namespace mux
