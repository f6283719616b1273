// The damage library does what each function says, on a committed transport stream: every
// case names the bytes it may touch, and the check reads them back with readers of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"
#include "tests/tools/damage/input_damage.h"

namespace {

// The checks hold only for a recording laid out this way: the expected results take these PIDs as
// given instead of reading them from the PAT and PMT.
constexpr uint16_t VIDEO_PID = 0x100;
constexpr uint16_t AUDIO_PID = 0x101;
constexpr uint16_t PMT_PID = 0x1000;
// PTS, DTS and PCR bases are 33-bit counters, so times compare modulo this value. HOUR is
// 324,000,000 ticks, far below the wrap, and signed so that it can be subtracted.
constexpr uint64_t TIME_WRAP = uint64_t(1) << 33;
constexpr int64_t HOUR = 3600 * 90000;

// There is no bounds check: i must be below ts.size() / TS_PACKET_SIZE. The pointer goes into the
// string's own buffer, so it is valid only while that string lives and is not resized.
const uint8_t* packet(const std::string& ts, size_t i) {
  return reinterpret_cast<const uint8_t*>(ts.data()) + i * TS_PACKET_SIZE;
}

// The top three bits of byte 1 are flags and are masked off: bytes 0x41 0x00 give 0x100, the same
// PID as 0x01 0x00.
uint16_t pid_of(const uint8_t* p) {
  return uint16_t((p[1] & 0x1F) << 8 | p[2]);
}

// With an adaptation field the payload starts after the 4 header bytes, the length byte and the
// p[4] bytes it counts: length 7 gives 12, and length 183 gives 188, which is no payload at all. A
// larger length gives an offset past the packet, so callers compare the result with TS_PACKET_SIZE
// before they read there.
size_t payload_at(const uint8_t* p) {
  return p[3] & 0x20 ? 5 + p[4] : 4;
}

// The PTS (or with `dts` the DTS) of the PES header that starts in packet i; -1 for none.
int64_t pes_time(const std::string& ts, size_t i, bool dts = false) {
  const uint8_t* p = packet(ts, i);
  // The 19 bytes are 9 of fixed header, 5 of PTS and 5 of DTS, so no read below leaves the packet.
  // They are asked for even when just the PTS is wanted; a header that starts closer to the
  // packet's end counts as none.
  if (!(p[1] & 0x40) || payload_at(p) + 19 > TS_PACKET_SIZE) return -1;
  const uint8_t* h = p + payload_at(p);
  if (h[0] != 0 || h[1] != 0 || h[2] != 1) return -1;
  // 2 means a PTS alone and 3 a PTS and a DTS; 0 and 1 have no PTS and end in -1.
  unsigned flags = h[7] >> 6;
  if (!(flags & 2) || (dts && flags != 3)) return -1;
  const uint8_t* f = h + (dts ? 14 : 9);
  // -2 keeps a damaged marker apart from an absent timestamp. Being negative too, it makes
  // first_pes pass over the header, and it can equal no valid time in a comparison.
  if ((f[0] & 1) == 0 || (f[2] & 1) == 0 || (f[4] & 1) == 0) return -2;  // a marker bit lost
  // The 33 bits lie in pieces of 3, 8, 7, 8 and 7, with marker bits between them. Bytes 21 00 05
  // BF 21 (hex) give 2 << 15 = 65536, 191 << 7 = 24448 and 16, together 90000, one second.
  return int64_t(f[0] >> 1 & 7) << 30 | int64_t(f[1]) << 22 | int64_t(f[2] >> 1) << 15 |
         int64_t(f[3]) << 7 | f[4] >> 1;
}

// The PCR base of packet i; -1 for none.
int64_t pcr_base(const std::string& ts, size_t i) {
  const uint8_t* p = packet(ts, i);
  // A length of 7 is the least that holds a PCR: the flags byte and six PCR bytes. The length is
  // tested before the flag because with length 0 byte 5 already belongs to the payload.
  if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) return -1;
  // Four whole bytes and the top bit of the fifth make the 33 bits; the 9-bit extension is left
  // out. Bytes 00 00 AF C8 (hex) with that top bit clear give 89600 + 400 = 90000.
  return int64_t(p[6]) << 25 | int64_t(p[7]) << 17 | int64_t(p[8]) << 9 | int64_t(p[9]) << 1 |
         p[10] >> 7;
}

