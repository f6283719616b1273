#include "fuzz/fuzz_support.h"

#include <algorithm>

#include <sys/mman.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/diag.h"
#include "frontend/run.h"
#include "tests/tools/ps_check/ps_check.h"

using namespace mux;

namespace {

constexpr size_t REPORT_SHOWN = 4000;  // characters of a failed check's report

// Thrown by the exit handler to leave the conversion at its exit point.
struct conversion_ended {
  int status;
};

[[noreturn]] void end_conversion(exit_kind kind, int status) {
  if (kind == exit_kind::abort) std::abort();  // a broken invariant is a finding
  throw conversion_ended{status};
}

// One memory file for the whole session, rewritten for every input. The program opens it by
// name, so each run gets a descriptor of its own, as with a file on disk.
class memory_file {
 public:
  explicit memory_file(const char* name) {
    fd_ = memfd_create(name, 0);
    if (fd_ < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }

  void hold(const uint8_t* data, size_t size) {
    if (ftruncate(fd_, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
      ssize_t put = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (put <= 0) std::abort();
      done += static_cast<size_t>(put);
    }
  }

  std::vector<uint8_t> contents() const {
    off_t size = lseek(fd_, 0, SEEK_END);
    std::vector<uint8_t> bytes(size > 0 ? static_cast<size_t>(size) : 0);
    if (!bytes.empty() && pread(fd_, bytes.data(), bytes.size(), 0) != size) std::abort();
    return bytes;
  }

  const char* path() const { return path_.c_str(); }

 private:
  int fd_ = -1;
  std::string path_;
};

// MUX_FUZZ_ARGS split at blanks, read once.
const std::vector<std::string>& session_arguments() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    const char* text = std::getenv("MUX_FUZZ_ARGS");
    std::string word;
    for (const char* c = text ? text : "";; ++c) {
      if (*c != ' ' && *c != '\0') {
        word += *c;
        continue;
      }
      if (!word.empty()) out.push_back(word);
      word.clear();
      if (*c == '\0') break;
    }
    return out;
  }();
  return words;
}

// The lowest free descriptor before each run. A run leaves at most its input and output open
// (the next run's reset closes them), so a number that keeps climbing is a leak: left alone it
// would end every later input at "Can't open input file", which is no crash and would hide all.
void check_descriptors() {
  constexpr int LEFT_OPEN_BY_A_RUN = 8;  // generous: input, output and some slack
  static int first_free = -1;
  int free_fd = dup(2);
  if (free_fd < 0) return;
  close(free_fd);
  if (first_free < 0) first_free = free_fd;
  if (free_fd <= first_free + LEFT_OPEN_BY_A_RUN) return;
  std::fprintf(stderr, "fuzz: descriptor leak: lowest free descriptor %d, was %d\n", free_fd,
               first_free);
  std::abort();
}

// A run that ended with status 0 must have written a program stream the checker accepts. The
// report goes to standard output: run.sh discards the programs' standard error.
// With --dvd the checker expects the DVD layout.
void check_output(const memory_file& output, bool dvd) {
  std::vector<uint8_t> bytes = output.contents();
  ps_check_options options;
  options.dvd = dvd;
  ps_report report = check_program_stream(bytes, options);
  if (report.ok()) return;
  std::string text = format_report(report);
  if (text.size() > REPORT_SHOWN) text.resize(REPORT_SHOWN);
  std::printf("fuzz: status 0, but the checker rejects the %zu-byte output:\n%s\n", bytes.size(),
              text.c_str());
  std::fflush(stdout);
  std::abort();
}

}  // namespace

void run_conversion(const program_entry& program, std::initializer_list<const char*> options,
                    const uint8_t* data, size_t size) {
  static memory_file input("mux-fuzz-input");
  static const bool checking = std::getenv("MUX_FUZZ_CHECK_OUTPUT") != nullptr;
  static memory_file output("mux-fuzz-output");
  check_descriptors();
  input.hold(data, size);
  output.hold(nullptr, 0);
  diag.on_exit = end_conversion;

  // The scanner keeps pointers into argv for the whole run, so the texts live until it ends.
  std::vector<std::string> words = {"fuzz", "-y", "-o", checking ? output.path() : "/dev/null"};
  for (const char* option : options) words.push_back(option);
  for (const std::string& extra : session_arguments()) words.push_back(extra);
  words.push_back(input.path());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  try {
    run_program(program, static_cast<int>(words.size()), argv.data());
  } catch (const conversion_ended&) {
    return;  // fatal, a usage exit or a refused output: the normal end of a bad input
  }
  if (checking) check_output(output, std::find(words.begin(), words.end(), "--dvd") != words.end());
}
