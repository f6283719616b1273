// Video and audio tracks taken the wrong way round in chunks without a PID table: the first
// PCR arrives on the audio PID, which is taken for video. The audio start code showing up
// on it exchanges the tracks ("Whoops, ..."); a video PES beginning on another PID first
// takes the video over. Either way nothing of either stream is lost.
#include <gtest/gtest.h>

#include "common/diag.h"
#include "demux/es_stream.h"
#include "demux_ty/transport_chunk.h"
#include "demux_ty/ty_driver.h"
#include "demux_ty/ty_record.h"
#include "tests/demux_ty/transport_fixture.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

constexpr uint16_t VIDEO = 0x100;
constexpr uint16_t AUDIO = 0x101;
constexpr uint64_t PCR = 27000000;

struct exchange_case {
  const char* name;
  std::vector<packet_bytes> packets;
  void (*setup)();  // state before the chunk, or null
  const char* printed;
  uint16_t video;  // the tracks afterwards
  uint16_t audio;
  bool audio_clock;  // the PCR that came on the audio PID is the audio track's
};

void audio_track_with_clock() {
  ts_pkt.video_track.pid = AUDIO;
  ts_pkt.audio_track.pid = VIDEO;
  ts_pkt.audio_track.first_pcr_seen = true;
  ts_pkt.audio_track.has_last_pcr = true;
  ts_pkt.audio_track.last_pcr = PCR;
}

void video_from_table() {
  ts_pkt.video_track.pid = VIDEO;
}

packet_bytes pcr_on_audio() {
  return pcr_packet(AUDIO, 0, PCR);
}

const exchange_case CASES[] = {
    {"PCR on the audio PID, AC-3 starts on it: the exchange",
     {pcr_on_audio(), pes_start_packet(AUDIO, 1, 0xBD), pes_start_packet(VIDEO, 0, 0xE0)},
     nullptr,
     "Packet 0, video pid now 101 (aud pid 0)\n"
     "Whoops, video pid now 0 audio now 101, packet 1\n"
     "Audio is now AC3\n"
     "Packet 2, video pid now 100 (aud pid 101)\n",
     VIDEO,
     AUDIO,
     true},
    {"PCR on the audio PID, MPEG audio starts on it: the exchange",
     {pcr_on_audio(), pes_start_packet(AUDIO, 1, 0xC0), pes_start_packet(VIDEO, 0, 0xE0)},
     nullptr,
     "Packet 0, video pid now 101 (aud pid 0)\n"
     "Whoops, video pid now 0 audio now 101, packet 1\n"
     "Audio is now MPEG\n"
     "Packet 2, video pid now 100 (aud pid 101)\n",
     VIDEO,
     AUDIO,
     true},
    {"PCR on the audio PID, video starts elsewhere first: the video moves",
     {pcr_on_audio(), pes_start_packet(VIDEO, 0, 0xE0), pes_start_packet(AUDIO, 1, 0xBD)},
     nullptr,
     "Packet 0, video pid now 101 (aud pid 0)\n"
     "Whoops, video pid now 100 audio now 101, packet 1\n"
     "Audio is now AC3\n",
     VIDEO,
     AUDIO,
     true},
    {"a video PID confirmed by its own PES stays",
     {pcr_packet(VIDEO, 0, PCR), pes_start_packet(VIDEO, 1, 0xE0), pes_start_packet(0x102, 0, 0xE0),
      pes_start_packet(VIDEO, 2, 0xBD)},
     nullptr,
     "Packet 0, video pid now 100 (aud pid 0)\n",
     VIDEO,
     0,
     false},
    {"a video PID from the PID table stays",
     {pes_start_packet(0x102, 0, 0xE0)},
     video_from_table,
     "",
     VIDEO,
     0,
     false},
    {"a PES of another stream id takes nothing",
     {pcr_on_audio(), pes_start_packet(0x102, 0, 0xBE)},
     nullptr,
     "Packet 0, video pid now 101 (aud pid 0)\n",
     AUDIO,
     0,
     false},
    {"an audio track with a clock is exchanged whole",
     {pes_start_packet(AUDIO, 0, 0xBD)},
     audio_track_with_clock,
     "Whoops, video pid now 100 audio now 101, packet 0\n"
     "Audio is now AC3\n",
     VIDEO,
     AUDIO,
     false},
};

TEST(TrackExchange, AudioStartCodeOnThePidTakenForVideo) {
  for (const exchange_case& c : CASES) {
    ty_fixture f(file_of({packets_chunk(c.packets)}), INPUT_TY_TS);
    ty_transport_init();
    if (c.setup) c.setup();
    stderr_capture err;
    ASSERT_TRUE(scan_chunk(f.cfg.in_fd)) << c.name;
    EXPECT_EQ(err.text(), c.printed) << c.name;
    EXPECT_EQ(ts_pkt.video_track.pid, c.video) << c.name;
    EXPECT_EQ(ts_pkt.audio_track.pid, c.audio) << c.name;
    if (c.audio_clock) {
      EXPECT_TRUE(ts_pkt.audio_track.first_pcr_seen) << c.name;
      EXPECT_EQ(ts_pkt.audio_track.last_pcr, PCR) << c.name;
      EXPECT_FALSE(ts_pkt.video_track.first_pcr_seen) << c.name;
    }
    EXPECT_EQ(ts_pkt.audio_known, c.audio != 0) << c.name;
  }
}

// What each stream was given, in order: "V" for a video append, "A" for an audio append.
std::string appends(const std::string& buffering) {
  std::string order;
  for (size_t at = buffering.find("Buffering "); at != std::string::npos;
       at = buffering.find("Buffering ", at + 1)) {
    size_t end = buffering.find('\n', at);
    std::string line = buffering.substr(at, end - at);
    if (line.find(" Video at ") != std::string::npos) order += 'V';
    if (line.find(" Audio at ") != std::string::npos) order += 'A';
  }
  return order;
}

// Every PES begun on either PID reaches its own stream, the first ones included.
TEST(TrackExchange, NothingIsLostToTheWrongChoice) {
  struct order_case {
    const char* name;
    std::vector<packet_bytes> packets;
    const char* appends;
  };
  const order_case cases[] = {
      {"audio first",
       {pcr_on_audio(), pes_start_packet(AUDIO, 1, 0xBD), pes_start_packet(VIDEO, 0, 0xE0),
        pes_start_packet(AUDIO, 2, 0xBD)},
       "AVA"},
      {"video first",
       {pcr_on_audio(), pes_start_packet(VIDEO, 0, 0xE0), pes_start_packet(AUDIO, 1, 0xBD),
        pes_start_packet(VIDEO, 1, 0xE0)},
       "VAV"},
  };
  for (const order_case& c : cases) {
    ty_fixture f(file_of({packets_chunk(c.packets)}), INPUT_TY_TS);
    ty_transport_init();
    debug_flags_scope scoped_flags(diag.debug_flags | DBG_b);
    stderr_capture err;
    ASSERT_TRUE(scan_chunk(f.cfg.in_fd)) << c.name;
    std::string text = err.text();
    EXPECT_EQ(appends(text), c.appends) << c.name << ":\n" << text;
  }
}

}  // namespace
