// The option scanner on arbitrary argument vectors: the bytes split at NUL bytes, one argument
// each, after a fixed program name. Opens no file: only the look for --help, --version and -q,
// the scan, its application to the settings and the derived output name run. A value the
// options refuse (not a whole number, a PID out of range) ends the scan with status 1.
#include <cstring>
#include <string>
#include <vector>

#include "common/diag.h"
#include "common/options.h"
#include "common/settings.h"

using namespace mux;

namespace {

constexpr size_t MAX_ARGUMENTS = 64;

struct scan_ended {};

// Status 1 is the scanner's refusal of a value; anything else is a finding.
[[noreturn]] void end_scan(exit_kind kind, int status) {
  if (kind != exit_kind::status || status != 1) std::abort();
  throw scan_ended{};
}

volatile size_t touched_length = 0;  // keeps the reads below from being optimised away

// Reads a text the settings point at, so that a pointer outside the arguments is reported.
void touch(const char* text) {
  if (text) touched_length = std::strlen(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words = {"fuzz"};
  const char* bytes = reinterpret_cast<const char*>(data);
  for (size_t at = 0; at < size && words.size() < MAX_ARGUMENTS;) {
    const void* nul = std::memchr(bytes + at, '\0', size - at);
    size_t end = nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : size;
    words.emplace_back(bytes + at, end - at);
    at = end + 1;
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  diag.reset();
  diag.on_exit = end_scan;
  settings s;
  s.out_ext = ".mpg";
  s.input_type = words.size() % 2 ? INPUT_TS : INPUT_TY;  // both programs' long options
  int argc = static_cast<int>(words.size());
  run_requests asked = scan_requests(argc, argv.data(), s.input_type);
  if (opt::scanner.optind != 1 ||
      (asked.info != 0 && asked.info != 'h' && asked.info != OPT_VERSION))
    std::abort();
  try {
    if (parse_options(argc, argv.data(), s)) default_output_name(s);
  } catch (const scan_ended&) {
    return 0;
  }
  if (opt::scanner.optind < 1 || opt::scanner.optind > argc) std::abort();
  for (const char* text : {s.infile, s.outfile, s.audio_es_name, s.video_es_name}) touch(text);
  return 0;
}
