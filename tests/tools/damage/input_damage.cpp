/*
 * Damages a transport stream held in a string, in reproducible ways. The byte and unit editors
 * work on any data, while the others step through whole packets and change header bits, payloads,
 * clocks or program tables. Random damage comes from a damage_rng seeded by the caller, so the
 * same arguments give the same bytes. Packets are counted from byte 0, so an edit that moves the
 * packet grid, such as dropping a few bytes, has to come after the packet-level ones.
 */
#include "tests/tools/damage/input_damage.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr uint8_t SYNC_BYTE = 0x47;
constexpr uint64_t TIME_MASK = (uint64_t(1) << 33) - 1;  // 33-bit 90 kHz clock
constexpr uint8_t PMT_TABLE_ID = 0x02;
constexpr size_t MAX_PMT_STREAMS = 32;
constexpr uint16_t NULL_PID = 0x1FFF;

// There is no bounds check: index must be below packet_count. The pointer goes stale once the
// string is resized.
uint8_t* packet_at(std::string& ts, size_t index) {
  return reinterpret_cast<uint8_t*>(ts.data()) + index * TS_PACKET_SIZE;
}

size_t packet_count(const std::string& ts) {
  return ts.size() / TS_PACKET_SIZE;
}

uint16_t packet_pid(const uint8_t* p) {
  return uint16_t((p[1] & 0x1F) << 8 | p[2]);
}

// A packet the damage may touch: in sync and on the chosen PID.
bool selected(const uint8_t* p, uint16_t pid) {
  return p[0] == SYNC_BYTE && (pid == ALL_PIDS || packet_pid(p) == pid);
}

// Where the payload starts; TS_PACKET_SIZE when the packet has none.
size_t payload_offset(const uint8_t* p) {
  // Bit 0 announces a payload, bit 1 an adaptation field. The length byte p[4] does not count
  // itself, so a length of 7 puts the payload at 5 + 7 = 12. An overlong length is cut to the
  // packet end, which reads as no payload.
  unsigned control = p[3] >> 4 & 3;
  if (!(control & 1)) return TS_PACKET_SIZE;
  size_t offset = control & 2 ? 5 + size_t(p[4]) : 4;
  return std::min(offset, TS_PACKET_SIZE);
}

// A PTS or DTS field: 4 prefix bits, then the 33 bits in pieces of 3, 15 and 15, each
// followed by a marker bit.
uint64_t read_time(const uint8_t* f) {
  return uint64_t(f[0] >> 1 & 7) << 30 | uint64_t(f[1]) << 22 | uint64_t(f[2] >> 1) << 15 |
         uint64_t(f[3]) << 7 | f[4] >> 1;
}

// Keeps the four prefix bits and sets the marker bits; bits of t above 32 are dropped. For 90000
// the last four bytes become 00 05 BF 21, from which read_time gets 65536 + 24448 + 16 back.
void write_time(uint8_t* f, uint64_t t) {
  f[0] = uint8_t((f[0] & 0xF0) | (t >> 29 & 0x0E) | 1);
  f[1] = uint8_t(t >> 22);
  f[2] = uint8_t((t >> 14 & 0xFE) | 1);
  f[3] = uint8_t(t >> 7);
  f[4] = uint8_t((t << 1 & 0xFE) | 1);
}

// Calls `edit` with the PTS field and the DTS field (nullptr when absent) of every selected
// PES header that lies whole in its packet.
void for_each_pes_time(std::string& ts, const pes_select& which,
                       const std::function<void(uint8_t* pts, uint8_t* dts)>& edit) {
  for (size_t i = which.from; i < packet_count(ts); ++i) {
    uint8_t* p = packet_at(ts, i);
    if (!selected(p, which.pid) || !(p[1] & 0x40)) continue;
    size_t at = payload_offset(p);
    // 9 fixed header bytes, 5 of PTS and 5 of DTS; a header with a PTS alone needs the same room
    // here.
    if (at + 19 > TS_PACKET_SIZE) continue;
    uint8_t* h = p + at;
    // The start code 00 00 01 and the top bits 10 in byte 6 mark an MPEG-2 PES header, which keeps
    // sections and other payloads out.
    if (h[0] || h[1] || h[2] != 1 || (h[6] & 0xC0) != 0x80) continue;
    unsigned flags = h[7] >> 6;
    if (!(flags & 2)) continue;
    edit(h + 9, flags == 3 ? h + 14 : nullptr);
    // Reached only after an edit, so only_first means the first matching header with a PTS, not
    // the first packet.
    if (which.only_first) return;
  }
}

