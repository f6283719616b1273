#include "tests/tools/ps_check/ps_check.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "tests/tools/ps_check/ps_timing.h"

namespace {

constexpr size_t PACK_HEADER_SIZE = 14;        // bytes, without pack stuffing
constexpr size_t PES_HEADER_SIZE = 9;          // bytes up to PES_header_data_length
constexpr size_t SCR_LAST_BYTE = 8;            // holds the last bit of system_clock_reference_base
constexpr size_t MAX_PES_STUFFING = 32;        // ISO/IEC 13818-1 2.4.3.7
constexpr uint8_t PSTD_ONLY_EXTENSION = 0x1E;  // P-STD_buffer_flag, reserved '111'
constexpr uint32_t DVD_MUX_RATE = 25200;       // 10.08 Mbit/s
constexpr uint8_t PRIVATE_STREAM_2 = 0xBF;
constexpr size_t DVD_PCI_AT = 38;
constexpr size_t DVD_DSI_AT = 1024;
// The system header of a DVD's NAV pack: rate_bound 25200, audio_bound (byte 9, checked apart),
// fixed 0, CSPS 0, both locks, video_bound 1, then the buffer bounds: video 232 KiB, MPEG audio
// 4 KiB, private stream 1 58 KiB, private stream 2 2 KiB.
constexpr uint8_t DVD_SYSTEM_HEADER[] = {0x00, 0x00, 0x01, 0xBB, 0x00, 0x12, 0x80, 0xC4,
                                         0xE1, 0x00, 0xE1, 0xFF, 0xE0, 0xE0, 0xE8, 0xC0,
                                         0xC0, 0x20, 0xBD, 0xE0, 0x3A, 0xBF, 0xE0, 0x02};
constexpr size_t AUDIO_BOUND_BYTE = 9;
// 27,000,000 / 50 = 540,000, so n bytes at mux rate r take n x 540000 / r ticks.
constexpr int64_t CLOCK_PER_RATE_BYTE = 540000;  // 27 MHz ticks x 50 bytes/s units per byte
constexpr int64_t MAX_SCR_GAP = 18900000;        // 27 MHz ticks: 0.7 s, ISO/IEC 13818-1 2.7.1

uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Formats twice: the first pass only measures, the second writes. The measuring pass needs its own
// copy because a va_list cannot be read again once it has been used. A formatting failure gives an
// empty string.
std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

void add_error(ps_report& report, uint32_t sector, uint64_t offset, const std::string& text) {
  // Errors past the limit are still counted but their text is dropped, so error_count can exceed
  // errors.size(); format_report prints the difference.
  if (report.error_count++ >= MAX_REPORTED_ERRORS) return;
  report.errors.push_back(format_text("sector %u, byte %" PRIu64 ": ", sector, offset) + text);
}

// One PES stream of our format and the packets it carried.
struct stream_state {
  ps_stream_stats* stats = nullptr;
  std::vector<ps_packet> packets;
  uint32_t buffer_size = 0;  // bytes, the latest P-STD size sent
};

// The sector being checked.
struct sector_view {
  const uint8_t* b;  // its SECTOR_SIZE bytes
  uint32_t index;
  uint64_t base;  // file offset of its first byte
};

// The optional fields of one PES header.
struct pes_fields {
  int64_t pts = NO_TIME, dts = NO_TIME;
  bool has_pstd = false;
  uint8_t pstd_scale = 0;
  uint32_t pstd_size = 0;  // bytes
  size_t payload = 0;      // sector offset of the first payload byte
};

struct check_state {
  const ps_check_options* opt = nullptr;
  ps_report* report = nullptr;
  stream_state video, ac3, mpeg_audio;
  int64_t scr = NO_TIME;  // of the current pack
  int64_t prev_scr = NO_TIME;
  uint32_t mux_rate = 0;  // of the current pack
  uint32_t prev_mux_rate = 0;
  uint32_t scr_run = 0;         // packs so far with the current SCR
  bool unit_has_video = false;  // DVD: a video packet came since the latest NAV pack
  bool dvd_rate_reported = false;
  bool rate_change_noted = false;
  bool second_audio_reported = false;
  uint8_t last_audio_id = 0;    // stream id of the last audio packet
  uint32_t coding_changes = 0;  // audio packets whose coding differs from the one before
  uint64_t pts_before_dts = 0;
  uint64_t skipped_packets = 0;      // tolerant: packets of streams outside our format
  uint64_t foreign_substreams = 0;   // tolerant: private stream 1 packets of other sub-streams
  uint64_t end_sector = UINT64_MAX;  // index of the end sector, once found

