// The command line: a classic single-character option scanner, the long options beside it, their
// table and help text, and their application to settings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "common/settings.h"

namespace mux {

namespace opt {

// Scanner state, one scan per run.
struct scanner_state {
  int optind = 1;  // next argument to examine
  int pos = 1;     // character inside the current argument
  const char* optarg = nullptr;
  int optopt = 0;
  int opterr = 1;

  void reset() { *this = scanner_state{}; }
};
extern scanner_state scanner;

// The next option character, '?' on an error, -1 when the options end. Never reorders.
int getopt(int argc, char* const argv[], const char* optstring);

}  // namespace opt

// Long-only options carry an id above every letter.
constexpr int OPT_PROGRAM = 256;
constexpr int OPT_VIDEO_PID = 257;
constexpr int OPT_AUDIO_PID = 258;
constexpr int OPT_LIST = 259;
constexpr int OPT_VERSION = 260;
constexpr int OPT_KEEP = 261;
constexpr int OPT_CUT = 262;
constexpr int OPT_REPORT = 263;

// One option of both programs: the table drives the scanner's option list, the long names,
// the help text and the manual page test.
struct option_entry {
  int id;                 // the option letter, or an OPT_ id for a long-only option
  const char* long_name;  // without "--"; nullptr: a letter only
  const char* value;      // the value's name in the help text; nullptr: a flag
  bool transport_only;    // packetmux only
  const char* help;       // one line; "{unit}" stands for what -s and -n count
};

inline constexpr option_entry OPTIONS[] = {
    {'i', nullptr, "FILE", false, "the input file; no file name may follow the options"},
    {'o', nullptr, "FILE", false, "the output file"},
    {'c', nullptr, nullptr, false, "write to standard output unless an output is named"},
    {'y', nullptr, nullptr, false, "allow an existing output file to be replaced"},
    {'p', nullptr, nullptr, false, "append to an existing output file"},
    {'s', nullptr, "N", false, "skip the first N {unit} of the input"},
    {'n', nullptr, "N", false, "convert the first N {unit} only (0: all)"},
    {OPT_PROGRAM, "program", "N", true, "convert program N (its program_number)"},
    {OPT_VIDEO_PID, "video-pid", "PID", true,
     "take the video from this PID (16 to 8190 or 0x hex)"},
    {OPT_AUDIO_PID, "audio-pid", "PID", true,
     "take the audio from this PID (16 to 8190 or 0x hex)"},
    {OPT_LIST, "list", nullptr, true, "print the programs and their streams; convert nothing"},
    {OPT_KEEP, "keep", "START-END", false, "keep only this part (repeatable; END may be left out)"},
    {OPT_CUT, "cut", "START-END", false, "leave this part out (repeatable)"},
    {OPT_REPORT, "report", "FILE", false,
     "write a JSON report of the run to FILE (-: standard output)"},
    {'A', nullptr, nullptr, false, "discard the audio: video only"},
    {'V', nullptr, nullptr, false, "discard the video: audio only"},
    {'3', nullptr, nullptr, false, "TY chunks carry transport packets (packetmux: ignored)"},
    {'L', nullptr, nullptr, false, "SD multiplexing (the default below 720 lines)"},
    {'O', nullptr, "MS", false, "audio/video offset to report, in ms (0: measured)"},
    {'a', nullptr, "NAME", false, "audio stream name in the remux hint (-dr)"},
    {'v', nullptr, "NAME", false, "video stream name in the remux hint (-dr)"},
    {'d', nullptr, "LETTERS", false, "debug output of these letters (see the manual page)"},
    {'q', "quiet", nullptr, false, "warnings and errors only: no reports, no progress line"},
    {'h', "help", nullptr, false, "print this help and exit"},
    {OPT_VERSION, "version", nullptr, false, "print the version and exit"},
    {'D', nullptr, "VALUE", false, "reserved: rejects the command line"},
    {'e', nullptr, nullptr, false, "reserved: rejects the command line"},
};

namespace opt {

// The scanner's option list made from the table: each letter, ":" behind one with a value.
constexpr auto make_option_list() {
  std::array<char, 2 * std::size(OPTIONS) + 1> list{};
  size_t n = 0;
  for (const option_entry& e : OPTIONS) {
    if (e.id > 0xFF) continue;
    list[n++] = static_cast<char>(e.id);
    if (e.value) list[n++] = ':';
  }
  return list;
}
inline constexpr auto OPTION_LIST_TEXT = make_option_list();

}  // namespace opt

inline constexpr const char* OPTION_LIST = opt::OPTION_LIST_TEXT.data();

// What -s and -n count: "chunks" for a TY recording, "packets" for a transport stream.
const char* count_unit(input_type_code input_type);

// What the command line asks of the run before any conversion (--help, --version, -q).
struct run_requests {
  int info = 0;  // 'h' or OPT_VERSION, whichever comes first; 0: none
  bool quiet = false;
};

// Looks through the options without applying them or printing anything, up to the first file
// name or the first invalid option (which parse_options then reports). Resets the scanner.
run_requests scan_requests(int argc, char* const argv[], input_type_code input_type);

// How one program describes itself in its help text.
struct help_page {
  const char* name;            // "packetmux"
  const char* source;          // the input the usage text names: ".ts source"
  const char* about;           // what it reads and writes, whole lines
  const char* example;         // one command line
  input_type_code input_type;  // which options it takes; what -s and -n count
};

// The short usage text of an invalid command line, for the program started as `path`.
std::string usage_text(const help_page& page, const char* path);
// The complete help text: usage, what the program does, every option of the table it takes,
// the rules for names and numbers, an example and the exit status.
std::string help_text(const help_page& page);

// Applies the command line to `s`; false when it is not acceptable. A count or offset that is
// not a whole number, or a positional output name that looks like an option, ends the run with
// status 1.
bool parse_options(int argc, char* const argv[], settings& s);

}  // namespace mux
