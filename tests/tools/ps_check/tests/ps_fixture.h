// Program streams of our format built byte by byte for the checker's tests: single sectors with
// chosen header fields, and whole correct files made from the committed media.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/ps_check/ps_check.h"

using bytes = std::vector<uint8_t>;

constexpr uint32_t FIXTURE_MUX_RATE = 25200;   // 50 bytes/s units: 1.26 MB/s
constexpr size_t FULL_PES = SECTOR_SIZE - 14;  // a PES packet that fills the sector

// One PES packet to write.
struct pes_plan {
  uint8_t stream_id = VIDEO_STREAM_ID;
  int64_t pts = NO_TIME, dts = NO_TIME;  // 90 kHz; a DTS alone is written with flags '01'
  bool pstd = false;
  uint8_t pstd_scale = 1;
  uint16_t pstd_units = 232;
  size_t stuffing = 0;  // 0xFF bytes at the end of the header
  int ac3_count = -1;   // when >= 0 the payload starts with the AC-3 sub-stream header
  uint16_t ac3_pointer = 0;
  bytes payload;
};

// The 5-byte time stamp field with its prefix nibble.
void put_timestamp(uint8_t* at, uint8_t prefix, int64_t value);
// The 14-byte pack header for an SCR in 27 MHz ticks.
bytes pack_header(int64_t scr, uint32_t mux_rate = FIXTURE_MUX_RATE);
// Rewrites the SCR of a sector in place.
void set_scr(bytes& file, size_t sector, int64_t scr);
bytes pes_packet(const pes_plan& p);
// Pack header, the packet, and a padding packet up to 2048 bytes (header stuffing instead when
// fewer than 6 bytes are left).
bytes make_sector(int64_t scr, const pes_plan& p, uint32_t mux_rate = FIXTURE_MUX_RATE);
bytes end_sector();
void append(bytes& to, const bytes& more);

// What build_our_stream wrote into one sector.
struct fixture_packet {
  pes_plan plan;  // header stuffing as written
  int64_t scr;
  size_t padding;  // bytes of the padding packet, 0 when none
};

struct fixture_options {
  size_t pictures = 6;                // first pictures of sd.m2v
  size_t frames = 8;                  // first frames of ac3_48k.ac3 (or mp2_48k.mp2)
  bool mpeg_audio = false;            // MPEG-1 Layer II in stream 0xC0 instead of AC-3 in 0xBD
  size_t audio_payload = 2016;        // at most this many audio bytes per packet
  bool pointer_past_payload = false;  // no frame begins: pointer to the next frame, not 0
  int64_t scr_step = 43886;           // 27 MHz ticks between packs (one sector at the mux rate)
  int64_t first_scr = 0;
  int64_t first_dts = 9000;  // 90 kHz, first picture; audio starts 40 ms later
};

// A correct file of our format: video and AC-3 packets in decoding order, stamps on the packets
// in which a unit begins, P-STD fields in the first packet of each stream, the end sector.
struct our_stream {
  bytes file;
  bytes video_es, audio_es;
  std::vector<fixture_packet> packets;               // one per sector, the end sector excluded
  std::vector<size_t> picture_starts, frame_starts;  // ES offsets
  // The sector of the n-th packet of a stream.
  size_t sector_of(uint8_t stream_id, size_t n) const;
  // The first sector of a stream for which `pred` holds.
  template <class P>
  size_t find(uint8_t stream_id, P pred) const {
    for (size_t i = 0; i < packets.size(); ++i)
      if (packets[i].plan.stream_id == stream_id && pred(packets[i])) return i;
    throw std::out_of_range("no such packet in the fixture");
  }
  // Replaces a sector by one built from its plan after `edit`.
  template <class E>
  void rebuild(size_t sector, E edit) {
    pes_plan p = packets[sector].plan;
    edit(p);
    bytes s = make_sector(packets[sector].scr, p);
    std::copy(s.begin(), s.end(), file.begin() + static_cast<long>(sector * SECTOR_SIZE));
  }
};

constexpr uint16_t FIXTURE_AUDIO_UNITS = 400;  // P-STD size of the audio stream, 128-byte units
constexpr size_t AC3_FRAME_BYTES = 1536;       // ac3_48k.ac3: 384 kbit/s at 48 kHz
constexpr int64_t AC3_FRAME_TICKS = 2880;      // 90 kHz
constexpr size_t MP2_FRAME_BYTES = 576;        // mp2_48k.mp2: 192 kbit/s at 48 kHz
constexpr int64_t MP2_FRAME_TICKS = 2160;      // 90 kHz
constexpr int64_t PICTURE_TICKS = 3003;        // 90 kHz, 30000/1001 frames per second

our_stream build_our_stream(const fixture_options& o = {});

ps_report check(const bytes& file, const ps_check_options& o = {});
// The errors of a report, one per line, for failure messages.
std::string error_text(const ps_report& r);
// True when some error contains `text`.
bool has_error(const ps_report& r, const std::string& text);
// Success when an error names `sector` and contains `text`; the failure lists the errors.
testing::AssertionResult error_at(const ps_report& r, size_t sector, const std::string& text);