  // Has to run before the first sector: the stream ids set here appear in error texts and later
  // decide which frame parser a stream gets.
  void reset(const ps_check_options& o, ps_report& r) {
    *this = check_state{};
    opt = &o;
    report = &r;
    video.stats = &r.video;
    ac3.stats = &r.ac3;
    mpeg_audio.stats = &r.mpeg_audio;
    r.video.stream_id = VIDEO_STREAM_ID;
    r.ac3.stream_id = PRIVATE_STREAM_1;
    r.mpeg_audio.stream_id = MPEG_AUDIO_STREAM_ID;
  }
};

// Declared on its own so that the compiler checks the arguments against the format string.
void sector_error(check_state& st, const sector_view& s, size_t at, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void sector_error(check_state& st, const sector_view& s, size_t at, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // `at` is an offset in the sector; adding the sector's base gives the position in the file that
  // the error shows.
  add_error(*st.report, s.index, s.base + at, vformat(format, args));
  va_end(args);
}

// Null means that the id is none of the three streams checked here, and callers use that as their
// test.
stream_state* stream_for(check_state& st, uint8_t stream_id) {
  switch (stream_id) {
    case VIDEO_STREAM_ID:
      return &st.video;
    case PRIVATE_STREAM_1:
      return &st.ac3;
    case MPEG_AUDIO_STREAM_ID:
      return &st.mpeg_audio;
    default:
      return nullptr;
  }
}

// SCR order, packs sharing an SCR, and packs that the mux rate cannot deliver in time.
void track_scr(check_state& st, const sector_view& s) {
  ps_report& r = *st.report;
  if (st.prev_scr == NO_TIME) {
    r.first_scr = st.scr;
    r.mux_rate = st.mux_rate;
    st.scr_run = 1;
    r.longest_scr_run = 1;
  } else {
    if (st.scr < st.prev_scr)
      sector_error(st, s, 4, "SCR %" PRId64 " is earlier than the previous pack's %" PRId64, st.scr,
                   st.prev_scr);
    st.scr_run = st.scr == st.prev_scr ? st.scr_run + 1 : 1;
    if (st.scr == st.prev_scr) ++r.shared_scr_packs;
    r.longest_scr_run = std::max(r.longest_scr_run, st.scr_run);
    r.max_scr_gap = std::max(r.max_scr_gap, st.scr - st.prev_scr);
    int64_t arrived = st.prev_mux_rate ? st.prev_scr + static_cast<int64_t>(SECTOR_SIZE) *
                                                           CLOCK_PER_RATE_BYTE / st.prev_mux_rate
                                       : st.prev_scr;
    // ISO/IEC 13818-1: the bytes arrive at the mux rate, and a pack after those before it.
    if (st.scr >= st.prev_scr && st.scr < arrived && r.early_packs++ == 0 && !st.opt->tolerant)
      sector_error(st, s, 4, "SCR %" PRId64 " comes %.3f ms before the previous pack has arrived",
                   st.scr, static_cast<double>(arrived - st.scr) / 27000.0);
    if (st.mux_rate != st.prev_mux_rate && !st.rate_change_noted) {
      report_note(r, "sector %u: program_mux_rate changes from %u to %u", s.index, st.prev_mux_rate,
                  st.mux_rate);
      st.rate_change_noted = true;
    }
  }
  st.prev_scr = r.last_scr = st.scr;
  st.prev_mux_rate = st.mux_rate;
}

// The MPEG-2 pack header (ISO/IEC 13818-1 2.5.3.3); the offset after it and its stuffing, or 0.
size_t check_pack_header(check_state& st, const sector_view& s) {
  const uint8_t* b = s.b;
  if (get32(b) != PACK_START_CODE) {
    sector_error(st, s, 0, "no pack header: the sector starts with %02X %02X %02X %02X", b[0], b[1],
                 b[2], b[3]);
    return 0;
  }
  if ((b[4] >> 6) != 1) {
    sector_error(st, s, 4, "pack header bits after the start code are 0x%X, expected '01'%s",
                 b[4] >> 6, (b[4] >> 4) == 2 ? " (an MPEG-1 pack header)" : "");
    return 0;
  }
  const size_t marker_byte[4] = {4, 6, 8, 9};
  const int marker_bit[4] = {2, 2, 2, 0};
  for (int m = 0; m < 4; ++m)
    if (!((b[marker_byte[m]] >> marker_bit[m]) & 1))
      sector_error(st, s, marker_byte[m], "SCR marker bit %d is 0", m + 1);
  int64_t base = static_cast<int64_t>((b[4] >> 3) & 7) << 30 |
                 static_cast<int64_t>(b[4] & 3) << 28 | static_cast<int64_t>(b[5]) << 20 |
                 static_cast<int64_t>(b[6] >> 3) << 15 | static_cast<int64_t>(b[6] & 3) << 13 |
                 static_cast<int64_t>(b[7]) << 5 | b[8] >> 3;
  uint32_t ext = static_cast<uint32_t>(b[8] & 3) << 7 | b[9] >> 1;
  if (ext >= 300) sector_error(st, s, 8, "SCR extension %u is not below 300", ext);
  st.mux_rate = static_cast<uint32_t>(b[10]) << 14 | static_cast<uint32_t>(b[11]) << 6 | b[12] >> 2;
  if ((b[12] & 3) != 3) sector_error(st, s, 12, "program_mux_rate marker bits are not '11'");
  if (st.mux_rate == 0) sector_error(st, s, 10, "program_mux_rate is 0");
  if (st.opt->dvd && st.mux_rate != DVD_MUX_RATE && !st.dvd_rate_reported) {
    st.dvd_rate_reported = true;
    sector_error(st, s, 10, "program_mux_rate %u, a DVD's is 25200", st.mux_rate);
  }
  if ((b[13] >> 3) != 0x1F)
    sector_error(st, s, 13, "pack header reserved bits are 0x%02X, expected 0x1F", b[13] >> 3);
  size_t stuffing = b[13] & 7;
  for (size_t i = PACK_HEADER_SIZE; i < PACK_HEADER_SIZE + stuffing; ++i)
    if (b[i] != 0xFF) {
      sector_error(st, s, i, "pack stuffing byte is 0x%02X, expected 0xFF", b[i]);
      break;
    }
  st.scr = base * 300 + ext;
  track_scr(st, s);
  return PACK_HEADER_SIZE + stuffing;
}

// A packet of a known length that the checker does not look into; the offset after it, or 0.
size_t skip_packet(check_state& st, const sector_view& s, size_t at, const char* what) {
  if (at + 6 > SECTOR_SIZE) {
    sector_error(st, s, at, "%s header runs past the sector end", what);
    return 0;
  }
  // The length field counts the bytes after itself. A packet at 14 with length 2028 ends at 14 + 6
  // + 2028 = 2048, exactly the sector end.
  size_t end = at + 6 + get16(s.b + at + 4);
  if (end <= SECTOR_SIZE) return end;
  sector_error(st, s, at, "%s length %u runs %zu bytes past the sector end", what,
               get16(s.b + at + 4), end - SECTOR_SIZE);
  return 0;
}

// A 5-byte time stamp whose 4-bit prefix must be `prefix` (ISO/IEC 13818-1 2.4.3.6); 90 kHz.
int64_t read_timestamp(check_state& st, const sector_view& s, size_t at, uint8_t prefix,
                       const char* name) {
  const uint8_t* t = s.b + at;
  // A wrong prefix or marker bit is reported, but the value is still returned, so the timing
  // checks go on with it.
  if ((t[0] >> 4) != prefix)
    sector_error(st, s, at, "%s prefix 0x%X, expected 0x%X", name, t[0] >> 4, prefix);
  for (int m = 0; m < 3; ++m)
    if (!(t[2 * m] & 1)) sector_error(st, s, at + 2 * m, "%s marker bit %d is 0", name, m + 1);
  // The bytes 21 00 05 BF 21 give 0, then 2 << 15 = 65536, then 24464, together 90000, or one
  // second.
  return static_cast<int64_t>((t[0] >> 1) & 7) << 30 |
         static_cast<int64_t>(get16(t + 1) >> 1) << 15 | get16(t + 3) >> 1;
}

// Room for `n` more header bytes before the end of the header data.
bool header_has(check_state& st, const sector_view& s, size_t at, size_t n, size_t header_end) {
  // With n = 0 this only asks whether the fields read so far stayed inside the header.
  if (at + n <= header_end) return true;
  sector_error(st, s, at,
               "PES_header_data_length ends %zu bytes before the fields its flags announce",
               at + n - header_end);
  return false;
}

// The PES extension; our format carries only the P-STD buffer field in it.
bool read_extension(check_state& st, const sector_view& s, size_t& q, size_t header_end,
                    uint8_t stream_id, pes_fields& f) {
  if (!header_has(st, s, q, 1, header_end)) return false;
  uint8_t flags = s.b[q];
  if (!st.opt->tolerant && flags != PSTD_ONLY_EXTENSION)
    sector_error(st, s, q, "PES_extension flags 0x%02X, expected 0x1E (P-STD_buffer_flag only)",
                 flags);
  ++q;
  // Advanced without a check here; the header_has calls further on catch a position past the
  // header end.
  if (flags & 0x80) q += 16;                                                   // PES_private_data
  if ((flags & 0x40) && header_has(st, s, q, 1, header_end)) q += 1 + s.b[q];  // pack_header
  if (flags & 0x20) q += 2;  // program_packet_sequence_counter
  if (flags & 0x10) {
    if (!header_has(st, s, q, 2, header_end)) return false;
    uint16_t w = get16(s.b + q);
    if ((w >> 14) != 1) sector_error(st, s, q, "P-STD field does not begin with '01'");
    f.has_pstd = true;
    f.pstd_scale = static_cast<uint8_t>((w >> 13) & 1);
    // The low 13 bits count units of 128 or 1024 bytes. The word 60E8 has scale 1 and count 232,
    // so the size is 232 x 1024 = 237568 bytes.
    f.pstd_size = (w & 0x1FFFu) * (f.pstd_scale ? 1024u : 128u);
    if (stream_id == VIDEO_STREAM_ID && f.pstd_scale != 1)
      sector_error(st, s, q, "P-STD_buffer_scale 0 for a video stream (ISO/IEC 13818-1: 1)");
    if (stream_id == MPEG_AUDIO_STREAM_ID && f.pstd_scale != 0)
      sector_error(st, s, q, "P-STD_buffer_scale 1 for an audio stream (ISO/IEC 13818-1: 0)");
    if (f.pstd_size == 0) sector_error(st, s, q, "P-STD_buffer_size is 0");
    q += 2;
  }
  if ((flags & 0x01) && header_has(st, s, q, 1, header_end)) q += 1 + (s.b[q] & 0x7F);
  return header_has(st, s, q, 0, header_end);
}

// Flags of byte 7 that our format never sets, with the size of their fields.
struct unused_flag {
  uint8_t bit;
  const char* name;
  size_t size;
};
constexpr unused_flag UNUSED_FLAGS[] = {{0x20, "ESCR_flag", 6},
                                        {0x10, "ES_rate_flag", 3},
                                        {0x08, "DSM_trick_mode_flag", 1},
                                        {0x04, "additional_copy_info_flag", 1},
                                        {0x02, "PES_CRC_flag", 2}};

// Time stamps, the flags our format leaves clear, the extension and the stuffing bytes.
bool read_optional_fields(check_state& st, const sector_view& s, size_t at, size_t header_end,
                          pes_fields& f) {
  const uint8_t* b = s.b + at;
  size_t q = at + PES_HEADER_SIZE;
  switch (b[7] >> 6) {
    case 1:
      // Forbidden, yet the 5 bytes are read anyway so that the fields after them are found in the
      // right place.
      sector_error(st, s, at + 7, "DTS without PTS (PTS_DTS_flags '01' is forbidden)");
      if (!header_has(st, s, q, 5, header_end)) return false;
      f.dts = read_timestamp(st, s, q, 0x1, "DTS");
      q += 5;
      break;
    case 2:
      if (!header_has(st, s, q, 5, header_end)) return false;
      f.pts = read_timestamp(st, s, q, 0x2, "PTS");
      q += 5;
      break;
    case 3:
      // Asks for both stamps at once, so a header with room for only one yields neither.
      if (!header_has(st, s, q, 10, header_end)) return false;
      f.pts = read_timestamp(st, s, q, 0x3, "PTS");
      f.dts = read_timestamp(st, s, q + 5, 0x1, "DTS");
      q += 10;
      break;
  }
  for (const unused_flag& u : UNUSED_FLAGS) {
    if (!(b[7] & u.bit)) continue;
    if (!st.opt->tolerant) sector_error(st, s, at + 7, "%s is set", u.name);
    q += u.size;
  }
  // The extension comes after the fields of the other flags, so `q` must already be past them.
  if ((b[7] & 0x01) && !read_extension(st, s, q, header_end, b[3], f)) return false;
  // Must stay ahead of the stuffing checks: header_end - q is unsigned and would become huge if
  // `q` had passed the header end.
  if (!header_has(st, s, q, 0, header_end)) return false;
  for (size_t i = q; i < header_end; ++i)
    if (s.b[i] != 0xFF) {
      sector_error(st, s, i, "PES header stuffing byte is 0x%02X, expected 0xFF", s.b[i]);
      break;
    }
  if (header_end - q > MAX_PES_STUFFING)
    sector_error(st, s, q, "%zu stuffing bytes in the PES header, at most %zu are allowed",
                 header_end - q, MAX_PES_STUFFING);
  f.payload = header_end;
  return true;
}

// Late packets and PTS before DTS.
void check_packet_timing(check_state& st, const sector_view& s, size_t at, ps_stream_stats& ps,
                         const pes_fields& f) {
  // Counted in either mode. It becomes an error only with check_timing and is otherwise summed up
  // in a note at the end.
  if (f.pts != NO_TIME && f.dts != NO_TIME && f.pts < f.dts) {
    ++st.pts_before_dts;
    if (st.opt->check_timing)
      sector_error(st, s, at, "PTS %" PRId64 " is earlier than DTS %" PRId64, f.pts, f.dts);
  }
  // The DTS counts when there is one, because the data is needed when it is decoded, not when it
  // is shown.
  int64_t stamp = f.dts != NO_TIME ? f.dts : f.pts;
  // Stamps are in 90 kHz ticks and the SCR in 27 MHz ticks, hence the 300. A stamp of 90000
  // against an SCR of 27,027,000 is 27,000 ticks or 1 ms late; an equal time is not late.
  if (stamp == NO_TIME || stamp * 300 >= st.scr) return;
  ++ps.late_packets;
  ps.max_late = std::max(ps.max_late, st.scr - stamp * 300);
  if (st.opt->check_timing)
    sector_error(st, s, at, "stream 0x%02X: %s %" PRId64 " is %.3f ms before the pack's SCR",
                 ps.stream_id, f.dts != NO_TIME ? "DTS" : "PTS", stamp,
                 static_cast<double>(st.scr - stamp * 300) / 27000.0);
}

// Arrival of the payload's last byte: the ISO/IEC 13818-1 byte schedule from the SCR field.
int64_t arrival_time(const check_state& st, size_t payload_end) {
  // Without a mux rate there is no byte schedule to follow, and dividing by it would fail, so the
  // whole pack counts as arriving at its SCR.
  if (st.opt->arrival_at_scr || !st.mux_rate) return st.scr;
  int64_t bytes = static_cast<int64_t>(payload_end - 1 - SCR_LAST_BYTE);
  // Rounds up, so the last byte is never taken as present too early. For a payload that ends at
  // 2048 and a rate of 25200, 2039 bytes take 43692.9 ticks, counted as 43693.
  return st.scr + (bytes * CLOCK_PER_RATE_BYTE + st.mux_rate - 1) / st.mux_rate;
}

// The P-STD field of a packet; our format sends it in the first packet of each stream.
void take_pstd(check_state& st, const sector_view& s, size_t at, stream_state& ss,
               const pes_fields& f) {
  ps_stream_stats& ps = *ss.stats;
  if (!f.has_pstd) {
    // Relies on take_packet raising the packet count only after this call; otherwise the first
    // packet would not be recognised.
    if (ps.packets == 0 && !st.opt->tolerant)
      sector_error(st, s, at, "the first packet of stream 0x%02X carries no P-STD_buffer field",
                   ps.stream_id);
    return;
  }
  ps.pstd.push_back({s.index, f.pstd_scale, f.pstd_size});
  // Stays in force for later packets that carry no field of their own.
  ss.buffer_size = f.pstd_size;
}

constexpr int64_t CODING_CHANGE_OVERLAP = 9000;  // 90 kHz: 0.1 s

// AC-3 and MPEG audio packets in one file: our format has one audio stream, whose coding may
// change (AC-3 to MPEG audio and back) but never runs in two codings at once: a packet of the
// other coding presents after everything the one before presented (two recordings joined may
// overlap by a few frames: CODING_CHANGE_OVERLAP).
void check_one_audio_stream(check_state& st, const sector_view& s, size_t at, uint8_t id,
                            const pes_fields& f) {
  if (id == VIDEO_STREAM_ID) return;
  // The comparison is with the last PTS of the other coding, since a change back and forth must
  // keep presentation order across both.
  const stream_state& other = id == PRIVATE_STREAM_1 ? st.mpeg_audio : st.ac3;
  bool change = st.last_audio_id != 0 && st.last_audio_id != id;
  // Stored before the early returns, so each change is counted once, at its first packet.
  st.last_audio_id = id;
  if (!change) return;
  ++st.coding_changes;
  // With 900000 as the other coding's last PTS, 891001 is still in order and 891000 is not. A
  // missing stamp cannot show a conflict and counts as in order.
  bool in_order = f.pts == NO_TIME || other.stats->last_pts == NO_TIME ||
                  f.pts + CODING_CHANGE_OVERLAP > other.stats->last_pts;
  if (st.opt->tolerant || st.second_audio_reported || in_order) return;
  // Reported once per file; two interleaved codings would otherwise give an error at nearly every
  // change.
  st.second_audio_reported = true;
  sector_error(st, s, at, "audio stream 0x%02X after packets of stream 0x%02X", id,
               other.stats->stream_id);
}

// Where the first sequence header or group of pictures header begins in the payload, or `end`.
size_t first_group_code(const uint8_t* b, size_t payload, size_t end) {
  for (size_t i = payload; i + 4 <= end; ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] == 0xB3 || b[i + 3] == 0xB8))
      return i;
  return end;
}

