#include "common/progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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
constexpr int DEFAULT_COLUMNS = 80;     // when the terminal does not say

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

// The terminal's width in columns.
int terminal_columns() {
  int saved = errno;
  winsize w{};
  bool known = ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0;
  errno = saved;
  return known ? w.ws_col : DEFAULT_COLUMNS;
}

// The terminal that standard error writes to, opened anew: a lock on a file description of its
// own is this run's, where the inherited one is shared with every run started beside it.
int open_terminal() {
  int saved = errno;
  const char* name = ttyname(STDERR_FILENO);
  int fd = name ? open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC) : -1;
  errno = saved;
  return fd;
}

}  // namespace

bool take_terminal_lock(int fd) {
  int saved = errno;
  bool taken = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
  errno = saved;
  return taken;
}

void format_progress(char* out, size_t size, int columns, double fraction, double mb_per_s,
                     const char* spent, const char* left) {
  double percent = fraction * 100;
  int n = std::snprintf(out, size, "%5.1f%% of the input  %6.1f MB/s  elapsed %s  left %s", percent,
                        mb_per_s, spent, left);
  if (n < columns) return;
  n = std::snprintf(out, size, "%5.1f%%  %6.1f MB/s  left %s", percent, mb_per_s, left);
  if (n < columns) return;
  std::snprintf(out, size, "%5.1f%%", percent);
}

void progress_start(int fd) {
  if (progress.terminal_fd >= 0) close(progress.terminal_fd);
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
  progress.terminal_fd = open_terminal();
  diag.before_message = progress_clear;
}

void progress_draw() {
  int64_t now = now_ns();
  if (now < progress.next_draw_ns) return;
  progress.next_draw_ns = now + PROGRESS_INTERVAL_NS;
  if (!in_foreground()) return;
  if (!progress.drawing) progress.drawing = take_terminal_lock(progress.terminal_fd);
  if (!progress.drawing) return;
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
  char line[160];
  format_progress(line, sizeof line, terminal_columns(), fraction, rate / 1e6, spent, left);
  std::fprintf(stderr, "%s%s", ERASE_LINE, line);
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
  // Closing the terminal lets the lock go: another run beside this one draws from now on.
  if (progress.terminal_fd >= 0) close(progress.terminal_fd);
  progress.reset();
}

}  // namespace mux
