// TY chunks and records: the reader state, the chunk header, and the processing of one record
// into the elementary stream layer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/page_buffer.h"
#include "common/settings.h"

namespace mux {

constexpr uint32_t CHUNK_SIZE = 0x20000;   // bytes
constexpr uint32_t TY_RECORD_HEADER = 16;  // bytes
constexpr uint32_t MASTER_CHUNK_MAGIC = 0xF5467ABD;
constexpr uint32_t INITIAL_SEG_LEN = 4095;      // chunks
constexpr size_t NO_CACHED_CHUNK = ~size_t{0};  // cache_next while nothing is to be replayed

// The TY reader's state, one per run.
struct ty_state {
  std::vector<std::unique_ptr<uint8_t[]>> cache_head;  // chunks kept by discovery for replay
  size_t cache_next = NO_CACHED_CHUNK;                 // next cached chunk to hand out
  uint32_t seg_len = INITIAL_SEG_LEN;
  uint32_t seg_start = 0;
  bool master_seen = false;
  bool segmented = false;  // a master chunk was found: a .ty+ file
  bool tar_seen = false;   // the chunks sit in a tar archive: a .tmf file
  // Record time minus the video timestamp (ns) of the latest video record that brought a PES
  // header with one: what maps a caption record's time to the video's clock.
  uint64_t record_time_lead = 0;
  bool lead_known = false;
  uint32_t chunk_no = 0;
  page_bytes chunk_buf[2];  // the chunks are read into these
  const uint8_t* cur_chunk = nullptr;
  const uint8_t* next_chunk = nullptr;
  int buf_index = 0;
  uint32_t rec_ptr = 0;  // offset of the next record header in cur_chunk
  uint16_t rec_count = 0;
  uint16_t rec_index = 0;
  uint32_t pay_off = 0;
  bool at_eof = false;
  settings* cfg = nullptr;
  // Module state besides the record proper.
  uint64_t last_chunk_time = 0;  // ns
  uint32_t discont_count = 0;
  uint64_t chunk_gap_limit = 0;  // ns; 0 until the video has locked on its first sequence header
  // The first bytes of the input, to say what it is when it is no TY recording.
  std::array<uint8_t, 1024> head{};
  uint32_t head_len = 0;
  bool head_taken = false;

  void reset();
};
extern ty_state ty;

// How the chunks of an input type are read: their header, then one unit of work at a time
// (a record, or the chunk's transport packets; -1 drops the rest of the chunk).
struct chunk_layout {
  void (*parse_header)();
  int (*work)();
};
// The layout of the TY reader's input type (TY records or transport packets).
const chunk_layout& chunk_layout_of(input_type_code input_type);

// Reads the header of cur_chunk: the record count, the table and payload offsets.
void parse_chunk_header();
// Processes the record at rec_index; -1 when the rest of the chunk is to be dropped.
int ty_record();
// Hands one audio record to the elementary stream layer.
void ty_audio_record(uint32_t offset, const uint8_t* chunk, uint8_t subtype, uint32_t size);
// Prints the names of a record's type and subtype.
void record_type_name(const char* prefix, uint8_t type, uint8_t subtype);
// Prints a record time as minutes:seconds and nanoseconds.
void print_ns_time(const char* prefix, uint64_t ns, const char* suffix);

}  // namespace mux
