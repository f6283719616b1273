#include "mplex/audio_au.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "common/bytes.h"
#include "common/diag.h"
#include "mplex/cut.h"
#include "mplex/dvd.h"
#include "mplex/std_model.h"
#include "mplex/unit_timing.h"
#include "parsers/audio.h"

namespace mux {

audio_au_state audio_au;

namespace {

constexpr uint32_t AC3_SAMPLES = 1536;
constexpr uint32_t LAYER2_SAMPLES = 1152;

// The times frames of one delivery get: each frame that starts in it takes the next one.
struct frame_clock {
  scr_t origin;   // time of the first frame that starts in the delivery
  int32_t k = 0;  // frames timed from it so far
};

// The coding of the frames being queued: the last header's, else the one being sent.
uint8_t queue_coding(const mux_stream& s) {
  return s.audio.coding ? s.audio.coding : s.stream_id;
}

const char* coding_name(uint8_t id) {
  return id == MPA_STREAM_ID ? "mpeg" : "ac3";
}

// A frame header names the coding of the frames that follow it.
void take_coding(mux_stream& s, int id) {
  if (id == AC3_STREAM_ID || id == MPA_STREAM_ID) s.audio.coding = static_cast<uint8_t>(id);
}

void warn_unparsed(const mux_stream& s) {
  if (debug(DBG_VERBOSE))
    log_printf("Warning: %s audio frame didn't parse\n", coding_name(queue_coding(s)));
}

// Parses the frame header at `pos`; an unusable one is reported and keeps the current type.
int parse_frame(mux_stream& s, std::span<const uint8_t> bytes, uint32_t pos) {
  int id = parse_audio_header(bytes, pos, s.info, true);
  if (id >= 0) return id;
  warn_unparsed(s);
  return queue_coding(s);
}

// Counts a frame queued, or (by -1) one taken back: per coding, and the time they last.
void count_frame(mux_stream& s, int32_t by) {
  audio_coding& c = s.audio;
  s.frame_count += by;
  c.coding_frames[queue_coding(s) == MPA_STREAM_ID ? 1 : 0] += static_cast<uint32_t>(by);
  scr_t ticks = audio_duration(s, 1);
  c.frame_ticks = by > 0 ? c.frame_ticks + ticks : c.frame_ticks - std::min(ticks, c.frame_ticks);
}

// Queues an AU of `len` bytes; `frame_at` is where a frame starts in it (NO_FRAME: none).
// When cutting, only the part of it that is kept.
void queue_frame(mux_stream& s, frame_clock& clock, const uint8_t* bytes, uint32_t len,
                 uint32_t frame_at) {
  scr_t before = s.cur_pts;
  // A frame that starts takes the next time; the rest of a frame timed before keeps its time.
  scr_t pts = frame_at != NO_FRAME ? scr_add(clock.origin, audio_duration(s, clock.k++)) : before;
  s.cur_pts = s.cur_dts = pts;
  note_presentation(s, pts);
  audio_piece piece = cut_audio_unit(s, len, frame_at, pts, before);
  if (piece.to == piece.from) return;
  au_slot& e = s.ring.open_slot();
  e.coding = queue_coding(s);
  e.kbps = s.info.bitrate;
  if (piece.new_frame) count_frame(s, 1);
  e.pts = e.dts = scr_sub(piece.pts, piece.shift);
  e.frame_at = piece.frame_at;
  e.cut.opens_packet = piece.opens_packet;
  queue_au(s, bytes + piece.from, piece.to - piece.from);
}

// Completes the frame begun by the held bytes; returns the delivery bytes it used.
uint32_t complete_held_frame(mux_stream& s, frame_clock& clock, const uint8_t* bytes,
                             uint32_t count, bool own_pts) {
  uint32_t held = static_cast<uint32_t>(-audio_au.carry);
  uint32_t taken = std::min<uint32_t>(count, AUDIO_AU_BUFSIZ);
  std::memcpy(audio_au.carry_buf + held, bytes, taken);
  std::span<const uint8_t> run(audio_au.carry_buf, held + taken);
  int id = parse_frame(s, run, 0);
  uint32_t size = static_cast<uint32_t>(s.info.framesize);
  take_coding(s, id);
  // The frame started in the delivery before: with a PTS of its own this delivery's first
  // new frame is at the origin, so the held one is one frame earlier.
  frame_clock held_clock = clock;
  if (own_pts) held_clock.origin = scr_sub(clock.origin, audio_duration(s, 1));
  uint32_t need = size > held ? size - held : 0;
  uint32_t used = std::min(need, taken);
  queue_frame(s, held_clock, audio_au.carry_buf, held + used, 0);
  if (!own_pts) clock.k = held_clock.k;
  audio_au.carry = used < need ? static_cast<int32_t>(need - used) : 0;
  return used;
}

// Where the first frame of the delivery starts when the expected one does not parse.
uint32_t resync(mux_stream& s, std::span<const uint8_t> bytes) {
  if (bytes.size() < MIN_HEADER_BYTES) return NOT_FOUND;
  int found = find_audio_sync(bytes, static_cast<uint32_t>(bytes.size() - 1), queue_coding(s));
  return found < 0 ? NOT_FOUND : static_cast<uint32_t>(found);
}

// A delivery with a PTS of its own that begins with a frame header, and another header right
// behind that frame (or ends with it), while the tail of a frame is still due: that frame was
// cut short (lost bytes, a damaged header that claimed too much), and a frame starts here.
bool frame_starts_delivery(std::span<const uint8_t> bytes) {
  stream_info scratch;
  if (parse_audio_header(bytes, 0, scratch, true) < 0 || scratch.framesize <= 0) return false;
  uint64_t after = static_cast<uint64_t>(scratch.framesize);
  if (after >= bytes.size()) return after == bytes.size();
  return parse_audio_header(bytes, static_cast<uint32_t>(after), scratch, true) >= 0;
}

// The bytes of a delivery still to be cut.
struct delivery_bytes {
  const uint8_t* at;
  uint32_t left;

