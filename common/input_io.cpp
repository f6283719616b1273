#include "common/input_io.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "common/diag.h"
#include "common/interrupt.h"
#include "common/page_buffer.h"

namespace mux {

input_naming input_file;

namespace {

// A read error is not the end of the recording: the output would be cut short silently.
[[noreturn]] void read_failed(int error) {
  const char* name = input_file.name ? input_file.name : "the input";
  if (error == EISDIR) fatal("%s is a directory", name);
  fatal("reading %s: %s", name, std::strerror(error));
}

}  // namespace

size_t read_full(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    // Looked at before each read too: one that would block (an empty pipe) never starts.
    if (int signal_number = interrupt_pending()) {
      if (interrupts.end_at_read) exit_interrupted_unwritten(signal_number);
      break;  // the multiplexer ends the run
    }
    ssize_t r = read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) read_failed(errno);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  input_file.bytes_read += static_cast<int64_t>(got);
  return got;
}

off_t seek_input(int fd, off_t offset) {
  off_t at = lseek(fd, offset, SEEK_SET);
  if (at < 0) fatal_system(errno, "lseek failed");
  return at;
}

void advance_input(int fd, off_t at, off_t offset) {
  bool seekable = lseek(fd, 0, SEEK_CUR) >= 0;
  if (seekable || offset < at) {
    seek_input(fd, offset);
    return;
  }
  alignas(IO_PAGE_SIZE) uint8_t scratch[0x10000];
  while (at < offset) {
    size_t want = static_cast<size_t>(offset - at < off_t{sizeof scratch} ? offset - at
                                                                          : off_t{sizeof scratch});
    size_t got = read_full(fd, scratch, want);
    if (got == 0) return;  // the input ends before: nothing is left to read
    at += static_cast<off_t>(got);
  }
}

}  // namespace mux
