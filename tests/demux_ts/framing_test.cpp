// How the packets lie in the input file: a start that is not on a packet boundary (leading
// garbage, a packet cut by the start of the file), 192-byte M2TS packets (a time code before
// each) and 204-byte packets (parity after each), found from the sync bytes. Each is read as
// the plain 188-byte stream it carries: the same packets, numbered alike, the elementary
// streams whole, and a lost sync in the middle found again at the detected packet size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/demux_ts/ts_fixture.h"
#include "tests/support/packet_framing.h"
#include "tests/support/test_support.h"

namespace {

const char* const TS = "sd_ac3.ts";

std::string sync_lost(size_t packet, size_t skipped) {
  return "Warning: Transport stream sync lost at packet " + std::to_string(packet) + ", skipped " +
         std::to_string(skipped) + " bytes\n";
}

// The packet of the last PMT: damage there costs no elementary stream byte.
size_t last_pmt_packet(const std::string& plain) {
  return packets_on(index_packets(plain), FFMPEG_PMT_PID).back();
}

// The copy of the plain stream in units of `size` with the sync byte of packet k cleared.
std::string with_lost_sync(const std::string& plain, uint32_t size, size_t k) {
  std::string ts = reframed(plain, size);
  ts[k * size + (size == M2TS_PACKET ? 4 : 0)] = 0;
  return ts;
}

struct framing_case {
  const char* name;
  std::string bytes;
  std::vector<std::string> warnings;  // printed once each, and no other warning
  long packet_delta;                  // packets parsed minus those of the plain stream
};

TEST(Framing, EveryLayoutReadsAsThePlainStream) {
  const std::string plain = read_media(TS);
  const size_t pmt = last_pmt_packet(plain);
  const framing_case CASES[] = {
      {"1 byte of leading garbage", garbage(1) + plain, {sync_lost(0, 1)}, 0},
      {"100 bytes of leading garbage", garbage(100) + plain, {sync_lost(0, 100)}, 0},
      {"187 bytes of leading garbage", garbage(187) + plain, {sync_lost(0, 187)}, 0},
      {"a packet and 5 bytes of leading garbage", garbage(193) + plain, {sync_lost(0, 193)}, 0},
      {"the tail of a packet before the first",
       plain.substr(plain.size() - 100) + plain,
       {sync_lost(0, 100)},
       0},
      {"192-byte M2TS packets", reframed(plain, M2TS_PACKET), {}, 0},
      {"204-byte packets", reframed(plain, RS_PACKET), {}, 0},
      {"M2TS whose first time code is cut", reframed(plain, M2TS_PACKET).substr(3), {}, 0},
      {"M2TS after leading garbage",
       garbage(100) + reframed(plain, M2TS_PACKET),
       {sync_lost(0, 100)},
       0},
      {"204-byte packets after leading garbage",
       garbage(300) + reframed(plain, RS_PACKET),
       {sync_lost(0, 300)},
       0},
      {"M2TS with a lost sync byte",
       with_lost_sync(plain, M2TS_PACKET, pmt),
       {sync_lost(pmt, M2TS_PACKET)},
       -1},
      {"204-byte packets with a lost sync byte",
       with_lost_sync(plain, RS_PACKET, pmt),
       {sync_lost(pmt, RS_PACKET)},
       -1},
  };
  const size_t total = plain.size() / TS_LEN;
  int n = 0;
  for (const framing_case& c : CASES) {
    ts_run r = run_reader(scratch_file("framing" + std::to_string(n++) + ".ts", c.bytes));
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
    for (const std::string& line : c.warnings)
      EXPECT_EQ(count_of(r.err, line), 1u) << c.name << ": expected once: " << line << r.err;
    EXPECT_EQ(count_of(r.err, "Warning"), c.warnings.size()) << c.name << "\n" << r.err;
    EXPECT_EQ(static_cast<long>(r.packets), static_cast<long>(total) + c.packet_delta) << c.name;
    expect_elementary_streams(r, media_path(TS), "sd.m2v", "ac3_48k.ac3", c.name);
  }
}

struct skip_case {
  const char* name;
  std::string bytes;
  const char* warning;  // "" for none
};

// -s counts packets of the detected size; reading begins at the first boundary from where
// packet 3 of an unbroken input would begin.
TEST(Framing, SkipCountsPacketsOfTheDetectedSize) {
  const std::string plain = read_media(TS);
  const skip_case CASES[] = {
      {"188-byte packets", plain, ""},
      {"192-byte M2TS packets", reframed(plain, M2TS_PACKET), ""},
      {"204-byte packets", reframed(plain, RS_PACKET), ""},
      {"after 100 bytes of leading garbage", garbage(100) + plain,
       "Warning: Transport stream sync lost at packet 0, skipped 100 bytes\n"},
  };
  for (const skip_case& c : CASES) {
    ts_run r = run_reader(scratch_file("skip.ts", c.bytes), {"-s", "3"});
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.packets, plain.size() / TS_LEN - 3) << c.name;
    EXPECT_EQ(count_of(r.err, "TS set video,audio pid: 100,101.  Audio is AC3\n"), 1u)
        << c.name << "\n"
        << r.err;
    EXPECT_EQ(count_of(r.err, "Warning"), *c.warning ? 1u : 0u) << c.name << "\n" << r.err;
    if (*c.warning) {
      EXPECT_EQ(count_of(r.err, c.warning), 1u) << c.name << "\n" << r.err;
    }
    expect_elementary_streams(r, media_path(TS), "sd.m2v", "ac3_48k.ac3", c.name);
  }
}

std::string with_stride(const std::string& plain, size_t stride) {
  std::string out;
  for (size_t at = 0; at + TS_LEN <= plain.size(); at += TS_LEN)
    out += plain.substr(at, TS_LEN) + std::string(stride - TS_LEN, '\0');
  return out;
}

struct unframed_case {
  const char* name;
  std::string bytes;
};

// Without an offset where sync bytes line up the input is no transport stream: refused before
// discovery, with nothing searched for.
TEST(Framing, NoBoundaryAnywhereIsNoTransportStream) {
  const std::string plain = read_media(TS);
  std::string cleared = plain;
  for (size_t at = 0; at < cleared.size(); at += TS_LEN) cleared[at] = 0;
  const unframed_case CASES[] = {
      {"garbage only", garbage(100000)},
      {"every sync byte cleared", cleared},
      {"packets 190 bytes apart", with_stride(plain, 190)},
  };
  for (const unframed_case& c : CASES) {
    ts_run r = run_reader(scratch_file("unframed.ts", c.bytes));
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(" is not a transport stream\n"), std::string::npos) << c.name << "\n"
                                                                             << r.err;
    EXPECT_EQ(count_of(r.err, "Warning"), 0u) << c.name << "\n" << r.err;
  }
}

}  // namespace
