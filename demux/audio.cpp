#include "demux/audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/damage.h"
#include "common/diag.h"
#include "common/start_code.h"
#include "common/time_range.h"
#include "demux/offset.h"
#include "demux/pes.h"
#include "demux/unit_finder.h"
#include "parsers/bits.h"

namespace mux {

audio_es_state audio_state;

namespace {

// Bytes that must follow a syncword before a header tells the frame's size.
constexpr uint32_t HEADER_NEED = std::max(AC3_HEADER_BYTES, MPA_HEADER_BYTES);
// The timestamp base lies one second (90 kHz ticks) before the recording's first timestamp.
constexpr uint64_t BASE_LEAD = 90000;
// Farther ahead (90 kHz) a timestamp after damage is a jump rather than frames gone missing.
constexpr double MAX_MISSING_TICKS = 5 * 90000.0;
constexpr uint64_t PTS_MASK = (uint64_t{1} << 33) - 1;
// Source bytes that an estimate of missing bytes may lack (adaptation fields of lost packets):
// a frame found after a gap still counts in the packet it starts in.
constexpr double INDEX_SLACK = 16;

struct audio_kind {
  bool ac3;
  const char* name;
  uint8_t stream_id;
};

audio_kind kind_of_id(uint8_t stream_id) {
  if (stream_id == AC3_STREAM_ID) return {true, "ac3", AC3_STREAM_ID};
  return {false, "mpeg", MPA_STREAM_ID};
}

audio_es_state& st() {
  return audio_state;
}

// --- What damage cost, one warning per run of it.

const char* plural(uint32_t n) {
  return n == 1 ? "" : "s";
}

void append_count(std::string& text, uint32_t n, const char* what) {
  if (n == 0) return;
  if (!text.empty()) text += ", ";
  text += std::to_string(n) + " " + what;
}

// The time of the latest PES timestamp, from the first timestamp of the recording.
uint64_t damage_time() {
  uint64_t pts = st().last_pts;
  if (pts == PTS_NONE) return 0;
  uint64_t since_base = pts_sub(pts, offsets.ts_base);
  return (since_base > BASE_LEAD ? since_base - BASE_LEAD : 0) * TICKS_PER_PTS;
}

void report_damage() {
  audio_damage& d = st().damage;
  uint32_t total = d.total();
  if (total == 0) return;
  note_damage(damage_kind::audio_sync_losses, 1);
  note_damage(damage_kind::audio_frames_dropped, total);
  if (debug(DBG_VERBOSE)) {
    std::string why;
    append_count(why, d.lost, "with lost data");
    append_count(why, d.crc, d.crc == 1 ? "failing its CRC" : "failing their CRC");
    append_count(why, d.damaged, "damaged");
    log_printf("Warning: %u audio frame%s dropped at %s: %s\n", total, plural(total),
               format_time(static_cast<int64_t>(d.at)).c_str(), why.c_str());
  }
  d = audio_damage{};
}

// Counts `n` frames dropped for a reason (one of the damage's counters).
void count_dropped(uint32_t audio_damage::*reason, uint32_t n = 1) {
  if (n == 0) return;
  audio_damage& d = st().damage;
  if (d.total() == 0) d.at = damage_time();
  d.*reason += n;
  st().skipped += n;
}

// --- Source positions: payload bytes passed, missing ones counted as the container estimated.

// Bytes a frame of the stream's coding takes on average (padded frames make some longer).
double average_frame() {
  const stream_info& i = astream.info;
  return i.rate > 0 ? static_cast<double>(i.frame_samples) * i.bitrate * 125.0 / i.rate : 0;
}

// Where a frame starts: the frames between it and the latest start seen are counted missing,
// when it was found by a search after damage rather than right behind the frame before.
void frame_starts(uint64_t at_src, bool searched) {
  audio_es_state& s = st();
  double average = average_frame();
  if (searched && s.known_start && average > 0) {
    double between = static_cast<double>(at_src - s.known_src) / average;
    auto n = static_cast<uint32_t>(std::max(1.0, std::round(between)));
    count_dropped(s.lost_since_known ? &audio_damage::lost : &audio_damage::damaged, n - 1);
  }
  s.known_start = true;
  s.known_src = at_src;
  s.lost_since_known = false;
}

// The frames that started in the current PES packet before one at `at_src`: counted while the
// frames followed each other, estimated from the bytes after damage.
uint32_t index_in_pes(uint64_t at_src, bool searched) {
  audio_es_state& s = st();
  double average = average_frame();
  if (!searched || average <= 0) return s.pes_frames;
  double before = (static_cast<double>(at_src - s.pes_src) + INDEX_SLACK) / average;
  return static_cast<uint32_t>(std::max(0.0, std::floor(before)));
}

// --- Frame headers.

bool syncword_in(const audio_kind& k, std::span<const uint8_t> bytes, uint32_t pos) {
  if (!bytes_in(bytes, pos, SYNCWORD_BYTES)) return false;
  uint16_t word = get16(bytes.data() + pos);
  return k.ac3 ? is_ac3_sync(word) : is_mpa_sync(word);
}

// The size of the frame whose header is at bytes[pos], or 0 when there is no usable one.
uint32_t frame_size_at(const audio_kind& k, std::span<const uint8_t> bytes, uint32_t pos,
                       stream_info& info, bool quiet) {
  if (!syncword_in(k, bytes, pos)) return 0;
  bool ok = k.ac3 ? parse_ac3_header(bytes, pos, info, nullptr, quiet)
                  : parse_mpa_header(bytes, pos, info, nullptr, quiet);
  return ok && info.framesize > 0 ? static_cast<uint32_t>(info.framesize) : 0;
}

bool headers_quiet() {
  return astream.locked || offsets.datarate_done;
}

// The stream takes the frame's header: its rates, and the format line for the first frame.
void take_header(const audio_kind& k, std::span<const uint8_t> frame) {
  bool first = !astream.locked;
  frame_size_at(k, frame, 0, astream.info, headers_quiet());
  if (k.ac3 && first) st().audio_is_ac3 = true;
  astream.locked = true;
}

// --- Delivery of whole frames.

// Where a frame started: the PTS of its PES packet while no frame of the packet has taken it
// (else PTS_NONE), and how many of the packet's frames came before it.
struct frame_place {
  uint64_t pts = PTS_NONE;
  uint32_t index = 0;
};

uint64_t rebased(uint64_t pts) {
  return pts == PTS_NONE ? PTS_NONE : pts_sub(pts, offsets.ts_base);
}

// 90 kHz ticks one frame of the stream lasts.
double frame_ticks() {
  const stream_info& i = astream.info;
  return i.rate > 0 ? static_cast<double>(i.frame_samples) * 90000.0 / i.rate : 0;
}

// A frame with a time of its own after damage: the frames missing before it are as many as its
// time says, when the damage lost more than the bytes showed (a counter that went round).
void count_missing_by_time(uint64_t pts) {
  audio_es_state& s = st();
  double ticks = frame_ticks();
  if (s.damage.total() == 0 || s.next_pts == PTS_NONE || ticks <= 0) return;
  auto ahead = static_cast<double>(pts_sub(pts, s.next_pts));
  if (ahead > MAX_MISSING_TICKS) return;  // a jump of the timestamps, not missing frames
  auto missing = static_cast<uint32_t>(std::lround(ahead / ticks));
  if (missing > s.damage.total()) s.damage.lost += missing - s.damage.total();
}

// Where the frame after this one is due.
void advance_next_pts(const frame_place& place, bool anchored) {
  audio_es_state& s = st();
  double ticks = frame_ticks();
  if (anchored) {
    s.next_pts = place.pts + static_cast<uint64_t>(std::lround((place.index + 1) * ticks));
  } else if (s.next_pts != PTS_NONE) {
    s.next_pts += static_cast<uint64_t>(std::lround((s.skipped + 1) * ticks));
  }
  if (s.next_pts != PTS_NONE) s.next_pts &= PTS_MASK;
}

// Hands one whole frame on: the first of a PES packet with the packet's timestamp and its
// place behind the packet's first frame, any other one with the frames missing since the one
// before.
void deliver_frame(std::span<const uint8_t> frame, const frame_place& place) {
  audio_es_state& s = st();
  bool anchored = place.pts != PTS_NONE;
  if (anchored)
    count_missing_by_time(place.pts +
                          static_cast<uint64_t>(std::lround(place.index * frame_ticks())));
  report_damage();
  advance_next_pts(place, anchored);
  astream.unit_pts = anchored ? rebased(place.pts) : PTS_NONE;
  astream.unit_dts = 0;
  if (anchored && place.pts == s.pes_pts) s.pes_pts = PTS_NONE;
  es_hand_over(astream, frame.data(), static_cast<uint32_t>(frame.size()),
               anchored ? place.index : s.skipped);
  s.skipped = 0;
}

// A whole frame: it goes out when its CRC (where it has one) holds; else it is dropped, and
// since its header may have lied about its size, the next frame is searched for.
bool take_frame(const audio_kind& k, std::span<const uint8_t> frame, const frame_place& place) {
  if (!audio_frame_crc_ok(frame, k.ac3)) {
    count_dropped(&audio_damage::crc);
    st().synced = false;
    return false;
  }
  take_header(k, frame);
  deliver_frame(frame, place);
  return true;
}

// --- The held frame: one begun in an earlier payload.

void drop_held(uint32_t audio_damage::*reason) {
  audio_es_state& s = st();
  if (s.held_len == 0) return;
  s.held_len = s.held_size = 0;
  count_dropped(reason);
}

void hold(const uint8_t* bytes, uint32_t n, uint32_t size) {
  audio_es_state& s = st();
  std::memcpy(s.held + s.held_len, bytes, n);
  s.held_len += n;
  s.held_size = size;
}

// Bytes of the stream are missing here: the frame being assembled lost them, and where the
// next frame starts is found anew.
void lose(uint32_t lost) {
  audio_es_state& s = st();
  drop_held(&audio_damage::lost);
  s.synced = false;
  s.lost_since_known = true;
  s.src += lost;
}

// One payload being cut: the buffer range, and the holes inside it in turn. The source position
// `src` of the state is that of buffer offset `at`.
struct payload_cut {
  const audio_kind& k;
  uint32_t from;
  uint32_t to;
  uint32_t hole = 0;  // index of the next hole not yet passed
  uint32_t at = 0;