// The first packet from `from` on, on `pid`, that starts a PES header with a DTS.
size_t first_pes(const std::string& ts, uint16_t pid, size_t from = 0, bool with_dts = false) {
  // A header with a PTS is enough unless `with_dts` is set. Headers that pes_time answers with -1
  // or -2 are passed over.
  for (size_t i = from; i < ts.size() / TS_PACKET_SIZE; ++i)
    if (pid_of(packet(ts, i)) == pid && pes_time(ts, i, with_dts) >= 0) return i;
  // SIZE_MAX is no packet index and must not reach packet() or pes_time(). Checks that pass the
  // result straight on rely on the recording having such a header.
  return SIZE_MAX;
}

// Counts packets from the start of the file, whatever their PID, and gives SIZE_MAX when no PCR is
// left.
size_t first_pcr(const std::string& ts, size_t from) {
  for (size_t i = from; i < ts.size() / TS_PACKET_SIZE; ++i)
    if (pcr_base(ts, i) >= 0) return i;
  return SIZE_MAX;
}

// Needs b to be at least as long as a. If nothing differs, *first and *last keep the caller's
// values, so these must be set beforehand.
size_t bits_differing(const std::string& a, const std::string& b, size_t* first, size_t* last) {
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    // The cast to 8 bits comes first because the XOR of two chars is an int: where char is signed,
    // 0x80 against 0x00 would be -128 and count 25 bits instead of 1.
    n += static_cast<size_t>(__builtin_popcount(static_cast<uint8_t>(a[i] ^ b[i])));
    // If the first differing byte differs in two or more bits, n is never 1, so *first is set only
    // because the caller started it at SIZE_MAX.
    if (n == 1 || i < *first) *first = i;
    *last = i;
  }
  return n;
}

// A count past the end is clipped by substr, but a start past the end throws std::out_of_range.
std::string units(const std::string& ts, size_t first, size_t count) {
  return ts.substr(first * TS_PACKET_SIZE, count * TS_PACKET_SIZE);
}

// The cast to unsigned adds 2^64 to a negative time, a multiple of 2^33, so the remainder comes
// out in 0..2^33-1. 90000 - HOUR = -323,910,000 becomes 8,266,024,592, where a signed % would stay
// negative.
int64_t wrapped(int64_t t) {
  return static_cast<int64_t>(static_cast<uint64_t>(t) % TIME_WRAP);
}

// The packets of `pid` (or with `on_pid` false all the others), in their order.
std::string packets_of(const std::string& ts, uint16_t pid, bool on_pid = true) {
  std::string out;
  // A partial packet at the end of the file is left out.
  for (size_t i = 0; i < ts.size() / TS_PACKET_SIZE; ++i)
    if ((pid_of(packet(ts, i)) == pid) == on_pid) out += units(ts, i, 1);
  return out;
}