// DVD: the video of each unit opens with a group of pictures, which opens its packet, and a
// NAV pack comes before each group.
void check_unit_video(check_state& st, const sector_view& s, size_t payload, size_t end) {
  size_t at = first_group_code(s.b, payload, end);
  bool opens_group = at == payload;
  // Inside a unit (a damaged picture the multiplexer did not end there): measured, for the
  // multiplexer opens packets at units only.
  if (at != end && !opens_group) ++st.report->groups_inside_packets;
  if (opens_group) {
    ++st.report->group_starts;
    if (st.unit_has_video)
      sector_error(st, s, payload, "a group of pictures with no NAV pack before it");
  } else if (!st.unit_has_video) {
    sector_error(st, s, payload, "the video after a NAV pack does not open a group of pictures");
  }
  st.unit_has_video = true;
}

// Records a checked PES packet: its stamps, its payload and where the payload went.
void take_packet(check_state& st, const sector_view& s, size_t at, size_t end, uint8_t id,
                 const pes_fields& f) {
  stream_state& ss = *stream_for(st, id);
  ps_stream_stats& ps = *ss.stats;
  ps_packet p;
  size_t payload = f.payload;
  if (id == PRIVATE_STREAM_1) {
    if (end - payload < 4) {
      sector_error(st, s, payload, "private stream 1 payload of %zu bytes has no sub-stream header",
                   end - payload);
      return;
    }
    if (s.b[payload] != AC3_SUBSTREAM_ID) {
      if (st.opt->tolerant) {
        ++st.foreign_substreams;
        return;
      }
      sector_error(st, s, payload, "sub-stream 0x%02X, expected 0x80", s.b[payload]);
    }
    p.ac3_count = s.b[payload + 1];
    p.ac3_pointer = get16(s.b + payload + 2);
    payload += 4;
  }
  if (id == VIDEO_STREAM_ID && st.opt->dvd) check_unit_video(st, s, payload, end);
  check_one_audio_stream(st, s, at, id, f);
  take_pstd(st, s, at, ss, f);
  check_packet_timing(st, s, at, ps, f);
  p.sector = s.index;
  p.offset = s.base + at;
  p.es_offset = ps.es.size();
  p.es_bytes = static_cast<uint32_t>(end - payload);
  p.scr = st.scr;
  p.arrival = arrival_time(st, end);
  p.pts = f.pts;
  p.dts = f.dts;
  p.buffer_size = ss.buffer_size;
  ss.packets.push_back(p);
  ps.es.insert(ps.es.end(), s.b + payload, s.b + end);
  ++ps.packets;
  ps.payload_bytes += p.es_bytes;
  if (f.pts != NO_TIME || f.dts != NO_TIME) ps.stamps.push_back({s.index, f.pts, f.dts});
  if (f.pts == NO_TIME) return;
  if (ps.first_pts == NO_TIME) ps.first_pts = f.pts;
  ps.last_pts = f.pts;
}

