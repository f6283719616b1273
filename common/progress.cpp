#include "common/progress.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "common/diag.h"

namespace mux {

progress_state progress;

namespace {

constexpr const char* ERASE_LINE = "\r\033[K";
constexpr double MIN_ELAPSED_S = 0.05;  // before this the speed means nothing yet

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// "h:mm:ss" of a count of seconds.
void format_time(char* out, size_t size, int64_t seconds) {
  if (seconds < 0) seconds = 0;
  std::snprintf(out, size, "%" PRId64 ":%02d:%02d", seconds / 3600,
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
}

// Bytes of the input read so far: its file position.
int64_t bytes_read() {
  int saved = errno;
  off_t at = lseek(progress.input_fd, 0, SEEK_CUR);
  errno = saved;  // a failed look is no error of the run's
  return at < 0 ? 0 : static_cast<int64_t>(at);
}

// Several runs on one terminal would overwrite each other's line: only the run in the
// terminal's foreground process group draws it (a job in the background stays silent).
bool in_foreground() {
  int saved = errno;
  bool foreground = tcgetpgrp(STDERR_FILENO) == getpgrp();
  errno = saved;
  return foreground;
}

}  // namespace

void progress_start(int fd) {
  progress.reset();
  struct stat st {};
  int saved = errno;
  bool sized = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  bool terminal = isatty(STDERR_FILENO) == 1;
  errno = saved;
  if (!sized || !terminal || diag.quiet) return;
  progress.enabled = true;
  progress.input_fd = fd;
  progress.input_size = static_cast<int64_t>(st.st_size);
  progress.start_bytes = bytes_read();
  progress.start_ns = now_ns();
  progress.next_draw_ns = progress.start_ns;
  diag.before_message = progress_clear;
}

void progress_draw() {
  int64_t now = now_ns();
  if (now < progress.next_draw_ns) return;
  progress.next_draw_ns = now + PROGRESS_INTERVAL_NS;
  if (!in_foreground()) return;
  int64_t done = bytes_read();
  if (done > progress.input_size) done = progress.input_size;
  double elapsed = static_cast<double>(now - progress.start_ns) / 1e9;
  double fraction = static_cast<double>(done) / static_cast<double>(progress.input_size);
  // The speed counts what this pass has read; the time left follows from it.
  double since = static_cast<double>(done - progress.start_bytes);
  double rate = elapsed > MIN_ELAPSED_S && since > 0 ? since / elapsed : 0;
  double remaining = rate > 0 ? static_cast<double>(progress.input_size - done) / rate : 0;
  char spent[32], left[32];
  format_time(spent, sizeof spent, static_cast<int64_t>(elapsed));
  format_time(left, sizeof left, static_cast<int64_t>(remaining));
  rate /= 1e6;
  std::fprintf(stderr, "%s%5.1f%% of the input  %6.1f MB/s  elapsed %s  left %s", ERASE_LINE,
               fraction * 100, rate, spent, left);
  std::fflush(stderr);
  progress.shown = true;
}

void progress_clear() {
  if (!progress.shown) return;
  std::fputs(ERASE_LINE, stderr);
  progress.shown = false;
}

void progress_finish() {
  progress_clear();
  if (diag.before_message == progress_clear) diag.before_message = nullptr;
  progress.reset();
}

}  // namespace mux
