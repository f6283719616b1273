#include "tests/tools/ty_writer/ty_writer.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/tools/ty_writer/source_captions.h"
#include "tests/tools/ty_writer/ts_pes.h"
#include "tests/tools/ty_writer/ty_packer.h"

namespace {

constexpr uint32_t MAX_PES_HDR = PES_HDR_FIXED + 255;
constexpr uint32_t MAX_PES_PADDING = 0x10000;  // bytes
constexpr uint8_t SEQUENCE_HEADER_CODE = 0xB3;
constexpr uint8_t GROUP_START_CODE = 0xB8;
constexpr uint8_t PICTURE_START_CODE = 0x00;
constexpr uint8_t SEQUENCE_END[4] = {0x00, 0x00, 0x01, 0xB7};
constexpr uint8_t CC_PAIR[2] = {0x80, 0x80};  // a null caption pair, odd parity
constexpr uint32_t SHORT_PES_HDR = 16;        // bytes: 9 + 5 of PTS + 2 of stuffing
constexpr uint32_t AC3_PADDING = 2;           // bytes behind a DirecTV AC-3 payload
constexpr uint32_t GOP_MARKER_AT = 5;         // byte of the time code's marker bit ...
constexpr uint8_t GOP_MARKER_BIT = 0x08;      // ... from the group start code
constexpr char CAPTION_TEXT[] = "CHUNKMUX CAPTIONS ";
constexpr char XDS_TEXT[] = "TY LAYOUT TEST ";
// Payloads of the thumbs up records: they look like start codes, so a reader that took them
// for video would show it in the video.
constexpr uint8_t THUMBS[8] = {0x00, 0x00, 0x01, 0xB8, 0x01, 0x02, 0x03, 0x04};
constexpr uint8_t THUMBS_UK[12] = {0x00, 0x00, 0x01, 0xB3, 0x05, 0x06,
                                   0x07, 0x08, 0x00, 0x00, 0x01, 0x00};
// Time stamps are 33 bits wide and wrap; differences have to be masked with this.
constexpr uint64_t PTS_MASK = (1ULL << 33) - 1;
constexpr uint64_t PTS_HZ = 90000;

// One write: the reader, the packer, the file and the packet stage between them.
struct writer_state {
  ty_write_options opt;
  ts_pes_reader ts;
  ty_file file;
  ty_packer packer;
  std::unique_ptr<uint8_t[]> held;  // the video packet waiting for the one after it
  uint32_t held_len = 0;
  bool have_held = false;
  std::unique_ptr<uint8_t[]> carry;  // audio bytes moved on to the next packet
  uint32_t carry_len = 0;
  std::unique_ptr<uint8_t[]> recut;    // an audio packet as re-cut
  std::unique_ptr<uint8_t[]> hdr_rec;  // a PES HDR record with its padding
  std::unique_ptr<uint8_t[]> opened;   // a video record opened by its packet's PES header
  std::unique_ptr<uint8_t[]> padded;   // an AC-3 packet with its DirecTV padding
  uint32_t caption_index = 0;          // pairs of caption and XDS text written
  source_captions cc;                  // analog captions: the source's, read ahead
  // Stand-alone audio: the data not yet packed, the frame starts found in it (offset, PTS).
  std::unique_ptr<uint8_t[]> sa_data;
  uint32_t sa_len = 0;
  uint32_t sa_scan = 0;            // next frame header to read
  uint64_t sa_pes_pts = PTS_NONE;  // a source PTS for the first frame at or after sa_pes_at
  uint32_t sa_pes_at = 0;
  uint64_t sa_base_pts = PTS_NONE;  // frame times run on from here ...
  uint64_t sa_samples = 0;          // ... by this many samples
  std::vector<std::pair<uint32_t, uint64_t>> sa_frames;
  uint8_t audio_stream_id = 0xC0;
  uint32_t gop_index = 0;  // GOP headers seen
  // Both times start at the time base and keep their last value across packets without a time
  // stamp.
  uint64_t video_time = 0;
  uint64_t audio_time = 0;
  bool video_done = false;  // the time limit stopped the stream
  bool audio_done = false;
  // Once set it stays set. A false result with this flag on is a normal end, not an error, and
  // `error` stays empty.
  bool stopped = false;  // the chunk limit stopped the output
  std::string error;
  ty_write_summary sum;
};

void put_timestamp(uint8_t* p, uint64_t ts) {
  p[0] = uint8_t(0x21 | ((ts >> 29) & 0x0E));
  p[1] = uint8_t(ts >> 22);
  p[2] = uint8_t(((ts >> 14) & 0xFE) | 1);
  p[3] = uint8_t(ts >> 7);
  p[4] = uint8_t(((ts << 1) & 0xFE) | 1);
}

// The 16-byte header recorders write: the PTS alone, two stuffing bytes (no PTS: all seven).
// payload_len 0 leaves PES_packet_length open.
void short_pes_header(uint8_t* h, uint8_t stream_id, uint64_t pts, uint32_t payload_len) {
  uint32_t length = payload_len ? SHORT_PES_HDR - 6 + payload_len : 0;
  if (length > 0xFFFF) length = 0;
  const uint8_t head[9] = {0,
                           0,
                           1,
                           stream_id,
                           uint8_t(length >> 8),
                           uint8_t(length),
                           0x80,
                           uint8_t(pts == PTS_NONE ? 0 : 0x80),
                           SHORT_PES_HDR - 9};
  std::memcpy(h, head, sizeof head);
  std::memset(h + sizeof head, 0xFF, SHORT_PES_HDR - sizeof head);
  if (pts != PTS_NONE) put_timestamp(h + sizeof head, pts);
}

// The length field counts the bytes behind itself, hence the 6: a packet of 184 bytes in total
// stores 178, or 00 B2.
void set_packet_length(uint8_t* pes, uint32_t total) {
  uint32_t length = total - 6;
  pes[4] = uint8_t(length >> 8);
  pes[5] = uint8_t(length);
}

// 100000 / 9 is 10^9 / 90000 reduced. Multiplying first keeps the precision, and a 33-bit value
// times 100000 fits easily in 64 bits; 3003 ticks become 33366666 ns.
uint64_t ts_to_ns(const writer_state& w, uint64_t ts) {
  return w.opt.time_base_ns + ts * 100000 / 9;
}

// The masked difference survives a wrap of the clock: with first = 2^33 - 90000 and pts = 90000 it
// is 180000 ticks, so a limit of 2 seconds is reached. A missing time stamp never ends a stream.
bool past_limit(const writer_state& w, uint64_t first, uint64_t pts) {
  if (!w.opt.max_seconds || first == PTS_NONE || pts == PTS_NONE) return false;
  return ((pts - first) & PTS_MASK) >= uint64_t(w.opt.max_seconds) * PTS_HZ;
}

bool add_record(writer_state& w, const ty_record& r) {
  if (w.stopped) return false;
  if (!ty_packer_add(w.packer, r)) w.stopped = true;
  return !w.stopped;
}

bool add(writer_state& w, uint8_t type, uint8_t subtype, bool splittable,
         std::span<const uint8_t> payload, uint64_t time) {
  return add_record(w, {type, subtype, splittable, payload, time});
}

// The caller makes sure that four bytes are there from i on.
bool is_cut(std::span<const uint8_t> p, size_t i) {
  if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) return false;
  uint8_t code = p[i + 3];
  return code == SEQUENCE_HEADER_CODE || code == GROUP_START_CODE || code == PICTURE_START_CODE;
}

