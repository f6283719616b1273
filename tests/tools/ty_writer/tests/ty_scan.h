// The writer's tests read what it wrote with this small reading of the TY layout of their own:
// chunks, records, and the video and audio they carry. It shares no code with the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t TY_CHUNK = 131072;  // bytes

struct scan_record {
  uint8_t type = 0;
  uint8_t subtype = 0;
  uint32_t size = 0;          // payload size from the header (0 when bit 19 is set)
  bool pair_in_size = false;  // bit 19 set: no payload, and the size field carries ...
  uint8_t pair[2] = {};       // ... these two bytes (of a caption or XDS record)
  uint64_t time = 0;          // nanoseconds
  uint32_t offset = 0;        // payload offset in the chunk
  bool fits = true;  // the payload lies inside the chunk; records that do not fit take none
  std::string payload;
};

struct scan_chunk {
  size_t file_offset = 0;
  bool master = false;     // first word 0xF5467ABD
  uint32_t words[4] = {};  // the first four big-endian words
  bool long_form = false;
  uint32_t count = 0;      // record count as claimed
  int32_t seq_index = -1;  // -1 when none
  bool garbage = false;    // claims 4096 records or more (or 0xFFFF)
  std::vector<scan_record> records;
  uint32_t payload_end = 0;  // offset behind the last payload used
  bool zero_tail = true;     // every byte behind payload_end is zero
  std::string bytes;
};

// Reads the whole chunks of `file` from `offset` on.
std::vector<scan_chunk> scan_ty(const std::string& file, size_t offset = 0);

// The video elementary stream: video records but the PES HDR ones, in order.
std::string scan_video_es(const std::vector<scan_chunk>& chunks);
// Audio PES packets: an audio record of subtype 3 or 9 starts one, subtype 2 (and the header-less
// data of subtype 4) continues it.
std::vector<std::string> scan_audio_packets(const std::vector<scan_chunk>& chunks);
// The payloads of the packets joined: each loses `strip` bytes, or its own PES header length
// (9 + PES_header_data_length) when strip is negative.
std::string pes_payloads(const std::vector<std::string>& packets, int strip = -1);
// The records in order; a CONT record (subtype 2) opening a chunk is joined to the record
// before it when that has the same type.
std::vector<scan_record> joined_records(const std::vector<scan_chunk>& chunks);
// Data chunks only: masters and garbage chunks left out.
std::vector<scan_chunk> data_chunks(const std::vector<scan_chunk>& chunks);

// "" when equal, otherwise where and how the bytes differ.
std::string first_difference(const std::string& expected, const std::string& actual);
