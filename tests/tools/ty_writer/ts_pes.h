// Reassembles the PES packets of the first video and the first audio stream of a transport
// stream file and hands them out whole, header included, in the order in which they complete.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

constexpr uint32_t MPEG_TS_LEN = 188;      // bytes
constexpr uint32_t MAX_PES_LEN = 4 << 20;  // bytes; the largest PES packet reassembled
constexpr uint32_t PES_HDR_FIXED = 9;      // bytes up to and with PES_header_data_length
constexpr uint64_t PTS_NONE = 1ULL << 34;  // no time stamp seen

enum class pes_kind { video, audio };

// One complete PES packet; the bytes stay valid until the next ts_pes_next call.
struct pes_packet {
  pes_kind kind;
  std::span<const uint8_t> bytes;
};

// Assembly of the PES packets of one PID.
struct ts_pes_track {
  int32_t pid = -1;                // -1 until the first PES start of its kind is seen
  std::unique_ptr<uint8_t[]> buf;  // MAX_PES_LEN bytes
  uint32_t len = 0;                // bytes collected
  uint32_t want = 0;               // whole packet length when PES_packet_length is set, else 0
  bool collecting = false;         // a packet has started and has not been handed out
  bool handed_out = false;         // buf holds the packet handed out by the last call
  void reset();
};

// Stream ids of the first PES start on a PID decide its kind: 0xE0-0xEF video, 0xC0-0xDF and
// 0xBD (AC-3) audio. Packets without a payload unit start before that are passed over.
struct ts_pes_reader {
  FILE* in = nullptr;
  uint8_t pkt[MPEG_TS_LEN] = {};
  bool pending = false;  // pkt was read but not processed yet
  bool at_eof = false;
  bool flushed[2] = {};   // the last packet of each track was handed out at the end of input
  ts_pes_track track[2];  // indexed by pes_kind
  bool audio_ac3 = false;
  bool overflow = false;  // a PES packet exceeded MAX_PES_LEN
  uint64_t packets = 0;   // transport packets read
  void reset();
};

// Opens the transport stream and allocates the assembly buffers.
bool ts_pes_open(ts_pes_reader& r, const std::string& path, std::string* error);
// Hands out the next complete PES packet; false at the end of the input or on overflow.
bool ts_pes_next(ts_pes_reader& r, pes_packet* out);
// Closes the input.
void ts_pes_close(ts_pes_reader& r);

// The fields of a PES header the writer uses.
struct pes_header {
  uint32_t len = 0;     // header bytes, up to the first payload byte
  uint32_t length = 0;  // PES_packet_length
  uint64_t pts = PTS_NONE;
  uint64_t dts = PTS_NONE;  // the PTS when the packet has no DTS
};

// Reads an MPEG-2 PES header; false when the packet is too short or not of that syntax.
bool read_pes_header(std::span<const uint8_t> b, pes_header* h);
