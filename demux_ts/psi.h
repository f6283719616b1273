// Program specific information: the program association table and the program map tables,
// from which one program is chosen and its video and audio PIDs are taken. The sections of
// every table PID are put together from its packets by one assembler, and only a whole
// section whose CRC_32 holds is read.
#pragma once

#include <cstdint>
#include <span>

#include "common/record.h"

namespace mux {

constexpr uint32_t MAX_PROGRAMS = 32;
constexpr uint32_t MAX_PROGRAM_STREAMS = 64;
constexpr uint32_t MAX_SECTION_LENGTH = 1021;  // bytes
constexpr uint32_t SECTION_HEADER_LEN = 3;     // bytes: table_id and section_length
// PIDs whose sections are put together at one time: the PAT, PID 0x10 and the PMT PIDs.
constexpr uint32_t MAX_TABLE_PIDS = MAX_PROGRAMS + 2;

// What an elementary stream of a program carries, as its stream_type and descriptors say.
enum class es_kind : uint8_t {
  data,         // neither video nor audio (teletext, subtitles, tables, private data)
  mpeg2_video,  // converted
  other_video,  // another video codec
  ac3,          // converted
  mpeg_audio,   // converted (MPEG audio of any layer, as the frames show)
  other_audio,  // another audio codec
};

constexpr uint32_t MAX_LISTED_CAPTION_SERVICES = 4;

// One caption service of a video stream, as an ATSC caption_service_descriptor names it.
struct caption_service {
  char language[4] = {};  // ISO 639 code
  bool digital = false;   // a DTVCC (CEA-708) service; else line-21 captions (CEA-608)
  uint8_t number = 0;     // DTVCC: the caption_service_number; line 21: the field, 1 or 2
};

struct program_stream {
  uint16_t pid = 0;
  uint8_t stream_type = 0;
  es_kind kind = es_kind::data;
  const char* codec = "";    // its name in messages and the listing
  char language[4] = {};     // ISO 639 code from a language descriptor, empty when none
  bool undescribed = false;  // private data or a stream type that says nothing of its codec
  bool captioned = false;    // video: a caption_service_descriptor says it carries captions
  caption_service captions[MAX_LISTED_CAPTION_SERVICES];  // the first services it names
  uint8_t caption_count = 0;
};

struct ts_program {
  uint16_t number = 0;  // program_number
  uint16_t pmt_pid = 0;
  uint16_t pcr_pid = 0;
  bool pmt_read = false;
  uint8_t version = 0;  // of the PMT read
  program_stream streams[MAX_PROGRAM_STREAMS];
  uint32_t stream_count = 0;
};

// The section being put together from the packets of one table PID.
struct section_assembly {
  uint16_t pid = 0;
  bool open = false;    // a section has begun and not ended
  uint32_t filled = 0;  // its bytes gathered so far
  // A pointer field of 0, then the section: the section as the payload that begins it.
  uint8_t bytes[1 + SECTION_HEADER_LEN + MAX_SECTION_LENGTH] = {};
};

// The programs that the tables named, and which one of them the run converts.
struct psi_state {
  ts_program programs[MAX_PROGRAMS];
  uint32_t program_count = 0;
  section_assembly assemblies[MAX_TABLE_PIDS];
  uint32_t pats_read = 0;
  int32_t chosen = -1;   // index into programs, -1 while none is chosen
  bool settled = false;  // the choice is made (or left to the payloads) for the whole run
  // What the command line asks for: 0 for the default choice.
  uint32_t wanted_program = 0;
  uint16_t wanted_video = 0;
  uint16_t wanted_audio = 0;
  bool listing = false;  // --list: the tables are read, no program is chosen
  // The chosen audio PID is listed as MPEG audio and as AC-3: its first PES packet decides.
  bool coding_pending = false;
  // -V / -A: the stream dropped decides nothing, neither the program nor a codec refusal.
  bool video_dropped = false;
  bool audio_dropped = false;

  void reset() { reset_in_place(*this); }
};
extern psi_state psi;

// Reads the PAT section that begins in the payload; adds the programs it names.
void parse_pat(bool unit_start, std::span<const uint8_t> payload);
// Reads the PMT section that begins in the payload, from a section that lies wholly in the
// payload and whose lengths agree; then chooses the program when it can.
void parse_pmt(bool unit_start, std::span<const uint8_t> payload);
// CRC_32 of ISO/IEC 13818-1 (annex A) over `bytes`, most significant bit first: 0 over a whole
// section, its CRC_32 field included, when the section is intact.
uint32_t section_crc(std::span<const uint8_t> bytes);
// Hands the payload of a packet of a table PID to the assembler: the sections that end in it
// (one begun in the packets before, those that begin behind its pointer field) are read, when
// their CRC_32 holds, by parse_pat on the PAT PID and by parse_pmt on the others; a section
// that goes on is kept for the next packets of its PID. A section whose packets did not all
// come fails its CRC_32 and is lost.
void take_table_packet(uint16_t pid, bool unit_start, std::span<const uint8_t> payload);
// Whether the PAT named `pid` as a program map PID.
bool is_pmt_pid(uint16_t pid);
// Chooses the program now with what the tables said so far (programs whose PMT never came
// are passed over), once for the run; ends it with a message when no program can be
// converted.
void choose_program_now();
// While the chosen audio's coding is pending: a PES packet that begins on the audio PID names
// it by its stream id, and the tracks taken are reported.
void settle_audio_coding(uint16_t pid, bool unit_start, std::span<const uint8_t> payload);
// Whether every program that the PAT named has had its PMT read.
bool all_pmts_read();
// Prints the programs and their streams to the standard output.
void print_programs();

}  // namespace mux