// One PES packet at `at`; the offset after it, or 0 when the sector cannot be followed further.
size_t check_pes_packet(check_state& st, const sector_view& s, size_t at) {
  const uint8_t* b = s.b + at;
  // The room is tested first, so the start code is not read past the sector end.
  if (at + 6 > SECTOR_SIZE || get32(b) >> 8 != 1) {
    sector_error(st, s, at, "no PES packet start code");
    return 0;
  }
  uint8_t id = b[3];
  // An unknown stream ends the sector in strict mode but is stepped over and counted in tolerant
  // mode.
  if (!stream_for(st, id)) {
    if (!st.opt->tolerant) {
      sector_error(st, s, at, "stream id 0x%02X where the PES packet belongs", id);
      return 0;
    }
    ++st.skipped_packets;
    return skip_packet(st, s, at, "packet");
  }
  size_t end = skip_packet(st, s, at, "PES packet");
  if (!end) return 0;
  // Keeps the reads of header bytes 6 to 8 below inside the packet.
  if (end < at + PES_HEADER_SIZE) {
    sector_error(st, s, at + 4, "PES_packet_length %u leaves no room for the PES header",
                 get16(b + 4));
    // The packet's end is known even though its header is unusable, so returning it lets the
    // caller check what follows.
    return end;
  }
  if ((b[6] >> 6) != 2) {
    sector_error(st, s, at + 6, "PES header does not begin with '10' (byte 0x%02X)", b[6]);
    return end;
  }
  if ((b[6] >> 4) & 3) sector_error(st, s, at + 6, "PES_scrambling_control is %u", (b[6] >> 4) & 3);
  size_t header_end = at + PES_HEADER_SIZE + b[8];
  if (header_end > end) {
    sector_error(st, s, at + 8, "PES_header_data_length %u runs %zu bytes past the packet end",
                 b[8], header_end - end);
    return end;
  }
  pes_fields f;
  // A header whose fields do not fit gives no packet record, and its payload does not reach the
  // elementary stream.
  if (read_optional_fields(st, s, at, header_end, f)) take_packet(st, s, at, end, id, f);
  return end;
}