bool has_gop(std::span<const uint8_t> p) {
  for (size_t i = 0; i + 4 <= p.size(); ++i)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == GROUP_START_CODE) return true;
  return false;
}

// The record subtype of the video bytes starting with the start code of a cut.
uint8_t video_subtype(std::span<const uint8_t> s) {
  if (s[3] == SEQUENCE_HEADER_CODE) return SUBTYPE_SEQ;
  if (s[3] == GROUP_START_CODE) return SUBTYPE_GOP;
  uint32_t coding_type = s.size() > 5 ? (s[5] >> 3) & 7 : 1;
  if (coding_type == 2) return SUBTYPE_P;
  if (coding_type == 3) return SUBTYPE_B;
  return SUBTYPE_I;
}

uint8_t odd_parity(uint8_t c) {
  c &= 0x7F;
  return std::popcount(c) % 2 ? c : uint8_t(c | 0x80);
}

// A caption or XDS record without payload, its pair in the size field.
bool pair_record(writer_state& w, uint8_t type, uint8_t first, uint8_t second, uint64_t time) {
  return add_record(w, {type, SUBTYPE_SPECIAL, false, {}, time, true, {first, second}});
}

// Two characters of the text, with their CEA-608 parity.
bool text_pair(writer_state& w, uint8_t type, const char* text, size_t len) {
  size_t at = 2 * w.caption_index % (len - len % 2);
  return pair_record(w, type, odd_parity(uint8_t(text[at])), odd_parity(uint8_t(text[at + 1])),
                     w.video_time);
}

