#include "tests/tools/ps_check/ps_timing.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <utility>

namespace {

constexpr int64_t CLOCK_HZ = 27000000;    // system clock, ticks per second
constexpr int64_t STAMP_TOLERANCE = 600;  // 27 MHz ticks: two 90 kHz ticks of rounding
constexpr uint32_t AC3_FRAME_SAMPLES = 1536;
constexpr uint8_t PICTURE_START = 0x00;
constexpr uint8_t SEQUENCE_HEADER = 0xB3;
constexpr uint8_t EXTENSION_START = 0xB5;
constexpr uint8_t GROUP_START = 0xB8;

struct frame_rate {
  uint32_t num, den;
};
// MPEG-2 frame_rate_code 1..8 (ISO/IEC 13818-2 table 6-4).
constexpr frame_rate FRAME_RATES[8] = {{24000, 1001}, {24, 1}, {25, 1},       {30000, 1001},
                                       {30, 1},       {50, 1}, {60000, 1001}, {60, 1}};

// AC-3 bit rates by frmsizecod / 2, kbit/s (ATSC A/52 table 5.18).
constexpr uint32_t AC3_KBPS[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                   192, 224, 256, 320, 384, 448, 512, 576, 640};
constexpr uint32_t AC3_RATES[3] = {48000, 44100, 32000};

// MPEG audio bit rates, kbit/s (ISO/IEC 11172-3 and 13818-3): MPEG-1 Layers I, II, III, then
// the low sampling frequencies' Layer I and Layers II and III.
constexpr uint32_t MPA_KBPS[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};
constexpr uint32_t MPA_RATES[3] = {44100, 48000, 32000};

// One parsed audio frame header; size 0 when the bytes are no header.
struct audio_frame {
  uint32_t size = 0;  // bytes
  uint32_t rate = 0;  // Hz
  uint32_t samples = 0;
};

audio_frame parse_ac3_header(const std::vector<uint8_t>& es, uint64_t at) {
  audio_frame f;
  if (at + 6 > es.size() || es[at] != 0x0B || es[at + 1] != 0x77) return f;
  // The frame layout is syncword, CRC, fscod and frmsizecod; a damaged bsid leaves the frame
  // where it is (the sub-stream header counts it), so it is not checked.
  uint32_t fscod = es[at + 4] >> 6, frmsizecod = es[at + 4] & 0x3F;
  if (fscod == 3 || frmsizecod >= 38) return f;
  uint32_t kbps = AC3_KBPS[frmsizecod / 2];
  uint32_t words = fscod == 0   ? 2 * kbps
                   : fscod == 2 ? 3 * kbps
                                : kbps * 96000 / 44100 + (frmsizecod & 1);
  f.size = 2 * words;
  f.rate = AC3_RATES[fscod];
  f.samples = AC3_FRAME_SAMPLES;
  return f;
}

audio_frame parse_mpeg_audio_header(const std::vector<uint8_t>& es, uint64_t at) {
  audio_frame f;
  if (at + 4 > es.size() || es[at] != 0xFF || (es[at + 1] & 0xE0) != 0xE0) return f;
  uint32_t version = (es[at + 1] >> 3) & 3, layer_bits = (es[at + 1] >> 1) & 3;
  uint32_t rate_index = (es[at + 2] >> 2) & 3, kbps_index = es[at + 2] >> 4;
  uint32_t padding = (es[at + 2] >> 1) & 1;
  // Version 0 is the unofficial MPEG 2.5, layer bits 0 are reserved.
  if (version < 2 || layer_bits == 0 || rate_index == 3 || kbps_index == 0 || kbps_index == 15)
    return f;
  uint32_t layer = 4 - layer_bits;
  bool mpeg1 = version == 3;
  uint32_t kbps = MPA_KBPS[mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4)][kbps_index];
  uint32_t rate = MPA_RATES[rate_index] >> (mpeg1 ? 0 : 1);
  f.samples = layer == 1 ? 384 : (layer == 3 && !mpeg1 ? 576 : 1152);
  f.size = layer == 1 ? (12000 * kbps / rate + padding) * 4
                      : f.samples / 8 * 1000 * kbps / rate + padding;
  f.rate = rate;
  return f;
}

// Every sampling rate of AC-3 and MPEG audio divides this.
constexpr uint32_t RATE_LCM = 14112000;

