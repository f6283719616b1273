// Damaged inputs end cleanly: packetmux on damaged transport streams and chunkmux on damaged
// TY recordings (records, and chunks of transport packets read with -3) either convert to a
// program stream the checker accepts, or stop with status 1 and an "error: " line, or stop
// with status 1 because discovery found too little. Anything else - a hang, a signal, an
// assertion, a sanitizer report, a rejected output, a status 1 without a reason - fails, and
// the damaged input is left in the temporary directory to reproduce it.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <functional>

#include "tests/support/packet_framing.h"
#include "tests/support/test_support.h"
#include "tests/tools/damage/input_damage.h"
#include "tests/tools/ps_check/ps_check.h"

namespace {

constexpr const char* TIMEOUT_PATH = "/usr/bin/timeout";
constexpr const char* TIME_LIMIT = "60";  // seconds a run may take before it counts as a hang
// One second under TIME_LIMIT leaves room for measuring. judge reports a SIGKILL that came sooner,
// say after 5 s, as a signal and not as a hang.
constexpr double HANG_SECONDS = 59;       // a kill after this long was the time limit's
constexpr int KILLED_STATUS = 128 + 9;    // SIGKILL, what timeout -s KILL leaves
// Damage aimed at one stream selects packets by these PIDs. If the committed media used others,
// such a variant would change nothing and make_input would fail it.
constexpr uint16_t VIDEO_PID = 0x100;
constexpr uint16_t AUDIO_PID = 0x101;
constexpr int64_t SECOND = 90000;  // 90 kHz ticks
constexpr int64_t HOUR = 3600 * SECOND;
// PES time stamps have 33 bits, so they start again from zero after 2^33 / 90000 = 95443.7 s,
// about 26.5 hours.
constexpr int64_t TIME_WRAP = int64_t(1) << 33;  // 90 kHz ticks
// The wrapping variant moves the stream by 2^33 - 129003 - 90000, which puts the first video PTS
// at 2^33 - 90000, one second before the wrap.
constexpr int64_t FIRST_PTS = 129003;            // the committed streams' first video PTS
constexpr size_t REPORTED_ERRORS = 5;
constexpr size_t STDERR_TAIL_LINES = 8;

// How the recording under test is made and which program reads it.
enum class form { ts, ty, ty_transport, ty_file };

// The kind decides three things together: how SetUp makes the input, which program and options
// command picks, and which damage variants_for allows.
struct recording {
  const char* name;   // test name
  const char* media;  // file in tests/media
  form kind;
};

// A transport stream may appear under several kinds, so the same pictures and sound reach both
// programs. The names become test names and must stay unique.
const recording RECORDINGS_UNDER_TEST[] = {
    {"sd_ac3_ts", "sd_ac3.ts", form::ts},
    {"hd_ac3_ts", "hd_ac3.ts", form::ts},
    {"pal_mp2_ts", "pal_mp2.ts", form::ts},
    {"sd_ac3_44k_ts", "sd_ac3_44k.ts", form::ts},
    {"sd_mp2_ts", "sd_mp2.ts", form::ts},
    {"sd_ac3_ty", "sd_ac3.ts", form::ty},
    {"hd_ac3_ty", "hd_ac3.ts", form::ty},
    {"pal_mp2_ty", "pal_mp2.ts", form::ty},
    {"sd_ac3_44k_ty", "sd_ac3_44k.ts", form::ty},
    {"sd_mp2_ty", "sd_mp2.ts", form::ty},
    {"sd_ac3_ty_transport", "sd_ac3.ts", form::ty_transport},
    {"hd_ac3_ty_transport", "hd_ac3.ts", form::ty_transport},
    {"pal_mp2_ty_transport", "pal_mp2.ts", form::ty_transport},
    {"sample_ty", "sample.ty", form::ty_file},
};

using damage_fn = std::function<void(std::string&)>;

// One way to damage a recording. The name also goes into the file names through slug, and the
// damage has to change at least one byte or make_input fails the variant.
struct variant {
  std::string name;
  damage_fn damage;
  bool before_tywrite = false;  // damages the transport stream the TY recording is written from
  std::vector<std::string> options = {};  // for the program, before the file names
};

// Each conversion in the format must be PRId64, as the arguments are passed as int64_t. Arguments
// the format does not use are ignored, and results over 159 characters are cut.
std::string text(const char* format, int64_t a, int64_t b = 0, int64_t c = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

// The whole stream moved by `delta`: PES times and PCR alike, so it stays consistent.
void move_stream(std::string& ts, int64_t delta) {
  shift_pes_times(ts, {}, delta);
  shift_pcr(ts, 0, delta);
}

void add_truncations(std::vector<variant>& v, size_t size, size_t unit) {
  // The edges of the first unit, then a cut in the middle of the fourth: for 188-byte packets 187,
  // 188, 189 and 3 * 188 + 94 = 658. Offset 0 leaves an empty file.
  std::vector<size_t> offsets = {0, 1, 100, unit - 1, unit, unit + 1, 3 * unit + unit / 2};
  for (size_t k = 1; k < 12; ++k) {
    // Rounds each twelfth down to a unit boundary. With size 10000 and unit 188, k = 1 gives 833,
    // rounded to 752; k = 2 gives 1666, rounded to 1504, then 1504 + 94 + 7 = 1605 inside the
    // unit.
    size_t whole = size * k / 12 / unit * unit;
    offsets.push_back(k % 2 ? whole : whole + unit / 2 + 7);  // at a boundary, or inside a unit
  }
  offsets.push_back(size - 1);
  for (size_t at : offsets) {
    // Cutting at or past the end would leave the bytes as they were, which make_input counts as a
    // failure.
    if (at >= size) continue;
    bool inside = at % unit != 0;
    v.push_back({text(inside ? "truncated at %" PRId64 " inside a unit" : "truncated at %" PRId64,
                      int64_t(at)),
                 [at](std::string& b) { truncate_at(b, at); }});
  }
}

// The seeds are fixed and part of the names, so a failure says which damage caused it. Light
// damage gets ten seeds, heavy damage two.
void add_bit_flips(std::vector<variant>& v) {
  for (uint64_t seed = 1; seed <= 10; ++seed)
    v.push_back({text("16 bits flipped, seed %" PRId64, int64_t(seed)),
                 [seed](std::string& b) { flip_bits(b, 16, seed); }});
  for (uint64_t seed = 101; seed <= 102; ++seed)
    v.push_back({text("500 bits flipped, seed %" PRId64, int64_t(seed)),
                 [seed](std::string& b) { flip_bits(b, 500, seed); }});
}

// Timestamp damage around packet `mid` of a transport stream of the committed media.
std::vector<variant> timestamp_variants(size_t mid) {
  // These helpers build the damage for three reaches: both streams from mid on, one PID from mid
  // on, and a single header of one PID. The inner lambdas copy what they capture because they run
  // after this function has returned.
  auto all_from = [mid](int64_t d) {
    return [=](std::string& b) { shift_pes_times(b, {ALL_PIDS, mid}, d); };
  };
  auto pid_from = [mid](uint16_t pid, int64_t d) {
    return [=](std::string& b) { shift_pes_times(b, {pid, mid}, d); };
  };
  auto one = [mid](uint16_t pid, int64_t d) {
    return [=](std::string& b) { shift_pes_times(b, {pid, mid, true}, d); };
  };
  // A flipped bit is a jump by a power of two in ticks: bit 32 is about 13.3 hours, bit 31 about
  // 6.6 hours and bit 30 about 3.3 hours.
  auto flip_one = [mid](uint16_t pid, unsigned bit, bool dts) {
    return [=](std::string& b) { flip_pes_time_bit(b, {pid, mid, true}, bit, dts); };
  };
  return {
      {"PTS +3 h from the middle", all_from(3 * HOUR)},
      {"PTS -3 h from the middle, below zero", all_from(-3 * HOUR)},
      {"PTS -3 h from the middle of a stream at 10 h",
       [mid](std::string& b) {
         // At 10 h the step back of 3 h lands near 7 h, so this tests the same backward jump as
         // the variant above without going below zero.
         move_stream(b, 10 * HOUR);
         shift_pes_times(b, {ALL_PIDS, mid}, -3 * HOUR);
       }},
      {"PTS +4 s from the middle", all_from(4 * SECOND)},
      {"PTS -1 s from the middle", all_from(-SECOND)},
      {"video PTS +4 s from the middle", pid_from(VIDEO_PID, 4 * SECOND)},
      {"video PTS -1 s from the middle", pid_from(VIDEO_PID, -SECOND)},
      {"audio PTS +4 s from the middle", pid_from(AUDIO_PID, 4 * SECOND)},
      {"audio PTS -1 s from the middle", pid_from(AUDIO_PID, -SECOND)},
      {"video PTS +2 h in one PES header", one(VIDEO_PID, 2 * HOUR)},
      {"video PTS -1 s in one PES header", one(VIDEO_PID, -SECOND)},
      {"audio PTS +2 h in one PES header", one(AUDIO_PID, 2 * HOUR)},
      {"audio PTS +5 s in one PES header", one(AUDIO_PID, 5 * SECOND)},
      {"video PTS bit 32 flipped in one PES header", flip_one(VIDEO_PID, 32, false)},
      {"audio PTS bit 32 flipped in one PES header", flip_one(AUDIO_PID, 32, false)},
      {"video DTS bit 31 flipped in one PES header", flip_one(VIDEO_PID, 31, true)},
      {"video PTS bit 30 flipped from the middle",
       [mid](std::string& b) {
         // Without the third selector field the flip applies from mid to the end, which flip_one
         // does not offer.
         flip_pes_time_bit(b, {VIDEO_PID, mid}, 30);
       }},
      {"stream at 10 h", [](std::string& b) { move_stream(b, 10 * HOUR); }},
      {"stream wrapping past 2^33 after 1 s",
       [](std::string& b) { move_stream(b, TIME_WRAP - FIRST_PTS - SECOND); }},
  };
}

std::vector<variant> packet_variants(size_t packets) {
  // Positions are fractions of the packet count, so they scale with the recording. With 1000
  // packets, n / 4 is 250, n / 3 is 333 and mid is 500.
  size_t n = packets, mid = n / 2;
  std::vector<variant> v;
  auto add = [&v](std::string name, damage_fn f) { v.push_back({std::move(name), std::move(f)}); };
  auto dropped = [](size_t first, size_t count) {
    return [=](std::string& b) { drop_units(b, TS_PACKET_SIZE, first, count); };
  };
  auto duplicated = [](size_t first, size_t count) {
    return [=](std::string& b) { duplicate_units(b, TS_PACKET_SIZE, first, count); };
  };
  add("packets 0-3 dropped (PSI and the first video)", dropped(0, 4));
  add(text("packet %" PRId64 " dropped", int64_t(mid)), dropped(mid, 1));
  add(text("packets %" PRId64 "-%" PRId64 " dropped", int64_t(n / 3), int64_t(n / 3 + 49)),
      dropped(n / 3, 50));
  // A long gap: a quarter of the stream goes, with 1000 packets those from 250 to 499.
  add(text("packets %" PRId64 "-%" PRId64 " dropped", int64_t(n / 4), int64_t(mid - 1)),
      dropped(n / 4, mid - n / 4));
  add(text("packet %" PRId64 " duplicated", int64_t(mid)), duplicated(mid, 1));
  add(text("packets %" PRId64 "-%" PRId64 " duplicated", int64_t(n / 3), int64_t(n / 3 + 29)),
      duplicated(n / 3, 30));
  // Starts at packet 3, so the tables in front are not repeated and the stream's first video is.
  add("packets 3-202 duplicated", duplicated(3, 200));
  add(text("payloads of packets %" PRId64 "-%" PRId64 " zeroed", int64_t(mid), int64_t(mid + 9)),
      [=](std::string& b) { zero_payloads(b, mid, 10); });
  // The PID narrows the damage: of these 40 packets only the video ones lose their payload, and
  // the audio between them stays whole.
  add(text("video payloads of packets %" PRId64 "-%" PRId64 " zeroed", int64_t(n / 3),
           int64_t(n / 3 + 39)),
      [=](std::string& b) { zero_payloads(b, n / 3, 40, VIDEO_PID); });
  add(text("audio payloads of packets %" PRId64 "-%" PRId64 " zeroed", int64_t(n / 4),
           int64_t(n / 4 + 39)),
      [=](std::string& b) { zero_payloads(b, n / 4, 40, AUDIO_PID); });
  // The two blocks must not overlap, which holds while half the packet count is at least 20.
  add(text("packets %" PRId64 "+20 and %" PRId64 "+20 swapped", int64_t(n / 4), int64_t(3 * n / 4)),
      [=](std::string& b) { swap_units(b, TS_PACKET_SIZE, n / 4, 3 * n / 4, 20); });
  // Needs mid to be at least 110, or the blocks would overlap. The start of the recording turns up
  // in its middle, with its old time stamps.
  add(text("packets 10+100 and %" PRId64 "+100 swapped", int64_t(mid)),
      [=](std::string& b) { swap_units(b, TS_PACKET_SIZE, 10, mid, 100); });
  add(text("video continuity broken in packets %" PRId64 "-%" PRId64, int64_t(mid),
           int64_t(mid + 9)),
      [=](std::string& b) { break_continuity(b, mid, 10, VIDEO_PID); });
  add(text("continuity broken in packet %" PRId64, int64_t(n / 3)),
      [=](std::string& b) { break_continuity(b, n / 3, 1); });
  add("audio continuity broken in every other packet", [=](std::string& b) {
    // Steps over positions in the whole stream, not over audio packets: each call touches one even
    // position, and only if it holds audio.
    for (size_t i = 0; i < n; i += 2) break_continuity(b, i, 1, AUDIO_PID);
  });
  return v;
}

// The PES times stay as they are, so here the clock disagrees with the time stamps; move_stream
// shifts the two together.
std::vector<variant> pcr_variants(size_t packets) {
  size_t mid = packets / 2;
  return {
      {"PCR +1 h from the middle", [=](std::string& b) { shift_pcr(b, mid, HOUR); }},
      {"PCR -1 s from the middle", [=](std::string& b) { shift_pcr(b, mid, -SECOND); }},
      {"every PCR +1 h", [](std::string& b) { shift_pcr(b, 0, HOUR); }},
  };
}

std::vector<variant> pmt_variants() {
  return {
      {"PMT names PIDs that carry nothing",
       [](std::string& b) {
         // The callback edits the table's entries in place. Adding 0x100 turns 0x100 into 0x200
         // and 0x101 into 0x201.
         rewrite_pmt(b, [](std::span<pmt_stream> s) {
           for (pmt_stream& e : s) e.pid = uint16_t(e.pid + 0x100);
         });
       }},
      {"PMT with the stream types swapped",
       [](std::string& b) {
         rewrite_pmt(b, [](std::span<pmt_stream> s) {
           // Swapping needs two entries. With fewer the table stays as it is, and make_input
           // reports a variant that changed nothing.
           if (s.size() >= 2) std::swap(s[0].type, s[1].type);
         });
       }},
      {"PMT with the PIDs swapped",
       [](std::string& b) {
         rewrite_pmt(b, [](std::span<pmt_stream> s) {
           if (s.size() >= 2) std::swap(s[0].pid, s[1].pid);
         });
       }},
      {"PMT with unknown stream types",
       [](std::string& b) {
         rewrite_pmt(b, [](std::span<pmt_stream> s) {
           for (pmt_stream& e : s) e.type = 0x7F;
         });
       }},
  };
}

// Needs at least three chunks. With two, last would be 1 and the swap of chunks 1 and last would
// change nothing; with none, last would wrap around.
std::vector<variant> chunk_variants(size_t chunks) {
  size_t last = chunks - 1;
  std::vector<variant> v;
  auto add = [&v](std::string name, damage_fn f) { v.push_back({std::move(name), std::move(f)}); };
  for (size_t c : {size_t(0), size_t(1), chunks / 2, last})
    add(text("chunk %" PRId64 " dropped", int64_t(c)),
        [c](std::string& b) { drop_units(b, TY_CHUNK_SIZE, c, 1); });
  for (size_t c : {size_t(0), size_t(1), last})
    add(text("chunk %" PRId64 " duplicated", int64_t(c)),
        [c](std::string& b) { duplicate_units(b, TY_CHUNK_SIZE, c, 1); });
  add("chunks 0 and 1 swapped", [](std::string& b) { swap_units(b, TY_CHUNK_SIZE, 0, 1, 1); });
  add(text("chunks 1 and %" PRId64 " swapped", int64_t(last)),
      [last](std::string& b) { swap_units(b, TY_CHUNK_SIZE, 1, last, 1); });
  // The offset counts from the start of the given chunk, not of the file.
  auto zeroed = [](size_t chunk, size_t offset, size_t length) {
    return [=](std::string& b) { zero_run(b, chunk * TY_CHUNK_SIZE + offset, length); };
  };
  add("chunk 0 zeroed", zeroed(0, 0, TY_CHUNK_SIZE));
  add("chunk 1 header zeroed", zeroed(1, 0, 16));
  // The chunk header and the record headers after it steer the whole chunk's parse.
  for (uint64_t seed = 11; seed <= 14; ++seed)
    add(text("8 bits flipped in the first 1024 bytes of chunk 1, seed %" PRId64, int64_t(seed)),
        [seed](std::string& b) { flip_bits(b, 8, seed, TY_CHUNK_SIZE, 1024); });
  // A hole inside the chunk, bytes 4000 to 5999, with the header and the beginning left whole.
  add("chunk 1 bytes 4000+2000 zeroed", zeroed(1, 4000, 2000));
  // Spares the first 64 bytes, so the chunk header still describes contents that are now zeros.
  add("chunk 1 bytes 64+60000 zeroed", zeroed(1, 64, 60000));
  return v;
}

// Marks variants for make_input, which then damages the transport stream and has tywrite make the
// recording from it. tywrite must get through the damaged stream, since write_ty turns its failure
// into a test failure.
std::vector<variant> before_tywrite(std::vector<variant> v) {
  for (variant& x : v) {
    x.name = "written from a stream with " + x.name;
    x.before_tywrite = true;
  }
  return v;
}

void append(std::vector<variant>& to, std::vector<variant> from) {
  for (variant& x : from) to.push_back(std::move(x));
}

// Other packet sizes and a start inside a packet, damaged as well: the packet size is found
// and kept through the damage.
std::vector<variant> framing_variants(size_t size) {
  std::vector<variant> v;
  auto framed = [](uint32_t packet_size, size_t cut, uint64_t seed) {
    return [=](std::string& b) {
      // Bits are flipped last, so they can hit the added framing too. Cutting 1000 bytes from
      // 188-byte packets starts the file 60 bytes into the sixth packet (5 * 188 = 940).
      b = reframed(b, packet_size).substr(cut);
      flip_bits(b, 500, seed);
    };
  };
  v.push_back({"M2TS, 500 bits flipped, seed 103", framed(M2TS_PACKET, 0, 103)});
  v.push_back({"204-byte packets, 500 bits flipped, seed 104", framed(RS_PACKET, 0, 104)});
  v.push_back(
      {"first 1000 bytes cut, 500 bits flipped, seed 105", framed(PLAIN_PACKET, 1000, 105)});
  v.push_back(
      {"M2TS, first 1000 bytes cut, 500 bits flipped, seed 106", framed(M2TS_PACKET, 1000, 106)});
  // Taken from the size before reframing, so it falls a little before the middle of the longer
  // file. For p packets of 188 bytes it is 94 * p + 77, an odd number, and so never a multiple of
  // 204.
  size_t at = size / 2 + 77;
  v.push_back({"204-byte packets truncated inside a packet", [at](std::string& b) {
                 b = reframed(b, RS_PACKET);
                 truncate_at(b, at);
               }});
  return v;
}

// input_size is that of the program's own input and ts_packets counts the transport stream behind
// it. For ty_file the count is 0, and the function returns before using it.
std::vector<variant> variants_for(const recording& rec, size_t input_size, size_t ts_packets) {
  std::vector<variant> v;
  size_t unit = rec.kind == form::ts ? TS_PACKET_SIZE : TY_CHUNK_SIZE;
  add_truncations(v, input_size, unit);
  add_bit_flips(v);
  if (rec.kind == form::ts) {
    // Starts 33 bytes into the middle packet: with 1000 packets at 500 * 188 + 33 = 94033. The run
    // covers more than 21 packets, their sync bytes included.
    size_t mid = ts_packets / 2 * TS_PACKET_SIZE + 33;
    v.push_back({text("bytes %" PRId64 "+4000 zeroed", int64_t(mid)),
                 [mid](std::string& b) { zero_run(b, mid, 4000); }});
    append(v, packet_variants(ts_packets));
    append(v, timestamp_variants(ts_packets / 2));
    append(v, pcr_variants(ts_packets));
    // The program tables are read only with -dP; without it the PMT is passed over.
    for (variant& x : pmt_variants()) {
      // Each table variant runs twice, so the same damage is tried both ignored and acted upon.
      v.push_back(x);
      v.push_back({x.name + ", read with -dP", x.damage, false, {"-dP"}});
    }
    append(v, framing_variants(input_size));
    return v;
  }
  append(v, chunk_variants(input_size / TY_CHUNK_SIZE));
  // A ready-made TY file has no transport stream to damage before tywrite.
  if (rec.kind == form::ty_file) return v;
  append(v, before_tywrite(timestamp_variants(ts_packets / 2)));
  // This form keeps transport packets in its chunks, so damage to packets and PCRs can reach
  // chunkmux.
  if (rec.kind == form::ty_transport) {
    append(v, before_tywrite(packet_variants(ts_packets)));
    append(v, before_tywrite(pcr_variants(ts_packets)));
  }
  return v;
}

// A file name made of the variant's letters and digits.
std::string slug(const std::string& name) {
  std::string s;
  for (char c : name) {
    // The cast matters: isalnum is undefined for negative char values.
    bool keep = std::isalnum(static_cast<unsigned char>(c));
    // A run of other characters becomes one underscore, and none is put first: "PTS +3 h from the
    // middle" gives "PTS_3_h_from_the_middle". Signs are lost, so the index run_variant puts in
    // front keeps the files apart.
    if (keep || (!s.empty() && s.back() != '_')) s += keep ? c : '_';
  }
  return s;
}

// A plain search would also accept the text in the middle of a line, such as the "error: " within
// "runtime error: ".
bool has_line_starting(const std::string& err, const std::string& start) {
  size_t at = 0;
  while (at < err.size()) {
    if (err.compare(at, start.size(), start) == 0) return true;
    size_t nl = err.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return false;
}

std::string stderr_tail(const std::string& err) {
  size_t at = err.size();
  // Walks back to the ninth newline. The first one found ends the last line, so eight whole lines
  // remain; an unfinished last line comes on top of them. Shorter output is returned whole.
  for (size_t lines = 0; at > 0 && lines <= STDERR_TAIL_LINES; --at)
    if (err[at - 1] == '\n') ++lines;
  std::string tail = err.substr(at == 0 ? 0 : at + 1);
  return tail.empty() ? "(stderr empty)\n" : tail;
}

std::string first_line_with(const std::string& err, const std::string& part) {
  size_t at = err.find(part);
  if (at == std::string::npos) return "";
  size_t start = err.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  // On a last line without a newline, find returns npos and substr stops at the end of the string.
  return err.substr(start, err.find('\n', at) - start);
}

std::string checker_errors(const std::string& out) {
  std::string bytes = read_file(out);
  // Damaged input is held to check_program_stream, not to the strict form the consumer checks use.
  ps_report report =
      check_program_stream({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  if (report.ok()) return "";
  // Gives the full count, while the loop below lists at most REPORTED_ERRORS messages.
  std::string s =
      text("status 0, but the checker found %" PRId64 " errors in %" PRId64 " bytes of output:\n",
           int64_t(report.error_count), int64_t(bytes.size()));
  for (size_t i = 0; i < report.errors.size() && i < REPORTED_ERRORS; ++i)
    s += "  " + report.errors[i] + "\n";
  return s;
}

// What is wrong with the run's outcome; empty when it is one of the accepted endings.
std::string judge(const run_result& r, double seconds, const std::string& out) {
  // Looked for before the status, because a report can come with an ordinary one: AddressSanitizer
  // exits with 1 by default, and a "runtime error" does not stop the program by default.
  for (const char* report :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error", "Assertion failed"}) {
    std::string line = first_line_with(r.err, report);
    if (!line.empty()) return text("status %" PRId64 " with ", r.status) + line + "\n";
  }
  // Must come before the general signal test, which would report the time limit as signal 9.
  if (r.status == KILLED_STATUS && seconds >= HANG_SECONDS)
    return std::string("hang: killed after ") + TIME_LIMIT + " s\n";
  // Statuses above 128 stand for 128 plus the signal number, so 139 is signal 11.
  if (r.status > 128) return text("killed by signal %" PRId64 "\n", r.status - 128);
  if (r.status == 0) return checker_errors(out);
  // Also catches the 126 and 127 with which timeout says it could not run the program.
  if (r.status != 1) return text("status %" PRId64 "\n", r.status);
  bool explained =
      has_line_starting(r.err, "error: ") ||
      r.err.find("Could not find sufficient stream information to demux.") != std::string::npos ||
      r.err.find("Recording too short to determine a/v sync") != std::string::npos;
  return explained ? "" : "status 1 without an \"error: \" line\n";
}

// gtest prints the parameter through this function instead of dumping its bytes.
void PrintTo(const recording& rec, std::ostream* os) {
  *os << rec.name;
}

// One test covers all variants of a recording. SetUp keeps the clean bytes in memory, and each
// variant damages its own copy, so no variant sees another's damage.
class DamagedInput : public testing::TestWithParam<recording> {
 protected:
  void SetUp() override {
    const recording& rec = GetParam();
    dir_ = make_temp_dir(std::string("damaged_input_") + rec.name);
    ASSERT_FALSE(dir_.empty());
    // For a ty_file ts_ stays empty, which makes the packet count passed to variants_for 0.
    if (rec.kind != form::ty_file) ts_ = read_media(rec.media);
    if (rec.kind == form::ts) {
      input_ = ts_;
    } else if (rec.kind == form::ty_file) {
      input_ = read_media(rec.media);
    } else {
      ASSERT_TRUE(write_ty(media_path(rec.media), dir_ + "/clean.ty")) << rec.name;
      input_ = read_file(dir_ + "/clean.ty");
      // Left in place, this file would keep the rmdir at the end of the test from removing the
      // directory.
      unlink((dir_ + "/clean.ty").c_str());
    }
    ASSERT_FALSE(input_.empty()) << rec.name;
  }

  bool write_ty(const std::string& ts, const std::string& ty) {
    std::vector<std::string> args = {TYWRITE_PATH, "-q"};
    // Has to go with the -3 that command adds for the same kind, so that chunkmux reads the chunks
    // the way tywrite filled them.
    if (GetParam().kind == form::ty_transport) args.push_back("--transport");
    args.insert(args.end(), {ts, ty});
    run_result w = run_program_at(args);
    if (w.status != 0) ADD_FAILURE() << GetParam().name << ": tywrite " << ts << ":\n" << w.err;
    return w.status == 0;
  }

  // Builds the command without the timeout wrapper, so that run_variant can print it as the line
  // to rerun.
  std::vector<std::string> command(const variant& v, const std::string& in,
                                   const std::string& out) const {
    form kind = GetParam().kind;
    std::vector<std::string> args = {kind == form::ts ? PACKETMUX_PATH : CHUNKMUX_PATH, "-y"};
    if (kind == form::ty_transport) args.push_back("-3");
    args.insert(args.end(), v.options.begin(), v.options.end());
    args.insert(args.end(), {in, out});
    return args;
  }

  // Makes the variant's input in the temporary directory; its path, or "" when tywrite failed
  // or the damage left the bytes as they were (a variant that tests nothing).
  std::string make_input(const variant& v, const std::string& base) {
    // Says whether the damaged bytes are a transport stream, which settles the extension. For a TY
    // kind with before_tywrite that is true, although the program reads the .ty made from them.
    bool ts_in = GetParam().kind == form::ts || v.before_tywrite;
    const std::string& clean = v.before_tywrite ? ts_ : input_;
    std::string bytes = clean;
    v.damage(bytes);
    if (bytes == clean) {
      ADD_FAILURE() << GetParam().name << ", " << v.name << ": the damage changed nothing";
      return "";
    }
    std::string path = base + (ts_in ? ".ts" : ".ty");
    write_file(path, bytes);
    if (!v.before_tywrite) return path;
    return write_ty(path, base + ".ty") ? base + ".ty" : "";
  }

  void run_variant(const variant& v, size_t index) {
    const recording& rec = GetParam();
    std::string base = dir_ + "/" + std::to_string(index) + "_" + slug(v.name);
    std::string in = make_input(v, base);
    // make_input has already recorded the failure.
    if (in.empty()) return;
    std::string out = base + ".mpg";
    std::vector<std::string> args = command(v, in, out);
    // SIGKILL cannot be caught or ignored, so even a stuck program ends.
    std::vector<std::string> timed = {TIMEOUT_PATH, "-s", "KILL", TIME_LIMIT};
    timed.insert(timed.end(), args.begin(), args.end());
    auto start = std::chrono::steady_clock::now();
    run_result r = run_program_at(timed);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::string problem = judge(r, took.count(), out);
    if (problem.empty()) {
      // Tries all three names; unlink simply fails for those this variant did not make.
      for (const char* ext : {".ts", ".ty", ".mpg"}) unlink((base + ext).c_str());
      return;
    }
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
    // Not fatal, so the remaining variants still run. The files stay, among them the transport
    // stream when tywrite made the input from it.
    ADD_FAILURE() << rec.name << ", " << v.name << ": " << problem << "stderr tail:\n"
                  << stderr_tail(r.err) << "input left at " << in << "\nrerun: " << line;
  }

  std::string dir_;
  std::string ts_;     // the committed transport stream the recording comes from
  std::string input_;  // the undamaged input of the program
};

TEST_P(DamagedInput, EndsWithValidOutputOrAnError) {
  const recording& rec = GetParam();
  // Built once from the clean sizes; every offset in the variants relies on the bytes having these
  // sizes when the damage is applied.
  std::vector<variant> variants = variants_for(rec, input_.size(), ts_.size() / TS_PACKET_SIZE);
  for (size_t i = 0; i < variants.size(); ++i) run_variant(variants[i], i);
  rmdir(dir_.c_str());  // only when every input was removed
}

INSTANTIATE_TEST_SUITE_P(Recordings, DamagedInput, testing::ValuesIn(RECORDINGS_UNDER_TEST),
                         [](const testing::TestParamInfo<recording>& i) {
                           // gtest accepts only letters, digits and underscores here, which limits
                           // the names in RECORDINGS_UNDER_TEST.
                           return std::string(i.param.name);
                         });

}  // namespace
