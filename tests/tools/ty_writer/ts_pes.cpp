/*
 * Rebuilds whole PES packets from transport packets, for one video and one audio PID. ts_pes_next
 * reads packet after packet, strips each to its payload, finds the track by PID and appends the
 * bytes to that track's buffer until the PES packet is complete. The span handed out points into
 * that buffer, so the track is cleared only when the following call begins. Call ts_pes_open
 * first, then ts_pes_next until it returns false, then ts_pes_close.
 */
#include "tests/tools/ty_writer/ts_pes.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr uint8_t SYNC_BYTE = 0x47;

// The payload of one transport packet.
struct ts_payload {
  uint32_t pid;
  bool unit_start;
  const uint8_t* data;
  uint32_t len;
};

bool read_packet(ts_pes_reader& r) {
  // A packet that does not start with the sync byte is skipped up to the next one.
  int c;
  while ((c = std::fgetc(r.in)) != EOF && c != SYNC_BYTE) {
  }
  if (c == EOF) return false;
  r.pkt[0] = SYNC_BYTE;
  if (std::fread(r.pkt + 1, 1, MPEG_TS_LEN - 1, r.in) != MPEG_TS_LEN - 1) return false;
  ++r.packets;
  return true;
}

bool packet_payload(const uint8_t* p, ts_payload* out) {
  if (p[1] & 0x80) return false;  // transport_error_indicator
  uint32_t afc = (p[3] >> 4) & 3;
  if (!(afc & 1)) return false;
  uint32_t off = 4;
  // The adaptation field's length byte does not count itself: with p[4] = 7 the payload starts at
  // 4 + 1 + 7 = 12 and is 176 bytes long.
  if (afc & 2) off += 1 + p[4];
  if (off >= MPEG_TS_LEN) return false;
  out->pid = (uint32_t(p[1] & 0x1F) << 8) | p[2];
  out->unit_start = p[1] & 0x40;
  out->data = p + off;
  out->len = MPEG_TS_LEN - off;
  return true;
}

int kind_of_stream_id(uint8_t sid) {
  if (sid >= 0xE0 && sid <= 0xEF) return int(pes_kind::video);
  if ((sid >= 0xC0 && sid <= 0xDF) || sid == 0xBD) return int(pes_kind::audio);
  return -1;
}

// The track of the packet's PID; the first PES start of a kind claims a track for its PID.
int track_of(ts_pes_reader& r, const ts_payload& pl) {
  // A claimed PID matches here whatever its later stream ids are; the start code test below is for
  // unclaimed ones.
  for (int k = 0; k < 2; ++k)
    if (r.track[k].pid == int32_t(pl.pid)) return k;
  if (!pl.unit_start || pl.len < 4) return -1;
  if (pl.data[0] != 0 || pl.data[1] != 0 || pl.data[2] != 1) return -1;
  int k = kind_of_stream_id(pl.data[3]);
  if (k < 0 || r.track[k].pid >= 0) return -1;
  r.track[k].pid = int32_t(pl.pid);
  if (k == int(pes_kind::audio)) r.audio_ac3 = pl.data[3] == 0xBD;
  return k;
}

bool hand_out(ts_pes_track& t, int k, pes_packet* out) {
  t.handed_out = true;
  out->kind = pes_kind(k);
  out->bytes = std::span<const uint8_t>(t.buf.get(), t.len);
  return true;
}

void begin_packet(ts_pes_track& t, const ts_payload& pl) {
  t.collecting = true;
  t.len = 0;
  t.want = 0;
  // A length of 0, or a payload too short to hold the field, leaves want at 0: the packet then
  // ends at the next unit start or at the end of the input.
  if (pl.len >= 6) {
    uint32_t length = (uint32_t(pl.data[4]) << 8) | pl.data[5];
    if (length) t.want = 6 + length;
  }
}