using header_parser = audio_frame (*)(const std::vector<uint8_t>&, uint64_t);

// A header that parses, at the stream's sampling rate once that is known (0: any): a decoder
// locked on a stream takes a frame of another rate for damage.
bool frame_at(const std::vector<uint8_t>& es, uint64_t at, header_parser parse, uint32_t rate) {
  audio_frame f = parse(es, at);
  return f.size && (rate == 0 || f.rate == rate);
}

// The next offset from `at` where a frame header parses, or the stream size. A decoder
// regaining sync (`confirmed`) also wants another header behind the frame, or the stream's end.
uint64_t find_frame(const std::vector<uint8_t>& es, uint64_t at, header_parser parse,
                    bool confirmed, uint32_t rate = 0) {
  for (; at < es.size(); ++at) {
    if (!frame_at(es, at, parse, rate)) continue;
    uint64_t after = at + parse(es, at).size;
    if (!confirmed || after >= es.size() || frame_at(es, after, parse, rate)) return at;
  }
  return es.size();
}

// Each unit's share of the stream runs to the next unit's start.
void set_unit_bytes(es_units& u, uint64_t es_size) {
  u.es_size = es_size;
  for (size_t k = 0; k < u.units.size(); ++k) {
    uint64_t end = k + 1 < u.units.size() ? u.units[k + 1].start : es_size;
    u.units[k].bytes = end - u.units[k].start;
  }
}

// A header inside a frame of the walk that another header follows is damage too: a
// multiplexer that met it first may have framed the bytes it claims otherwise. Marks them.
void mark_stray_headers(const std::vector<uint8_t>& es, header_parser parse, es_units& u) {
  size_t next_unit = 0;
  for (uint64_t at = 0; at < es.size(); ++at) {
    while (next_unit < u.units.size() && u.units[next_unit].anchor < at) ++next_unit;
    if (next_unit < u.units.size() && u.units[next_unit].anchor == at) continue;
    // Random bytes that pass for a header are common; one that another header follows is not.
    uint32_t size = parse(es, at).size;
    if (size && (at + size >= es.size() || parse(es, at + size).size))
      u.damaged.emplace_back(at, at + size);
  }
}

// A frame of another sampling rate right behind the last, and another of that rate behind it:
// the stream changes its rate there (a recording joined to another).
bool rate_changes_at(const std::vector<uint8_t>& es, uint64_t at, header_parser parse) {
  audio_frame f = parse(es, at);
  if (!f.size) return false;
  uint64_t after = at + f.size;
  return after >= es.size() || frame_at(es, after, parse, f.rate);
}

// Frames follow each other by their header sizes; where one does not, the walk looks for the
// next header from inside the frame before and counts a sync loss. Unit ticks count 1/RATE_LCM
// seconds, so that frames of every sampling rate share them.
es_units find_audio_units(const std::vector<uint8_t>& es, header_parser parse) {
  es_units u;
  u.tick_num = CLOCK_HZ;
  u.tick_den = RATE_LCM;
  uint64_t at = find_frame(es, 0, parse, false);
  uint32_t rate = 0;
  while (at < es.size()) {
    audio_frame f = parse(es, at);
    rate = f.rate;
    es_unit unit;
    unit.start = u.units.empty() ? 0 : at;
    unit.anchor = at;
    unit.ticks = uint64_t{f.samples} * (RATE_LCM / f.rate);
    u.units.push_back(unit);
    uint64_t next = at + f.size;
    if (next > es.size()) u.last_truncated = true;
    if (next >= es.size()) break;
    if (frame_at(es, next, parse, rate) || rate_changes_at(es, next, parse)) {
      at = next;
      continue;
    }
    // A frame cut short by lost bytes, or a damaged header: a decoder regains sync from
    // inside it.
    ++u.sync_losses;
    uint64_t lost_at = at;
    at = find_frame(es, at + 1, parse, true, rate);
    // The frame where sync is regained is as uncertain as the one before.
    uint64_t regained_end = at < es.size() ? at + parse(es, at).size : es.size();
    u.damaged.emplace_back(lost_at, regained_end);
  }
  mark_stray_headers(es, parse, u);
  set_unit_bytes(u, es.size());
  return u;
}