// Each packet of `pid` in `damaged` follows the other packets that stood up to `count` packets
// after it in `clean`, and no more of them.
std::string check_delayed(const std::string& clean, const std::string& damaged, uint16_t pid,
                          size_t count) {
  size_t n = clean.size() / TS_PACKET_SIZE;
  // others_before[i] counts the packets of other PIDs among the first i of clean, so the
  // difference of two entries gives those in between without another scan.
  std::vector<size_t> others_before(n + 1, 0);  // in clean, before each index
  for (size_t i = 0; i < n; ++i)
    others_before[i + 1] = others_before[i] + (pid_of(packet(clean, i)) != pid);
  std::vector<size_t> where;  // the packets of pid in clean
  for (size_t i = 0; i < n; ++i)
    if (pid_of(packet(clean, i)) == pid) where.push_back(i);
  // k counts the packets of pid already met in damaged. It indexes `where`, so damaged must hold
  // no more of them than clean; the caller's separate packets_of comparison shows that none is
  // missing.
  size_t k = 0;
  for (size_t j = 0; j < n; ++j) {
    if (pid_of(packet(damaged, j)) != pid) continue;
    // With clean A o1 o2 o3 and count 2, A stands at 0 and others_before[3] is 2, so damaged must
    // read o1 o2 A o3. The min covers packets near the end, which then follow all the others.
    size_t want = others_before[std::min(where[k] + count + 1, n)];
    // Of the j packets before this one, k are of pid, so j - k are others.
    if (j - k != want)
      return "packet " + std::to_string(where[k]) + " follows " + std::to_string(j - k) +
             " others, not " + std::to_string(want);
    ++k;
  }
  return std::string();
}

// The payload bytes of every packet of `pid`, in order.
std::string pid_payload(const std::string& ts, uint16_t pid) {
  // Joining the payloads hides where one packet ends and the next begins, so bytes that
  // mark_discontinuity moves on to a later packet still compare equal, while a lost or reordered
  // byte does not.
  std::string out;
  for (size_t i = 0; i < ts.size() / TS_PACKET_SIZE; ++i) {
    const uint8_t* p = packet(ts, i);
    // The size test also keeps the subtraction below from wrapping when an adaptation field fills
    // the packet or claims more.
    if (pid_of(p) == pid && (p[3] & 0x10) && payload_at(p) < TS_PACKET_SIZE)
      out.append(reinterpret_cast<const char*>(p) + payload_at(p), TS_PACKET_SIZE - payload_at(p));
  }
  return out;
}

bool indicates_discontinuity(const uint8_t* p) {
  // Length 0 means there is no flags byte, and byte 5 is then payload, so the length must be
  // tested first.
  return (p[3] & 0x20) && p[4] > 0 && (p[5] & 0x80);
}

// The packets from `from` on whose discontinuity_indicator is set: each the first of its PID.
std::string marked_first_packets(const std::string& ts, size_t from) {
  // PIDs have 13 bits, hence 0x2000 entries. "First" means first from `from` on, even if the PID
  // appeared earlier in the file.
  std::vector<bool> seen(0x2000);
  for (size_t i = from; i < ts.size() / TS_PACKET_SIZE; ++i) {
    const uint8_t* p = packet(ts, i);
    bool first = !seen[pid_of(p)];
    seen[pid_of(p)] = true;
    // Fails both ways: a first packet without the indicator, and a later one with it. An indicator
    // that the recording itself had on a later packet would fail as well.
    if (first != indicates_discontinuity(p))
      return "packet " + std::to_string(i) + (first ? " is its PID's first, unmarked" : " marked");
  }
  return "";
}

// One row of the table: `damage` works in place on a copy of the recording, and `check` compares
// the result with the untouched one. The numbers in the two must agree, so change them together.
struct damage_case {
  const char* name;
  std::function<void(std::string&)> damage;
  // What must hold of the damaged stream; returns a failure message or "".
  std::function<std::string(const std::string& clean, const std::string& damaged)> check;
};

// Checks are joined with +, so an empty sum means that all held. Every operand is evaluated even
// after an earlier one failed, so each must be able to run on its own.
std::string expect(bool ok, const std::string& what) {
  return ok ? "" : what;
}

