#include "common/progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "common/diag.h"
#include "common/input_io.h"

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

// Bytes of the input read so far: its file position, or what was read from a pipe.
int64_t bytes_read() {
  if (progress.input_size == 0) return input_file.bytes_read;
  off_t at = lseek(progress.input_fd, 0, SEEK_CUR);
  return at < 0 ? 0 : static_cast<int64_t>(at);
}

// Several runs on one terminal would overwrite each other's line: only the run in the
// terminal's foreground process group draws it (a job in the background stays silent).
bool in_foreground() {
  return tcgetpgrp(STDERR_FILENO) == getpgrp();
}

// The terminal's width in columns.
int terminal_columns() {
  winsize w{};
  bool known = ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0;
  return known ? w.ws_col : DEFAULT_COLUMNS;
}

// The terminal that standard error writes to, opened anew: a lock on a file description of its
// own is this run's, where the inherited one is shared with every run started beside it.
int open_terminal() {
  const char* name = ttyname(STDERR_FILENO);
  return name ? open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC) : -1;
}

}  // namespace

bool take_terminal_lock(int fd) {
  return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
}

namespace {

void format_sized_progress(char* out, size_t size, int columns, const progress_figures& f) {
  double percent = f.fraction * 100;
  int n = std::snprintf(out, size, "%5.1f%% of the input  %6.1f MB/s  elapsed %s  left %s", percent,
                        f.mb_per_s, f.spent, f.left);
  if (n < columns) return;
  n = std::snprintf(out, size, "%5.1f%%  %6.1f MB/s  left %s", percent, f.mb_per_s, f.left);
  if (n < columns) return;
  std::snprintf(out, size, "%5.1f%%", percent);
}

void format_pipe_progress(char* out, size_t size, int columns, const progress_figures& f) {
  int n = std::snprintf(out, size, "%8.1f MB read  %6.1f MB/s  elapsed %s", f.mb_read, f.mb_per_s,
                        f.spent);
  if (n < columns) return;
  n = std::snprintf(out, size, "%8.1f MB  %6.1f MB/s", f.mb_read, f.mb_per_s);
  if (n < columns) return;
  std::snprintf(out, size, "%.1f MB", f.mb_read);
}

}  // namespace

void format_progress(char* out, size_t size, int columns, const progress_figures& f) {
  if (f.sized)
    format_sized_progress(out, size, columns, f);
  else
    format_pipe_progress(out, size, columns, f);
}

void progress_start(int fd) {
  if (progress.terminal_fd >= 0) close(progress.terminal_fd);
  progress.reset();
  struct stat st {};
  bool known = fd >= 0 && fstat(fd, &st) == 0;
  bool sized = known && S_ISREG(st.st_mode) && st.st_size > 0;
  bool streamed = known && !S_ISREG(st.st_mode);  // a pipe, a socket: read once, size unknown
  bool terminal = isatty(STDERR_FILENO) == 1;
  if (!(sized || streamed) || !terminal || diag.quiet) return;
  progress.enabled = true;
  progress.input_fd = fd;
  progress.input_size = sized ? static_cast<int64_t>(st.st_size) : 0;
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
  bool sized = progress.input_size > 0;
  if (sized && done > progress.input_size) done = progress.input_size;
  double elapsed = static_cast<double>(now - progress.start_ns) / 1e9;
  // The speed counts what this pass has read; the time left follows from it.
  double since = static_cast<double>(done - progress.start_bytes);
  double rate = elapsed > MIN_ELAPSED_S && since > 0 ? since / elapsed : 0;
  double remaining = sized && rate > 0 ? static_cast<double>(progress.input_size - done) / rate : 0;
  char spent[32], left[32];
  format_time(spent, sizeof spent, static_cast<int64_t>(elapsed));
  format_time(left, sizeof left, static_cast<int64_t>(remaining));
  progress_figures f;
  f.sized = sized;
  f.fraction = sized ? static_cast<double>(done) / static_cast<double>(progress.input_size) : 0;
  f.mb_read = static_cast<double>(done) / 1e6;
  f.mb_per_s = rate / 1e6;
  f.spent = spent;
  f.left = left;
  char line[160];
  format_progress(line, sizeof line, terminal_columns(), f);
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
