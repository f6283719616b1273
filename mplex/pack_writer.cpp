#include "mplex/pack_writer.h"

#include <cstring>
#include <span>

#include "common/bytes.h"
#include "common/diag.h"
#include "common/start_code.h"
#include "mplex/audio_au.h"
#include "mplex/caption_file.h"
#include "mplex/captions.h"
#include "mplex/dvd.h"
#include "mplex/mplex.h"
#include "mplex/schedule.h"
#include "mplex/std_model.h"
#include "mplex/unit_timing.h"
#include "mplex/video_au.h"

namespace mux {

namespace {

constexpr uint32_t PACK_START_CODE = 0x000001BA;
constexpr uint32_t PADDING_START_CODE = 0x000001BE;
constexpr uint32_t PTS_BYTES = 5;
constexpr uint32_t PSTD_BYTES = 3;       // the extension flags and the P-STD buffer field
constexpr uint32_t PES_LENGTH_FROM = 6;  // PES_packet_length counts the bytes after its own
constexpr uint32_t PES_FIXED = 9;        // start code, stream id, length, two flag bytes, hdl
constexpr uint32_t AC3_SUBSTREAM_HEADER = 4;
constexpr uint8_t AC3_SUBSTREAM = 0x80;
constexpr uint8_t PES_MARKER_FLAGS = 0x81;  // '10', not scrambled, an original
constexpr uint8_t FLAG_PTS = 0x80;
constexpr uint8_t FLAG_DTS = 0x40;
constexpr uint8_t FLAG_EXTENSION = 0x01;
constexpr uint8_t PSTD_EXTENSION_FLAGS = 0x1E;

struct pes_fields {
  bool pts = false;
  bool dts = false;
  bool pstd = false;
  uint64_t pts90 = 0;
  uint64_t dts90 = 0;
  uint32_t stuffing = 0;
};

bool begins_picture_or_sequence(const au_slot& a) {
  return begins_with_code(a.au(), PICTURE_START) || begins_with_code(a.au(), SEQUENCE_HEADER);
}

bool au_opens_group(const au_slot& a) {
  return opens_group(a.group_at, a.au());
}

// An AU that no AU before it may share a packet with: the first after a cut, and with --dvd a
// group of pictures, which a NAV pack goes before.
bool opens_packet(const mux_stream& s, const au_slot& a) {
  return a.cut.opens_packet || (dvd.on && is_video(s) && au_opens_group(a));
}

// Writes the PES header at p; returns its length.
uint32_t write_pes_header(uint8_t* p, const mux_stream& s, uint32_t packet_len,
                          const pes_fields& f) {
  put32(p, 0x00000100u | s.stream_id);
  put16(p + 4, packet_len - PES_LENGTH_FROM);
  p[6] = PES_MARKER_FLAGS;
  p[7] = static_cast<uint8_t>((f.pts ? FLAG_PTS : 0) | (f.dts ? FLAG_DTS : 0) |
                              (f.pstd ? FLAG_EXTENSION : 0));
  uint8_t* q = p + PES_FIXED;
  if (f.pts) {
    put_timestamp(q, f.dts ? 3 : 2, f.pts90);
    q += PTS_BYTES;
  }
  if (f.dts) {
    put_timestamp(q, 1, f.dts90);
    q += PTS_BYTES;
  }
  if (f.pstd) {
    q[0] = PSTD_EXTENSION_FLAGS;
    put16(q + 1, (1u << 14) | (uint32_t{s.buffer.std_scale} << 13) | (s.buffer.std_units & 0x1FFF));
    q += PSTD_BYTES;
  }
  std::memset(q, 0xFF, f.stuffing);
  q += f.stuffing;
  p[8] = static_cast<uint8_t>(q - p - PES_FIXED);
  return static_cast<uint32_t>(q - p);
}

void trace_pack(const mux_stream& s, uint64_t pts90, uint64_t dts90, bool dts) {
  if (!debug(DBG_t)) return;
  log_printf("%s: Writing pack, ", s.name);
  print_u64("pts ", pts90);
  if (dts) {
    print_u64(" dts ", dts90);
    log_printf("\n");
  } else {
    print_u64(" (dts ", dts90);
    log_printf(")\n");
  }
  print_u64("scr distance: ", scr_sub(pts90 * TICKS_PER_PTS, sched.scr));
  log_printf("\n");
}

void warn_too_old(const mux_stream& s, const au_slot& a) {
  if (!debug(DBG_VERBOSE)) return;
  log_printf("%s: Warning: Dropping frame -- too old", s.name);
  print_scr(" by ", scr_sub(sched.scr, a.pts));
}

// Discards AUs whose presentation time has passed before a packet is built for them, so no
// packet carries the times of an AU it does not hold. A split AU is never dropped.
void drop_too_old(mux_stream& s) {
  while (s.ring.au_partial == 0 && has_au(s) && scr_lt(s.ring.next_au().pts, sched.scr)) {
    warn_too_old(s, s.ring.next_au());
    s.ring.au_read = s.ring.next_index(s.ring.au_read);
    --s.ring.aucnt;
  }
}

// The AU after a split picture is a reference picture that should open a packet of its own.
// `header` is the PES header the packet carries before any stuffing.
bool ends_split_picture(const mux_stream& s, uint32_t header) {
  if (!is_video(s) || s.ring.au_partial == 0 || s.ring.au_partial + header >= PACKET_ROOM)
    return false;
  if (s.ring.aucnt < 2) return false;
  const au_slot& after = s.ring.slot(s.ring.next_index(s.ring.au_read));
  return is_reference(after.code) && begins_picture_or_sequence(after);
}

// Bytes the PES header of `f` takes.
uint32_t pes_header_bytes(const pes_fields& f) {
  return PES_FIXED + (f.pts ? PTS_BYTES : 0) + (f.dts ? PTS_BYTES : 0) + (f.pstd ? PSTD_BYTES : 0) +
         f.stuffing;
}

// A video timestamp belongs to the picture whose start code begins in the packet: a unit
// whose picture start code lies beyond this packet's payload (damaged bytes before it) or
// that holds none goes without.
bool picture_starts_within(const au_slot& a, uint32_t room) {
  std::span<const uint8_t> bytes = a.au();
  uint32_t at = find_u32(bytes, 0x00000100u | PICTURE_START, 0, a.size);
  return at != NOT_FOUND && at < room;
}

void write_padding(uint8_t* p, uint32_t size) {
  put32(p, PADDING_START_CODE);
  put16(p + 4, size - PES_LENGTH_FROM);
  std::memset(p + PES_LENGTH_FROM, 0xFF, size - PES_LENGTH_FROM);
}

// Audio packets carry the PTS of the first frame that starts in them, or none: the five
// bytes reserved for it become header stuffing.
void settle_audio_pts(uint8_t* pes, const payload_frames& frames) {
  if (frames.count > 0) {
    put_timestamp(pes + PES_FIXED, 2, frames.first_pts / TICKS_PER_PTS);
    return;
  }
  // Stuffing goes behind every optional field: the fields after the PTS move up.
  pes[7] &= static_cast<uint8_t>(~FLAG_PTS);
  uint8_t* fields = pes + PES_FIXED;
  uint32_t after_pts = pes[8] - PTS_BYTES;
  std::memmove(fields, fields + PTS_BYTES, after_pts);
  std::memset(fields + after_pts, 0xFF, PTS_BYTES);
}

// A packet short by fewer than MIN_PADDING bytes: stuffing in its header instead of padding.
void stuff_header(uint8_t* pes, uint32_t header_len, uint32_t payload_len, uint32_t shortfall) {
  uint8_t* payload = pes + header_len;
  std::memmove(payload + shortfall, payload, payload_len);
  std::memset(payload, 0xFF, shortfall);
  pes[8] = static_cast<uint8_t>(pes[8] + shortfall);
}

// Video: which of its head AU's times the packet carries.
void choose_video_times(mux_stream& s, const au_slot& head, pes_fields& f) {
  // A DTS never goes without a PTS: a reference picture that came without one gets neither.
  f.pts = head.has_pts;
  f.dts = head.has_dts && head.has_pts;
  if (s.ring.au_partial != 0) f.pts = f.dts = false;
  if (s.packets.last_short) f.pts = f.dts = false;
  s.packets.last_short = false;
  // A picture whose decoding time has passed (damaged timing) still goes, without times
  // that would tell the decoder it came late.
  if (f.dts && scr_lt(head.dts, sched.scr)) f.pts = f.dts = false;
}

// The PES header fields of the stream's next packet, whose first AU is `head`.
pes_fields header_fields(mux_stream& s, const au_slot& head) {
  pes_fields f;
  f.dts90 = head.dts / TICKS_PER_PTS;
  f.pts90 = is_video(s) ? head.pts / TICKS_PER_PTS : f.dts90;
  if (is_video(s))
    choose_video_times(s, head, f);
  else
    f.pts = true;  // settled once the payload shows which frame starts first
  trace_pack(s, f.pts90, f.dts90, f.dts);
  if (!s.buffer.pstd_sent) {
    f.pstd = true;
    s.buffer.pstd_sent = true;
  }
  return f;
}

// How long the packet is, what padding follows it in the sector, and the start guard its
// payload is read with.
struct packet_layout {
  uint32_t length = PACKET_ROOM;
  uint32_t padding = 0;
  uint16_t guard = 0;
};

// A full sector's packet; but the rest of a split picture fills the packet behind its header
// (9 bytes, or 12 with a P-STD field still due) and padding fills the sector.
packet_layout lay_out_packet(const mux_stream& s, pes_fields& f) {
  packet_layout layout;
  layout.guard = s.packets.start_guard;
  uint32_t header = pes_header_bytes(f);
  if (!ends_split_picture(s, header)) return layout;
  uint32_t rest = s.ring.au_partial;
  layout.padding = PACKET_ROOM - header - rest;
  layout.length = rest + header;
  layout.guard = 0;
  if (layout.padding < MIN_PADDING) {
    f.stuffing = layout.padding;
    layout.padding = 0;
  }
  layout.length += f.stuffing;
  return layout;
}

// A packet whose payload came out `shortfall` bytes short ends early, the padding behind it
// growing; short by fewer than MIN_PADDING bytes, it takes them as stuffing in its header. The
// next packet goes without time stamps, unless it opens with an AU that opens a packet of its
// own: that one carries its times.
void fit_short_packet(mux_stream& s, uint8_t* pes, uint32_t header_len, uint32_t room,
                      uint32_t shortfall, bool before_opener, packet_layout& layout) {
  if (shortfall == 0) return;
  s.packets.last_short = !before_opener;
  if (shortfall < MIN_PADDING) return stuff_header(pes, header_len, room - shortfall, shortfall);
  layout.length -= shortfall;
  put16(pes + 4, layout.length - PES_LENGTH_FROM);
  layout.padding += shortfall;
}

// The payload of the packet being filled.
struct payload_fill {
  uint8_t* start;  // its first byte, behind the AC-3 sub-stream header
  uint8_t* dest;   // where the next bytes go
  uint32_t room;
  payload_frames& frames;
};

// Whether the packet takes the AU at the head as its AU number `i` (from 0).
bool takes_next_au(mux_stream& s, uint32_t i, uint32_t room, uint16_t guard,
                   const au_slot* unit_before) {
  // Within the guard no picture begins; it holds while the first and the second AU are chosen.
  if (room <= (i <= 1 ? guard : 0) && begins_picture_or_sequence(s.ring.next_au())) return false;
  if (!has_au(s)) return false;
  if (!is_video(s) && coding_changes(s)) return false;  // one coding per packet
  const au_slot& a = s.ring.next_au();
  if (i > 0 && opens_packet(s, a)) return false;
  // A unit whose time does not follow on from the unit before it (input lost between them)
  // opens a packet, which carries its time stamps: a decoder would time it by the one before.
  return !unit_before || !starts_unit(s, a) || follows_on(s, *unit_before, a);
}

// The AU at the head leaves the ring for the packet being filled, or goes back to it.
void take_head(au_ring& r) {
  r.au_cur = r.au_read;
  r.au_read = r.next_index(r.au_read);
  --r.aucnt;
}

void put_head_back(au_ring& r) {
  r.au_read = r.prev_index(r.au_read);
  r.au_cur = r.au_read;
  ++r.aucnt;
}

void trace_copy(bool continuing, uint32_t tocopy, uint32_t size) {
  if (!debug(DBG_m)) return;
  if (continuing)
    log_printf("read_payload: Tocopy: %d (from %d)\n", tocopy, size);
  else
    log_printf("read_payload: Tocopy: Initial: %d\n", tocopy);
}

// The first audio frame that starts in the payload gives the packet its time stamp.
void note_frame_start(const au_slot& a, uint32_t from, uint32_t tocopy, payload_fill& fill) {
  if (a.frame_at == NO_FRAME || a.frame_at < from || a.frame_at >= from + tocopy) return;
  payload_frames& frames = fill.frames;
  if (frames.count++ != 0) return;
  frames.first_at = static_cast<uint32_t>(fill.dest - fill.start) + (a.frame_at - from);
  frames.first_pts = a.pts;
}

// The bytes the stream's next pack begins with, the rest of the AU split here or the next AU,
// asked into the cache now: an AU queued a lookahead ago has left it, and the processor's own
// prefetch stops at each page's end.
void prefetch_next_pack(const mux_stream& s) {
  constexpr uint32_t CACHE_LINE = 64;  // bytes
  const au_ring& r = s.ring;
  if (r.aucnt == 0) return;
  const au_slot& a = r.slots[r.au_read];
  uint32_t left = r.au_partial != 0 ? r.au_partial : a.size;
  const uint8_t* rest = a.bytes() + (a.size - left);
  uint32_t bytes = std::min(left, PACKET_ROOM);
  for (uint32_t at = 0; at < bytes; at += CACHE_LINE) __builtin_prefetch(rest + at);
}

// Copies the AU just taken into the payload: all of it, or the rest of a split one when
// `continuing`; what does not fit goes back to the head, split. The bytes enter the decoder
// buffer model at the AU's decoding time.
void copy_au(mux_stream& s, const au_slot& a, bool continuing, payload_fill& fill) {
  au_ring& r = s.ring;
  uint32_t tocopy = continuing ? r.au_partial : a.size;
  uint32_t from = a.size - tocopy;
  trace_copy(continuing, tocopy, a.size);
  if (tocopy > fill.room) {
    put_head_back(r);
    r.au_partial = tocopy - fill.room;
    tocopy = fill.room;
  } else {
    r.au_partial = 0;
  }
  std_add(s, tocopy, a.dts);
  note_frame_start(a, from, tocopy, fill);
  std::memcpy(fill.dest, a.bytes() + from, tocopy);
  if (r.au_partial == 0) note_sent(s, r.au_cur);  // its buffer is in the cache now
  fill.dest += tocopy;
  fill.room -= tocopy;
}

// The AC-3 sub-stream header: how many frames start in the payload, and where the first does.
void write_substream_header(uint8_t* p, const payload_frames& frames) {
  p[0] = AC3_SUBSTREAM;
  p[1] = static_cast<uint8_t>(frames.count);
  put16(p + 2, frames.count ? frames.first_at + 1 : 0);
}

}  // namespace

void put_timestamp(uint8_t* p, uint8_t prefix, uint64_t v) {
  p[0] = static_cast<uint8_t>((prefix << 4) | (((v >> 30) & 7) << 1) | 1);
  put16(p + 1, static_cast<uint32_t>((((v >> 15) & 0x7FFF) << 1) | 1));
  put16(p + 3, static_cast<uint32_t>(((v & 0x7FFF) << 1) | 1));
}

void write_pack_header(uint8_t* sector) {
  if (debug(DBG_t)) print_scr("SCR: ", sched.scr);
  uint64_t base = sched.scr / TICKS_PER_PTS;
  uint64_t ext = sched.scr % TICKS_PER_PTS;
  put32(sector, PACK_START_CODE);
  // '01', SCR base 32..30, marker, 29..15, marker, 14..0, marker, extension, marker: 48 bits.
  uint64_t scr_field = (uint64_t{1} << 46) | (((base >> 30) & 7) << 43) | (uint64_t{1} << 42) |
                       (((base >> 15) & 0x7FFF) << 27) | (uint64_t{1} << 26) |
                       ((base & 0x7FFF) << 11) | (uint64_t{1} << 10) | ((ext & 0x1FF) << 1) | 1;
  for (int i = 0; i < 6; ++i) sector[4 + i] = static_cast<uint8_t>(scr_field >> (40 - 8 * i));
  // program_mux_rate (22 bits) and two marker bits.
  uint32_t rate_field = ((sched.mux_rate & 0x3FFFFF) << 2) | 3;
  sector[10] = static_cast<uint8_t>(rate_field >> 16);
  sector[11] = static_cast<uint8_t>(rate_field >> 8);
  sector[12] = static_cast<uint8_t>(rate_field);
  sector[13] = 0xF8;  // reserved bits, no pack stuffing
}

void write_padding_pack(uint8_t* sector) {
  write_pack_header(sector);
  write_padding(sector + PACK_HEADER_SIZE, SECTOR_SIZE - PACK_HEADER_SIZE);
}

void write_end_pack(uint8_t* sector) {
  constexpr uint32_t END_CODE_BYTES = 4;
  write_pack_header(sector);
  write_padding(sector + PACK_HEADER_SIZE, SECTOR_SIZE - PACK_HEADER_SIZE - END_CODE_BYTES);
  put32(sector + SECTOR_SIZE - END_CODE_BYTES, PROGRAM_END_CODE);
}

bool next_pack_opens_group(mux_stream& s) {
  drop_too_old(s);
  return is_video(s) && has_au(s) && s.ring.au_partial == 0 && au_opens_group(s.ring.next_au());
}

bool write_pack(mux_stream& s, uint8_t* sector) {
  drop_too_old(s);
  if (!has_au(s)) return false;
  if (!is_video(s)) follow_sent_coding(s);
  if (is_video(s) && s.ring.au_partial == 0) place_captions(s, s.ring.next_au());
  write_pack_header(sector);
  const au_slot& head = s.ring.next_au();
  pes_fields f = header_fields(s, head);
  packet_layout layout = lay_out_packet(s, f);
  if (is_video(s) && f.pts && !picture_starts_within(head, layout.length - pes_header_bytes(f)))
    f.pts = f.dts = false;
  uint8_t* pes = sector + PACK_HEADER_SIZE;
  uint32_t header_len = write_pes_header(pes, s, layout.length, f);
  payload_frames frames;
  uint32_t room = layout.length - header_len;
  uint32_t shortfall = read_payload(s, room, pes + header_len, layout.guard, frames);
  if (!is_video(s)) settle_audio_pts(pes, frames);
  fit_short_packet(s, pes, header_len, room, shortfall, frames.before_opener, layout);
  if (layout.padding > 0) write_padding(pes + layout.length, layout.padding);
  if (debug(DBG_m))
    log_printf("In decoder: %d encoder depth: %d\n", static_cast<int>(s.buffer.austd.occupancy),
               s.ring.aucnt);
  return true;
}

uint32_t read_payload(mux_stream& s, uint32_t room, uint8_t* dest, uint16_t guard,
                      payload_frames& frames) {
  uint32_t a0 = s.ring.au_partial;
  uint8_t* substream = nullptr;
  if (s.stream_id == AC3_STREAM_ID) {
    substream = dest;
    room -= AC3_SUBSTREAM_HEADER;
    dest += AC3_SUBSTREAM_HEADER;
  }
  payload_fill fill{dest, dest, room, frames};
  const au_slot* unit_before = nullptr;  // the AU of this packet in which the latest unit began
  for (uint32_t i = 0; fill.room > 0; ++i) {
    if (!takes_next_au(s, i, fill.room, guard, unit_before)) {
      frames.before_opener = i > 0 && has_au(s) && opens_packet(s, s.ring.next_au());
      break;
    }
    au_slot& a = s.ring.next_au();
    if (starts_unit(s, a)) unit_before = &a;
    take_head(s.ring);
    bool continuing = a0 != 0 && i == 0;
    if (!continuing && scr_lt(a.pts, sched.scr)) {
      warn_too_old(s, a);
      break;
    }
    if (!continuing) place_captions(s, a);
    if (!continuing && is_video(s)) {
      take_captions(s, a);
      note_unit_picture(a);
    }
    copy_au(s, a, continuing, fill);
  }
  if (substream) write_substream_header(substream, frames);
  prefetch_next_pack(s);
  return fill.room;
}

}  // namespace mux
