// The run's configuration record and the output file policy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/time_range.h"

namespace mux {

// The container a run reads.
enum class input_type_code : int32_t {
  INPUT_TY = 0,     // TY recording
  INPUT_TY_TS = 1,  // TY recording whose chunks carry transport packets
  INPUT_TS = 2,     // MPEG-2 transport stream
};
using enum input_type_code;

struct settings {
  const char* infile = nullptr;
  const char* outfile = nullptr;  // none: standard output
  const char* audio_es_name = nullptr;
  const char* video_es_name = nullptr;
  input_type_code input_type = INPUT_TY;
  int32_t offset_ms = 0;      // 0: no offset given
  int32_t process_count = 0;  // 0: no limit
  int32_t skip_count = 0;
  bool to_stdout = false;
  bool no_audio = false;
  bool no_video = false;
  bool low_def = false;
  bool overwrite = false;
  bool append = false;
  bool ts_in_ty = false;
  bool dvd = false;  // --dvd: the DVD-Video layout that dvdauthor takes
  // Transport streams: the program and PIDs to convert (0: chosen from the tables), --list.
  uint32_t program_number = 0;
  uint16_t video_pid = 0;
  uint16_t audio_pid = 0;
  bool list_programs = false;
  // --keep and --cut, as given.
  std::vector<time_range> keep_ranges;
  std::vector<time_range> cut_ranges;
  std::string report_path;    // --report: the run report's file ("-": standard output)
  std::string captions_path;  // --captions: the SCC file of the output's captions
  int32_t in_fd = -1;
  const char* out_ext = nullptr;
  std::string derived_outfile;  // storage of an outfile made by default_output_name

  void reset() { *this = settings{}; }
};

// "-" names standard input as the input and standard output as the output.
bool reads_standard_input(const settings& s);
// The input as messages name it: its path, or "standard input".
const char* input_name(const settings& s);

// An output named "-" is standard output (outfile none); else outfile := infile up to the last
// "." of its file name (not its folder, not a leading one) plus out_ext, unless there is none.
void default_output_name(settings& s);

// Writes `text` as the whole file at `path`, replacing one that exists only when `replace` is
// set; 0, or the system error that stopped it.
int write_text_file(const std::string& path, const std::string& text, bool replace);

// Ends the run with status 1 when a file exists at `path`.
void check_output_absent(const char* path);

// The caption file of --captions, before anything is written: one that exists is refused
// without -y, as the output is, and one that is the input or the output file always.
void check_caption_file(const settings& s);

// Opens the output as the policy says: append to an existing file (-p), or create and
// truncate after check_output_absent (unless -y). Refuses the input file itself. Returns
// the descriptor, 1 (standard output) when no outfile is set; *created (optional) tells
// whether the file was made by this call.
int open_output(const settings& s, bool* created = nullptr);

}  // namespace mux