// A padding packet of 0xFF bytes; with `to_end` it must end at the sector end.
size_t check_padding(check_state& st, const sector_view& s, size_t at, bool to_end) {
  if (at + 6 > SECTOR_SIZE) {
    sector_error(st, s, at, "%zu bytes after the PES packet, too few for a padding packet",
                 SECTOR_SIZE - at);
    return 0;
  }
  const uint8_t* b = s.b + at;
  if (get32(b) != (0x100u | PADDING_STREAM_ID)) {
    sector_error(st, s, at, "expected a padding packet, found %02X %02X %02X %02X", b[0], b[1],
                 b[2], b[3]);
    return 0;
  }
  size_t end = skip_packet(st, s, at, "padding packet");
  if (!end) return 0;
  bool end_code_behind =
      st.opt->dvd && end + 4 == SECTOR_SIZE && get32(s.b + end) == PROGRAM_END_CODE;
  if (to_end && end != SECTOR_SIZE && !end_code_behind) {
    sector_error(st, s, at + 4, "padding packet ends %zu bytes before the sector end",
                 SECTOR_SIZE - end);
    return 0;
  }
  if (to_end && end_code_behind) {  // DVD: the last pack ends in the program end code
    st.end_sector = s.index;
    st.report->end_code = true;
  }
  for (size_t i = at + 6; i < end; ++i)
    if (s.b[i] != 0xFF) {
      sector_error(st, s, i, "padding byte is 0x%02X, expected 0xFF", s.b[i]);
      break;
    }
  ++st.report->padding_sizes[static_cast<uint32_t>(end - at)];
  return end;
}