  std::span<const uint8_t> bytes() const { return {astream.buf, to}; }
  uint64_t src_of(uint32_t p) const { return st().src + (p - at); }
  // The bytes up to p passed.
  void pass_to(uint32_t p) {
    st().src = src_of(p);
    at = p;
  }
  // The holes at or before p passed: their bytes are missing there.
  void pass_holes(uint32_t p) {
    audio_es_state& s = st();
    for (; hole < s.hole_count && s.holes[hole].at <= p; ++hole) lose(s.holes[hole].lost);
  }
  bool hole_before(uint32_t p) const { return hole < st().hole_count && st().holes[hole].at <= p; }
};

// Completes the held frame from the bytes at p up to `end`; returns the bytes used. A held
// frame that proves no frame gives its bytes back: the next one is searched for from p.
uint32_t complete_held(payload_cut& c, uint32_t p, uint32_t end) {
  audio_es_state& s = st();
  if (s.held_size == 0) {
    uint32_t need = HEADER_NEED > s.held_len ? HEADER_NEED - s.held_len : 0;
    uint32_t n = std::min(need, end - p);
    hold(astream.buf + p, n, 0);
    if (s.held_len < HEADER_NEED) return n;
    stream_info scratch = astream.info;
    s.held_size = frame_size_at(c.k, {s.held, s.held_len}, 0, scratch, true);
    if (s.held_size == 0 || s.held_size > MAX_AUDIO_FRAME) {
      drop_held(&audio_damage::damaged);
      s.synced = false;
      return 0;
    }
    s.held_len -= n;  // counted again with the rest of the frame
    return complete_held(c, p, end);
  }
  uint32_t n = std::min(s.held_size - s.held_len, end - p);
  hold(astream.buf + p, n, s.held_size);
  if (s.held_len < s.held_size) return n;
  uint32_t size = s.held_size;
  s.held_len = s.held_size = 0;
  return take_frame(c.k, {s.held, size}, {s.held_pts, s.held_index}) ? n : 0;
}

// A frame header at q whose frame lies whole before `end` passes its CRC and has another
// header (or the end) behind it; one that runs past the payload's end is taken on trust until
// its CRC is checked. A frame cut off by missing bytes is no candidate.
bool plausible_frame(const payload_cut& c, uint32_t q, uint32_t end, bool end_is_hole) {
  stream_info scratch = astream.info;
  uint32_t size = frame_size_at(c.k, c.bytes(), q, scratch, true);
  if (size == 0 || size > MAX_AUDIO_FRAME) return false;
  if (uint64_t{q} + size > end) return !end_is_hole;
  if (!audio_frame_crc_ok({astream.buf + q, size}, c.k.ac3)) return false;
  // The next frame's header, unless the end comes first.
  uint32_t next = q + size;
  if (next + HEADER_NEED > end) return true;
  return frame_size_at(c.k, c.bytes(), next, scratch, true) != 0;
}

// The first frame start at or after p before `end` that a search accepts, or NOT_FOUND.
uint32_t search_frame(const payload_cut& c, uint32_t p, uint32_t end, bool end_is_hole) {
  for (uint32_t q = p; q + SYNCWORD_BYTES <= end; ++q)
    if (syncword_in(c.k, c.bytes(), q) && plausible_frame(c, q, end, end_is_hole)) return q;
  return NOT_FOUND;
}

void report_first_sync(const payload_cut& c, uint32_t q) {
  if (astream.locked || q == c.from || !debug(DBG_VERBOSE)) return;
  log_printf("Obtained %s audio sync, offset %d. ", c.k.name, q - c.from);
  report_position();
}

// The bytes from p to the end could be the start of a frame header: its syncword, as far as
// they reach.
bool may_begin_frame(const payload_cut& c, uint32_t p, uint32_t end) {
  uint8_t first = c.k.ac3 ? AC3_SYNCWORD >> 8 : 0xFF;
  if (astream.buf[p] != first) return false;
  return end - p < SYNCWORD_BYTES || syncword_in(c.k, c.bytes(), p);
}

// A frame starts at p: where it lies in its PES packet.
frame_place begin_frame(const payload_cut& c, uint32_t p, bool searched) {
  audio_es_state& s = st();
  uint64_t at = c.src_of(p);
  frame_place place;
  if (at >= s.pes_src) {
    place = {s.pes_pts, index_in_pes(at, searched)};
    s.pes_frames = place.index + 1;
  }
  frame_starts(at, searched);
  return place;
}

// Cuts the frames of [p, end), a stretch without missing bytes, which ends at missing bytes
// (end_is_hole) or at the payload's end.
void cut_stretch(payload_cut& c, uint32_t p, uint32_t end, bool end_is_hole) {
  audio_es_state& s = st();
  if (s.held_len > 0) p += complete_held(c, p, end);
  while (p < end) {
    bool searched = !s.synced;
    if (searched) {
      uint32_t q = search_frame(c, p, end, end_is_hole);
      if (q == NOT_FOUND) return;
      report_first_sync(c, q);
      p = q;
      s.synced = true;
    }
    if (end - p < HEADER_NEED && !end_is_hole && !may_begin_frame(c, p, end)) {
      return;  // padding behind the packet's last frame (some recorders add two bytes)
    }
    if (end - p < HEADER_NEED) {
      frame_place place = begin_frame(c, p, searched);
      s.held_pts = place.pts;
      s.held_index = place.index;
      if (end_is_hole) {
        count_dropped(&audio_damage::lost);
        s.synced = false;
      } else {
        hold(astream.buf + p, end - p, 0);  // the header goes on in the next payload
      }
      return;
    }
    stream_info scratch = astream.info;
    uint32_t size = frame_size_at(c.k, c.bytes(), p, scratch, true);
    if (size == 0 || size > MAX_AUDIO_FRAME) {
      // No frame where the one before ended: sync is lost without a known cause.
      s.synced = false;
      ++p;
      continue;
    }
    frame_place place = begin_frame(c, p, searched);
    if (uint64_t{p} + size > end) {
      if (end_is_hole) {
        count_dropped(&audio_damage::lost);
        s.synced = false;
      } else {
        s.held_pts = place.pts;
        s.held_index = place.index;
        hold(astream.buf + p, end - p, size);
      }
      return;
    }
    p = take_frame(c.k, {astream.buf + p, size}, place) ? p + size : p + 1;
  }
}

// Cuts the payload [from, to) of one PES packet into frames, passing the holes inside it;
// missing bytes at its very start or end lie between it and the packets beside it.
void cut_payload(const audio_kind& k, uint32_t from, uint32_t to, uint64_t pts) {
  audio_es_state& s = st();
  payload_cut c{k, from, to};
  c.at = from;
  while (c.hole < s.hole_count && s.holes[c.hole].at < from) ++c.hole;
  c.pass_holes(from);
  s.pes_pts = pts;
  s.pes_src = c.src_of(from);
  s.pes_frames = 0;
  if (pts != PTS_NONE) s.last_pts = pts;
  uint32_t p = from;
  while (p < to) {
    bool hole_inside = c.hole_before(to - 1);
    uint32_t end = hole_inside ? s.holes[c.hole].at : to;
    cut_stretch(c, p, end, hole_inside);
    c.pass_to(end);
    c.pass_holes(end);
    p = end;
  }
  c.pass_holes(to);
}

// A packet of the other coding: the recording changes its audio coding here, and frame sync
// is found anew in the new coding.
void follow_coding(const audio_kind& k) {
  if (astream.stream_id == k.stream_id) return;
  if (astream.stream_id != 0 && reporting()) {
    log_printf("Audio coding changes to %s. ", k.name);
    report_position();
  }
  astream.stream_id = k.stream_id;
  astream.locked = false;
  audio_es_state& s = st();
  s.held_len = s.held_size = 0;
  s.synced = false;
  s.known_start = false;
}

// Drops the bytes before `to` from the buffer, and the holes among them.
void consume_to(uint32_t to) {
  audio_es_state& s = st();
  uint32_t kept = 0;
  for (uint32_t i = 0; i < s.hole_count; ++i) {
    if (s.holes[i].at < to) continue;
    s.holes[kept] = s.holes[i];
    s.holes[kept++].at -= to;
  }
  s.hole_count = kept;
  astream.nextfrm = to;
  es_squeeze(astream);
}

// The bytes [p, q) as payload without a usable PES header: continuing the frames before them,
// in the coding so far.
void cut_headerless(uint32_t p, uint32_t q) {
  if (astream.stream_id == 0) return;
  cut_payload(kind_of_id(astream.stream_id), p, q, PTS_NONE);
}

bool is_audio_pes(uint32_t p, uint32_t q) {
  return q - p >= 4 && get32(astream.buf + p) >> 8 == 1 &&
         (astream.buf[p + 3] == AC3_STREAM_ID || astream.buf[p + 3] == MPA_STREAM_ID);
}

// The PES packet at [p, q): its header parsed (the timestamps noted), its payload cut.
void take_packet(uint32_t p, uint32_t q, uint32_t payload_end) {
  pes_header peek = is_audio_pes(p, q) ? peek_pes_header(astream.buf + p, q - p) : pes_header{};
  if (peek.result != pes_result::accepted || peek.headlen > q - p) return cut_headerless(p, q);
  uint16_t headlen = 0;
  parse_pes_header(astream, astream.buf + p, q - p, &headlen, nullptr);
  audio_kind k = kind_of_id(astream.buf[p + 3]);
  follow_coding(k);
  cut_payload(k, p + headlen, std::max<uint32_t>(p + headlen, payload_end), peek.pts);
}

// At the end of the input: a frame still incomplete never got its end.
void drop_incomplete_frame() {
  audio_es_state& s = st();
  if (s.held_len == 0) return;
  s.held_len = s.held_size = 0;
  if (debug(DBG_VERBOSE))
    log_printf(
        "Warning: Stream audio: the last frame is cut off by the end of the input; dropped\n");
}

}  // namespace

void audio_es_state::restart() {
  bool ac3 = audio_is_ac3, units = delimited;
  reset();
  audio_is_ac3 = ac3;
  delimited = units;
}

void audio_unit_complete() {
  st().delimited = true;
  uint32_t end = astream.idx_end;
  if (end == 0) {
    // Missing bytes with nothing held before them still break the frame held from before.
    for (uint32_t i = 0; i < st().hole_count; ++i) lose(st().holes[i].lost);
    st().hole_count = 0;
    return;
  }
  take_packet(0, end, end);
  consume_to(end);
}

void audio_note_loss(uint32_t lost) {
  audio_es_state& s = st();
  if (s.hole_count > 0 && s.holes[s.hole_count - 1].at == astream.idx_end) {
    s.holes[s.hole_count - 1].lost += lost;
    return;
  }
  if (s.hole_count == MAX_AUDIO_HOLES) {
    // Damage this dense: the holes so far run together into the last one.
    s.holes[MAX_AUDIO_HOLES - 1] = {astream.idx_end, s.holes[MAX_AUDIO_HOLES - 1].lost + lost};
    return;
  }
  s.holes[s.hole_count++] = {astream.idx_end, lost};
}

bool audio_step(uint32_t code) {
  found_unit found = find_unit(astream, code, 0);
  if (found.result == PARSE_NONE || found.result == PARSE_INCOMPLETE) {
    // With no start code of a packet in the buffer only its last bytes can begin one.
    bool none = code == ANY_AUDIO_PES_CODE ||
                find_start_code({astream.buf, astream.idx_end}, 0, astream.idx_end) == NOT_FOUND;
    if (found.result == PARSE_NONE && astream.idx_end > 3 && none) consume_to(astream.idx_end - 3);
    return false;
  }
  uint32_t p = found.pos, q = p + found.len;
  if (p > 0) cut_headerless(0, p);
  uint32_t announced = (found.peslen + 6u) & 0xFFFF;
  uint32_t payload_end = q;
  if (found.result == PARSE_OK && found.peslen != 0 && announced < found.len) {
    // Bytes behind the packet's announced end (padding some recorders add) are no payload.
    if (debug(DBG_r)) {
      log_printf("Warning: PES payload had %d bytes end pad.  ", found.len - announced);
      report_position();
    }
    payload_end = p + announced;
  }
  if (found.result == PARSE_OK)
    take_packet(p, q, payload_end);
  else
    cut_headerless(p, q);
  consume_to(q);
  return true;
}

void audio_flush() {
  if (st().delimited) {
    audio_unit_complete();
  } else {
    astream.at_end = true;
    while (astream.idx_end > 0) {
      uint32_t before = astream.idx_end;
      audio_step(ANY_AUDIO_PES_CODE);
      if (astream.idx_end >= before) break;
    }
    astream.at_end = false;
  }
  drop_incomplete_frame();
  report_damage();
}

}  // namespace mux
