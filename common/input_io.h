// Reading the input: whole reads that a signal can end, positioning, and the input's name
// for the messages about it.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>

namespace mux {

// The input's name for messages, and how many bytes were read from it (the progress line
// shows them for a pipe).
struct input_naming {
  const char* name = nullptr;
  int64_t bytes_read = 0;

  void reset() { *this = input_naming{}; }
};
extern input_naming input_file;

// Reads until n bytes arrived or the file ended (or a signal asks the run to end: at once when
// nothing is written yet, else by a short read); returns the bytes read. A read error is fatal and
// names the input ("reading rec.ts: ...", "rec.ts is a directory").
size_t read_full(int fd, uint8_t* buf, size_t n);

// Positions the input at byte `offset` from its start; fatal "lseek failed" when it cannot.
off_t seek_input(int fd, off_t offset);

// Positions the input, now at byte `at`, at byte `offset`: by seeking, or on an input that
// cannot seek (a pipe) by reading forward. Fatal "lseek failed" for a pipe asked to go back.
void advance_input(int fd, off_t at, off_t offset);

}  // namespace mux
