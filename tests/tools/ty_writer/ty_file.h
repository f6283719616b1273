// Lays the chunks of a TY recording out in a file: master chunks opening the segments of a
// .ty+ recording with junk chunks between segments, the part header chunk a recorder puts in
// front of a plain recording's one segment (the master chunk's first three words, zeros behind),
// the GNU tar wrapping of a .tmf archive, and the damage done to whole chunks (dropped, inserted,
// truncated file).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

constexpr uint32_t CHUNK_SIZE = 0x20000;             // bytes
constexpr uint32_t TIVO_PES_FILEID = 0xF5467ABD;     // first word of a master chunk
constexpr uint32_t MASTER_TY_RECORDS = 2;            // master word at byte 4: chunks of TY records
constexpr uint32_t MASTER_TRANSPORT = 3;             // master word at byte 4: transport payload
constexpr uint32_t TAR_BLOCK = 512;                  // bytes
constexpr uint32_t TAR_RECORD = 20 * TAR_BLOCK;      // GNU tar's default record size
constexpr uint32_t GARBAGE_RECORD_COUNT = 0x1000;    // what a garbage chunk claims
constexpr const char* TMF_XML_NAME = "showing.xml";  // the metadata member of a .tmf archive
constexpr const char* TMF_TY_NAME = "part01.ty";     // the member holding the TY data

enum class ty_variant { ty, ty_plus, tmf };

// Where the chunks go and what surrounds them.
struct ty_file_layout {
  ty_variant variant = ty_variant::ty;
  uint32_t segment_chunks = 8;  // chunks per segment, the master chunk included
  uint32_t junk_chunks = 0;     // junk chunks between the end of a segment and the next master
  bool tmf_masters = false;     // .tmf: the TY data has master chunks and segments as in .ty+
  uint32_t xml_size = 3000;     // .tmf: bytes of showing.xml
  uint32_t master_kind = MASTER_TY_RECORDS;
  bool part_header = false;  // .ty or .tmf without masters: a part header chunk opens the data
};

// Damage to whole chunks. Chunk numbers count every chunk of the undamaged file from 0 (master
// and junk chunks included, tar headers not); an inserted chunk goes in front of the chunk of
// its number, or at the end when the file has fewer chunks.
struct ty_file_damage {
  std::vector<uint32_t> drop;     // chunks left out
  std::vector<uint32_t> zero;     // an all-zero chunk inserted before each
  std::vector<uint32_t> garbage;  // a chunk claiming GARBAGE_RECORD_COUNT records before each
  uint64_t truncate_at = 0;       // file length cut to this many bytes; 0 keeps it whole
};

struct ty_file {
  FILE* out = nullptr;
  ty_file_layout layout;
  ty_file_damage damage;
  uint32_t next_index = 0;               // number of the next chunk of the undamaged file
  uint32_t seg_fill = 0;                 // chunks of the open segment written, its master included
  std::unique_ptr<uint8_t[]> scratch;    // master, garbage and zero chunks are built here
  std::unique_ptr<uint8_t[]> last_data;  // the latest data chunk: junk chunks repeat it
  bool have_last_data = false;
  uint64_t bytes = 0;          // bytes written to the file
  uint64_t ty_offset = 0;      // file offset of the first chunk
  uint64_t ty_member_at = 0;   // .tmf: file offset of the TY member's tar header
  uint32_t chunks = 0;         // chunks in the file, of every kind
  uint32_t master_chunks = 0;  // written
  uint32_t junk_chunks = 0;    // written
  uint32_t inserted_chunks = 0;
  uint32_t dropped_chunks = 0;
  bool failed = false;  // a write failed
  void reset();
};

// Creates the file and writes what comes before the first chunk (.tmf: the tar headers).
bool ty_file_open(ty_file& f, const std::string& path, const ty_file_layout& layout,
                  const ty_file_damage& damage, std::string* error);
// Writes the master and junk chunks due before the next data chunk; returns that chunk's number.
uint32_t ty_file_begin_data(ty_file& f);
// Writes one data chunk of CHUNK_SIZE bytes.
void ty_file_write_data(ty_file& f, const uint8_t* chunk);
// Writes the rest (inserted chunks due at the end, the tar trailer), applies the truncation and
// closes the file.
bool ty_file_finish(ty_file& f, std::string* error);
