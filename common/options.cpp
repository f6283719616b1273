#include "common/options.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "common/diag.h"

namespace mux {

namespace opt {

scanner_state scanner;

namespace {

// Moves to the next character; past the argument's end, to the next argument.
void step_char(char* const argv[]) {
  // pos is 1 when the scanner is at the start of an argument, which getopt and at_long_option
  // test. In "-yc" it goes from 1 to 2 for the c, then the terminator moves optind on and puts pos
  // back to 1.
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
  // Inside a group of letters pos is above 1 and the argument is already known to be an option, so
  // the end tests are skipped.
  if (scanner.pos == 1) {
    if (scanner.optind >= argc) return -1;
    const char* arg = argv[scanner.optind];
    // A lone "-" counts as a file name: the scan ends with optind still on it, whereas "--" is
    // stepped over.
    if (arg[0] != '-' || arg[1] == '\0') return -1;
    if (std::strcmp(arg, "--") == 0) {
      ++scanner.optind;
      return -1;
    }
  }
  const char* arg = argv[scanner.optind];
  char ch = arg[scanner.pos];
  scanner.optopt = static_cast<unsigned char>(ch);
  // A colon marks a value in optstring, so it can't be an option letter itself.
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
  if (arg[scanner.pos + 1] != '\0') {
    // For "-orec.mpg" the value is "rec.mpg", the rest of the same argument, so later letters are
    // never read as options.
    scanner.optarg = arg + scanner.pos + 1;
    ++scanner.optind;
  } else if (++scanner.optind >= argc) {
    complain(argv[0], ": option requires an argument -- ", ch);
    scanner.pos = 1;
    return '?';
  } else {
    // The value is taken as it stands, even when it begins with a dash, as in "-O -250".
    scanner.optarg = argv[scanner.optind++];
  }
  scanner.pos = 1;
  return static_cast<unsigned char>(ch);
}

}  // namespace opt

namespace {

// A long option (--name or --name=value) stands where the scanner is at an argument's start.
bool at_long_option(int argc, char* const argv[]) {
  // Past the first letter of a group a dash is just another character; a bare "--" is left to
  // getopt, which ends the options there.
  if (opt::scanner.pos != 1 || opt::scanner.optind >= argc) return false;
  const char* arg = argv[opt::scanner.optind];
  return arg[0] == '-' && arg[1] == '-' && arg[2] != '\0';
}

const option_entry* long_entry(const std::string& name, input_type_code input_type) {
  for (const option_entry& e : OPTIONS)
    if (e.long_name && name == e.long_name)
      return e.transport_only && input_type != INPUT_TS ? nullptr : &e;
  return nullptr;
}

const option_entry* letter_entry(int letter) {
  for (const option_entry& e : OPTIONS)
    if (e.id == letter) return &e;
  return nullptr;
}

// One step of the scan: the option met (nullptr: an invalid one), or the end of the options.
struct scan_step {
  const option_entry* entry = nullptr;
  bool end = false;
};

// "PROGRAM: " and what is wrong with a long option, on a line of its own: an invalid option.
scan_step complain_long(const char* prog, const char* format, const char* name) {
  if (!opt::scanner.opterr) return {};
  log_printf("%s: ", prog);
  log_printf(format, name);
  log_printf("\n");
  return {};
}

// The long option at the scanner's argument, moving past it (and its value): invalid when it
// is unknown, a value is missing or given to a flag, or it is a packetmux option elsewhere.
scan_step scan_long_option(int argc, char* const argv[], input_type_code input_type) {
  const char* arg = argv[opt::scanner.optind++] + 2;
  const char* equals = std::strchr(arg, '=');
  std::string name = equals ? std::string(arg, equals) : std::string(arg);
  const option_entry* e = long_entry(name, input_type);
  opt::scanner.optarg = equals ? equals + 1 : nullptr;
  // Named as getopt names a long option it cannot take, before the usage text.
  if (!e) return complain_long(argv[0], "unrecognized option '--%s'", arg);
  if (!e->value && equals)
    return complain_long(argv[0], "option '--%s' doesn't allow an argument", name.c_str());
  if (e->value && !equals) {
    if (opt::scanner.optind >= argc)
      return complain_long(argv[0], "option '--%s' requires an argument", name.c_str());
    opt::scanner.optarg = argv[opt::scanner.optind++];
  }
  return {.entry = e};
}

// The next option of either kind, its value in the scanner's optarg.
scan_step next_option(int argc, char* const argv[], input_type_code input_type) {
  if (at_long_option(argc, argv)) return scan_long_option(argc, argv, input_type);
  int letter = opt::getopt(argc, argv, OPTION_LIST);
  if (letter == -1) return {.end = true};
  return {.entry = letter == '?' ? nullptr : letter_entry(letter)};
}

// ffmpeg's -an and -vn (no audio, no video) read here as -a n and -v n: names of the remux
// hint, the stream kept. Said, since what was meant is -A or -V.
void warn_ffmpeg_habit(char option, const char* value) {
  if (std::strcmp(value, "n") != 0) return;
  bool audio = option == 'a';
  log_printf("Warning: -%c n sets the %s name of the remux hint; -%c leaves the %s out\n", option,
             audio ? "audio" : "video", audio ? 'A' : 'V', audio ? "audio" : "video");
}

constexpr uint32_t MAX_PROGRAM_NUMBER = 0xFFFF;
constexpr uint32_t FIRST_ES_PID = 0x10;
constexpr uint32_t LAST_ES_PID = 0x1FFE;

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
    // Checked after each digit, so value never exceeds a 32-bit bound before the next
    // multiplication and can't overflow 64 bits, however long the text. "0x1F" goes through 1 to
    // 31.
    if (value > high) return false;
  }
  if (value < low) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

constexpr const char* NUMBER_FORMS = "decimal or 0x hex";
constexpr const char* TIME_FORMS = "times in seconds or [hh:]mm:ss[.frac]";

// "--NAME needs WHAT (FORMS), not "VALUE"" ends the run before a file is opened.
[[noreturn]] void bad_long_value(const char* name, const char* what, const char* forms,
                                 const char* value) {
  fatal("--%s needs %s (%s), not \"%s\"", name, what, forms, value);
}

uint16_t pid_value(const char* name, const char* value) {
  uint32_t pid = 0;
  if (!number_in(value, FIRST_ES_PID, LAST_ES_PID, pid))
    bad_long_value(name, "a PID from 16 to 8190", NUMBER_FORMS, value);
  return static_cast<uint16_t>(pid);
}

// The value of -s, -n (a count: digits only) or -O (milliseconds, may be negative) as a whole
// decimal number that fits 32 bits; anything else ends the run before a file is opened.
int32_t whole_number(char letter, const char* text, const char* unit, bool may_be_negative) {
  const char* c = text;
  bool negative = may_be_negative && *c == '-';
  if (negative) ++c;
  int64_t value = 0;
  bool fits = *c != '\0';
  for (; fits && *c != '\0'; ++c) {
    fits = *c >= '0' && *c <= '9';
    value = value * 10 + (*c - '0');
    fits = fits && value <= int64_t{INT32_MAX} + negative;
  }
  if (!fits) {
    fatal("-%c needs a whole number of %s, not '%s'", letter, unit, text);
  }
  return static_cast<int32_t>(negative ? -value : value);
}

// One --keep or --cut range, kept with its text for the messages about it.
void add_time_range(const char* name, const char* text, std::vector<time_range>& ranges) {
  time_range range;
  std::string wanted = parse_time_range(text, range);
  if (!wanted.empty()) bad_long_value(name, wanted.c_str(), TIME_FORMS, text);
  range.text = text;
  ranges.push_back(range);
}

char letter_of(const option_entry& e) {
  return static_cast<char>(e.id);
}

// The setters of the table, each for one kind of option; the template ones take the member
// of the settings they set.

template <bool settings::*flag>
void set_flag(const option_entry&, const char*, settings& s) {
  s.*flag = true;
}

// A file name, kept as given or copied (a const char* or a std::string member).
template <auto name>
void set_name(const option_entry&, const char* value, settings& s) {
  s.*name = value;
}

// A stream name of the remux hint (-a, -v).
template <const char* settings::*name>
void set_hint_name(const option_entry& e, const char* value, settings& s) {
  s.*name = value;
  warn_ffmpeg_habit(letter_of(e), value);
}

template <int32_t settings::*count>
void set_count(const option_entry& e, const char* value, settings& s) {
  s.*count = whole_number(letter_of(e), value, count_unit(s.input_type), false);
}

void set_offset(const option_entry& e, const char* value, settings& s) {
  s.offset_ms = whole_number(letter_of(e), value, "milliseconds", true);
}

void set_debug_letters(const option_entry&, const char* value, settings&) {
  parse_debug_flags(value);
}

void set_quiet(const option_entry&, const char*, settings&) {
  diag.quiet = true;
}

// --help and --version: answered before the run (scan_requests).
void answered_before_run(const option_entry&, const char*, settings&) {}

void set_program(const option_entry& e, const char* value, settings& s) {
  if (!number_in(value, 1, MAX_PROGRAM_NUMBER, s.program_number))
    bad_long_value(e.long_name, "a program number from 1 to 65535", NUMBER_FORMS, value);
}

template <uint16_t settings::*pid>
void set_pid(const option_entry& e, const char* value, settings& s) {
  s.*pid = pid_value(e.long_name, value);
}

template <std::vector<time_range> settings::*ranges>
void add_range(const option_entry& e, const char* value, settings& s) {
  add_time_range(e.long_name, value, s.*ranges);
}

// The options of both programs, in the order of the help text.
constexpr option_entry TABLE[] = {
    {'i', nullptr, "FILE", false, set_name<&settings::infile>,
     "the input file; no file name may follow the options"},
    {'o', nullptr, "FILE", false, set_name<&settings::outfile>, "the output file"},
    {'c', nullptr, nullptr, false, set_flag<&settings::to_stdout>,
     "write to standard output unless an output is named"},
    {'y', nullptr, nullptr, false, set_flag<&settings::overwrite>,
     "allow an existing output file to be replaced"},
    {'p', nullptr, nullptr, false, set_flag<&settings::append>,
     "append to an existing output file"},
    {'s', nullptr, "N", false, set_count<&settings::skip_count>,
     "skip the first N {unit} of the input"},
    {'n', nullptr, "N", false, set_count<&settings::process_count>,
     "convert the first N {unit} only (0: all)"},
    {LONG_ONLY, "program", "N", true, set_program, "convert program N (its program_number)"},
    {LONG_ONLY, "video-pid", "PID", true, set_pid<&settings::video_pid>,
     "take the video from this PID (16 to 8190 or 0x hex)"},
    {LONG_ONLY, "audio-pid", "PID", true, set_pid<&settings::audio_pid>,
     "take the audio from this PID (16 to 8190 or 0x hex)"},
    {LONG_ONLY, "list", nullptr, true, set_flag<&settings::list_programs>,
     "print the programs and their streams; convert nothing"},
    {LONG_ONLY, "keep", "START-END", false, add_range<&settings::keep_ranges>,
     "keep only this part (repeatable; END may be left out)"},
    {LONG_ONLY, "cut", "START-END", false, add_range<&settings::cut_ranges>,
     "leave this part out (repeatable)"},
    {LONG_ONLY, "report", "FILE", false, set_name<&settings::report_path>,
     "write a JSON report of the run to FILE (-: standard output)"},
    {LONG_ONLY, "captions", "FILE", false, set_name<&settings::captions_path>,
     "write the output's closed captions (CC1, CC2) to FILE as SCC"},
    {LONG_ONLY, "dvd", nullptr, false, set_flag<&settings::dvd>,
     "write a DVD-ready program stream (dvdauthor takes it as it stands)"},
    {'A', nullptr, nullptr, false, set_flag<&settings::no_audio>, "discard the audio: video only"},
    {'V', nullptr, nullptr, false, set_flag<&settings::no_video>, "discard the video: audio only"},
    {'3', nullptr, nullptr, false, set_flag<&settings::ts_in_ty>,
     "TY chunks carry transport packets (packetmux: ignored)"},
    {'L', nullptr, nullptr, false, set_flag<&settings::low_def>,
     "SD multiplexing (the default below 720 lines)"},
    {'O', nullptr, "MS", false, set_offset, "audio/video offset to report, in ms (0: measured)"},
    {'a', nullptr, "NAME", false, set_hint_name<&settings::audio_es_name>,
     "audio stream name in the remux hint (-dr)"},
    {'v', nullptr, "NAME", false, set_hint_name<&settings::video_es_name>,
     "video stream name in the remux hint (-dr)"},
    {'d', nullptr, "LETTERS", false, set_debug_letters,
     "debug output of these letters (see the manual page)"},
    {'q', "quiet", nullptr, false, set_quiet,
     "warnings and errors only: no reports, no progress line"},
    {'h', "help", nullptr, false, answered_before_run, "print this help and exit"},
    {OPT_VERSION, "version", nullptr, false, answered_before_run, "print the version and exit"},
    {'D', nullptr, "VALUE", false, nullptr, "reserved: rejects the command line"},
    {'e', nullptr, nullptr, false, nullptr, "reserved: rejects the command line"},
};

// Each letter of the table, ":" behind one with a value.
constexpr auto make_option_list() {
  std::array<char, 2 * std::size(TABLE) + 1> list{};
  size_t n = 0;
  for (const option_entry& e : TABLE) {
    if (e.id > 0xFF) continue;
    list[n++] = static_cast<char>(e.id);
    if (e.value) list[n++] = ':';
  }
  return list;
}
constexpr auto OPTION_LIST_TEXT = make_option_list();

}  // namespace

constinit const std::span<const option_entry> OPTIONS = TABLE;
constinit const char* const OPTION_LIST = OPTION_LIST_TEXT.data();

const char* count_unit(input_type_code input_type) {
  return input_type == INPUT_TS ? "packets" : "chunks";
}

run_requests scan_requests(int argc, char* const argv[], input_type_code input_type) {
  run_requests asked;
  opt::scanner.reset();
  opt::scanner.opterr = 0;
  while (asked.info == 0) {
    scan_step step = next_option(argc, argv, input_type);
    if (step.end || !step.entry) break;
    if (step.entry->set == answered_before_run) asked.info = step.entry->id;
    if (step.entry->set == set_quiet) asked.quiet = true;
  }
  opt::scanner.reset();
  return asked;
}

namespace {

// The scan stops at the first file name, so an option written after the names would become
// the output file: a positional output that begins with '-' (other than "-") is refused.
void refuse_option_like_output(const char* name) {
  if (name[0] != '-' || name[1] == '\0') return;
  fatal(
      "the output name '%s' looks like an option; options come before the file names (write "
      "./%s for a file of that name)",
      name, name);
}

}  // namespace

bool parse_options(int argc, char* const argv[], settings& s) {
  for (;;) {
    scan_step step = next_option(argc, argv, s.input_type);
    if (step.end) break;
    if (!step.entry || !step.entry->set) return false;  // invalid, -D or -e
    step.entry->set(*step.entry, opt::scanner.optarg, s);
  }
  int first = opt::scanner.optind;
  int positional = argc - first;
  if (positional <= 0) return true;
  if (positional > 2) return false;
  if (s.infile) return false;
  s.infile = argv[first];
  if (positional == 1) return true;
  if (s.outfile) return false;
  refuse_option_like_output(argv[first + 1]);
  s.outfile = argv[first + 1];
  return true;
}

namespace {

constexpr size_t HELP_COLUMN = 24;  // where the option texts begin

// "  -q, --quiet", "  -s N", "      --program N": the left column of one option's line.
std::string option_synopsis(const option_entry& e) {
  std::string text = "  ";
  // An id above 0xFF has no letter; four spaces stand in for "-q, " so the long names line up.
  if (e.id <= 0xFF) {
    text += '-';
    text += static_cast<char>(e.id);
    if (e.long_name) text += ", ";
  } else {
    text += "    ";
  }
  if (e.long_name) text += std::string("--") + e.long_name;
  if (e.value) text += std::string(" ") + e.value;
  return text;
}

std::string with_unit(const char* help, const char* unit) {
  std::string text = help;
  size_t at = text.find("{unit}");
  // 6 is the length of "{unit}". Only the first one is replaced, and a text without it comes back
  // unchanged.
  if (at != std::string::npos) text.replace(at, 6, unit);
  return text;
}

}  // namespace

std::string usage_text(const help_page& page, const char* path) {
  std::string unit = page.input_type == INPUT_TS ? "transport stream packets" : "chunks";
  std::string name = path;
  return "Invalid arguments specified.\nUsage: " + name + " -i infile -o outfile\n\tOR " + name +
         " infile [outfile]\n-d<opt>\tTurn on debug option\n-i infile\tInput file containing " +
         page.source +
         "\n-o outfile\tOutput file for the MPEG-2 program stream\n"
         "-s n\tSkip n " +
         unit + "\n-n n\tProcess n " + unit +
         "\n-y\tAllow overwrite of output file\n"
         "Try '" +
         page.name + " --help' for more information.\n";
}

std::string help_text(const help_page& page) {
  std::string name = page.name;
  std::string text = "Usage: " + name + " [OPTION]... INFILE [OUTFILE]\n  or:  " + name +
                     " [OPTION]... -i INFILE [-o OUTFILE]\n" + page.about + "\nOptions:\n";
  for (const option_entry& e : OPTIONS) {
    if (e.transport_only && page.input_type != INPUT_TS) continue;
    std::string line = option_synopsis(e);
    line += line.size() < HELP_COLUMN ? std::string(HELP_COLUMN - line.size(), ' ') : "  ";
    text += line + with_unit(e.help, count_unit(page.input_type)) + "\n";
  }
  text +=
      "\nThe options come first: the scan stops at the first file name (or after --).\n"
      "An output name after the input may not begin with - (write ./-y for a file -y).\n"
      "Letters group (-yc); a value may be attached (-dtq, -orec.mpg) or follow, and a\n"
      "long option's value may also follow '=' (--program=3).\n"
      "-s and -n take a whole number from 0, -O a whole number that may be negative;\n"
      "anything else is an error.\n"
      "--keep and --cut take times from the first picture of the uncut output, as a\n"
      "player shows them: 754.2, 12:34 or 1:02:03.5. Ranges are sorted and merged; a\n"
      "kept range starts at the group of pictures shown at or before its start and\n"
      "ends with the group shown at its end, so nothing asked for is lost.\n"
      "Without an output name: the input file name up to its last dot plus .mpg, in\n"
      "the input's folder (a dot in a folder name or a leading one does not count).\n"
      "\nExample:\n  " +
      std::string(page.example) +
      "\n\nExit status: 0 when the input was converted, 1 on any error, 141 when the\n"
      "reader of standard output went away.\n"
      "Everything the program reports goes to standard error. See " +
      name + "(1).\n";
  return text;
}

}  // namespace mux
