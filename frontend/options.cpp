/*
 * Turns the command line into settings in one pass from left to right. parse_options offers each
 * position first to the long option code and then to opt::getopt; both advance the shared scanner,
 * which must be reset before another scan. The first argument that is no option ends the scan, and
 * at most two file names may follow. A false result leaves the usage message to the caller, while
 * a bad PID or program number ends the run through fatal. Settings keep pointers into argv, so
 * argv must outlive them.
 */
#include "frontend/options.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "frontend/diag.h"

namespace opt {

// A pos of 1 also marks a fresh argument, as character 0 is the dash. Whatever finishes an
// argument must therefore set pos back to 1.
scanner_state scanner;

namespace {

// Moves to the next character; past the argument's end, to the next argument.
void step_char(char* const argv[]) {
  ++scanner.pos;
  if (argv[scanner.optind][scanner.pos] == '\0') {
    ++scanner.optind;
    scanner.pos = 1;
  }
}

void complain(const char* prog, const char* text, char ch) {
  if (scanner.opterr) log_printf("%s%s%c\n", prog, text, ch);
}

}  // namespace

int getopt(int argc, char* const argv[], const char* optstring) {
  if (scanner.pos == 1) {
    if (scanner.optind >= argc) return -1;
    const char* arg = argv[scanner.optind];
    // A lone dash or a plain name ends the scan and stays the next argument, whereas "--" below is
    // consumed.
    if (arg[0] != '-' || arg[1] == '\0') return -1;
    if (std::strcmp(arg, "--") == 0) {
      ++scanner.optind;
      return -1;
    }
  }
  const char* arg = argv[scanner.optind];
  char ch = arg[scanner.pos];
  scanner.optopt = static_cast<unsigned char>(ch);
  // The colon is excluded because strchr would find the argument markers in optstring. The
  // character is not the terminator here, since step_char leaves an argument as soon as it reaches
  // its end.
  const char* entry = ch == ':' ? nullptr : std::strchr(optstring, ch);
  if (!entry) {
    complain(argv[0], ": illegal option -- ", ch);
    step_char(argv);
    return '?';
  }
  if (entry[1] != ':') {
    step_char(argv);
    scanner.optarg = nullptr;
    return static_cast<unsigned char>(ch);
  }
  // The value is the rest of this argument, as in -orec.mpg, or else the whole next one. The next
  // one is taken even if it starts with a dash, so "-O -200" gives -200.
  if (arg[scanner.pos + 1] != '\0') {
    scanner.optarg = arg + scanner.pos + 1;
    ++scanner.optind;
  } else if (++scanner.optind >= argc) {
    complain(argv[0], ": option requires an argument -- ", ch);
    scanner.pos = 1;
    return '?';
  } else {
    scanner.optarg = argv[scanner.optind++];
  }
  scanner.pos = 1;
  return static_cast<unsigned char>(ch);
}

}  // namespace opt