// System headers after the pack header: none in our format, skipped when tolerant.
size_t skip_system_headers(check_state& st, const sector_view& s, size_t at) {
  // An offset of 0 from the pack header check passes straight through, so check_sector has a
  // single place to test for failure.
  while (at && at + 4 <= SECTOR_SIZE && get32(s.b + at) == SYSTEM_HEADER_CODE) {
    ++st.report->system_headers;
    if (!st.opt->tolerant) sector_error(st, s, at, "system header (our format writes none)");
    at = skip_packet(st, s, at, "system header");
  }
  return at;
}

// A padding packet of 0xFF bytes right behind the pack header, up to the sector end.
bool is_padding_pack(const sector_view& s, size_t at) {
  if (at != PACK_HEADER_SIZE || get16(s.b + at + 4) != SECTOR_SIZE - at - 6) return false;
  return std::all_of(s.b + at + 6, s.b + SECTOR_SIZE, [](uint8_t b) { return b == 0xFF; });
}

// Our layout: pack header, one PES packet, and a padding packet up to the sector end; or, where
// no stream may send for longer than the SCR may wait, a padding packet alone up to the end.
void check_our_sector(check_state& st, const sector_view& s, size_t at) {
  if (at + 4 <= SECTOR_SIZE && get32(s.b + at) == (0x100u | PADDING_STREAM_ID)) {
    if (is_padding_pack(s, at))
      ++st.report->padding_packs;
    else if (st.opt->dvd)
      check_padding(st, s, at, true);  // the last pack: padding and the program end code
    else
      sector_error(st, s, at, "padding packet where the PES packet belongs");
    return;
  }
  size_t end = check_pes_packet(st, s, at);
  if (end && end < SECTOR_SIZE) check_padding(st, s, end, true);
}

// Other muxers' layouts: any sequence of PES, padding and system header packets.
void check_foreign_sector(check_state& st, const sector_view& s, size_t at) {
  // The walk ends at the sector end or when a parser returns 0. A packet takes at least 6 bytes,
  // so each round moves forward.
  while (at && at < SECTOR_SIZE) {
    if (at + 4 > SECTOR_SIZE || get32(s.b + at) >> 8 != 1) {
      sector_error(st, s, at, "no start code after the previous packet");
      return;
    }
    uint8_t code = s.b[at + 3];
    if (code == (PROGRAM_END_CODE & 0xFF)) {
      // Other muxers may put the end code after packets in the same sector. The rest of that
      // sector is not looked at, and check_sectors stops after it.
      st.end_sector = s.index;
      st.report->end_code = true;
      return;
    }
    if (code == (SYSTEM_HEADER_CODE & 0xFF))
      at = skip_system_headers(st, s, at);
    else if (code == PADDING_STREAM_ID)
      at = check_padding(st, s, at, false);
    else
      at = check_pes_packet(st, s, at);
  }
}

// One private stream 2 packet of a NAV pack: its length and sub-stream.
void check_nav_packet(check_state& st, const sector_view& s, size_t at, uint16_t length,
                      uint8_t substream) {
  const uint8_t* b = s.b + at;
  if (get32(b) != (0x100u | PRIVATE_STREAM_2) || get16(b + 4) != length || b[6] != substream)
    sector_error(st, s, at,
                 "NAV pack: expected private stream 2, length %u, sub-stream %u; found %02X %02X "
                 "%02X %02X, length %u, sub-stream %u",
                 length, substream, b[0], b[1], b[2], b[3], get16(b + 4), b[6]);
}