  void take(uint32_t n) {
    at += n;
    left -= n;
  }
};

// The tail still due of a frame ends here when it would swallow the whole delivery and the
// delivery begins with frames of its own. Only then: else the header check behind the tail
// finds the frame (and says that it did not parse).
void end_tail_cut_short(const delivery_bytes& d, bool own_pts) {
  bool swallows_delivery =
      audio_au.carry > 0 &&
      uint64_t{static_cast<uint32_t>(audio_au.carry)} + MIN_HEADER_BYTES > d.left;
  if (!swallows_delivery || !own_pts || !frame_starts_delivery({d.at, d.left})) return;
  if (debug(DBG_a)) log_printf("Audio frame cut short: %d bytes never came\n", audio_au.carry);
  audio_au.carry = 0;
}

// Behind a header that did not parse a frame was lost before this delivery (a tossed packet):
// the delivery is cut again at the first frame found, the bytes before it queued as the rest
// of the frame before. False when no other frame start is found.
bool cut_again_at_frame(mux_stream& s, frame_clock& clock, delivery_bytes& d, uint32_t tail) {
  uint32_t f = resync(s, {d.at, d.left});
  if (f == NOT_FOUND || f == tail) return false;
  if (f > 0) queue_frame(s, clock, d.at, f, NO_FRAME);
  d.take(f);
  audio_au.carry = 0;
  return true;
}

// Queues the tail still due of a frame and the frame behind it, as much of that frame as the
// delivery holds; false when too few bytes are left to parse the frame's header.
bool queue_next_frame(mux_stream& s, frame_clock& clock, delivery_bytes& d) {
  uint32_t tail = static_cast<uint32_t>(audio_au.carry);
  if (uint64_t{tail} + MIN_HEADER_BYTES > d.left) return false;
  int id = parse_audio_header({d.at, d.left}, tail, s.info, true);
  uint32_t frame_at = tail;
  if (id < 0) {
    warn_unparsed(s);
    if (cut_again_at_frame(s, clock, d, tail)) return true;
    // Taken as a frame of the size before, whose time passes; no frame start is claimed
    // for it, so no packet carries a timestamp for a frame a decoder cannot find.
    id = queue_coding(s);
    frame_at = NO_FRAME;
    ++clock.k;
  }
  uint32_t size = static_cast<uint32_t>(s.info.framesize);
  take_coding(s, id);
  uint32_t writesize = tail + size;
  audio_au.carry = 0;
  if (writesize > d.left) {
    audio_au.carry = static_cast<int32_t>(writesize - d.left);
    writesize = d.left;
  }
  queue_frame(s, clock, d.at, writesize, frame_at);
  d.take(writesize);
  return true;
}

// The last bytes of a delivery, too few to parse the frame behind the tail still due: the
// tail is queued and the rest, a frame's first bytes, held for the next delivery.
void queue_and_hold_rest(mux_stream& s, frame_clock& clock, delivery_bytes& d) {
  if (d.left == 0) return;
  uint32_t tail = static_cast<uint32_t>(audio_au.carry);
  if (tail > 0) {
    uint32_t n = std::min(tail, d.left);
    queue_frame(s, clock, d.at, n, NO_FRAME);
    d.take(n);
    audio_au.carry = static_cast<int32_t>(tail - n);
    if (d.left == 0) return;
  }
  std::memcpy(audio_au.carry_buf, d.at, d.left);
  audio_au.carry = -static_cast<int32_t>(d.left);
}

}  // namespace

scr_t audio_duration(const mux_stream& s, int32_t k) {
  if (s.info.rate == 0 || k <= 0) return 0;
  return static_cast<scr_t>(static_cast<double>(k) * samples_per_frame(s) * 27000000.0 /
                            s.info.rate);
}

uint32_t samples_per_frame(const mux_stream& s) {
  if (s.info.frame_samples) return s.info.frame_samples;
  uint8_t id = queue_coding(s);
  if (id == AC3_STREAM_ID) return AC3_SAMPLES;
  if (id == MPA_STREAM_ID) return LAYER2_SAMPLES;
  return 0;
}

namespace {

// Frames sent so far: those counted less those still queued. Only for the rare re-type message.
int32_t frames_sent(mux_stream& s) {
  int32_t queued = 0;
  for (uint32_t i = s.ring.au_read, n = 0; n < s.ring.aucnt; i = s.ring.next_index(i), ++n)
    queued += s.ring.slot(i).frame_at != NO_FRAME;
  return s.frame_count - queued;
}

}  // namespace

void retype(mux_stream& s, int id, int32_t kbps) {
  if (id != AC3_STREAM_ID && id != MPA_STREAM_ID) return;  // not known yet
  bool ac3 = id == AC3_STREAM_ID;
  uint32_t rate = kbps > 0 ? static_cast<uint32_t>(kbps) : (ac3 ? 128 : 192);
  uint8_t scale = ac3 ? 1 : 0;
  uint32_t size = audio_buffer_bytes(ac3, rate);
  if (id == s.stream_id && size == s.buffer.std_bufsiz && scale == s.buffer.std_scale) return;
  s.stream_id = static_cast<uint8_t>(id);
  set_buffer(s, size, scale);
  update_delay(s);
  s.buffer.pstd_sent = false;
  if (debug(DBG_a))
    log_printf("Stream now %s at %dkbps, at frame %d\n", ac3 ? "ac3" : "mpeg", kbps,
               frames_sent(s));
}

void follow_sent_coding(mux_stream& s) {
  const au_slot& head = s.ring.next_au();
  if (s.ring.aucnt > 0 && head.coding) retype(s, head.coding, head.kbps);
}

bool coding_changes(mux_stream& s) {
  if (s.ring.aucnt == 0) return false;
  const au_slot& next = s.ring.next_au();
  return next.coding != 0 && next.coding != s.stream_id;
}

void deliver_audio(mux_stream& s, const uint8_t* bytes, uint32_t count, bool own_pts,
                   uint32_t missing) {
  // A delivery without a PTS of its own goes on one frame after the last timed one.
  int32_t after = own_pts ? 0 : 1 + static_cast<int32_t>(missing);
  frame_clock clock{scr_add(s.cur_pts, audio_duration(s, after))};
  delivery_bytes d{bytes, count};
  end_tail_cut_short(d, own_pts);
  if (audio_au.carry < 0) {
    d.take(complete_held_frame(s, clock, d.at, d.left, own_pts));
    if (audio_au.carry > 0) return;  // the delivery ended inside that frame
  }
  while (d.left > 0 && queue_next_frame(s, clock, d)) {
  }
  queue_and_hold_rest(s, clock, d);
}

void drop_cut_frame(mux_stream& s) {
  int32_t carry = audio_au.carry;
  audio_au.carry = 0;
  if (carry == 0) return;
  if (debug(DBG_VERBOSE))
    log_printf("Warning: Stream %s: the last frame is cut off by the end of the input; dropped\n",
               s.name);
  if (carry < 0) return;  // its first bytes were held, never queued
  // The rests queued behind the frame's start, then the start itself; the tail of the frame
  // before, which opens the AU where the cut frame starts, stays.
  while (s.ring.aucnt > 0) {
    au_slot& newest = s.ring.newest();
    if (newest.frame_at != NO_FRAME && newest.frame_at > 0 &&
        !(s.ring.aucnt == 1 && s.ring.au_partial)) {
      newest.size = newest.frame_at;
      newest.frame_at = NO_FRAME;
      count_frame(s, -1);
      cut_frame_taken_back();
      return;
    }
    bool start = newest.frame_at != NO_FRAME;
    if (!unqueue_newest(s)) return;
    if (start) {
      count_frame(s, -1);
      cut_frame_taken_back();
      return;
    }
  }
}

}  // namespace mux