// ISO/IEC 13818-1 CRC_32: polynomial 0x04C11DB7, no reflection, no final inversion.
uint32_t crc32_mpeg(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= uint32_t(data[i]) << 24;
    for (int b = 0; b < 8; ++b) crc = crc & 0x80000000 ? crc << 1 ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

// The section that starts in a packet with payload_unit_start_indicator, when it lies whole
// in the packet; its length counts the 3-byte section header.
uint8_t* section_in(uint8_t* p, size_t* length) {
  size_t at = payload_offset(p);
  if (!(p[1] & 0x40) || at + 4 > TS_PACKET_SIZE) return nullptr;
  at += 1 + p[at];  // pointer_field
  if (at + 3 > TS_PACKET_SIZE) return nullptr;
  uint8_t* s = p + at;
  *length = 3 + (size_t(s[1] & 0x0F) << 8 | s[2]);
  // 16 bytes is a PMT without streams (12 + CRC) or a PAT with one entry (8 + 4 + CRC), so callers
  // can read up to s[11] and subtract the CRC without underflow.
  return at + *length <= TS_PACKET_SIZE && *length >= 16 ? s : nullptr;
}

// The PID of the first program's PMT, from the first PAT section; ALL_PIDS when none.
uint16_t find_pmt_pid(std::string& ts) {
  for (size_t i = 0; i < packet_count(ts); ++i) {
    uint8_t* p = packet_at(ts, i);
    size_t length = 0;
    uint8_t* s = selected(p, 0) ? section_in(p, &length) : nullptr;
    if (!s || s[0] != 0) continue;
    // Entries of 4 bytes lie between the 8-byte header and the CRC. Program number 0 names the
    // network PID, not a PMT, and is passed over.
    for (size_t e = 8; e + 4 <= length - 4; e += 4) {
      if (s[e] || s[e + 1]) return uint16_t((s[e + 2] & 0x1F) << 8 | s[e + 3]);
    }
  }
  return ALL_PIDS;
}

void rewrite_pmt_section(uint8_t* s, size_t length,
                         const std::function<void(std::span<pmt_stream>)>& edit) {
  pmt_stream streams[MAX_PMT_STREAMS];
  uint8_t* entries[MAX_PMT_STREAMS];
  size_t n = 0;
  size_t end = length - 4;  // CRC_32
  // The first entry follows the program descriptors, and each entry is 5 bytes plus its own
  // descriptors: with no program descriptors and 6 bytes in the first entry, entries start at 12
  // and 23. Streams past MAX_PMT_STREAMS stay as they are.
  for (size_t e = 12 + (size_t(s[10] & 0x0F) << 8 | s[11]); e + 5 <= end && n < MAX_PMT_STREAMS;
       e += 5 + (size_t(s[e + 3] & 0x0F) << 8 | s[e + 4])) {
    entries[n] = s + e;
    streams[n++] = {s[e], uint16_t((s[e + 1] & 0x1F) << 8 | s[e + 2])};
  }
  edit(std::span<pmt_stream>(streams, n));
  for (size_t k = 0; k < n; ++k) {
    entries[k][0] = streams[k].type;
    entries[k][1] = uint8_t((entries[k][1] & 0xE0) | (streams[k].pid >> 8 & 0x1F));
    entries[k][2] = uint8_t(streams[k].pid);
  }
  // Types and PIDs are overwritten in place, so the section keeps its length, but readers reject
  // it unless the CRC matches the new bytes.
  uint32_t crc = crc32_mpeg(s, end);
  for (int b = 0; b < 4; ++b) s[end + b] = uint8_t(crc >> (24 - 8 * b));
}

}  // namespace