std::vector<damage_case> cases() {
  return {
      {"truncate_at cuts the bytes after the offset", [](std::string& b) { truncate_at(b, 1000); },
       [](const std::string& c, const std::string& d) {
         // 1000 is not a multiple of 188 (5 packets are 940 bytes), so the cut falls inside a
         // packet.
         return expect(d == c.substr(0, 1000), "not the first 1000 bytes");
       }},
      {"flip_bits inverts at most `count` bits inside the range, the same for the same seed",
       [](std::string& b) { flip_bits(b, 16, 7, 5000, 2000); },
       [](const std::string& c, const std::string& d) {
         // The second run starts from the clean bytes; on the damaged ones the same flips would
         // undo the first run.
         std::string again = c;
         flip_bits(again, 16, 7, 5000, 2000);
         size_t first = SIZE_MAX, last = 0;
         size_t n = bits_differing(c, d, &first, &last);
         // The range is 5000..6999. Fewer than 16 differing bits are accepted, since a bit chosen
         // twice would be back at its old value.
         return expect(d.size() == c.size() && n > 0 && n <= 16 && first >= 5000 && last < 7000,
                       std::to_string(n) + " bits between " + std::to_string(first) + " and " +
                           std::to_string(last)) +
                expect(again == d, "another run with the same seed differs");
       }},
      {"zero_run zeroes just its run", [](std::string& b) { zero_run(b, 300, 50); },
       [](const std::string& c, const std::string& d) {
         // The prefix and the rest are compared as well as the run, which also shows that the
         // length is unchanged.
         return expect(d.substr(0, 300) == c.substr(0, 300) &&
                           d.substr(300, 50) == std::string(50, '\0') &&
                           d.substr(350) == c.substr(350),
                       "other bytes than 300..349 changed, or those not zero");
       }},
      {"drop_units removes whole packets",
       [](std::string& b) { drop_units(b, TS_PACKET_SIZE, 2, 3); },
       [](const std::string& c, const std::string& d) {
         // Packets 2, 3 and 4 go, so the rest continues at packet 5.
         return expect(d == units(c, 0, 2) + c.substr(5 * TS_PACKET_SIZE), "not packets 0-1, 5-");
       }},
      {"duplicate_units repeats packets in place",
       [](std::string& b) { duplicate_units(b, TS_PACKET_SIZE, 4, 2); },
       [](const std::string& c, const std::string& d) {
         return expect(d == units(c, 0, 6) + units(c, 4, 2) + c.substr(6 * TS_PACKET_SIZE),
                       "not packets 0-5, 4-5, 6-");
       }},
      {"swap_units exchanges two runs",
       [](std::string& b) { swap_units(b, TS_PACKET_SIZE, 1, 10, 2); },
       [](const std::string& c, const std::string& d) {
         // The runs are 1-2 and 10-11; the seven packets between them, 3 to 9, must stay where
         // they are.
         return expect(d.size() == c.size() && units(d, 1, 2) == units(c, 10, 2) &&
                           units(d, 10, 2) == units(c, 1, 2) && units(d, 3, 7) == units(c, 3, 7),
                       "the runs 1-2 and 10-11 not exchanged");
       }},
      {"zero_payloads zeroes the payloads of the PID, headers and other PIDs kept",
       [](std::string& b) { zero_payloads(b, 0, 200, VIDEO_PID); },
       [](const std::string& c, const std::string& d) {
         for (size_t i = 0; i < c.size() / TS_PACKET_SIZE; ++i) {
           const uint8_t* p = packet(d, i);
           size_t at = payload_at(p);
           // The PID is read from the clean packet, so damage to the header cannot change which
           // rule applies.
           bool video = i < 200 && pid_of(packet(c, i)) == VIDEO_PID;
           // This comparison also confirms `at`, which came from the damaged packet: the prefix
           // covers byte 3 and, with an adaptation field, the length byte. The payload may be cut
           // there only after it has passed.
           if (units(d, i, 1).substr(0, at) != units(c, i, 1).substr(0, at))
             return "packet " + std::to_string(i) + ": header changed";
           std::string payload = units(d, i, 1).substr(at);
           if (video ? payload != std::string(payload.size(), '\0')
                     : payload != units(c, i, 1).substr(at))
             return "packet " + std::to_string(i) + ": payload wrong";
         }
         return std::string();
       }},
      {"flag_packets sets the error flag and replaces all but the header, on the PID only",
       [](std::string& b) { flag_packets(b, 0, 300, 5, AUDIO_PID); },
       [](const std::string& c, const std::string& d) {
         for (size_t i = 0; i < c.size() / TS_PACKET_SIZE; ++i) {
           bool audio = i < 300 && pid_of(packet(c, i)) == AUDIO_PID;
           if (!audio && units(d, i, 1) != units(c, i, 1))
             return "packet " + std::to_string(i) + " changed";
           // The error flag shares byte 1 with the top bits of the PID, so the PID is checked too.
           // The rest need only differ somewhere, as a random byte may happen to equal the one it
           // replaces.
           if (audio && (!(packet(d, i)[1] & 0x80) || pid_of(packet(d, i)) != AUDIO_PID ||
                         units(d, i, 1).substr(4) == units(c, i, 1).substr(4)))
             return "packet " + std::to_string(i) + " not flagged";
         }
         return std::string();
       }},
      {"scramble_packets marks and changes every payload byte of the PID, adaptation kept",
       [](std::string& b) { scramble_packets(b, 0, 300, 5, VIDEO_PID); },
       [](const std::string& c, const std::string& d) {
         for (size_t i = 0; i < c.size() / TS_PACKET_SIZE; ++i) {
           const uint8_t* p = packet(d, i);
           // A packet without payload has nothing to encipher, so it must come through unchanged
           // like those of other PIDs.
           bool video = i < 300 && pid_of(packet(c, i)) == VIDEO_PID && (p[3] & 0x10);
           if (!video) {
             if (units(d, i, 1) != units(c, i, 1))
               return "packet " + std::to_string(i) + " changed";
             continue;
           }
           size_t at = payload_at(p);
           if ((p[3] & 0xC0) != 0x80) return "packet " + std::to_string(i) + " not marked";
           // Starts at byte 4 because the scrambling bits in byte 3 have changed on purpose.
           // Without an adaptation field the length is 0 and the comparison holds trivially.
           if (units(d, i, 1).substr(4, at - 4) != units(c, i, 1).substr(4, at - 4))
             return "packet " + std::to_string(i) + ": adaptation field changed";
           // Stricter than for flag_packets: one payload byte left at its old value fails.
           for (size_t b = at; b < TS_PACKET_SIZE; ++b)
             if (p[b] == packet(c, i)[b]) return "packet " + std::to_string(i) + ": byte kept";
         }
         return std::string();
       }},
      {"break_continuity adds 7 to the counters of the PID only",
       [](std::string& b) { break_continuity(b, 0, 400, AUDIO_PID); },
       [](const std::string& c, const std::string& d) {
         size_t touched = 0;
         for (size_t i = 0; i < c.size() / TS_PACKET_SIZE; ++i) {
           bool audio = i < 400 && pid_of(packet(c, i)) == AUDIO_PID;
           // Only the low four bits count, modulo 16: 0x1C becomes 0x13, since 12 + 7 = 19 leaves
           // 3. The high four bits must stay.
           uint8_t want = audio ? uint8_t((packet(c, i)[3] & 0xF0) | ((packet(c, i)[3] + 7) & 0xF))
                                : packet(c, i)[3];
           if (packet(d, i)[3] != want) return "packet " + std::to_string(i) + ": counter wrong";
           touched += audio;
         }
         // Without an audio packet in the range the loop would pass having tested nothing.
         return expect(touched > 0 && d.size() == c.size(), "no audio packet among the first 400");
       }},
      {"shift_pes_times moves PTS and DTS of the selected headers, modulo 2^33",
       [](std::string& b) {
         shift_pes_times(b, {VIDEO_PID, 50}, -HOUR);
       },
       [](const std::string& c, const std::string& d) {
         // Both searches ask for a DTS because the check compares both times of the selected
         // header.
         size_t before = first_pes(c, VIDEO_PID, 0, true),
                after = first_pes(c, VIDEO_PID, 50, true);
         size_t audio = first_pes(c, AUDIO_PID, 50);
         // The test of `before` comes first, so a search that found nothing is not used as an
         // index.
         return expect(before < 50 && pes_time(d, before) == pes_time(c, before),
                       "a header before packet 50 moved") +
                expect(pes_time(d, after) == wrapped(pes_time(c, after) - HOUR) &&
                           pes_time(d, after, true) == wrapped(pes_time(c, after, true) - HOUR),
                       "PTS/DTS of the first selected header not moved by -1 h") +
                expect(pes_time(d, audio) == pes_time(c, audio), "an audio header moved");
       }},
      {"flip_pes_time_bit inverts one bit of the first selected DTS",
       [](std::string& b) {
         flip_pes_time_bit(b, {VIDEO_PID, 50, true}, 32, true);
       },
       [](const std::string& c, const std::string& d) {
         // `next` is the following header with a DTS; it shows that only_first stopped the damage
         // after one header.
         size_t at = first_pes(c, VIDEO_PID, 50, true);
         size_t next = first_pes(c, VIDEO_PID, at + 1, true);
         // The 1 is widened before the shift, as an int cannot be shifted by 32. The PTS of the
         // same header must stay.
         return expect(pes_time(d, at, true) == (pes_time(c, at, true) ^ (int64_t(1) << 32)) &&
                           pes_time(d, at) == pes_time(c, at),
                       "not bit 32 of the DTS alone") +
                expect(pes_time(d, next, true) == pes_time(c, next, true),
                       "a later header changed");
       }},
      {"mark_discontinuity marks each PID's first packet and keeps every PES byte",
       [](std::string& b) { EXPECT_TRUE(mark_discontinuity(b, 100)); },
       [](const std::string& c, const std::string& d) {
         // Only the joined payloads of video and audio are compared, since bytes may move between
         // packets of a PID; section padding on other PIDs may be dropped.
         return marked_first_packets(d, 100) +
                expect(pid_payload(d, VIDEO_PID) == pid_payload(c, VIDEO_PID), "video moved") +
                expect(pid_payload(d, AUDIO_PID) == pid_payload(c, AUDIO_PID), "audio moved") +
                expect(units(d, 0, 100) == units(c, 0, 100), "a packet before 100 changed");
       }},
      {"shift_pcr moves every PCR base from the packet on",
       [](std::string& b) { shift_pcr(b, 100, HOUR); },
       [](const std::string& c, const std::string& d) {
         size_t early = first_pcr(c, 0), late = first_pcr(c, 100);
         // Both indexes are tested before use, so a recording without a PCR on one side fails with
         // a message.
         return expect(early < 100 && pcr_base(d, early) == pcr_base(c, early),
                       "an early PCR moved") +
                expect(late != SIZE_MAX && pcr_base(d, late) == wrapped(pcr_base(c, late) + HOUR),
                       "the PCR after packet 100 not moved by 1 h");
       }},
      {"delay_packets moves the PID's packets later, the order of each PID kept",
       [](std::string& b) { delay_packets(b, AUDIO_PID, 100); },
       [](const std::string& c, const std::string& d) {
         // Equal contents per group do not show how far the packets moved; check_delayed measures
         // that.
         return expect(d.size() == c.size(), "the size changed") +
                expect(packets_of(d, AUDIO_PID) == packets_of(c, AUDIO_PID) &&
                           packets_of(d, AUDIO_PID, false) == packets_of(c, AUDIO_PID, false),
                       "the packets of a PID changed or changed order") +
                check_delayed(c, d, AUDIO_PID, 100);
       }},
      {"drop_program_tables turns the PAT and the PMT into null packets, nothing else",
       [](std::string& b) { drop_program_tables(b); },
       [](const std::string& c, const std::string& d) {
         for (size_t i = 0; i < c.size() / TS_PACKET_SIZE; ++i) {
           uint16_t pid = pid_of(packet(c, i));
           bool table = pid == 0 || pid == PMT_PID;
           std::string want = units(c, i, 1);
           // The null PID is 0x1FFF: the low five bits of byte 1 and all of byte 2. The three flag
           // bits stay, so 0x50 0x00 becomes 0x5F 0xFF, and the rest of the packet is expected
           // unchanged.
           if (table) want[1] = char((want[1] & 0xE0) | 0x1F), want[2] = char(0xFF);
           if (units(d, i, 1) != want) return "packet " + std::to_string(i) + " wrong";
         }
         return expect(d.size() == c.size(), "the size changed");
       }},
  };
}