uint64_t get_timestamp(const uint8_t* p) {
  // Groups of 3, 15 and 15 bits, each followed by a marker bit: 21 00 05 BF 21 gives 2 << 15 | 191
  // << 7 | 16 = 90000.
  return (uint64_t(p[0] >> 1) & 7) << 30 | uint64_t(p[1]) << 22 | uint64_t(p[2] >> 1) << 15 |
         uint64_t(p[3]) << 7 | uint64_t(p[4] >> 1);
}

// At the end of the input the packets still being collected complete, video first.
bool flush(ts_pes_reader& r, pes_packet* out) {
  for (int k = 0; k < 2; ++k) {
    ts_pes_track& t = r.track[k];
    // The next call clears collecting on the track handed out, so repeated calls get past video to
    // audio and then to false.
    if (t.collecting && t.len > 0) return hand_out(t, k, out);
  }
  return false;
}

}  // namespace

void ts_pes_track::reset() {
  pid = -1;
  len = 0;
  want = 0;
  collecting = false;
  handed_out = false;
}

void ts_pes_reader::reset() {
  in = nullptr;
  pending = false;
  at_eof = false;
  for (ts_pes_track& t : track) t.reset();
  audio_ac3 = false;
  overflow = false;
  packets = 0;
}

bool ts_pes_open(ts_pes_reader& r, const std::string& path, std::string* error) {
  r.reset();
  r.in = std::fopen(path.c_str(), "rb");
  if (!r.in) {
    if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  for (ts_pes_track& t : r.track)
    if (!t.buf) t.buf = std::make_unique<uint8_t[]>(MAX_PES_LEN);
  return true;
}

bool ts_pes_next(ts_pes_reader& r, pes_packet* out) {
  for (ts_pes_track& t : r.track) {
    if (!t.handed_out) continue;
    t.handed_out = false;
    t.collecting = false;
    t.len = 0;
  }
  for (;;) {
    if (!r.pending && (r.at_eof || !read_packet(r))) {
      r.at_eof = true;
      return flush(r, out);
    }
    r.pending = false;
    ts_payload pl;
    if (!packet_payload(r.pkt, &pl)) continue;
    int k = track_of(r, pl);
    if (k < 0) continue;
    ts_pes_track& t = r.track[k];
    if (pl.unit_start && t.collecting) {
      // This packet starts the next PES packet: hand out the one before, then read it again.
      r.pending = true;
      return hand_out(t, k, out);
    }
    if (pl.unit_start) begin_packet(t, pl);
    if (!t.collecting) continue;
    // Tested before the copy, as buf holds exactly MAX_PES_LEN bytes.
    if (t.len + pl.len > MAX_PES_LEN) {
      r.overflow = true;
      return false;
    }
    std::memcpy(t.buf.get() + t.len, pl.data, pl.len);
    t.len += pl.len;
    // Bytes behind the declared length are dropped: a length field of 2000 gives want 2006, so
    // eleven payloads of 184 bytes, 2024 in all, lose their last 18.
    if (t.want && t.len >= t.want) {
      t.len = t.want;
      return hand_out(t, k, out);
    }
  }
}

void ts_pes_close(ts_pes_reader& r) {
  if (r.in) std::fclose(r.in);
  r.in = nullptr;
}

bool read_pes_header(std::span<const uint8_t> b, pes_header* h) {
  if (b.size() < PES_HDR_FIXED || b[0] != 0 || b[1] != 0 || b[2] != 1) return false;
  if ((b[6] & 0xC0) != 0x80) return false;
  h->len = PES_HDR_FIXED + b[8];
  if (h->len > b.size()) return false;
  h->length = (uint32_t(b[4]) << 8) | b[5];
  uint32_t flags = b[7] >> 6;
  // The tests on b[8] keep both time stamp reads inside the header, whose end was checked against
  // the packet above.
  h->pts = (flags & 2) && b[8] >= 5 ? get_timestamp(&b[9]) : PTS_NONE;
  h->dts = flags == 3 && b[8] >= 10 ? get_timestamp(&b[14]) : h->pts;
  return true;
}