// The ES offset of the next start code prefix 00 00 01 at or after `at`, or the stream size.
uint64_t next_start_code(const std::vector<uint8_t>& es, uint64_t at) {
  for (; at + 3 < es.size(); ++at) {
    if (es[at + 2] > 1) {
      at += 2;  // no prefix can end before at + 3
      continue;
    }
    if (es[at] == 0 && es[at + 1] == 0 && es[at + 2] == 1) return at;
  }
  return es.size();
}

// The field tick of the first sequence header (with its extension's frame rate factors).
void read_frame_rate(const std::vector<uint8_t>& es, uint64_t at, es_units& u) {
  if (u.tick_num || at + 8 > es.size()) return;
  uint32_t code = es[at + 7] & 0x0F;
  if (code < 1 || code > 8) return;
  frame_rate r = FRAME_RATES[code - 1];
  uint64_t ext = next_start_code(es, at + 4);
  if (ext + 10 <= es.size() && es[ext + 3] == EXTENSION_START && (es[ext + 4] >> 4) == 1) {
    r.num *= ((es[ext + 9] >> 5) & 3) + 1;
    r.den *= (es[ext + 9] & 0x1F) + 1;
  }
  u.tick_num = static_cast<uint64_t>(CLOCK_HZ) * r.den;
  u.tick_den = 2ull * r.num;
}

}  // namespace

// A picture's unit begins at the first sequence or GOP header after the previous picture, or at
// its own picture start code; bytes before the first picture belong to the first unit.
es_units find_video_units(const std::vector<uint8_t>& es) {
  es_units u;
  es_unit cur;
  bool have_picture = false;
  uint64_t next_start = es.size();  // a header that opens the next unit, when seen
  for (uint64_t at = next_start_code(es, 0); at < es.size(); at = next_start_code(es, at + 3)) {
    uint8_t code = es[at + 3];
    if (code == SEQUENCE_HEADER) read_frame_rate(es, at, u);
    if ((code == SEQUENCE_HEADER || code == GROUP_START) && have_picture && next_start == es.size())
      next_start = at;
    if (code == EXTENSION_START && have_picture && at + 7 <= es.size() && (es[at + 4] >> 4) == 8)
      cur.ticks = (es[at + 6] & 3) == 3 ? 2 : 1;  // picture_structure: frame or one field
    if (code != PICTURE_START) continue;
    if (have_picture) {
      u.units.push_back(cur);
      cur = es_unit{};
      cur.start = next_start == es.size() ? at : next_start;
    }
    cur.anchor = at;
    cur.ticks = 2;
    have_picture = true;
    next_start = es.size();
  }
  if (have_picture) u.units.push_back(cur);
  set_unit_bytes(u, es.size());
  return u;
}

es_units find_ac3_units(const std::vector<uint8_t>& es) {
  return find_audio_units(es, parse_ac3_header);
}

es_units find_mpeg_audio_units(const std::vector<uint8_t>& es) {
  return find_audio_units(es, parse_mpeg_audio_header);
}

namespace {

// Walks packets and units together: for each packet, the range of units whose anchor lies in
// its payload. Both lists are in elementary stream order.
class unit_cursor {
 public:
  explicit unit_cursor(const es_units& u) : u_(u) {}
  // Advances to the packet [a, a + n) and returns the index of its first unit; `count` is set
  // to the number of units that begin in it.
  size_t enter(uint64_t a, uint64_t n, size_t& count) {
    while (next_ < u_.units.size() && u_.units[next_].anchor < a) ++next_;
    size_t first = next_;
    while (next_ < u_.units.size() && u_.units[next_].anchor < a + n) ++next_;
    count = next_ - first;
    return first;
  }

 private:
  const es_units& u_;
  size_t next_ = 0;
};

}  // namespace

// The count is the number of frames whose syncword begins in the payload; the pointer is the
// offset of the first of them + 1 counted from the byte after the pointer field (the bytes of a
// split frame that continue at the payload start, + 1). When no frame begins, both conventions in
// use pass: 0, or the continuing bytes + 1 as if the next frame began right after them.
namespace {

// The packet's bytes [at, at + n) meet a span where the frames lost their sync.
bool meets_damage(const es_units& u, uint64_t at, uint64_t n) {
  for (const auto& [from, to] : u.damaged)
    if (from < at + n && at < to + 1) return true;
  return false;
}

}  // namespace