// DVD: a NAV pack, the pack header without stuffing followed by the DVD's system header, the PCI
// packet and the DSI packet.
void check_nav_pack(check_state& st, const sector_view& s) {
  const uint8_t* h = s.b + PACK_HEADER_SIZE;
  for (size_t i = 0; i < sizeof DVD_SYSTEM_HEADER; ++i) {
    bool differs =
        i == AUDIO_BOUND_BYTE ? (h[i] & 3) != 0 || (h[i] >> 2) > 8 : h[i] != DVD_SYSTEM_HEADER[i];
    if (!differs) continue;
    sector_error(st, s, PACK_HEADER_SIZE + i, "NAV pack: system header byte %zu is 0x%02X", i,
                 h[i]);
    break;
  }
  check_nav_packet(st, s, DVD_PCI_AT, 980, 0);
  check_nav_packet(st, s, DVD_DSI_AT, 1018, 1);
  ++st.report->nav_packs;
  ++st.report->system_headers;
  st.unit_has_video = false;
}

bool is_nav_pack(const check_state& st, const sector_view& s, size_t at) {
  return st.opt->dvd && at == PACK_HEADER_SIZE && get32(s.b + at) == SYSTEM_HEADER_CODE;
}

void check_sector(check_state& st, const sector_view& s) {
  size_t header_end = check_pack_header(st, s);
  if (header_end && is_nav_pack(st, s, header_end)) {
    ++st.report->packs;
    return check_nav_pack(st, s);
  }
  if (st.opt->dvd && s.index == 0) sector_error(st, s, 0, "the first pack is no NAV pack");
  size_t at = skip_system_headers(st, s, header_end);
  if (!at) return;
  ++st.report->packs;
  if (st.opt->tolerant)
    check_foreign_sector(st, s, at);
  else
    check_our_sector(st, s, at);
}

// The program end code followed by zero bytes up to the sector end.
void check_end_sector(check_state& st, const sector_view& s) {
  st.end_sector = s.index;
  st.report->end_code = true;
  for (size_t i = 4; i < SECTOR_SIZE; ++i)
    if (s.b[i]) {
      sector_error(st, s, i, "byte 0x%02X in the end sector, expected zeros after the end code",
                   s.b[i]);
      return;
    }
}

void check_sectors(check_state& st, std::span<const uint8_t> file) {
  ps_report& r = *st.report;
  r.sectors = static_cast<uint32_t>(file.size() / SECTOR_SIZE);
  for (uint32_t i = 0; i < r.sectors && st.end_sector == UINT64_MAX; ++i) {
    sector_view s{file.data() + uint64_t{i} * SECTOR_SIZE, i, uint64_t{i} * SECTOR_SIZE};
    if (get32(s.b) == PROGRAM_END_CODE && st.opt->dvd)
      sector_error(st, s, 0, "the program end code in a sector of its own: a DVD's are all packs");
    if (get32(s.b) == PROGRAM_END_CODE)
      check_end_sector(st, s);
    else
      check_sector(st, s);
  }
  if (st.end_sector != UINT64_MAX) {
    uint64_t after = (st.end_sector + 1) * SECTOR_SIZE;
    if (after < file.size())
      add_error(r, static_cast<uint32_t>(st.end_sector + 1), after,
                format_text("%" PRIu64 " bytes follow the program end code", file.size() - after));
    return;
  }
  uint64_t whole = uint64_t{r.sectors} * SECTOR_SIZE;
  if (whole < file.size())
    add_error(r, r.sectors, whole,
              format_text("the file ends with %" PRIu64 " bytes, not a whole 2048-byte sector",
                          file.size() - whole));
  if (!st.opt->tolerant)
    add_error(r, r.sectors ? r.sectors - 1 : 0, whole ? whole - SECTOR_SIZE : 0,
              "no end sector: the file does not end with the program end code");
  else
    report_note(r, "no program end code");
}

// Units, AC-3 sub-stream headers, decoding times and the buffer model of one stream.
void finish_stream(check_state& st, stream_state& ss) {
  ps_stream_stats& ps = *ss.stats;
  if (ps.packets == 0) return;
  bool is_audio = ps.stream_id != VIDEO_STREAM_ID;
  es_units units = ps.stream_id == VIDEO_STREAM_ID    ? find_video_units(ps.es)
                   : ps.stream_id == PRIVATE_STREAM_1 ? find_ac3_units(ps.es)
                                                      : find_mpeg_audio_units(ps.es);
  if (units.sync_losses)
    report_note(*st.report, "stream 0x%02X: %" PRIu64 " places where no frame follows the last",
                ps.stream_id, units.sync_losses);
  if (units.last_truncated)
    report_note(*st.report, "stream 0x%02X: the last frame is cut short", ps.stream_id);
  if (ps.stream_id == PRIVATE_STREAM_1) check_ac3_headers(ss.packets, units, *st.report);
  // The mode decides the last argument here: it is true only when the check is not tolerant.
  assign_decode_times(ss.packets, units, is_audio, *st.report, ps, !st.opt->tolerant);
  measure_buffer(ss.packets, units, *st.report, ps, st.opt->strict_buffer);
  // Nothing in the sector walk sets this count, so the note has to follow the calls above that
  // receive `ps`.
  if (ps.stamp_mismatches)
    report_note(*st.report,
                "stream 0x%02X: %" PRIu64
                " time stamps differ from the frame durations, by up "
                "to %.3f ms",
                ps.stream_id, ps.stamp_mismatches, static_cast<double>(ps.max_stamp_error) / 27000);
}