// The records that follow a picture: its caption and XDS pairs in their size fields, and the
// thumbs up records with payloads after an I picture.
bool recorder_picture_records(writer_state& w, bool i_picture) {
  if (!text_pair(w, REC_TYPE_CC, CAPTION_TEXT, sizeof CAPTION_TEXT - 1)) return false;
  if (!text_pair(w, REC_TYPE_XDS, XDS_TEXT, sizeof XDS_TEXT - 1)) return false;
  ++w.caption_index;
  if (!i_picture) return true;
  w.sum.thumbs_records += 2;
  return add(w, REC_TYPE_THUMBS, SUBTYPE_SPECIAL, false, THUMBS, w.video_time) &&
         add(w, REC_TYPE_THUMBS_UK, SUBTYPE_SPECIAL, false, THUMBS_UK, w.video_time);
}

void note_pair_written(writer_state& w, uint64_t pts, const cc_pair& c) {
  ++(c.field == 1 ? w.sum.cc_pairs_field1 : w.sum.cc_pairs_field2);
  w.sum.caption_pairs.push_back({pts, c});
}

// The pairs of the picture shown k-th, at its display time: field 1 in caption records, field
// 2 in XDS records.
bool analog_caption_records(writer_state& w, uint32_t k) {
  if (k >= w.cc.shown.size()) return true;
  const cc_picture& p = w.cc.pictures[w.cc.shown[k]];
  uint64_t time = p.pts == PTS_NONE ? w.video_time : ts_to_ns(w, p.pts);
  for (uint32_t i = p.first_pair; i < p.first_pair + p.pair_count; ++i) {
    const cc_pair& c = w.cc.pairs[i];
    uint8_t type = c.field == 1 ? REC_TYPE_CC : REC_TYPE_XDS;
    if (!pair_record(w, type, c.data[0], c.data[1], time)) return false;
    note_pair_written(w, p.pts, c);
  }
  return true;
}

bool picture_records(writer_state& w, bool i_picture) {
  if (w.opt.captions) return recorder_picture_records(w, i_picture);
  if (w.opt.analog_captions) return analog_caption_records(w, w.sum.pictures - 1);
  if (!add(w, REC_TYPE_CC, 0, false, CC_PAIR, w.video_time)) return false;
  return !i_picture || add(w, REC_TYPE_XDS, 0, false, CC_PAIR, w.video_time);
}

// `head`, when not empty, is the packet's PES header: it opens the record.
bool video_piece(writer_state& w, uint8_t subtype, std::span<const uint8_t> head,
                 std::span<const uint8_t> s) {
  bool picture = subtype == SUBTYPE_I || subtype == SUBTYPE_P || subtype == SUBTYPE_B;
  if (!head.empty()) {
    std::memcpy(w.opened.get(), head.data(), head.size());
    std::memcpy(w.opened.get() + head.size(), s.data(), s.size());
    s = std::span<const uint8_t>(w.opened.get(), head.size() + s.size());
  }
  if (!add(w, REC_TYPE_VIDEO, subtype, picture || subtype == SUBTYPE_CONT, s, w.video_time))
    return false;
  if (!picture) return true;
  ++w.sum.pictures;
  return picture_records(w, subtype == SUBTYPE_I);
}

// Cuts a video payload in front of sequence headers, GOP headers and pictures; `head` opens
// the first record.
bool video_payload(writer_state& w, std::span<const uint8_t> head, std::span<const uint8_t> p) {
  size_t start = 0;
  uint8_t subtype = SUBTYPE_CONT;
  for (size_t i = 0; i + 4 <= p.size(); ++i) {
    if (!is_cut(p, i)) continue;
    if (i > start && !video_piece(w, subtype, head, p.subspan(start, i - start))) return false;
    if (i > start) head = {};
    start = i;
    subtype = video_subtype(p.subspan(i));
  }
  if (start < p.size()) return video_piece(w, subtype, head, p.subspan(start));
  return true;
}

