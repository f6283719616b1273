// Lays the packets of a transport stream file, all of them and in order, into TY chunks of
// transport payload. Each chunk holds, from byte 0:
//   - a PID table block (kind 2): block word, one descriptor (offset 16, size 16 x entries),
//     then 16-byte entries: the 0xAA empty entries asked for, the video PID (stream kind 2),
//     the audio PID (0x20000 AC-3 or 0x10000 MPEG audio); the video entry in the short or
//     the long form, the audio entry always long (a short entry always names video);
//   - a payload block (kind 1): block word, one descriptor per fragment, the packets; each
//     fragment covers fragment_packets whole packets (the last one fewer);
//   - the end of the list: an all-zero block word, or a block of end_kind whose length runs
//     to the end of the chunk; the rest of the chunk is zero.
// Block words: kind in the low 12 bits, length (header included) in the high 20 bits. All
// fields big-endian. The PIDs are those of the first video and the first audio PES start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/tools/ty_writer/ty_file.h"

enum class pid_table_form { none, short_form, long_form };

constexpr uint32_t PARTIAL_PACKET_LEN = 100;  // bytes of the incomplete packet of the damage

// Transport payload instead of TY records, and its damage. Chunk numbers count every chunk of
// the undamaged file from 0, as the other damage does.
struct ty_transport_options {
  bool enabled = false;
  pid_table_form table = pid_table_form::long_form;
  uint32_t empty_entries = 0;     // 0xAA entries in front of the table's own (at most 4)
  uint32_t fragment_packets = 4;  // packets per fragment
  uint32_t chunk_packets = 0;     // packets per chunk at most; 0 as many as fit
  uint32_t end_kind = 0;          // kind of the block ending the list; 0 an all-zero word
  // An adaptation-only packet with the stream's first PCR on the audio PID goes in front of
  // the first packet; without a PID table a reader takes that PID for video at first.
  bool pcr_on_audio = false;
  std::vector<uint32_t> partial;           // a last fragment of PARTIAL_PACKET_LEN bytes
  std::vector<uint32_t> open_list;         // the list runs to the chunk's end: no end block
  std::vector<uint32_t> oversize_block;    // the payload block claims 0xFFFFF bytes
  std::vector<uint32_t> fragment_outside;  // the last fragment runs past its block
};

// What was laid out.
struct ts_chunk_summary {
  uint32_t packets = 0;  // transport packets in the chunks, an inserted PCR packet included
  uint32_t chunks = 0;   // data chunks written
  int32_t video_pid = -1;
  int32_t audio_pid = -1;
  bool audio_ac3 = false;
};

// Writes the chunks of `ts_path` into `file` (at most max_chunks, 0 no limit); false with a
// message in `error` when the input is not a transport stream or names no PID to put first.
bool ts_chunk_write(const std::string& ts_path, ty_file& file, const ty_transport_options& o,
                    uint32_t max_chunks, std::string* error, ts_chunk_summary* summary);
