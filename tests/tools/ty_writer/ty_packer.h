// Packs TY records into chunks: the chunk header in the short or the long form, the table of
// 16-byte record headers, the payloads in record order, zeros to the end of the chunk. A record
// that does not fit continues in the next chunk as records of its continuation subtype.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tests/tools/ty_writer/ty_file.h"

constexpr uint32_t REC_HDR_LEN = 16;           // bytes per record header
constexpr uint32_t MAX_SHORT_RECORDS = 0xFF;   // short form: count in byte 0, 0xFF = no index
constexpr uint32_t MAX_LONG_RECORDS = 0x0FFF;  // long form: counts of 4096 and more are garbage
constexpr uint32_t MIN_SPLIT_LEN = 256;        // bytes; smaller first parts move on whole
constexpr uint8_t REC_TYPE_VIDEO = 0xE0;
constexpr uint8_t REC_TYPE_AUDIO = 0xC0;
constexpr uint8_t REC_TYPE_CC = 0x01;
constexpr uint8_t REC_TYPE_XDS = 0x02;
constexpr uint8_t REC_TYPE_THUMBS = 0x03;     // thumbs up rating
constexpr uint8_t REC_TYPE_THUMBS_UK = 0x05;  // the same on UK units
constexpr uint8_t SUBTYPE_SPECIAL = 0xE;
constexpr uint8_t SUBTYPE_CONT = 0x2;     // video and audio continuation
constexpr uint8_t SUBTYPE_MPEG = 0x3;     // audio: MPEG audio PES packet
constexpr uint8_t SUBTYPE_MPEG_SA = 0x4;  // audio: stand-alone MPEG audio data, no header
constexpr uint8_t SUBTYPE_PES_HDR = 0x6;  // video PES header
constexpr uint8_t SUBTYPE_SEQ = 0x7;
constexpr uint8_t SUBTYPE_I = 0x8;
constexpr uint8_t SUBTYPE_AC3 = 0x9;  // audio: AC-3 PES packet
constexpr uint8_t SUBTYPE_P = 0xA;
constexpr uint8_t SUBTYPE_B = 0xB;
constexpr uint8_t SUBTYPE_GOP = 0xC;

// One record as the writer hands it over; the packer cuts it at chunk boundaries.
struct ty_record {
  uint8_t type;
  uint8_t subtype;
  bool splittable;  // may be cut at a chunk boundary; otherwise it moves to the next chunk whole
  std::span<const uint8_t> payload;
  uint64_t time;  // nanoseconds, before any time jump
  // No payload: bit 19 of the size is set and the 16 bits below the top nibble carry these two
  // bytes (a caption or XDS pair), as recorders lay them out.
  bool pair_in_size = false;
  uint8_t pair[2] = {};
};

// Damage to the records of chunks; chunk numbers as in ty_file_damage.
struct ty_packer_damage {
  int64_t time_jump_chunk = -1;  // records of this chunk and later ones get time_jump_ns more
  int64_t time_jump_ns = 0;
  std::vector<uint32_t> oversize;  // chunks given an extra record that runs past their end
};

struct ty_packer {
  ty_file* file = nullptr;
  bool long_header = false;
  uint32_t max_records = MAX_SHORT_RECORDS;
  uint32_t max_chunks = 0;  // data chunks at most; 0 no limit
  ty_packer_damage damage;
  std::unique_ptr<uint8_t[]> table;    // record headers of the open chunk
  std::unique_ptr<uint8_t[]> payload;  // payloads of the open chunk
  std::unique_ptr<uint8_t[]> chunk;    // the chunk as written
  bool open = false;
  bool limit_hit = false;  // a record did not fit in the last chunk allowed
  uint32_t chunk_no = 0;   // number of the open chunk
  uint32_t count = 0;      // records in the open chunk
  uint32_t used = 0;       // payload bytes in the open chunk
  int32_t seq_index = -1;  // first SEQ record of the open chunk
  bool oversize = false;   // the open chunk gets the extra oversized record
  uint64_t last_time = 0;  // time of the latest record placed
  uint32_t data_chunks = 0;
  uint32_t oversize_records = 0;  // damage records written
  uint32_t records[256] = {};     // placed, by record type
  uint32_t video_subtypes[16] = {};
  uint32_t audio_subtypes[16] = {};
  void reset();
};

// Prepares the packer to write into `file`.
void ty_packer_init(ty_packer& p, ty_file* file, bool long_header, uint32_t max_chunks,
                    const ty_packer_damage& damage);
// Places one record, cutting it over chunk boundaries; false once the chunk limit stops output.
bool ty_packer_add(ty_packer& p, const ty_record& rec);
// Writes the open chunk.
void ty_packer_flush(ty_packer& p);