TEST(InputDamage, EachFunctionChangesWhatItSays) {
  const std::string clean = read_media("sd_ac3.ts");
  // The checks index packets by fixed numbers, so a shorter recording must stop the test here.
  ASSERT_GT(clean.size(), 300 * TS_PACKET_SIZE);
  for (const damage_case& c : cases()) {
    std::string damaged = clean;
    c.damage(damaged);
    // Catches a function that does nothing. The comparison is inside EXPECT_TRUE so that a failure
    // does not print two whole recordings.
    EXPECT_TRUE(damaged != clean) << c.name << ": nothing changed";
    EXPECT_EQ(c.check(clean, damaged), "") << c.name;
  }
}

TEST(InputDamage, OffsetsPastTheEndAreClipped) {
  const std::string clean = read_media("sd_ac3.ts");
  // Each call aims at or past the end and must leave the bytes alone. TY chunk 1000 starts at byte
  // 131,072,000, and the second run of swap_units starts after the last whole packet.
  const std::function<void(std::string&)> beyond[] = {
      [&](std::string& b) { truncate_at(b, clean.size()); },
      [&](std::string& b) { zero_run(b, clean.size(), 10); },
      [&](std::string& b) { flip_bits(b, 8, 1, clean.size()); },
      [&](std::string& b) { drop_units(b, TY_CHUNK_SIZE, 1000, 1); },
      [&](std::string& b) { duplicate_units(b, TY_CHUNK_SIZE, 1000, 1); },
      [&](std::string& b) { swap_units(b, TS_PACKET_SIZE, 0, clean.size() / TS_PACKET_SIZE, 1); },
  };
  for (size_t i = 0; i < std::size(beyond); ++i) {
    std::string b = clean;
    beyond[i](b);
    EXPECT_TRUE(b == clean) << "case " << i;
  }
}

// The rewritten PMT carries a valid CRC_32: ffprobe, which drops a section whose CRC fails,
// takes the stream types from it.
TEST(InputDamage, RewrittenPmtIsTakenByAnotherReader) {
  REQUIRE_MEDIA_TOOLS();
  std::string ts = read_media("sd_ac3.ts");
  // Exchanges the two PIDs in the table while the stream types stay. The audio and video packets
  // keep their PIDs, so the exchanged pairs expected below can come only from the rewritten PMT.
  rewrite_pmt(ts, [](std::span<pmt_stream> s) {
    for (pmt_stream& e : s) e.pid = uint16_t(e.pid == VIDEO_PID ? AUDIO_PID : VIDEO_PID);
  });
  std::string dir = make_temp_dir("pmt_rewrite");
  write_file(dir + "/swapped.ts", ts);
  run_result r = run_program_at({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                 "stream=id,codec_name", "-of", "csv=p=0", dir + "/swapped.ts"});
  EXPECT_NE(r.out.find("0x101"), std::string::npos) << r.out;
  // The codec name precedes the id in ffprobe's output, whatever order they were asked for in.
  EXPECT_NE(r.out.find("mpeg2video,0x101"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ac3,0x100"), std::string::npos) << r.out;
}

}  // namespace