// The PES HDR record holds the whole header, and the padding damage behind it.
std::span<const uint8_t> header_record(writer_state& w, std::span<const uint8_t> pes,
                                       const pes_header& h) {
  uint32_t pad = w.opt.damage.pes_padding;
  // Without padding the result points into the packet itself, otherwise into hdr_rec, where the
  // next call overwrites it.
  if (!pad) return pes.first(h.len);
  uint8_t* r = w.hdr_rec.get();
  std::memcpy(r, pes.data(), h.len);
  std::memset(r + h.len, 0, pad);
  // A length of 0 means unbounded for video and has to stay 0; otherwise it grows by exactly the
  // padding.
  if (h.length) set_packet_length(r, h.length + 6 + pad);
  return std::span<const uint8_t>(r, h.len + pad);
}

bool write_video(writer_state& w, std::span<const uint8_t> pes) {
  pes_header h;
  if (!read_pes_header(pes, &h)) return true;
  if (h.dts != PTS_NONE) w.video_time = ts_to_ns(w, h.dts);
  ++w.sum.video_pes;
  std::span<const uint8_t> payload = pes.subspan(h.len);
  if (w.opt.no_pes_records) {
    uint8_t head[SHORT_PES_HDR];
    short_pes_header(head, pes[3], h.pts, h.length ? uint32_t(payload.size()) : 0);
    return video_payload(w, head, payload);
  }
  if (!add(w, REC_TYPE_VIDEO, SUBTYPE_PES_HDR, false, header_record(w, pes, h), w.video_time))
    return false;
  return video_payload(w, {}, payload);
}

// Clears the time code's marker bit of every GOP header in the packet.
void clear_gop_markers(writer_state& w, uint8_t* pes, uint32_t len) {
  for (uint32_t i = 0; i + GOP_MARKER_AT < len; ++i) {
    if (pes[i] != 0 || pes[i + 1] != 0 || pes[i + 2] != 1 || pes[i + 3] != GROUP_START_CODE)
      continue;
    pes[i + GOP_MARKER_AT] &= uint8_t(~GOP_MARKER_BIT);
    ++w.sum.gop_markers_cleared;
  }
}

// The held packet is `len` bytes long now; a PES_packet_length that is set follows.
void resize_held(writer_state& w, uint32_t len) {
  w.held_len = len;
  uint32_t length = (uint32_t(w.held[4]) << 8) | w.held[5];
  if (length) set_packet_length(w.held.get(), w.held_len);
}

// A video packet waits for the next one, so that a sequence end code can close it when the
// next one opens the GOP the damage asks for.
bool video_packet(writer_state& w, std::span<const uint8_t> pes) {
  pes_header h;
  if (w.video_done || !read_pes_header(pes, &h)) return true;
  bool gop = has_gop(pes.subspan(h.len));
  if (gop && past_limit(w, w.sum.first_video_pts, h.pts)) {
    w.video_done = true;
    return true;
  }
  if (gop) {
    uint32_t n = w.opt.damage.seq_end_every;
    if (n && w.gop_index > 0 && w.gop_index % n == 0 && w.have_held) {
      std::memcpy(w.held.get() + w.held_len, SEQUENCE_END, sizeof SEQUENCE_END);
      resize_held(w, w.held_len + uint32_t(sizeof SEQUENCE_END));
      ++w.sum.seq_ends;
    }
    ++w.gop_index;
  }
  if (w.have_held && !write_video(w, std::span<const uint8_t>(w.held.get(), w.held_len)))
    return false;
  std::memcpy(w.held.get(), pes.data(), pes.size());
  w.held_len = uint32_t(pes.size());
  w.have_held = true;
  if (w.opt.damage.gop_marker_cleared) clear_gop_markers(w, w.held.get(), w.held_len);
  if (w.opt.analog_captions)
    resize_held(w, h.len + cut_a53_captions(w.held.get() + h.len, w.held_len - h.len));
  if (w.sum.first_video_pts == PTS_NONE && h.pts != PTS_NONE) w.sum.first_video_pts = h.pts;
  return true;
}

std::span<const uint8_t> with_ac3_padding(writer_state& w, std::span<const uint8_t> pes) {
  uint8_t* r = w.padded.get();
  std::memcpy(r, pes.data(), pes.size());
  std::memset(r + pes.size(), 0, AC3_PADDING);
  uint32_t total = uint32_t(pes.size()) + AC3_PADDING;
  if (pes.size() >= 6 && (pes[4] || pes[5])) set_packet_length(r, total);
  return std::span<const uint8_t>(r, total);
}