void add_layout_notes(check_state& st) {
  ps_report& r = *st.report;
  if (st.coding_changes) report_note(r, "the audio coding changes %u times", st.coding_changes);
  if (r.shared_scr_packs)
    report_note(r, "%u packs share the SCR of the pack before them (longest run %u)",
                r.shared_scr_packs, r.longest_scr_run);
  if (r.groups_inside_packets)
    report_note(r, "%u group or sequence headers begin inside a video packet",
                r.groups_inside_packets);
  if (r.early_packs)
    report_note(r, "%" PRIu64 " packs start before the previous pack has arrived at its rate",
                r.early_packs);
  if (r.max_scr_gap > MAX_SCR_GAP)
    report_note(r, "SCR gap of %.3f s, ISO/IEC 13818-1 allows 0.7 s",
                static_cast<double>(r.max_scr_gap) / 27e6);
  if (r.padding_packs) report_note(r, "%u packs of padding alone", r.padding_packs);
  if (st.pts_before_dts && !st.opt->check_timing)
    report_note(r, "%" PRIu64 " packets with PTS earlier than DTS", st.pts_before_dts);
  if (st.skipped_packets)
    report_note(r, "%" PRIu64 " packets of other streams skipped", st.skipped_packets);
  if (st.foreign_substreams)
    report_note(r, "%" PRIu64 " private stream 1 packets of other sub-streams skipped",
                st.foreign_substreams);
  if (r.system_headers && st.opt->tolerant) report_note(r, "%u system headers", r.system_headers);
}

}  // namespace

std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  return text;
}

void report_error(ps_report& report, uint32_t sector, uint64_t offset, const char* format, ...) {
  va_list args;
  va_start(args, format);
  add_error(report, sector, offset, vformat(format, args));
  va_end(args);
}

void report_note(ps_report& report, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report.notes.push_back(vformat(format, args));
  va_end(args);
}

const ps_stream_stats* ps_report::audio() const {
  // AC-3 wins when a file holds both codings; null means that no audio packet was taken.
  if (ac3.packets) return &ac3;
  if (mpeg_audio.packets) return &mpeg_audio;
  return nullptr;
}

ps_report check_program_stream(std::span<const uint8_t> file, const ps_check_options& options) {
  ps_report report;
  check_state st;
  // The state keeps pointers into `report`, so it is used only inside this function, before the
  // report is returned.
  st.reset(options, report);
  if (file.empty()) {
    add_error(report, 0, 0, "empty file");
    return report;
  }
  check_sectors(st, file);
  // The order fixes the order of the notes and errors: video first, then AC-3, then MPEG audio.
  for (stream_state* ss : {&st.video, &st.ac3, &st.mpeg_audio}) finish_stream(st, *ss);
  add_layout_notes(st);
  return report;
}

namespace {

std::string format_stream(const ps_stream_stats& s) {
  std::string out =
      format_text("stream 0x%02X: %" PRIu64 " packets, %" PRIu64 " payload bytes, %" PRIu64
                  " access units, %zu time stamps, first PTS %" PRId64 ", last PTS %" PRId64 "\n",
                  s.stream_id, s.packets, s.payload_bytes, s.access_units, s.stamps.size(),
                  s.first_pts, s.last_pts);
  for (const ps_pstd& p : s.pstd)
    out += format_text("  P-STD at sector %u: scale %u, %u bytes\n", p.sector, p.scale, p.size);
  // A size of 0 means that none was known at the peak, and the percentage would divide by it.
  if (s.buffer_at_peak)
    out +=
        format_text("  buffer: peak %" PRIu64 " of %u bytes (%.1f%%) at sector %u\n",
                    s.max_occupancy, s.buffer_at_peak,
                    100.0 * static_cast<double>(s.max_occupancy) / s.buffer_at_peak, s.peak_sector);
  else
    out += format_text("  buffer: peak %" PRIu64 " bytes at sector %u, no size announced\n",
                       s.max_occupancy, s.peak_sector);
  out += format_text("  overflows %" PRIu64 ", underflows %" PRIu64 ", late packets %" PRIu64
                     " (worst %.3f ms), stamp mismatches %" PRIu64 "\n",
                     s.overflows, s.underflows, s.late_packets,
                     static_cast<double>(s.max_late) / 27000, s.stamp_mismatches);
  return out;
}

}  // namespace

std::string format_report(const ps_report& r) {
  std::string out = format_text("%u sectors, %u packs, end code %s, program_mux_rate %u\n",
                                r.sectors, r.packs, r.end_code ? "yes" : "no", r.mux_rate);
  out += format_text("SCR %" PRId64 " to %" PRId64 " (27 MHz)\n", r.first_scr, r.last_scr);
  if (r.nav_packs)
    out += format_text("NAV packs %u, groups of pictures %u\n", r.nav_packs, r.group_starts);
  if (!r.padding_sizes.empty()) {
    out += "padding packets (size x count):";
    for (const auto& [size, count] : r.padding_sizes) out += format_text(" %ux%u", size, count);
    out += "\n";
  }
  for (const ps_stream_stats* s : {&r.video, &r.ac3, &r.mpeg_audio})
    if (s->packets) out += format_stream(*s);
  for (const std::string& n : r.notes) out += "note: " + n + "\n";
  for (const std::string& e : r.errors) out += "error: " + e + "\n";
  if (r.error_count > r.errors.size())
    out += format_text("error: ... and %" PRIu64 " more\n", r.error_count - r.errors.size());
  out += format_text("%" PRIu64 " errors\n", r.error_count);
  return out;
}

ps_report check_program_stream_file(const std::string& path, const ps_check_options& options) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as no bytes at all, so it shows up in the report as the
  // error "empty file".
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The span only views `bytes`, which lives until the call has returned; the payload is copied
  // into the report.
  return check_program_stream({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                              options);
}

// Default options apart from strict_buffer, which finish_stream hands to the buffer model.
ps_report check_program_stream_strictly(const std::string& path) {
  ps_check_options strict;
  strict.strict_buffer = true;
  return check_program_stream_file(path, strict);
}
