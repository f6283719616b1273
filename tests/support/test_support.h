// Helpers for the tests: trap the program's exit point, capture what it prints, run programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/diag.h"

// Thrown by the trapping exit handler instead of ending the test process.
struct program_exit_request {
  mux::exit_kind kind;
  int status;
};

// While alive, fatal errors, usage exits and failed assertions throw program_exit_request.
class exit_trap {
 public:
  exit_trap();
  ~exit_trap();
  exit_trap(const exit_trap&) = delete;
  exit_trap& operator=(const exit_trap&) = delete;

 private:
  mux::exit_handler saved_;
};

// Captures everything written to the standard error stream while alive.
class stderr_capture {
 public:
  stderr_capture();
  ~stderr_capture();
  // Stops capturing (once) and returns the text.
  std::string text();

 private:
  int saved_fd_ = -1;
  std::string path_;
  std::string text_;
  bool done_ = false;
};

// The outcome of running a program.
struct run_result {
  int status = -1;  // exit status, or 128 + signal
  std::string err;  // its standard error
  std::string out;  // its standard output
};

// Runs argv[0] with the arguments in `dir` (the current directory when empty), stdin closed.
run_result run_program_at(const std::vector<std::string>& argv, const std::string& dir = "");

// Starts argv in the background, in a process group of its own, with its standard error in
// `err_path` and no standard input or output; returns its pid.
int start_in_background(const std::vector<std::string>& argv, const std::string& err_path);
// Waits for the program started so to end: its exit status, or 128 + the signal that ended it.
int wait_for_exit(int pid);

// A fresh empty directory under the test temporary directory; removed by the caller or left.
std::string make_temp_dir(const std::string& tag);

// Reads a whole file; empty when missing.
std::string read_file(const std::string& path);
// Writes a whole file.
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
// Path of a committed test media file.
std::string media_path(const std::string& name);
// A committed test media file, whole; empty when it is missing.
std::string read_media(const std::string& name);
std::vector<uint8_t> media_bytes(const std::string& name);

// Sets the program's debug flags for one scope and puts the previous ones back.
class debug_flags_scope {
 public:
  explicit debug_flags_scope(uint32_t flags);
  ~debug_flags_scope();
  debug_flags_scope(const debug_flags_scope&) = delete;
  debug_flags_scope& operator=(const debug_flags_scope&) = delete;

 private:
  uint32_t saved_;
};

// True under CI (CI=true), which installs every outside tool the tests use.
bool running_under_ci();
// The real broadcast captures of the shared folder beside the project (MUX_BROADCAST_DIR in the
// environment names another one). A clone elsewhere has none.
std::string captures_dir();
std::string capture_path(const std::string& name);
bool captures_present();
// Ends a test of the captures when their folder is missing: a skip that names the folder, and a
// failure under CI, which has the folder.
#define REQUIRE_CAPTURES()                                                             \
  do {                                                                                 \
    if (!captures_present()) {                                                         \
      if (running_under_ci())                                                          \
        FAIL() << "the captures folder " << captures_dir() << " is required under CI"; \
      GTEST_SKIP() << "the captures folder " << captures_dir() << " is missing";       \
    }                                                                                  \
  } while (0)

// Ends a test whose outside tool is missing: a failure under CI, a skip elsewhere.
#define REQUIRE_TOOL(present, what)                                      \
  do {                                                                   \
    if (!(present)) {                                                    \
      if (running_under_ci()) FAIL() << what << " is required under CI"; \
      GTEST_SKIP() << what << " is not installed";                       \
    }                                                                    \
  } while (0)
