// Damage injected into a committed transport stream: null packets, continuity errors, clock
// jumps and a clock wrap, an invalid adaptation field length, lost sync bytes, damaged program
// tables and a last packet cut short. The reader reports each where it happened (packets are
// numbered exactly), consumes 188 bytes per packet, and the elementary streams stay whole
// wherever the damage did not hit their own bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/demux_ts/ts_fixture.h"
#include "tests/support/pes_source.h"
#include "tests/support/test_support.h"

namespace {

constexpr uint64_t SECOND = 27000000;
constexpr uint64_t MODULUS = 300ULL << 33;
constexpr size_t LATE = 1500;  // packets from here on lie beyond what discovery reads

const char* const TS = "sd_ac3.ts";

using packet_index = std::vector<ts_packet_info>;

size_t joined_size(const std::vector<std::vector<uint8_t>>& frames) {
  size_t n = 0;
  for (const auto& f : frames) n += f.size();
  return n;
}

std::string packet_text(const char* format, size_t packet) {
  char line[128];
  std::snprintf(line, sizeof line, format, static_cast<int>(packet));
  return line;
}

// The first packet on `pid` at or after `from`.
size_t next_on(const packet_index& index, uint16_t pid, size_t from) {
  for (size_t i = from; i < index.size(); ++i)
    if (index[i].pid == pid) return i;
  return index.size();
}

size_t next_pcr(const packet_index& index, size_t from) {
  for (size_t i = from; i < index.size(); ++i)
    if (index[i].pcr >= 0) return i;
  return index.size();
}

size_t last_on(const packet_index& index, uint16_t pid) {
  std::vector<size_t> all = packets_on(index, pid);
  return all.back();
}

// Every frame delivered is a frame of the source, in order, and at most `cost` are missing.
void expect_frames_of_the_source(const std::vector<uint8_t>& delivered,
                                 const std::vector<uint8_t>& source, size_t cost,
                                 const std::string& label) {
  std::vector<std::vector<uint8_t>> out = audio_frames(delivered), in = audio_frames(source);
  EXPECT_EQ(joined_size(out), delivered.size()) << label << ": whole frames only";
  size_t j = 0;
  for (size_t i = 0; i < out.size(); ++i, ++j) {
    while (j < in.size() && in[j] != out[i]) ++j;
    ASSERT_LT(j, in.size()) << label << ": frame " << i << " is no frame of the source";
  }
  EXPECT_LE(in.size() - out.size(), cost) << label;
}

struct damage_case {
  const char* name;
  // Damages the stream; returns the lines the main pass must print, each once.
  std::function<std::vector<std::string>(std::string& ts, const packet_index& index)> damage;
  std::vector<std::string> options;
  long packet_delta;      // packets parsed minus the packets of the undamaged stream
  const char* absent;     // a text that must not be printed, or ""
  size_t audio_cost = 0;  // audio frames the damage may cost (0: the audio stays whole)
};

std::vector<std::string> insert_null_packets(std::string& ts, const packet_index& index) {
  std::vector<std::string> lines;
  std::string null = make_packet(0x1FFF, 0, false, "");
  size_t inserted = 0;
  for (size_t i = LATE; i < index.size(); i += 100, ++inserted) {
    ts.insert(index[i].offset + inserted * TS_LEN, null);
    lines.push_back(packet_text("Packet %d is NULL\n", i + inserted));
  }
  return lines;
}

std::vector<std::string> skip_counter(std::string& ts, const packet_index& index, uint16_t pid) {
  size_t k = next_on(index, pid, LATE), j = next_on(index, pid, k + 1);
  ts[index[k].offset + 3] =
      static_cast<char>((ts[index[k].offset + 3] & 0xF0) | ((index[k].cc + 5) & 0xF));
  char line[96];
  std::snprintf(line, sizeof line, "Warning: Continuity error for stream %x, packet ", pid);
  return {line + std::to_string(k) + "\n", line + std::to_string(j) + "\n"};
}

std::string warp_line(size_t packet, uint64_t seconds) {
  return "Packet " + std::to_string(packet) + ", stream 100 Time warped by " +
         std::to_string(seconds) + "\n";
}

// Moves one PCR by `shift` (27 MHz, modulo the clock): a jump there and one back after it.
std::vector<std::string> move_one_pcr(std::string& ts, const packet_index& index, int64_t shift) {
  size_t before = next_pcr(index, LATE), k = next_pcr(index, before + 1),
         after = next_pcr(index, k + 1);
  uint64_t prev = read_pcr_field(ts, index[before].pcr), pcr = read_pcr_field(ts, index[k].pcr),
           next = read_pcr_field(ts, index[after].pcr);
  uint64_t moved = (pcr + MODULUS + shift) % MODULUS;
  write_pcr_field(ts, index[k].pcr, moved);
  return {warp_line(k, (moved + MODULUS - prev) % MODULUS / SECOND),
          warp_line(after, (next + MODULUS - moved) % MODULUS / SECOND)};
}

// Shifts every PCR from a late one on so that the clock passes its wrap point 10 ms later.
std::vector<std::string> wrap_clock(std::string& ts, const packet_index& index) {
  size_t before = next_pcr(index, LATE), k = next_pcr(index, before + 1);
  uint64_t prev = read_pcr_field(ts, index[before].pcr);
  uint64_t shift = MODULUS - SECOND / 100 - read_pcr_field(ts, index[k].pcr);
  size_t wrapped = 0;
  for (size_t i = k; i < index.size(); i = next_pcr(index, i + 1)) {
    uint64_t pcr = read_pcr_field(ts, index[i].pcr) + shift;
    if (pcr >= MODULUS && wrapped == 0) wrapped = i;
    write_pcr_field(ts, index[i].pcr, pcr % MODULUS);
  }
  uint64_t jump = (MODULUS - SECOND / 100 - prev) / SECOND;
  return {warp_line(k, jump),
          packet_text("Warning: Timer wrapped, packet %d, stream 100\n", wrapped)};
}

std::vector<std::string> long_adaptation(std::string& ts, const packet_index& index) {
  size_t k = last_on(index, SDT_PID);
  ts[index[k].offset + 3] = static_cast<char>(ts[index[k].offset + 3] | 0x20);
  ts[index[k].offset + 4] = static_cast<char>(200);
  return {packet_text("Warning: Packet %d Adaplen invalid (200)\n", k)};
}

std::vector<std::string> lose_sync(std::string& ts, const packet_index& index, size_t k) {
  ts[index[k].offset] = 0;
  return {packet_text("Warning: Transport stream sync lost at packet %d, skipped 188 bytes\n", k)};
}

std::vector<std::string> insert_junk(std::string& ts, const packet_index& index) {
  size_t k = LATE + 7;
  std::string junk(100, 'j');
  junk[10] = junk[50] = 0x47;  // stray sync bytes that do not line up with packets
  ts.insert(index[k].offset, junk);
  return {packet_text("Warning: Transport stream sync lost at packet %d, skipped 100 bytes\n", k)};
}

// Moves the PMT to PID 0x10, where it is read, then damages every section of it.
void damage_pmt(std::string& ts, const packet_index& index, void (*damage)(char* section)) {
  for (const ts_packet_info& p : index) {
    if (p.pid != FFMPEG_PMT_PID) continue;
    ts[p.offset + 1] = static_cast<char>(ts[p.offset + 1] & 0xE0);
    ts[p.offset + 2] = 0x10;
    if (p.unit_start) damage(&ts[p.payload + 1 + static_cast<uint8_t>(ts[p.payload])]);
  }
}

const std::vector<std::string> PIDS_FROM_PCR_AND_SWITCH = {
    "Packet 3, video pid now 100 (aud pid 0)\n", "Packet 106, audio pid now 101 (vid pid 100)\n"};

const damage_case CASES[] = {
    {"null packets", insert_null_packets, {"-dR"}, 10, "Warning"},
    {"a counter skipped on the video PID",
     [](std::string& ts, const packet_index& index) { return skip_counter(ts, index, 0x100); },
     {},
     0,
     ""},
    // Two continuity errors each break the frame they fall in; the counts between them are
    // taken as missing packets, whose frames the next PES packet's timestamp steps over.
    {"a counter skipped on the audio PID",
     [](std::string& ts, const packet_index& index) {
       std::vector<std::string> lines = skip_counter(ts, index, 0x101);
       lines.push_back("Warning: 3 audio frames dropped at ");
       return lines;
     },
     {},
     0,
     "",
     3},
    {"a PCR 5 s ahead",
     [](std::string& ts, const packet_index& index) { return move_one_pcr(ts, index, 5 * SECOND); },
     {},
     0,
     "Warning"},
    {"a PCR 2 s back",
     [](std::string& ts, const packet_index& index) {
       return move_one_pcr(ts, index, -2 * static_cast<int64_t>(SECOND));
     },
     {},
     0,
     "Warning"},
    {"the clock wraps", wrap_clock, {}, 0, "backwards"},
    {"an adaptation field length above 183", long_adaptation, {}, 0, ""},
    {"a lost sync byte in a table packet",
     [](std::string& ts, const packet_index& index) {
       return lose_sync(ts, index, last_on(index, FFMPEG_PMT_PID));
     },
     {},
     -1,
     ""},
    {"junk between two packets", insert_junk, {}, 0, ""},
    {"PMT on 0x10 with program_info_length 0xFF",
     [](std::string& ts, const packet_index& index) {
       damage_pmt(ts, index, [](char* s) {
         s[10] = static_cast<char>(0xF0);
         s[11] = static_cast<char>(0xFF);
       });
       return PIDS_FROM_PCR_AND_SWITCH;
     },
     {},
     0,
     "TS set"},
    {"PMT on 0x10 longer than its packet",
     [](std::string& ts, const packet_index& index) {
       damage_pmt(ts, index, [](char* s) {
         s[1] = static_cast<char>(0xB3);
         s[2] = static_cast<char>(0xE8);
       });
       return PIDS_FROM_PCR_AND_SWITCH;
     },
     {},
     0,
     "TS set"},
    {"PMT on 0x10 undamaged",
     [](std::string& ts, const packet_index& index) {
       damage_pmt(ts, index, [](char*) {});
       return std::vector<std::string>{"TS set video,audio pid: 100,101.  Audio is AC3\n"};
     },
     {},
     0,
     "pid now"},
};

TEST(Damage, ReportedWhereItHappensAndTheStreamsStayWhole) {
  std::string clean = read_media(TS);
  packet_index index = index_packets(clean);
  int n = 0;
  for (const damage_case& c : CASES) {
    std::string ts = clean;
    std::vector<std::string> lines = c.damage(ts, index);
    std::string path = scratch_file("damage" + std::to_string(n++) + ".ts", ts);
    ts_run r = run_reader(path, c.options);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
    for (const std::string& line : lines)
      EXPECT_EQ(count_of(r.err, line), 1u) << c.name << ": expected once: " << line << r.err;
    if (*c.absent) {
      EXPECT_EQ(r.err.find(c.absent), std::string::npos) << c.name << "\n" << r.err;
    }
    size_t warnings = 0;
    for (const std::string& line : lines) warnings += line.rfind("Warning", 0) == 0;
    EXPECT_EQ(count_of(r.err, "Warning"), warnings) << c.name << "\n" << r.err;
    EXPECT_EQ(static_cast<long>(r.packets), static_cast<long>(index.size()) + c.packet_delta)
        << c.name;
    if (c.audio_cost == 0) {
      expect_elementary_streams(r, media_path(TS), "sd.m2v", "ac3_48k.ac3", c.name);
    } else {
      expect_frames_of_the_source(r.audio, media_bytes("ac3_48k.ac3"), c.audio_cost, c.name);
    }
  }
}

// One damaged video packet costs its 184 bytes, not the rest of the recording.
TEST(Damage, TheOutputContinuesAfterALostSyncByte) {
  std::string ts = read_media(TS);
  packet_index index = index_packets(ts);
  size_t k = next_on(index, 0x100, LATE + 3);
  ASSERT_FALSE(index[k].unit_start);
  ts[index[k].offset] = 0;
  std::string path = scratch_file("lost_video.ts", ts);
  ts_run r = run_reader(path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_of(r.err, packet_text("Warning: Transport stream sync lost at packet %d, "
                                        "skipped 188 bytes\n",
                                        k)),
            1u)
      << r.err;
  EXPECT_EQ(r.packets, index.size() - 1);
  std::vector<uint8_t> m2v = media_bytes("sd.m2v");
  EXPECT_EQ(r.video.size() + r.video_held.size(), m2v.size() - (TS_LEN - 4));
  EXPECT_EQ(r.video_units, 90u) << "every picture is still delivered";
  EXPECT_EQ(r.audio, media_bytes("ac3_48k.ac3"));
}

// A last packet cut short hands over the bytes it has and nothing beyond them: the last PES
// payload goes out as far as its whole frames came.
TEST(Damage, ALastPacketCutShort) {
  std::string clean = read_media(TS);
  packet_index index = index_packets(clean);
  const ts_packet_info& last = index.back();
  ASSERT_EQ(last.pid, AUDIO_PID);
  for (size_t cut : {1, 50, 100, 180}) {
    std::string ts = clean.substr(0, clean.size() - cut);
    ts_run r = run_reader(scratch_file("cut.ts", ts));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.packets, index.size()) << "cut " << cut;
    std::vector<pes_packet> pes = read_pes_packets(media_path(TS), AUDIO_PID);
    // The cut takes the end of the payload (80 bytes behind a stuffed adaptation field).
    // The frame it cuts never goes out: only whole frames do.
    size_t payload = last.offset + TS_LEN - last.payload;
    std::vector<uint8_t> expected = media_bytes("ac3_48k.ac3");
    expected.resize(expected.size() - std::min(cut, payload));
    std::vector<std::vector<uint8_t>> whole = audio_frames(expected);
    EXPECT_TRUE(r.audio_held.empty()) << "cut " << cut;
    EXPECT_EQ(r.audio.size(), joined_size(whole)) << "cut " << cut;
    EXPECT_TRUE(std::equal(r.audio.begin(), r.audio.end(), expected.begin())) << "cut " << cut;
    EXPECT_EQ(r.audio_units, whole.size()) << "cut " << cut;
    EXPECT_EQ(whole.size() + 1, pes.size()) << "cut " << cut;
  }
}

}  // namespace
