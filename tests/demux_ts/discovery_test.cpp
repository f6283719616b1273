// Stream discovery and the main pass of packetmux: how discovery fails (the input ends first,
// 64 MiB pass without the streams, or without one of them), where reading starts with -s, and where
// the main pass stops with -n.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/demux_ts/ts_fixture.h"
#include "tests/support/test_support.h"

namespace {

const std::string TOO_SHORT = "Recording too short to determine a/v sync\n";
// The PMT names the audio PID: the message names it and the PIDs that do carry packets.
const std::string NO_AUDIO_IN_64_MB =
    "error: the audio PID 0x101 (257) of program 1 carries no packet in the first 64 MB; packets "
    "came on PIDs 0x0 (0), 0x11 (17), 0x100 (256), 0x1000 (4096) (-A converts the video "
    "alone)\n";
const std::string NO_AUDIO =
    "error: the audio PID 0x101 (257) of program 1 carries no packet in the input; packets came "
    "on PIDs 0x0 (0), 0x11 (17), 0x100 (256), 0x1000 (4096) (-A converts the video alone)\n";
const std::string EMPTY = "error: in.ts is not a transport stream (it is empty)\n";
const std::string NOT_TS = "error: in.ts is not a transport stream\n";
const std::string SCRAMBLED =
    "Could not find sufficient stream information to demux.\nPerhaps the content is scrambled.\n";

std::string null_packets(size_t n) {
  std::string sixteen;  // one round of the continuity counter
  for (uint8_t i = 0; i < 16; ++i) sixteen += make_packet(0x1FFF, i, false, "");
  std::string s;
  s.reserve(n * TS_LEN);
  for (size_t i = 0; i < n / 16; ++i) s += sixteen;
  return s + sixteen.substr(0, n % 16 * TS_LEN);
}

constexpr size_t BOUND_PACKETS = (64u << 20) / TS_LEN + 1;  // the bytes discovery reads

std::string without_pid(const std::string& ts, uint16_t pid) {
  std::string out;
  for (const ts_packet_info& p : index_packets(ts))
    if (p.pid != pid) out += ts.substr(p.offset, TS_LEN);
  return out;
}

struct failure_case {
  const char* name;
  std::string bytes;
  const char* before;  // what discovery found before it gave up
  const std::string& message;
};

constexpr const char* VIDEO_FOUND =
    "TS set video,audio pid: 100,101.  Audio is AC3\n"
    "Video frame size is 720x480  Frame rate 29.970030\n"
    "Video bit rate is 8000000 bits/sec., 8000 Kbit/sec.\n";

TEST(Discovery, FailsWithTheReasonAndStatus1) {
  std::string sd = read_media("sd_ac3.ts");
  std::string no_sync = sd;
  for (size_t at = 0; at < no_sync.size(); at += TS_LEN) no_sync[at] = 0;
  const failure_case CASES[] = {
      {"an empty input", "", "", EMPTY},
      {"no sync bytes that line up anywhere", no_sync, "", NOT_TS},
      {"video without audio", without_pid(sd, AUDIO_PID), VIDEO_FOUND, NO_AUDIO},
      {"8000 packets without the streams", null_packets(8000), "", TOO_SHORT},
      {"64 MiB without the streams", null_packets(BOUND_PACKETS), "", SCRAMBLED},
      {"the streams behind 64 MiB of other packets", null_packets(BOUND_PACKETS) + sd, "",
       SCRAMBLED},
      {"video without audio for 64 MiB", without_pid(sd, AUDIO_PID) + null_packets(BOUND_PACKETS),
       VIDEO_FOUND, NO_AUDIO_IN_64_MB},
  };
  std::string dir = make_temp_dir("ts_discovery");
  for (const failure_case& c : CASES) {
    write_file(dir + "/in.ts", c.bytes);
    run_result r = run_program_at({PACKETMUX_PATH, "in.ts"}, dir);
    EXPECT_EQ(r.status, 1) << c.name;
    std::string start =
        "packetmux: MPEG-2 transport stream to MPEG-2 program stream converter\n"
        "Multiplexer version 1.1, Demuxer version 1.0\nSource is in.ts ; Destination is in.mpg\n";
    EXPECT_EQ(r.err, start + c.before + c.message) << c.name;
    EXPECT_FALSE(file_exists(dir + "/in.mpg")) << c.name;
  }
}

// With -s 3 both passes read from byte 564: the three packets before it may be anything, and
// packets are numbered from there (the tables are taken out, so that the PID choices name
// their packets). Without it, the packets are found behind a lost sync.
TEST(Discovery, SkipCountsPacketsFromTheStart) {
  std::string ts = read_media("sd_ac3.ts");
  for (const ts_packet_info& p : index_packets(ts))
    if (p.pid == 0 || p.pid == FFMPEG_PMT_PID) {
      ts[p.offset + 1] = '\x1F';  // the null PID, without the error flag
      ts[p.offset + 2] = '\xFF';
    }
  ts.replace(0, 3 * TS_LEN, 3 * TS_LEN, '\0');
  std::string path = scratch_file("skip3.ts", ts);

  ts_run whole = run_reader(path);
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(count_of(whole.err,
                     "Warning: Transport stream sync lost at packet 0, skipped 564 "
                     "bytes\n"),
            1u)
      << whole.err;
  EXPECT_EQ(whole.packets, ts.size() / TS_LEN - 3);

  ts_run skipped = run_reader(path, {"-s", "3"});
  ASSERT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_EQ(skipped.err.find("Warning"), std::string::npos) << skipped.err;
  EXPECT_EQ(skipped.packets, ts.size() / TS_LEN - 3);
  EXPECT_EQ(count_of(skipped.err, "Packet 0, video pid now 100 (aud pid 0)\n"), 1u) << skipped.err;
  EXPECT_EQ(count_of(skipped.err, "Packet 103, audio pid now 101 (vid pid 100)\n"), 1u)
      << skipped.err;
  expect_elementary_streams(skipped, media_path("sd_ac3.ts"), "sd.m2v", "ac3_48k.ac3", "-s 3");
}

struct limit_case {
  const char* name;
  std::vector<std::string> options;
  uint32_t demand_every;  // packets after which the multiplexer's demand is met
  uint32_t packets;       // parsed by the main pass
  uint32_t refills;       // refill calls that returned true
};

// The limit is tested on entry only: the last refill may go a few packets past it.
TEST(Discovery, PacketLimitIsTestedOnEachRefill) {
  const uint32_t total = static_cast<uint32_t>(read_media("sd_ac3.ts").size() / TS_LEN);
  const limit_case CASES[] = {
      {"-n 1000, one packet per refill", {"-n", "1000"}, 1, 1000, 1000},
      {"-n 1000, seven packets per refill", {"-n", "1000"}, 7, 1001, 143},
      {"-n 1, a refill parses on to the demand", {"-n", "1"}, 50, 50, 1},
      {"no limit", {}, 1, total, total},
      {"-n beyond the input", {"-n", "100000"}, 1, total, total},
  };
  for (const limit_case& c : CASES) {
    ts_run r = run_reader(media_path("sd_ac3.ts"), c.options, c.demand_every);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.packets, c.packets) << c.name;
    EXPECT_EQ(r.refills, c.refills) << c.name;
  }
}

}  // namespace