namespace {

constexpr int64_t DECIMAL_CAP = INT64_MAX / 10 - 9;  // no digit added below it overflows

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

int32_t decimal_value(const char* text) {
  const char* c = text;
  while (is_space(*c)) ++c;
  bool negative = *c == '-';
  if (*c == '-' || *c == '+') ++c;
  int64_t value = 0;
  bool saturated = false;
  for (; *c >= '0' && *c <= '9'; ++c) {
    // Checked before the multiplication so that the value cannot overflow; the remaining digits
    // are still consumed.
    saturated = saturated || value >= DECIMAL_CAP;
    if (!saturated) value = value * 10 + (*c - '0');
  }
  // After the wrap below, a saturated positive number becomes -1 and a saturated negative one 0.
  if (saturated)
    value = negative ? INT64_MIN : INT64_MAX;
  else if (negative)
    value = -value;
  // Wrapped to 32 bits like the classic conversion: "3000000000" is -1294967296.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

namespace {

// Applies one scanned option; false for the options that reject the command line.
bool apply_option(int ch, const char* value, settings& s) {
  switch (ch) {
    case '3':
      s.ts_in_ty = true;
      return true;
    case 'A':
      s.no_audio = true;
      return true;
    case 'V':
      s.no_video = true;
      return true;
    case 'O':
      // Text without digits gives 0, and apply_defaults replaces an offset of 0 with the measured
      // one.
      s.offset_ms = decimal_value(value);
      return true;
    case 'c':
      s.to_stdout = true;
      return true;
    case 's':
      s.skip_count = decimal_value(value);
      return true;
    case 'n':
      s.process_count = decimal_value(value);
      return true;
    case 'L':
      s.low_def = true;
      return true;
    case 'd':
      parse_debug_flags(value);
      return true;
    case 'i':
      s.infile = value;
      return true;
    case 'v':
      s.video_es_name = value;
      return true;
    case 'p':
      s.append = true;
      return true;
    case 'o':
      s.outfile = value;
      return true;
    case 'a':
      s.audio_es_name = value;
      return true;
    case 'y':
      s.overwrite = true;
      return true;
    default:
      return false;  // '?', -D and -e
  }
}

constexpr uint32_t MAX_PROGRAM_NUMBER = 0xFFFF;
// The PID bounds are repeated in decimal in pid_value's message, 16 to 8190, so change them
// together.
constexpr uint32_t FIRST_ES_PID = 0x10;
constexpr uint32_t LAST_ES_PID = 0x1FFE;

// A long option (--name or --name=value) stands where the scanner is at an argument's start.
bool at_long_option(int argc, char* const argv[]) {
  // Inside a cluster such as -cy the scanner is past position 1 and getopt must finish it. A bare
  // "--" is also left to getopt, as the end of the options.
  if (opt::scanner.pos != 1 || opt::scanner.optind >= argc) return false;
  const char* arg = argv[opt::scanner.optind];
  return arg[0] == '-' && arg[1] == '-' && arg[2] != '\0';
}

// The whole text as a decimal or 0x hexadecimal number within [low, high].
bool number_in(const char* text, uint32_t low, uint32_t high, uint32_t& out) {
  bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* c = hex ? text + 2 : text;
  if (*c == '\0') return false;
  uint64_t value = 0;
  for (; *c != '\0'; ++c) {
    uint32_t digit = 0;
    if (*c >= '0' && *c <= '9')
      digit = static_cast<uint32_t>(*c - '0');
    else if (hex && *c >= 'a' && *c <= 'f')
      digit = static_cast<uint32_t>(*c - 'a' + 10);
    else if (hex && *c >= 'A' && *c <= 'F')
      digit = static_cast<uint32_t>(*c - 'A' + 10);
    else
      return false;
    value = value * (hex ? 16 : 10) + digit;
    // Stopping at the first excess keeps the next multiplication far from overflow. With the PID
    // bounds, 0x1FFF (8191) fails on its last digit, and out is not written.
    if (value > high) return false;
  }
  if (value < low) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

[[noreturn]] void bad_long_value(const char* name, const char* what, const char* value) {
  errno = 0;
  fatal("--%s needs %s (decimal or 0x hex), not \"%s\"", name, what, value);
}

uint16_t pid_value(const char* name, const char* value) {
  uint32_t pid = 0;
  if (!number_in(value, FIRST_ES_PID, LAST_ES_PID, pid))
    bad_long_value(name, "a PID from 16 to 8190", value);
  return static_cast<uint16_t>(pid);
}

// Applies the long option at the scanner's argument and moves past it (and its value); false
// for an unknown option, a missing value, and any long option outside a transport stream run.
bool apply_long_option(int argc, char* const argv[], settings& s) {
  // The scanner moves on before the checks, so a separate value is then the argument at optind.
  const char* arg = argv[opt::scanner.optind++] + 2;
  const char* equals = std::strchr(arg, '=');
  std::string name = equals ? std::string(arg, equals) : std::string(arg);
  if (s.input_type != INPUT_TS) return false;
  // A value is not accepted here: "--list=x" falls through to the name check below and is
  // rejected.
  if (name == "list" && !equals) {
    s.list_programs = true;
    return true;
  }
  if (name != "program" && name != "video-pid" && name != "audio-pid") return false;
  // "--program=" yields an empty value rather than a missing one, so number_in refuses it and the
  // run ends with a message.
  const char* value = equals ? equals + 1 : nullptr;
  if (!value) {
    if (opt::scanner.optind >= argc) return false;
    value = argv[opt::scanner.optind++];
  }
  if (name == "program") {
    if (!number_in(value, 1, MAX_PROGRAM_NUMBER, s.program_number))
      bad_long_value("program", "a program number from 1 to 65535", value);
  } else if (name == "video-pid") {
    s.video_pid = pid_value("video-pid", value);
  } else {
    s.audio_pid = pid_value("audio-pid", value);
  }
  return true;
}

}  // namespace

bool parse_options(int argc, char* const argv[], settings& s) {
  for (;;) {
    if (at_long_option(argc, argv)) {
      if (!apply_long_option(argc, argv, s)) return false;
      continue;
    }
    int ch = opt::getopt(argc, argv, OPTION_LIST);
    if (ch == -1) break;
    if (!apply_option(ch, opt::scanner.optarg, s)) return false;
  }
  int first = opt::scanner.optind;
  int positional = argc - first;
  // No file name is acceptable here, as -i may have given the input; open_run_input checks that
  // there is one.
  if (positional <= 0) return true;
  if (positional > 2) return false;
  // A name given by option excludes its positional form. With -i even a single name is refused, so
  // the output then needs -o.
  if (s.infile) return false;
  s.infile = argv[first];
  if (positional == 1) return true;
  if (s.outfile) return false;
  s.outfile = argv[first + 1];
  return true;
}
