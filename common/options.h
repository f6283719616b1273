// The command line: a classic single-character option scanner, the long options beside it, their
// table and help text, and their application to settings.
#pragma once

#include <cstdint>
#include <span>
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

// An option without a letter has an id above every letter: OPT_VERSION for --version, which
// scan_requests reports by it, LONG_ONLY for any other.
constexpr int LONG_ONLY = 0x100;
constexpr int OPT_VERSION = 0x101;

struct option_entry;
// Applies one option of the table, with its value (nullptr for a flag), to the settings; a
// value it cannot take ends the run.
using option_setter = void (*)(const option_entry& e, const char* value, settings& s);

// One option of both programs: the table drives the scanner's option list, the long names,
// what each option sets, the help text and the manual page test.
struct option_entry {
  int id;                 // the option letter, or LONG_ONLY or OPT_VERSION
  const char* long_name;  // without "--"; nullptr: a letter only
  const char* value;      // the value's name in the help text; nullptr: a flag
  bool transport_only;    // packetmux only
  option_setter set;      // nullptr: the option rejects the command line
  const char* help;       // one line; "{unit}" stands for what -s and -n count
};

// The options in the order of the help text.
extern const std::span<const option_entry> OPTIONS;

// The scanner's option list made from the table: each letter, ":" behind one with a value.
extern const char* const OPTION_LIST;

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