void check_ac3_headers(const std::vector<ps_packet>& packets, const es_units& units,
                       ps_report& report) {
  unit_cursor cursor(units);
  uint32_t in_damage = 0;
  for (const ps_packet& p : packets) {
    if (p.ac3_count < 0) continue;
    size_t count = 0;
    size_t first = cursor.enter(p.es_offset, p.es_bytes, count);
    uint64_t next = first < units.units.size() ? units.units[first].anchor : units.es_size;
    int64_t pointer = static_cast<int64_t>(next - p.es_offset) + 1;
    // Where frames lost their sync or hold stray headers, a multiplexer that framed the
    // damage otherwise than this walk counts other frames: noted, not an error.
    bool agrees = p.ac3_count == static_cast<int32_t>(count) &&
                  (p.ac3_pointer == pointer || (count == 0 && p.ac3_pointer == 0));
    if (!agrees && meets_damage(units, p.es_offset, p.es_bytes)) {
      ++in_damage;
      continue;
    }
    if (p.ac3_count != static_cast<int32_t>(count))
      report_error(report, p.sector, p.offset,
                   "AC-3 sub-stream header counts %d frames, %zu begin in the packet", p.ac3_count,
                   count);
    if (p.ac3_pointer == pointer || (count == 0 && p.ac3_pointer == 0)) continue;
    if (count)
      report_error(report, p.sector, p.offset,
                   "AC-3 first access unit pointer %d, expected %" PRId64, p.ac3_pointer, pointer);
    else
      report_error(report, p.sector, p.offset,
                   "AC-3 first access unit pointer %d, expected %" PRId64 " or 0 (no frame begins)",
                   p.ac3_pointer, pointer);
  }
  if (in_damage)
    report_note(report, "%u AC-3 sub-stream headers next to lost frame sync count other frames",
                in_damage);
}

namespace {

int64_t ticks_to_clock(const es_units& u, uint64_t ticks) {
  // In long double: the product outgrows 64 bits over hours of audio.
  return static_cast<int64_t>(static_cast<long double>(ticks) * u.tick_num / u.tick_den);
}

// Units without a stamp decode their predecessor's duration after it; those before the first
// stamp are counted back from it.
void interpolate(es_units& u, size_t first_stamped) {
  std::vector<es_unit>& units = u.units;
  uint64_t back = 0;
  for (size_t k = first_stamped; k-- > 0;) {
    back += units[k].ticks;
    units[k].decode = units[first_stamped].decode - ticks_to_clock(u, back);
  }
  for (size_t k = first_stamped + 1; k < units.size(); ++k)
    if (!units[k].stamped)
      units[k].decode = units[k - 1].decode + ticks_to_clock(u, units[k - 1].ticks);
}

// Audio stamps against the sum of the frame durations since a reference stamp, so that a drift
// from rounded frame durations shows as it grows. A stamp half a frame or more away is a
// discontinuity and becomes the new reference.
void measure_stamp_drift(const es_units& u, size_t first_stamped, ps_stream_stats& stats) {
  const std::vector<es_unit>& units = u.units;
  size_t origin = first_stamped;
  uint64_t since = 0;
  for (size_t k = first_stamped + 1; k < units.size(); ++k) {
    since += units[k - 1].ticks;
    if (!units[k].stamped) continue;
    int64_t error = std::llabs(units[k].decode - units[origin].decode - ticks_to_clock(u, since));
    if (error <= STAMP_TOLERANCE) continue;
    ++stats.stamp_mismatches;
    stats.max_stamp_error = std::max(stats.max_stamp_error, error);
    if (2 * error < ticks_to_clock(u, units[k - 1].ticks)) continue;
    origin = k;
    since = 0;
  }
}

}  // namespace