bool write_audio(writer_state& w, std::span<const uint8_t> pes) {
  pes_header h;
  if (read_pes_header(pes, &h) && h.pts != PTS_NONE) {
    w.audio_time = ts_to_ns(w, h.pts);
    if (w.sum.first_audio_pts == PTS_NONE) w.sum.first_audio_pts = h.pts;
  }
  ++w.sum.audio_packets;
  uint8_t subtype = pes.size() > 3 && pes[3] == 0xBD ? SUBTYPE_AC3 : SUBTYPE_MPEG;
  if (subtype == SUBTYPE_AC3 && w.opt.directv_ac3_padding) pes = with_ac3_padding(w, pes);
  return add(w, REC_TYPE_AUDIO, subtype, true, pes, w.audio_time);
}

// Moves the last audio_shift payload bytes of the packet to the front of the next one, so the
// last frame of every packet straddles into the next; the PTS still names the first frame
// that starts in the packet.
bool recut_audio(writer_state& w, std::span<const uint8_t> pes, const pes_header& h) {
  uint32_t shift = w.opt.damage.audio_shift;
  uint32_t payload = uint32_t(pes.size()) - h.len;
  // The carry takes its bytes from a single payload, so a shorter one can't supply them. `stopped`
  // stays off here, which makes run report the message as a failure.
  if (payload < shift) {
    w.error = "audio shift of " + std::to_string(shift) + " bytes exceeds an audio payload of " +
              std::to_string(payload);
    return false;
  }
  uint8_t* r = w.recut.get();
  std::memcpy(r, pes.data(), h.len);
  // The old carry has to be used before it is refilled below. With a shift of 10 and two payloads
  // of 100 bytes, the packets get 90 and 10 + 90 = 100 bytes, and the last 10 are left to
  // flush_audio_carry.
  std::memcpy(r + h.len, w.carry.get(), w.carry_len);
  uint32_t keep = payload - shift;
  std::memcpy(r + h.len + w.carry_len, pes.data() + h.len, keep);
  uint32_t total = h.len + w.carry_len + keep;
  if (h.length) set_packet_length(r, total);
  std::memcpy(w.carry.get(), pes.data() + h.len + keep, shift);
  w.carry_len = shift;
  return write_audio(w, std::span<const uint8_t>(r, total));
}

// An MPEG audio frame header: the frame's length in bytes, its samples and sampling rate.
struct mpeg_frame {
  uint32_t len = 0;
  uint32_t samples = 0;
  uint32_t rate = 0;
};