// Steps the state by a fixed odd constant and mixes a copy with shifts and multiplications, all
// modulo 2^64, so a seed gives the same sequence on every machine.
uint64_t damage_rng::next() {
  uint64_t z = (state += 0x9E3779B97F4A7C15);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

// n must not be 0.
uint64_t damage_rng::below(uint64_t n) {
  return next() % n;
}

void truncate_at(std::string& bytes, size_t offset) {
  if (offset < bytes.size()) bytes.resize(offset);
}

// The range is cut to the end of the data; length must be at least 1 when count is. The same bit
// may be drawn twice and flipped back, so count is the most bits that can differ.
void flip_bits(std::string& bytes, size_t count, uint64_t seed, size_t from, size_t length) {
  if (from >= bytes.size()) return;
  length = std::min(length, bytes.size() - from);
  damage_rng rng{seed};
  for (size_t i = 0; i < count; ++i) {
    size_t at = from + rng.below(length);
    bytes[at] = char(bytes[at] ^ (1 << rng.below(8)));
  }
}

void zero_run(std::string& bytes, size_t offset, size_t length) {
  if (offset >= bytes.size()) return;
  std::fill_n(bytes.begin() + offset, std::min(length, bytes.size() - offset), '\0');
}

void drop_units(std::string& bytes, size_t unit, size_t first, size_t count) {
  size_t at = first * unit;
  if (at < bytes.size()) bytes.erase(at, count * unit);
}

void duplicate_units(std::string& bytes, size_t unit, size_t first, size_t count) {
  size_t at = first * unit;
  if (at >= bytes.size()) return;
  std::string run = bytes.substr(at, count * unit);
  // run may be shorter than count units at the end of the data, so its real size places the copy
  // right behind it.
  bytes.insert(at + run.size(), run);
}

void swap_units(std::string& bytes, size_t unit, size_t a, size_t b, size_t count) {
  size_t run = count * unit;
  // The runs must be whole, with a before b and no overlap, or nothing changes: a = 2, count = 3,
  // b = 4 is refused since 5 > 4.
  if (a + count > b || (b + count) * unit > bytes.size()) return;
  std::swap_ranges(bytes.begin() + a * unit, bytes.begin() + a * unit + run,
                   bytes.begin() + b * unit);
}

void zero_payloads(std::string& ts, size_t first, size_t count, uint16_t pid) {
  for (size_t i = first; i < std::min(first + count, packet_count(ts)); ++i) {
    uint8_t* p = packet_at(ts, i);
    // Header and adaptation field survive, so PID, continuity and PCR still read correctly. count
    // covers packets of all PIDs in the range, not just the selected ones.
    if (selected(p, pid)) std::memset(p + payload_offset(p), 0, TS_PACKET_SIZE - payload_offset(p));
  }
}

void break_continuity(std::string& ts, size_t first, size_t count, uint16_t pid) {
  for (size_t i = first; i < std::min(first + count, packet_count(ts)); ++i) {
    uint8_t* p = packet_at(ts, i);
    // Adds 7 modulo 16, so 12 becomes 3. Touched packets move by the same step, so the counter
    // jumps where the range begins and ends, not inside it.
    if (selected(p, pid)) p[3] = uint8_t((p[3] & 0xF0) | ((p[3] + 7) & 0x0F));
  }
}

void flag_packets(std::string& ts, size_t first, size_t count, uint64_t seed, uint16_t pid) {
  damage_rng rng{seed};
  for (size_t i = first; i < std::min(first + count, packet_count(ts)); ++i) {
    uint8_t* p = packet_at(ts, i);
    if (!selected(p, pid)) continue;
    // Sets transport_error_indicator. Only the 4 header bytes keep their values; an adaptation
    // field is overwritten along with the payload.
    p[1] |= 0x80;
    for (size_t b = 4; b < TS_PACKET_SIZE; ++b) p[b] = uint8_t(rng.next());
  }
}

void scramble_packets(std::string& ts, size_t first, size_t count, uint64_t seed, uint16_t pid) {
  damage_rng rng{seed};
  for (size_t i = first; i < std::min(first + count, packet_count(ts)); ++i) {
    uint8_t* p = packet_at(ts, i);
    if (!selected(p, pid) || !(p[3] & 0x10)) continue;
    p[3] = uint8_t((p[3] & 0x3F) | 0x80);
    // The | 1 keeps the mask from being 0, so each payload byte really changes.
    for (size_t b = payload_offset(p); b < TS_PACKET_SIZE; ++b) p[b] ^= uint8_t(rng.next() | 1);
  }
}

void shift_pes_times(std::string& ts, const pes_select& which, int64_t delta) {
  // A negative delta wraps in unsigned arithmetic and the mask brings it back to 33 bits: time 0
  // shifted by -1 becomes 8589934591.
  auto shift = [delta](uint8_t* f) { write_time(f, (read_time(f) + uint64_t(delta)) & TIME_MASK); };
  for_each_pes_time(ts, which, [&](uint8_t* pts, uint8_t* dts) {
    shift(pts);
    if (dts) shift(dts);
  });
}

// bit runs from 0 to 32; bit 32 moves the time by 4294967296 ticks, about 13 hours. When the DTS
// is asked for but absent, the PTS is changed instead.
void flip_pes_time_bit(std::string& ts, const pes_select& which, unsigned bit, bool dts) {
  for_each_pes_time(ts, which, [&](uint8_t* pts_field, uint8_t* dts_field) {
    uint8_t* f = dts && dts_field ? dts_field : pts_field;
    write_time(f, read_time(f) ^ (uint64_t(1) << bit));
  });
}

void shift_pcr(std::string& ts, size_t from, int64_t delta) {
  for (size_t i = from; i < packet_count(ts); ++i) {
    uint8_t* p = packet_at(ts, i);
    // A length of 7 is the flags byte and the 6 PCR bytes. PCRs of all PIDs are shifted, and the
    // extension keeps its value, so delta counts 90 kHz ticks.
    if (p[0] != SYNC_BYTE || !(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) continue;
    uint8_t* f = p + 6;  // 33-bit base, 6 reserved bits, 9-bit extension
    uint64_t base = uint64_t(f[0]) << 25 | uint64_t(f[1]) << 17 | uint64_t(f[2]) << 9 |
                    uint64_t(f[3]) << 1 | f[4] >> 7;
    base = (base + uint64_t(delta)) & TIME_MASK;
    f[0] = uint8_t(base >> 25);
    f[1] = uint8_t(base >> 17);
    f[2] = uint8_t(base >> 9);
    f[3] = uint8_t(base >> 1);
    f[4] = uint8_t((f[4] & 0x7F) | (base & 1) << 7);
  }
}

void strip_first_pcrs(std::string& ts, size_t count) {
  for (size_t i = 0; i < packet_count(ts) && count > 0; ++i) {
    uint8_t* p = packet_at(ts, i);
    if (p[0] != SYNC_BYTE || !(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) continue;
    // Clears only the flag; the field keeps its length, so the payload does not move.
    p[5] &= ~0x10;
    --count;
  }
}

void delay_packets(std::string& ts, uint16_t pid, size_t count) {
  std::string out;
  out.reserve(ts.size());
  size_t n = packet_count(ts);
  auto next_of = [&](size_t i, bool on_pid) {
    while (i < n && (packet_pid(packet_at(ts, i)) == pid) != on_pid) ++i;
    return i;
  };
  size_t other = next_of(0, false), delayed = next_of(0, true);
  while (other < n || delayed < n) {
    // Merges two cursors, each keeping its own order. A delayed packet waits until the other
    // cursor is more than count positions past it: for A P B C with count 1, P at 1 goes out once
    // the other cursor reaches 3, giving A B P C.
    bool take_delayed = delayed < n && (other == n || delayed + count < other);
    size_t& i = take_delayed ? delayed : other;
    out.append(reinterpret_cast<const char*>(packet_at(ts, i)), TS_PACKET_SIZE);
    i = next_of(i + 1, take_delayed);
  }
  out.append(ts, n * TS_PACKET_SIZE);  // a partial last packet stays last
  ts = std::move(out);
}

void drop_program_tables(std::string& ts) {
  std::vector<bool> table_pid(NULL_PID + 1, false);
  table_pid[0] = true;
  // The first pass learns which PIDs carry a PMT, the second relabels their packets as null
  // packets. One pass would miss packets of a PID that come before its first table start.
  for (size_t i = 0; i < packet_count(ts); ++i) {
    uint8_t* p = packet_at(ts, i);
    size_t at = payload_offset(p);
    if (!(p[1] & 0x40) || at + 2 >= TS_PACKET_SIZE) continue;
    at += 1 + size_t(p[at]);  // pointer_field
    // A PES start 00 00 01 reads as pointer 0 and table id 0, so it is not taken for a PMT.
    if (at < TS_PACKET_SIZE && p[at] == PMT_TABLE_ID) table_pid[packet_pid(p)] = true;
  }
  for (size_t i = 0; i < packet_count(ts); ++i) {
    uint8_t* p = packet_at(ts, i);
    if (!table_pid[packet_pid(p)]) continue;
    p[1] = uint8_t((p[1] & 0xE0) | NULL_PID >> 8);
    p[2] = uint8_t(NULL_PID);
  }
}

namespace {

constexpr uint8_t DISCONTINUITY_FLAG = 0x80;
constexpr size_t ROOM = 2;  // bytes a new adaptation field takes: its length and its flags

// Stuffing bytes at the end of a packet's adaptation field.
size_t adaptation_stuffing(const uint8_t* p) {
  if (!(p[3] & 0x20) || p[4] == 0) return 0;
  size_t used = 1;  // the flags
  uint8_t flags = p[5];
  if (flags & 0x10) used += 6;  // PCR
  if (flags & 0x08) used += 6;  // OPCR
  if (flags & 0x04) used += 1;  // splice_countdown
  if (flags & 0x02 && 5 + used < TS_PACKET_SIZE) used += 1 + p[5 + used];
  if (flags & 0x01 && 5 + used < TS_PACKET_SIZE) used += 1 + p[5 + used];
  // A length of 20 with only a PCR leaves 20 - 7 = 13. A length too small for its flags counts as
  // no stuffing.
  return p[4] > used ? p[4] - used : 0;
}

// Gives a packet that has none an adaptation field holding only the flags; its last ROOM payload
// bytes go to `pushed`.
void insert_adaptation_field(uint8_t* p, uint8_t* pushed) {
  // The tail is saved first because the move overwrites it.
  std::memcpy(pushed, p + TS_PACKET_SIZE - ROOM, ROOM);
  std::memmove(p + 4 + ROOM, p + 4, TS_PACKET_SIZE - 4 - ROOM);
  p[3] |= 0x20;
  p[4] = 1;
  p[5] = 0;
}

// Moves the ROOM bytes pushed out of packet `at` into the following packets of its PID; false
// when the next PES begins first. Nothing is changed then.
bool carry_into_pid(std::string& ts, size_t at, const uint8_t* pushed) {
  uint16_t pid = packet_pid(packet_at(ts, at));
  size_t end = at + 1;
  while (end < packet_count(ts)) {
    uint8_t* p = packet_at(ts, end);
    if (selected(p, pid) && (p[1] & 0x40)) return false;
    if (selected(p, pid) && adaptation_stuffing(p) >= ROOM) break;
    ++end;
  }
  if (end == packet_count(ts)) return false;
  uint8_t carry[ROOM];
  std::memcpy(carry, pushed, ROOM);
  for (size_t i = at + 1; i < end; ++i) {
    uint8_t* p = packet_at(ts, i);
    if (!selected(p, pid)) continue;
    size_t start = payload_offset(p);
    uint8_t out[ROOM];
    std::memcpy(out, p + TS_PACKET_SIZE - ROOM, ROOM);
    std::memmove(p + start + ROOM, p + start, TS_PACKET_SIZE - start - ROOM);
    std::memcpy(p + start, carry, ROOM);
    std::memcpy(carry, out, ROOM);
  }
  // The stuffing gives up its last bytes, right before the payload: the carried bytes go there.
  uint8_t* p = packet_at(ts, end);
  // Must be read before the length shrinks: a length of 30 puts the payload at 35, then at 33,
  // where the two carried bytes go.
  size_t start = payload_offset(p);
  p[4] = uint8_t(p[4] - ROOM);
  std::memcpy(p + start - ROOM, carry, ROOM);
  return true;
}

bool starts_pes(const uint8_t* p) {
  size_t at = payload_offset(p);
  return (p[1] & 0x40) && at + 3 <= TS_PACKET_SIZE && p[at] == 0 && p[at + 1] == 0 &&
         p[at + 2] == 1;
}

// Sets the indicator in packet `at`; false when its payload had nowhere to go.
bool set_discontinuity(std::string& ts, size_t at) {
  uint8_t* p = packet_at(ts, at);
  if ((p[3] & 0x20) && p[4] > 0) {
    p[5] |= DISCONTINUITY_FLAG;
    return true;
  }
  if ((p[3] & 0x20) || !(p[3] & 0x10)) return false;  // an empty adaptation field: no flags byte
  std::string saved(reinterpret_cast<const char*>(p), TS_PACKET_SIZE);
  // A packet that does not begin a unit is treated as PES data, whose pushed bytes must be carried
  // on. A section start may only lose its last two bytes when both are 0xFF padding.
  bool pes = starts_pes(p) || !(p[1] & 0x40);
  uint8_t pushed[ROOM];
  insert_adaptation_field(p, pushed);
  p[5] = DISCONTINUITY_FLAG;
  bool padding = pushed[0] == 0xFF && pushed[1] == 0xFF;
  if ((!pes && padding) || (pes && carry_into_pid(ts, at, pushed))) return true;
  // carry_into_pid changed nothing when it failed, so restoring this packet restores the stream.
  std::memcpy(p, saved.data(), TS_PACKET_SIZE);
  return false;
}

}  // namespace

bool mark_discontinuity(std::string& ts, size_t from) {
  bool all = true;
  bool seen[0x2000] = {};
  for (size_t i = from; i < packet_count(ts); ++i) {
    uint8_t* p = packet_at(ts, i);
    if (p[0] != SYNC_BYTE || seen[packet_pid(p)]) continue;
    seen[packet_pid(p)] = true;
    // The call stands left of && so that it still runs after an earlier PID has failed. A PID gets
    // one try, on its first packet in sync.
    all = set_discontinuity(ts, i) && all;
  }
  return all;
}

void rewrite_pmt(std::string& ts, const std::function<void(std::span<pmt_stream>)>& edit) {
  uint16_t pmt_pid = find_pmt_pid(ts);
  if (pmt_pid == ALL_PIDS) return;
  // edit runs once for each PMT section that lies whole in a packet, repeats included, so it
  // should treat equal tables alike. Sections spread over several packets are left alone.
  for (size_t i = 0; i < packet_count(ts); ++i) {
    uint8_t* p = packet_at(ts, i);
    size_t length = 0;
    uint8_t* s = selected(p, pmt_pid) ? section_in(p, &length) : nullptr;
    if (s && s[0] == PMT_TABLE_ID) rewrite_pmt_section(s, length, edit);
  }
}