void assign_decode_times(const std::vector<ps_packet>& packets, es_units& units, bool is_audio,
                         ps_report& report, ps_stream_stats& stats, bool strict) {
  unit_cursor cursor(units);
  uint64_t orphans = 0;
  for (const ps_packet& p : packets) {
    size_t count = 0;
    size_t first = cursor.enter(p.es_offset, p.es_bytes, count);
    if (p.pts == NO_TIME && p.dts == NO_TIME) continue;
    if (count) {
      units.units[first].decode = 300 * (p.dts != NO_TIME ? p.dts : p.pts);
      units.units[first].stamped = true;
      continue;
    }
    ++orphans;
    // An audio multiplexer that regained sync elsewhere than this walk stamps other frames.
    if (strict && meets_damage(units, p.es_offset, p.es_bytes)) continue;
    if (strict)
      report_error(report, p.sector, p.offset,
                   "stream 0x%02X: time stamp in a packet in which no access unit begins",
                   stats.stream_id);
  }
  if (orphans && !strict)
    report_note(report, "stream 0x%02X: %" PRIu64 " time stamps in packets where no unit begins",
                stats.stream_id, orphans);
  stats.access_units = units.units.size();
  auto first_stamped = std::find_if(units.units.begin(), units.units.end(),
                                    [](const es_unit& x) { return x.stamped; });
  if (first_stamped == units.units.end()) return;
  size_t first = static_cast<size_t>(first_stamped - units.units.begin());
  interpolate(units, first);
  if (is_audio) measure_stamp_drift(units, first, stats);
}

namespace {

// The first overflow or underflow of a stream: an error with --strict-buffer, else a note.
void report_finding(ps_report& report, bool as_error, const ps_packet& p, const std::string& text) {
  if (as_error)
    report_error(report, p.sector, p.offset, "%s", text.c_str());
  else
    report_note(report, "sector %u: %s", p.sector, text.c_str());
}

// Access units whose last byte arrives after their decoding time.
void count_underflows(const std::vector<ps_packet>& packets, const es_units& units,
                      ps_report& report, ps_stream_stats& stats, bool strict_buffer) {
  size_t k = 0;
  for (const es_unit& unit : units.units) {
    if (!unit.bytes) continue;
    uint64_t last = unit.start + unit.bytes - 1;
    while (k < packets.size() && packets[k].es_offset + packets[k].es_bytes <= last) ++k;
    if (k == packets.size()) break;
    if (packets[k].arrival <= unit.decode) continue;
    if (++stats.underflows > 1) continue;
    double ms = static_cast<double>(packets[k].arrival - unit.decode) / 27000.0;
    report_finding(report, strict_buffer, packets[k],
                   format_text("stream 0x%02X: access unit at ES offset %" PRIu64
                               " is complete only %.3f ms after its decoding time",
                               stats.stream_id, unit.anchor, ms));
  }
}

}  // namespace

// At equal times a payload enters before a unit leaves, which gives the larger occupancy.
void measure_buffer(const std::vector<ps_packet>& packets, const es_units& units, ps_report& report,
                    ps_stream_stats& stats, bool strict_buffer) {
  if (std::none_of(units.units.begin(), units.units.end(),
                   [](const es_unit& x) { return x.stamped; }))
    return;
  std::vector<const ps_packet*> arrivals;
  arrivals.reserve(packets.size());
  for (const ps_packet& p : packets) arrivals.push_back(&p);
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const ps_packet* a, const ps_packet* b) { return a->arrival < b->arrival; });
  std::vector<std::pair<int64_t, uint64_t>> removals;
  removals.reserve(units.units.size());
  for (const es_unit& u : units.units) removals.emplace_back(u.decode, u.bytes);
  std::stable_sort(removals.begin(), removals.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  int64_t occupancy = 0;
  size_t j = 0;
  for (const ps_packet* p : arrivals) {
    for (; j < removals.size() && removals[j].first < p->arrival; ++j)
      occupancy -= static_cast<int64_t>(removals[j].second);
    occupancy += p->es_bytes;
    if (occupancy > static_cast<int64_t>(stats.max_occupancy)) {
      stats.max_occupancy = static_cast<uint64_t>(occupancy);
      stats.peak_sector = p->sector;
      stats.buffer_at_peak = p->buffer_size;
    }
    if (!p->buffer_size || occupancy <= static_cast<int64_t>(p->buffer_size)) continue;
    if (++stats.overflows > 1) continue;
    report_finding(report, strict_buffer, *p,
                   format_text("stream 0x%02X: decoder buffer holds %" PRId64
                               " bytes, more than the %u announced",
                               stats.stream_id, occupancy, p->buffer_size));
  }
  count_underflows(packets, units, report, stats, strict_buffer);
}
