// Transport streams that ffmpeg remuxes from the committed ones (-c copy) in other layouts: the
// video and audio PIDs come from the PMT that the PAT names (also a PAT over two packets), from
// a PMT on PID 0x10, or, with the tables taken out, from the first video PES and the first
// audio PES that holds a frame header. Every layout yields the same elementary streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demux_ts/psi.h"
#include "tests/demux_ts/ts_fixture.h"
#include "tests/e2e/consumer_checks.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"

namespace {

constexpr uint16_t REMUX_PMT_PID = 0x20;  // ffmpeg 5.1 refuses PMT PIDs below 32
constexpr uint16_t PAT_PID_0 = 0;
const std::vector<std::string> OTHER_PIDS = {"-mpegts_pmt_start_pid", "32", "-mpegts_start_pid",
                                             "0x200"};

void set_pid(std::string& ts, size_t at, uint16_t pid) {
  ts[at + 1] = static_cast<char>((ts[at + 1] & 0xE0) | (pid >> 8));
  ts[at + 2] = static_cast<char>(pid);
}

// Moves the PMT from PID 0x20 to 0x10, where it is always read.
void pmt_to_0x10(std::string& ts) {
  for (const ts_packet_info& p : index_packets(ts))
    if (p.pid == REMUX_PMT_PID) set_pid(ts, p.offset, 0x10);
}

// The PAT and the PMT replaced by null packets: a stream without tables.
void without_tables(std::string& ts) {
  for (const ts_packet_info& p : index_packets(ts))
    if (p.pid == PAT_PID_0 || p.pid == REMUX_PMT_PID || p.pid == FFMPEG_PMT_PID)
      set_pid(ts, p.offset, 0x1FFF);
}

// The PES packets of video PID 0x200 and audio PID 0x201 under stream ids 0xE4 and 0xC3, as
// DVB multiplexes carry them.
void other_stream_ids(std::string& ts) {
  for (const ts_packet_info& p : index_packets(ts)) {
    if (!p.unit_start || p.payload + 4 > p.offset + TS_LEN) continue;
    if (ts.compare(p.payload, 3, std::string("\0\0\1", 3)) != 0) continue;
    if (p.pid == 0x200) ts[p.payload + 3] = '\xE4';
    if (p.pid == 0x201) ts[p.payload + 3] = '\xC3';
  }
}

// Rewrites the stream_type `from` of every PMT section that begins on `pmt_pid` (and lies in
// its packet), and its CRC_32 with it.
void set_stream_type(std::string& ts, uint16_t pmt_pid, uint8_t from, uint8_t to) {
  for (const ts_packet_info& p : index_packets(ts)) {
    if (p.pid != pmt_pid || !p.unit_start) continue;
    size_t s = p.payload + 1 + static_cast<uint8_t>(ts[p.payload]);
    size_t end = s + 3 + (((ts[s + 1] & 0x0F) << 8) | static_cast<uint8_t>(ts[s + 2])) - 4;
    size_t at = s + 12 + (((ts[s + 10] & 0x0F) << 8) | static_cast<uint8_t>(ts[s + 11]));
    for (; at + 5 <= end; at += 5 + (((ts[at + 3] & 0x0F) << 8) | static_cast<uint8_t>(ts[at + 4])))
      if (static_cast<uint8_t>(ts[at]) == from) ts[at] = static_cast<char>(to);
    auto section = reinterpret_cast<const uint8_t*>(ts.data()) + s;
    uint32_t crc = mux::section_crc({section, end - s});
    for (size_t i = 0; i < 4; ++i) ts[end + i] = static_cast<char>(crc >> (24 - 8 * i));
  }
}

struct remux_case {
  const char* name;
  const char* media;
  std::vector<std::string> ffmpeg;  // muxer options
  void (*patch)(std::string& ts);
  std::vector<std::string> options;  // packetmux
  std::vector<std::string> printed;  // lines that must be printed
  std::vector<std::string> absent;   // texts that must not be
  const char* m2v;
  const char* audio;
  uint16_t audio_pid;
};

void no_patch(std::string&) {}
void mpeg_audio_0x04(std::string& ts) {
  pmt_to_0x10(ts);
  set_stream_type(ts, 0x10, 0x03, 0x04);
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const remux_case CASES[] = {
    {"PMT on 0x10 names video and AC-3 (0x81)",
     "sd_ac3.ts",
     OTHER_PIDS,
     pmt_to_0x10,
     {},
     {"TS set video,audio pid: 200,201.  Audio is AC3\n"},
     {"pid now"},
     "sd.m2v",
     "ac3_48k.ac3",
     0x201},
    {"PMT on 0x10 names MPEG-1 audio (0x03)",
     "sd_mp2.ts",
     OTHER_PIDS,
     pmt_to_0x10,
     {},
     {"TS set video,audio pid: 200,201.  Audio is MPEG\n"},
     {"pid now"},
     "sd.m2v",
     "mp2_48k.mp2",
     0x201},
    {"PMT on 0x10 names MPEG audio (0x04)",
     "pal_mp2.ts",
     OTHER_PIDS,
     mpeg_audio_0x04,
     {},
     {"TS set video,audio pid: 200,201.  Audio is MPEG\n"},
     {"pid now"},
     "pal.m2v",
     "mp2_48k.mp2",
     0x201},
    {"AC-3 as private data (0x06, System B) with its descriptor",
     "sd_ac3_44k.ts",
     with(OTHER_PIDS, {"-mpegts_flags", "+system_b"}),
     pmt_to_0x10,
     {},
     {"TS set video,audio pid: 200,201.  Audio is AC3\n"},
     {"pid now"},
     "sd.m2v",
     "ac3_44k.ac3",
     0x201},
    {"-dP reads the PAT and the PMT it names",
     "hd_ac3.ts",
     OTHER_PIDS,
     no_patch,
     {"-dP"},
     {"Program #: 1 Pid: 20\n", "Descriptor len: 6\n", "05 04 41 43 2d 33 \n",
      "TS set video,audio pid: 200,201.  Audio is AC3\n"},
     {"pid now"},
     "hd.m2v",
     "ac3_48k.ac3",
     0x201},
    {"without -dP the PAT is read all the same",
     "hd_ac3.ts",
     OTHER_PIDS,
     no_patch,
     {},
     {"TS set video,audio pid: 200,201.  Audio is AC3\n"},
     {"pid now", "Program #"},
     "hd.m2v",
     "ac3_48k.ac3",
     0x201},
    {"without tables the PES payloads decide (AC-3)",
     "hd_ac3.ts",
     OTHER_PIDS,
     without_tables,
     {},
     {"Packet 3, video pid now 200 (aud pid 0)\n", "audio pid now 201 (vid pid 200)\n"},
     {"TS set"},
     "hd.m2v",
     "ac3_48k.ac3",
     0x201},
    {"without tables the PES payloads decide (MPEG audio)",
     "pal_mp2.ts",
     OTHER_PIDS,
     without_tables,
     {},
     {"video pid now 200 (aud pid 0)\n", "audio pid now 201 (vid pid 200)\n"},
     {"TS set"},
     "pal.m2v",
     "mp2_48k.mp2",
     0x201},
    {"without tables, video stream id 0xE4 and MPEG audio stream id 0xC3",
     "sd_mp2.ts",
     OTHER_PIDS,
     [](std::string& ts) {
       without_tables(ts);
       other_stream_ids(ts);
     },
     {},
     {"video pid now 200 (aud pid 0)\n", "audio pid now 201 (vid pid 200)\n"},
     {"TS set"},
     "sd.m2v",
     "mp2_48k.mp2",
     0x201},
    {"tables, video stream id 0xE4 and MPEG audio stream id 0xC3",
     "sd_mp2.ts",
     OTHER_PIDS,
     other_stream_ids,
     {},
     {"TS set video,audio pid: 200,201.  Audio is MPEG\n"},
     {"pid now"},
     "sd.m2v",
     "mp2_48k.mp2",
     0x201},
    {"null packets of a constant mux rate",
     "sd_mp2.ts",
     {"-muxrate", "12M"},
     no_patch,
     {},
     {"TS set video,audio pid: 100,101.  Audio is MPEG\n"},
     {"Warning", "is NULL", "pid now"},
     "sd.m2v",
     "mp2_48k.mp2",
     AUDIO_PID},
};

TEST(RemuxedMedia, EveryLayoutYieldsTheElementaryStreams) {
  REQUIRE_MEDIA_TOOLS();
  int n = 0;
  for (const remux_case& c : CASES) {
    std::string made = remux(c.media, "remux" + std::to_string(n++) + ".ts", c.ffmpeg);
    ASSERT_FALSE(made.empty()) << c.name << ": ffmpeg failed";
    std::string ts = read_file(made);
    c.patch(ts);
    write_file(made, ts);
    ts_run r = run_reader(made, c.options);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
    for (const std::string& line : c.printed)
      EXPECT_NE(r.err.find(line), std::string::npos) << c.name << ": missing " << line;
    for (const std::string& text : c.absent)
      EXPECT_EQ(r.err.find(text), std::string::npos) << c.name << ": printed " << text;
    EXPECT_EQ(r.packets, ts.size() / TS_LEN) << c.name << ": packets parsed";
    expect_elementary_streams(r, made, c.m2v, c.audio, c.name, c.audio_pid);
  }
}

// At a constant mux rate ffmpeg puts table packets (PAT, PMT, SDT) between the packets of one
// audio PES packet. A PID switch that took any new PID above 16 would append their payloads
// into the middle of the audio; the audio stays byte for byte what the stream carries.
TEST(RemuxedMedia, TablePacketsInsideAudioPesStayOutOfTheAudio) {
  REQUIRE_MEDIA_TOOLS();
  const char* const AUDIO[][2] = {{"sd_ac3.ts", "ac3_48k.ac3"}, {"sd_mp2.ts", "mp2_48k.mp2"}};
  for (auto [media, audio] : AUDIO) {
    std::string made = remux(media, "tables_inside.ts",
                             {"-muxrate", "12M", "-pat_period", "0.005", "-sdt_period", "0.005"});
    ASSERT_FALSE(made.empty());
    size_t inside = 0;
    bool table_pending = false;
    for (const ts_packet_info& p : index_packets(read_file(made))) {
      if (p.pid == AUDIO_PID) {
        inside += table_pending && !p.unit_start;
        table_pending = false;
      } else if (p.pid == FFMPEG_PMT_PID || p.pid == SDT_PID) {
        table_pending = true;
      }
    }
    EXPECT_GT(inside, 10u) << media << ": table packets inside audio PES packets";
    ts_run r = run_reader(made);
    ASSERT_EQ(r.status, 0) << media << "\n" << r.err;
    EXPECT_EQ(count_of(r.err, "pid now"), 0u) << media << "\n" << r.err;
    expect_elementary_streams(r, made, "sd.m2v", audio, media);
    // Without PAT and PMT the PID switch alone must pass over the SDT packets.
    std::string ts = read_file(made);
    without_tables(ts);
    std::string bare = made + ".bare.ts";
    write_file(bare, ts);
    ts_run b = run_reader(bare);
    ASSERT_EQ(b.status, 0) << media << "\n" << b.err;
    EXPECT_EQ(count_of(b.err, "audio pid now"), 1u) << media << "\n" << b.err;
    expect_elementary_streams(b, bare, "sd.m2v", audio, media);
  }
}

// ffmpeg's options for 50 programs that all carry the two streams: their PAT is 212 bytes,
// longer than the payload of one packet. (Short service names keep the SDT in one section.)
std::vector<std::string> fifty_programs() {
  std::vector<std::string> options = {"-metadata", "service_provider=a"};
  for (int i = 1; i <= 50; ++i)
    options.insert(options.end(),
                   {"-program", "program_num=" + std::to_string(i) + ":title=a:st=0:st=1"});
  return options;
}

// A PAT that ffmpeg writes over two packets is put together and read: the program asked for is
// taken from the tables, --list names the programs, and the conversion holds every byte of both
// streams as ffmpeg and the checker read it.
TEST(RemuxedMedia, APatOverTwoPacketsIsRead) {
  REQUIRE_MEDIA_TOOLS();
  std::string made = remux("sd_ac3.ts", "programs50.ts", fifty_programs());
  ASSERT_FALSE(made.empty()) << "ffmpeg failed";
  std::vector<ts_packet_info> index = index_packets(read_file(made));
  std::vector<size_t> pat = packets_on(index, PAT_PID_0);
  ASSERT_GE(pat.size(), 2u);
  ASSERT_TRUE(index[pat[0]].unit_start);
  ASSERT_FALSE(index[pat[1]].unit_start) << "the PAT lies in one packet";

  ts_run r = run_reader(made, {"--program", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_of(r.err, "TS set video,audio pid: 100,101.  Audio is AC3\n"), 1u) << r.err;
  EXPECT_EQ(count_of(r.err, "pid now"), 0u) << r.err;
  expect_elementary_streams(r, made, "sd.m2v", "ac3_48k.ac3", "50 programs");

  run_result list = run_program_at({PACKETMUX_PATH, "--list", made});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(count_of(list.out, ", PMT pid 0x"), mux::MAX_PROGRAMS) << list.out;
  EXPECT_EQ(count_of(list.out, "program 2, PMT pid 0x1001, PCR pid 0x100\n"), 1u) << list.out;

  std::string out = scratch_dir() + "/programs50.mpg";
  run_result run = run_program_at({PACKETMUX_PATH, "-y", "--program", "2", made, out});
  ASSERT_EQ(run.status, 0) << run.err;
  source_streams source = committed_source(RECORDINGS[0]);
  source.ts = made;
  check_output(source, out, "50 programs");
}

// Packets are numbered as they are parsed: every null packet of the constant-rate stream is
// named under its own number.
TEST(RemuxedMedia, NullPacketsAreNumberedExactly) {
  REQUIRE_MEDIA_TOOLS();
  std::string made = remux("sd_ac3.ts", "nulls.ts", {"-muxrate", "12M"});
  ASSERT_FALSE(made.empty());
  std::vector<ts_packet_info> index = index_packets(read_file(made));
  std::vector<size_t> nulls = packets_on(index, 0x1FFF);
  ASSERT_GT(nulls.size(), 1000u);
  ts_run r = run_reader(made, {"-dR"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The main pass names every one; discovery names those it reached before it ended.
  EXPECT_GE(count_of(r.err, " is NULL\n"), nulls.size());
  EXPECT_EQ(count_of(r.err, "\nPacket " + std::to_string(nulls.back()) + " is NULL\n"), 1u);
  EXPECT_EQ(count_of(r.err, "\nPacket " + std::to_string(nulls.back() + 1) + " is NULL\n"), 0u);
  EXPECT_EQ(count_of(r.err, "\nPacket " + std::to_string(nulls.front()) + " is NULL\n"), 2u);
  EXPECT_EQ(r.packets, index.size());
}

}  // namespace
