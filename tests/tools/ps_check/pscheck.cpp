// pscheck: checks a program stream written by our multiplexers and extracts its elementary
// streams. Exit status 0 when the file has no errors, 1 otherwise.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/tools/ps_check/ps_check.h"

namespace {

// Loads a whole program stream into memory, has check_program_stream examine it, prints the report
// on stdout and, on request, writes the extracted video and audio bytes to files. Usage, open and
// write errors go to stderr. The report is printed before the extraction, so it is there even when
// a write fails.
constexpr const char* USAGE =
    "usage: pscheck [--es-video FILE] [--es-audio FILE] [--strict-buffer] [--tolerant]\n"
    "               [--no-timing] [--arrival-at-scr] [--dvd] file.mpg\n";

struct cli_args {
  ps_check_options options;
  std::string input, es_video, es_audio;
};

// An option with a value needs another argument behind it: a trailing "--es-video" matches no
// option branch, starts with '-' and so ends in the false return, as does a second input name.
bool parse_args(int argc, char** argv, cli_args& a) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--es-video" && has_value)
      a.es_video = argv[++i];
    else if (arg == "--es-audio" && has_value)
      a.es_audio = argv[++i];
    else if (arg == "--strict-buffer")
      a.options.strict_buffer = true;
    else if (arg == "--tolerant")
      a.options.tolerant = true;
    else if (arg == "--no-timing")
      a.options.check_timing = false;
    else if (arg == "--arrival-at-scr")
      a.options.arrival_at_scr = true;
    else if (arg == "--dvd")
      a.options.dvd = true;
    else if (!arg.empty() && arg[0] != '-' && a.input.empty())
      a.input = arg;
    else
      return false;
  }
  return !a.input.empty();
}

// A failed open leaves the stream in its failed state and the write then does nothing, so the test
// at the end covers the open too.
bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  cli_args a;
  if (!parse_args(argc, argv, a)) {
    std::fputs(USAGE, stderr);
    return 1;
  }
  std::ifstream in(a.input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "pscheck: cannot open %s: %s\n", a.input.c_str(), std::strerror(errno));
    return 1;
  }
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ps_report report = check_program_stream(file, a.options);
  std::fputs(format_report(report).c_str(), stdout);
  // Takes the place of the audio bytes when the report has no audio stream: --es-audio then gives
  // an empty file.
  static const std::vector<uint8_t> none;
  const ps_stream_stats* audio = report.audio();
  if (!a.es_video.empty() && !write_bytes(a.es_video, report.video.es)) {
    std::fprintf(stderr, "pscheck: cannot write %s\n", a.es_video.c_str());
    return 1;
  }
  if (!a.es_audio.empty() && !write_bytes(a.es_audio, audio ? audio->es : none)) {
    std::fprintf(stderr, "pscheck: cannot write %s\n", a.es_audio.c_str());
    return 1;
  }
  return report.ok() ? 0 : 1;
}
