// Helpers for the tests: trap the program's exit point, capture what it prints, run programs.
#pragma once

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

// A fresh empty directory under the test temporary directory; removed by the caller or left.
std::string make_temp_dir(const std::string& tag);

// Reads a whole file; empty when missing.
std::string read_file(const std::string& path);
// Writes a whole file.
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
// Path of a committed test media file.
std::string media_path(const std::string& name);
