// Program specific information: the program association table and the program map tables,
// from which one program is chosen and its video and audio PIDs are taken. A section is read
// from the payload of one packet only; CRC_32 is not checked.
#pragma once

#include <cstdint>
#include <span>

namespace mux {

constexpr uint32_t MAX_PROGRAMS = 32;
constexpr uint32_t MAX_PROGRAM_STREAMS = 64;
constexpr uint32_t MAX_SECTION_LENGTH = 1021;  // bytes

// What an elementary stream of a program carries, as its stream_type and descriptors say.
enum class es_kind : uint8_t {
  data,         // neither video nor audio (teletext, subtitles, tables, private data)
  mpeg2_video,  // converted
  other_video,  // another video codec
  ac3,          // converted
  mpeg_audio,   // converted (MPEG audio of any layer, as the frames show)
  other_audio,  // another audio codec
};

struct program_stream {
  uint16_t pid = 0;
  uint8_t stream_type = 0;
  es_kind kind = es_kind::data;
  const char* codec = "";    // its name in messages and the listing
  char language[4] = {};     // ISO 639 code from a language descriptor, empty when none
  bool undescribed = false;  // private data or a stream type that says nothing of its codec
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

// A PMT section that goes on in the next packets of its PID.
struct section_assembly {
  uint16_t pid = 0;
  uint32_t length = 0;  // of the whole section, 0 when none is being assembled
  uint32_t filled = 0;
  uint8_t bytes[1 + 3 + MAX_SECTION_LENGTH] = {};  // a pointer field of 0, then the section
};

// The programs that the tables named, and which one of them the run converts.
struct psi_state {
  ts_program programs[MAX_PROGRAMS];
  uint32_t program_count = 0;
  section_assembly assemblies[MAX_PROGRAMS];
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

  void reset() { *this = psi_state{}; }
};
extern psi_state psi;

// Reads the PAT section that begins in the payload; adds the programs it names.
void parse_pat(bool unit_start, std::span<const uint8_t> payload);
// Reads the PMT section that begins in the payload, from a section that lies wholly in the
// payload and whose lengths agree; then chooses the program when it can.
void parse_pmt(bool unit_start, std::span<const uint8_t> payload);
// Hands a packet of a PMT PID to parse_pmt: a section that begins in it and goes on in the
// next packets of the PID is put together first.
void take_pmt_packet(uint16_t pid, bool unit_start, std::span<const uint8_t> payload);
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
