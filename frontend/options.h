// The command line: a classic single-character option scanner and its application to settings.
#pragma once

#include <cstdint>

#include "frontend/settings.h"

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

constexpr const char* OPTION_LIST = "3AVO:cs:n:Ld:ei:v:po:a:D:y";

// The leading decimal integer of `text` (spaces, a sign, digits; 0 when there is none),
// wrapped to 32 bits. Never undefined: an out-of-range value saturates before the wrap.
int32_t decimal_value(const char* text);

// Applies the command line to `s`; false when it is not acceptable.
bool parse_options(int argc, char* const argv[], settings& s);
