// A progress line on a terminal: when the standard error stream is a terminal, the run is in
// the terminal's foreground process group and -q is not given, one line that overwrites itself
// about four times a second with how much of the input has been read, the speed and the time
// elapsed and left (from a pipe, whose size nobody knows, the bytes read, the speed and the time
// elapsed; less on a narrow terminal; one run at a time draws it on one terminal). It is erased
// before any other message and at the end, so every message still stands whole on its own line.
// When standard error is not a terminal (a pipe, a file) nothing of it is ever printed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mux {

constexpr int64_t PROGRESS_INTERVAL_NS = 250000000;  // between redraws
constexpr uint32_t PROGRESS_TICKS_PER_LOOK = 64;     // ticks between looks at the clock

struct progress_state {
  bool enabled = false;  // standard error is a terminal, the input a pipe or a sized file, no -q
  bool shown = false;    // the line stands on the terminal now
  int terminal_fd = -1;  // the terminal opened anew, to lock: one run draws on it at a time
  bool drawing = false;  // this run holds the terminal's lock
  int input_fd = -1;
  int64_t input_size = 0;   // bytes; 0 for a pipe
  int64_t start_bytes = 0;  // read before the line started (stream discovery)
  int64_t start_ns = 0;
  int64_t next_draw_ns = 0;
  uint32_t ticks = 0;

  void reset() { *this = progress_state{}; }
};
extern progress_state progress;

// Takes the lock of the terminal open as `fd`, when no other run holds it; true when this run
// holds it. Runs side by side on one terminal (xargs -P) so draw one at a time.
bool take_terminal_lock(int fd);

// What the progress line says.
struct progress_figures {
  bool sized = true;    // the input's size is known: the share read and the time left
  double fraction = 0;  // of the input read, when sized
  double mb_read = 0;   // megabytes read, from a pipe
  double mb_per_s = 0;
  const char* spent = "";  // "h:mm:ss"
  const char* left = "";   // "h:mm:ss", when sized
};

// The progress line for a terminal of `columns` columns: everything it says when it fits; on a
// narrower one the share read, the speed and the time left (from a pipe the bytes read and the
// speed); on a very narrow one the share (the bytes) alone. It never reaches the last column,
// so the terminal never wraps it.
void format_progress(char* out, size_t size, int columns, const progress_figures& f);

// Starts the line for the input open as `fd` when the standard error stream is a terminal.
void progress_start(int fd);
// Erases the line when it is shown, so that a message can take its place.
void progress_clear();
// Erases the line for good at the end of the run.
void progress_finish();

// Draws the line when its interval has passed since the last drawing.
void progress_draw();

// One unit of work done (a sector written): looks at the clock every few ticks.
inline void progress_tick() {
  if (!progress.enabled || ++progress.ticks % PROGRESS_TICKS_PER_LOOK != 0) return;
  progress_draw();
}

}  // namespace mux