bool read_mpeg_frame(const uint8_t* p, mpeg_frame* f) {
  static const uint16_t KBPS[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  static const uint32_t RATES[3] = {44100, 48000, 32000};
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  uint32_t version = (p[1] >> 3) & 3, layer = 4 - ((p[1] >> 1) & 3);
  uint32_t kbps_index = p[2] >> 4, rate_index = (p[2] >> 2) & 3, pad = (p[2] >> 1) & 1;
  if (version == 1 || layer == 4 || kbps_index == 0 || kbps_index == 15 || rate_index == 3)
    return false;
  bool lsf = version != 3;
  uint32_t bps = KBPS[lsf][layer - 1][kbps_index] * 1000u;
  f->rate = RATES[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  if (layer == 1) {
    f->len = (12 * bps / f->rate + pad) * 4;
    f->samples = 384;
  } else {
    f->samples = layer == 3 && lsf ? 576 : 1152;
    f->len = f->samples / 8 * bps / f->rate + pad;
  }
  return true;
}

// Notes every frame header that has arrived with its PTS: the source's PTS for the first frame
// starting at or after its packet's payload, the frames after it timed on by their samples.
void find_sa_frames(writer_state& w) {
  while (w.sa_scan + 4 <= w.sa_len) {
    mpeg_frame f;
    if (!read_mpeg_frame(w.sa_data.get() + w.sa_scan, &f)) {
      ++w.sa_scan;
      continue;
    }
    if (w.sa_pes_pts != PTS_NONE && w.sa_pes_at <= w.sa_scan) {
      w.sa_base_pts = w.sa_pes_pts;
      w.sa_samples = 0;
      w.sa_pes_pts = PTS_NONE;
    }
    uint64_t pts = PTS_NONE;
    if (w.sa_base_pts != PTS_NONE)
      pts = (w.sa_base_pts + w.sa_samples * PTS_HZ / f.rate) & PTS_MASK;
    w.sa_frames.push_back({w.sa_scan, pts});
    w.sa_samples += f.samples;
    w.sa_scan += f.len;
  }
}

// One stand-alone packet of the first n bytes: its header record, then its data.
bool write_sa_packet(writer_state& w, uint32_t n) {
  uint64_t pts = PTS_NONE;
  if (!w.sa_frames.empty() && w.sa_frames.front().first < n) pts = w.sa_frames.front().second;
  if (pts != PTS_NONE) w.audio_time = ts_to_ns(w, pts);
  uint8_t head[SHORT_PES_HDR];
  short_pes_header(head, w.audio_stream_id, pts, n);
  ++w.sum.audio_packets;
  return add(w, REC_TYPE_AUDIO, SUBTYPE_MPEG, false, head, w.audio_time) &&
         add(w, REC_TYPE_AUDIO, SUBTYPE_MPEG_SA, true, {w.sa_data.get(), n}, w.audio_time);
}

void drop_sa_bytes(writer_state& w, uint32_t n) {
  std::memmove(w.sa_data.get(), w.sa_data.get() + n, w.sa_len - n);
  w.sa_len -= n;
  w.sa_scan -= std::min(w.sa_scan, n);
  w.sa_pes_at -= std::min(w.sa_pes_at, n);
  auto gone = std::find_if(w.sa_frames.begin(), w.sa_frames.end(),
                           [n](const auto& f) { return f.first >= n; });
  w.sa_frames.erase(w.sa_frames.begin(), gone);
  for (auto& f : w.sa_frames) f.first -= n;
}

// Packs whole packets once every frame start inside them is known; at the end, the rest.
bool pack_sa_audio(writer_state& w, bool at_end) {
  while (w.sa_len && ((w.sa_len >= SA_PACKET_LEN && w.sa_scan >= SA_PACKET_LEN) || at_end)) {
    uint32_t n = std::min(w.sa_len, SA_PACKET_LEN);
    if (!write_sa_packet(w, n)) return false;
    drop_sa_bytes(w, n);
  }
  return true;
}

bool standalone_audio(writer_state& w, std::span<const uint8_t> pes, const pes_header& h) {
  if (pes[3] == 0xBD) {
    w.error = "stand-alone audio is MPEG audio; the stream is AC-3";
    return false;
  }
  if (w.sum.first_audio_pts == PTS_NONE) w.sum.first_audio_pts = h.pts;
  std::span<const uint8_t> payload = pes.subspan(h.len);
  if (h.pts != PTS_NONE) {
    w.sa_pes_pts = h.pts;
    w.sa_pes_at = w.sa_len;
  }
  std::memcpy(w.sa_data.get() + w.sa_len, payload.data(), payload.size());
  w.sa_len += uint32_t(payload.size());
  find_sa_frames(w);
  return pack_sa_audio(w, false);
}

bool audio_packet(writer_state& w, std::span<const uint8_t> pes) {
  if (w.audio_done) return true;
  pes_header h;
  bool parsed = read_pes_header(pes, &h);
  if (parsed && past_limit(w, w.sum.first_audio_pts, h.pts)) {
    w.audio_done = true;
    return true;
  }
  if (pes.size() > 3) w.audio_stream_id = pes[3];
  if (w.opt.standalone_audio && parsed) return standalone_audio(w, pes, h);
  if (!w.opt.damage.audio_shift || !parsed) return write_audio(w, pes);
  return recut_audio(w, pes, h);
}

// The bytes still carried at the end go out in a packet of their own, without a PTS.
bool flush_audio_carry(writer_state& w) {
  if (!w.carry_len) return true;
  uint8_t* r = w.recut.get();
  // The 0x80 marks the MPEG-2 syntax, and zero flags with a zero header length mean no time
  // stamps, so write_audio parses this header and keeps the previous audio time.
  const uint8_t head[PES_HDR_FIXED] = {0, 0, 1, w.audio_stream_id, 0, 0, 0x80, 0, 0};
  std::memcpy(r, head, sizeof head);
  std::memcpy(r + sizeof head, w.carry.get(), w.carry_len);
  uint32_t total = sizeof head + w.carry_len;
  set_packet_length(r, total);
  w.carry_len = 0;
  return write_audio(w, std::span<const uint8_t>(r, total));
}

bool uses_record_options(const ty_write_options& o) {
  const ty_damage& d = o.damage;
  return o.long_header || o.max_seconds || d.time_jump_chunk >= 0 || !d.oversize_chunks.empty() ||
         d.pes_padding || d.seq_end_every || d.audio_shift || d.gop_marker_cleared ||
         o.standalone_audio || o.no_pes_records || o.directv_ac3_padding || o.captions ||
         o.analog_captions;
}

// Gives the message for the first rule broken, or null when there is nothing to object to.
const char* check_transport(const ty_write_options& o) {
  const ty_transport_options& t = o.transport;
  if (!t.enabled) return nullptr;
  if (uses_record_options(o)) return "record options do not apply to transport payload";
  if (t.fragment_packets == 0) return "fragments need at least one packet";
  if (t.empty_entries > 4) return "at most 4 empty PID table entries";
  if (t.end_kind == 1 || t.end_kind == 2 || t.end_kind > 0xFFF)
    return "the end block's kind must be 0 or 3 to 4095";
  return nullptr;
}

bool check_options(const ty_write_options& o, std::string* error) {
  const char* bad = nullptr;
  if (o.segment_chunks < 2 || o.segment_chunks > 0xFFFFFF)
    bad = "segment length must be 2 to 16777215 chunks";
  if (o.damage.pes_padding > MAX_PES_PADDING) bad = "PES padding above 65536 bytes";
  if (o.damage.audio_shift > MAX_PES_LEN / 2) bad = "audio shift too large";
  if (o.standalone_audio && o.damage.audio_shift) bad = "stand-alone audio is cut anew: no shift";
  if (o.no_pes_records && o.damage.pes_padding) bad = "PES padding needs PES HDR records";
  if (o.captions && o.analog_captions) bad = "made-up and analog captions both fill the records";
  if (o.part_header && o.variant == ty_variant::ty_plus) bad = "a .ty+ has master chunks";
  if (o.part_header && o.tmf_masters) bad = "the .tmf has master chunks";
  if (!bad) bad = check_transport(o);
  if (bad && error) *error = bad;
  return !bad;
}

void allocate(writer_state& w) {
  w.held = std::make_unique<uint8_t[]>(MAX_PES_LEN + sizeof SEQUENCE_END);
  w.carry = std::make_unique<uint8_t[]>(MAX_PES_LEN);
  w.recut = std::make_unique<uint8_t[]>(2 * MAX_PES_LEN);
  w.hdr_rec = std::make_unique<uint8_t[]>(MAX_PES_HDR + MAX_PES_PADDING);
  w.opened = std::make_unique<uint8_t[]>(SHORT_PES_HDR + MAX_PES_LEN + sizeof SEQUENCE_END);
  w.padded = std::make_unique<uint8_t[]>(2 * MAX_PES_LEN + AC3_PADDING);
  // Less than a packet waits, and at most one source packet comes on top.
  w.sa_data = std::make_unique<uint8_t[]>(SA_PACKET_LEN + MAX_PES_LEN);
}

bool run(writer_state& w) {
  pes_packet pkt;
  while (!w.stopped && !(w.video_done && w.audio_done) && ts_pes_next(w.ts, &pkt)) {
    bool ok = pkt.kind == pes_kind::video ? video_packet(w, pkt.bytes) : audio_packet(w, pkt.bytes);
    if (!ok && !w.stopped) return false;
  }
  if (w.ts.overflow) {
    w.error = "a PES packet exceeds " + std::to_string(MAX_PES_LEN) + " bytes";
    return false;
  }
  if (w.have_held && !write_video(w, std::span<const uint8_t>(w.held.get(), w.held_len)) &&
      !w.stopped)
    return false;
  if (!flush_audio_carry(w) && !w.stopped) return false;
  if (!pack_sa_audio(w, true) && !w.stopped) return false;
  ty_packer_flush(w.packer);
  return true;
}

// Gathers the counters kept by the reader, packer and file; the remaining fields were counted in
// w.sum during the run.
void fill_summary(writer_state& w) {
  ty_write_summary& s = w.sum;
  s.chunks = w.file.chunks;
  s.data_chunks = w.packer.data_chunks;
  s.master_chunks = w.file.master_chunks;
  s.junk_chunks = w.file.junk_chunks;
  s.inserted_chunks = w.file.inserted_chunks;
  s.dropped_chunks = w.file.dropped_chunks;
  s.video_records = w.packer.records[REC_TYPE_VIDEO];
  s.audio_records = w.packer.records[REC_TYPE_AUDIO];
  s.cc_records = w.packer.records[REC_TYPE_CC];
  s.xds_records = w.packer.records[REC_TYPE_XDS];
  s.oversize_records = w.packer.oversize_records;
  std::memcpy(s.video_subtypes, w.packer.video_subtypes, sizeof s.video_subtypes);
  std::memcpy(s.audio_subtypes, w.packer.audio_subtypes, sizeof s.audio_subtypes);
  s.audio_ac3 = w.ts.audio_ac3;
  s.ty_offset = w.file.ty_offset;
  s.file_size = w.file.bytes;
}

// Transport payload: the stream's packets laid into chunks, master chunks announcing them.
bool write_transport(const std::string& ts_path, const std::string& out_path,
                     const ty_write_options& options, std::string* error,
                     ty_write_summary* summary) {
  const ty_damage& d = options.damage;
  ty_file_layout layout{options.variant,     options.segment_chunks, options.junk_chunks,
                        options.tmf_masters, options.xml_size,       MASTER_TRANSPORT,
                        options.part_header};
  ty_file_damage file_damage{d.drop_chunks, d.zero_chunks, d.garbage_chunks, d.truncate_at};
  auto file = std::make_unique<ty_file>();
  if (!ty_file_open(*file, out_path, layout, file_damage, error)) return false;
  ts_chunk_summary ts;
  bool ok = ts_chunk_write(ts_path, *file, options.transport, options.max_chunks, error, &ts);
  std::string finish_error;
  if (!ty_file_finish(*file, &finish_error) && ok) {
    ok = false;
    if (error) *error = finish_error;
  }
  if (ok && ts.packets == 0) {
    ok = false;
    if (error) *error = "no transport packets in " + ts_path;
  }
  if (!ok) std::remove(out_path.c_str());
  ty_write_summary s;
  s.chunks = file->chunks;
  s.data_chunks = ts.chunks;
  s.master_chunks = file->master_chunks;
  s.junk_chunks = file->junk_chunks;
  s.inserted_chunks = file->inserted_chunks;
  s.dropped_chunks = file->dropped_chunks;
  s.audio_ac3 = ts.audio_ac3;
  s.ty_offset = file->ty_offset;
  s.file_size = file->bytes;
  s.ts_packets = ts.packets;
  if (summary) *summary = s;
  return ok;
}

}  // namespace

bool ty_write(const std::string& ts_path, const std::string& out_path,
              const ty_write_options& options, std::string* error, ty_write_summary* summary) {
  if (!check_options(options, error)) return false;
  if (options.transport.enabled) return write_transport(ts_path, out_path, options, error, summary);
  auto w = std::make_unique<writer_state>();
  w->opt = options;
  w->video_time = w->audio_time = options.time_base_ns;
  allocate(*w);
  if (options.analog_captions && !source_captions_read(w->cc, ts_path, error)) return false;
  if (!ts_pes_open(w->ts, ts_path, error)) return false;
  const ty_damage& d = options.damage;
  ty_file_layout layout{options.variant,     options.segment_chunks, options.junk_chunks,
                        options.tmf_masters, options.xml_size,       MASTER_TY_RECORDS,
                        options.part_header};
  ty_file_damage file_damage{d.drop_chunks, d.zero_chunks, d.garbage_chunks, d.truncate_at};
  if (!ty_file_open(w->file, out_path, layout, file_damage, error)) {
    ts_pes_close(w->ts);
    return false;
  }
  ty_packer_damage packer_damage{d.time_jump_chunk, d.time_jump_seconds * 1000000000LL,
                                 d.oversize_chunks};
  ty_packer_init(w->packer, &w->file, options.long_header, options.max_chunks, packer_damage);
  bool ok = run(*w);
  ts_pes_close(w->ts);
  if (!ok && error) *error = w->error;
  std::string finish_error;
  if (!ty_file_finish(w->file, &finish_error) && ok) {
    ok = false;
    if (error) *error = finish_error;
  }
  if (ok && w->sum.video_pes == 0 && w->sum.audio_packets == 0) {
    ok = false;
    if (error) *error = "no video or audio PES packets in " + ts_path;
  }
  // A failed run leaves no recording behind that could pass for a good one.
  if (!ok) std::remove(out_path.c_str());
  fill_summary(*w);
  if (summary) *summary = w->sum;
  return ok;
}
