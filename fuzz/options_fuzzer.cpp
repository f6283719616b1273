// The option scanner on arbitrary argument vectors: the bytes split at NUL bytes, one argument
// each, after a fixed program name. Opens no file: only the scan, its application to the
// settings and the derived output name run.
#include <cstring>
#include <string>
#include <vector>

#include "frontend/diag.h"
#include "frontend/options.h"
#include "frontend/settings.h"

namespace {

constexpr size_t MAX_ARGUMENTS = 64;

[[noreturn]] void refuse_exit(exit_kind, int) {
  std::abort();  // the scanner never ends the program itself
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
  diag.on_exit = refuse_exit;
  opt::scanner.reset();
  settings s;
  s.out_ext = ".mpg";
  int argc = static_cast<int>(words.size());
  if (parse_options(argc, argv.data(), s)) default_output_name(s);
  if (opt::scanner.optind < 1 || opt::scanner.optind > argc) std::abort();
  for (const char* text : {s.infile, s.outfile, s.audio_es_name, s.video_es_name}) touch(text);
  return 0;
}
