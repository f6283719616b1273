// Diagnostics: debug flags, console messages, fatal errors, assertions and hex dumps.
// Every message goes to the standard error stream; the output file never sees one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mux {

// Debug flag bits, switched on by the letters of -d.
constexpr uint32_t DBG_t = 0x1;          // timing traces
constexpr uint32_t DBG_D = 0x2;          // hexadecimal dumps
constexpr uint32_t DBG_F = 0x4;          // accepted, prints nothing
constexpr uint32_t DBG_r = 0x8;          // structure reports and remux hints
constexpr uint32_t DBG_T = 0x10;         // TY chunk timestamps
constexpr uint32_t DBG_R = 0x20;         // transport adaptation field traces
constexpr uint32_t DBG_q = 0x40;         // access-unit queue traces
constexpr uint32_t DBG_b = 0x80;         // elementary stream buffer traces
constexpr uint32_t DBG_f = 0x100;        // one line per sector written
constexpr uint32_t DBG_VERBOSE = 0x200;  // on for the whole run; has no letter
constexpr uint32_t DBG_i = 0x400;        // every delivery
constexpr uint32_t DBG_I = 0x800;        // multiplexer setup
constexpr uint32_t DBG_m = 0x4000;       // multiplexer payload traces
constexpr uint32_t DBG_p = 0x8000;       // video trimming
constexpr uint32_t DBG_v = 0x10000;      // video access-unit remarks
constexpr uint32_t DBG_a = 0x20000;      // audio framing and sync repairs
constexpr uint32_t DBG_s = 0x40000;      // accepted, prints nothing
constexpr uint32_t DBG_P = 0x80000;      // transport program tables

// How the program leaves: a normal exit with a status, or an abnormal end after a failed
// assertion.
enum class exit_kind { status, abort };

// Called instead of ending the process when installed (tests, fuzzers). It must not return:
// a handler that returns falls through to the normal exit.
using exit_handler = void (*)(exit_kind kind, int status);

struct diag_state {
  uint32_t debug_flags = DBG_VERBOSE;
  exit_handler on_exit = nullptr;
  void (*before_message)() = nullptr;  // makes room for a message (the progress line)
  void (*after_fatal)() = nullptr;     // runs once behind a fatal error's message (the output)
  bool quiet = false;                  // -q: warnings and errors only, no reports
  bool silent = false;                 // errors only: a pass whose messages another one gives
  bool (*repeating)() = nullptr;       // true while the messages would repeat earlier ones
  void (*before_exit)(int status) = nullptr;  // runs once as the run ends (the run report)
  char failure[256] = {};                     // what ended the run, when it failed

  // The exit handler survives a reset.
  void reset() {
    debug_flags = DBG_VERBOSE;
    quiet = false;
    silent = false;
    repeating = nullptr;
    before_message = nullptr;
    after_fatal = nullptr;
    before_exit = nullptr;
    failure[0] = '\0';
  }
};
extern diag_state diag;

// True when any bit of `flags` is switched on.
inline bool debug(uint32_t flags) {
  return (diag.debug_flags & flags) != 0;
}

// The reports of a normal run (banner, version line, source, streams found, statistics): on
// with the verbose flag, off under -q. Warnings and errors do not ask it.
inline bool reporting() {
  return debug(DBG_VERBOSE) && !diag.quiet;
}

// Adds the verbose flag, then the bit of every known letter of `text`; others are ignored.
void parse_debug_flags(const char* text);

// printf-style write to the standard error stream, no prefix, no added newline.
int log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "error: ", the message and a newline, then the after_fatal hook; status 1.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a failed system call: behind the message a line with the text of `error` (the
// errno value the call left; none when it is 0).
[[noreturn]] void fatal_system(int error, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The handler of a failed allocation: the fatal error "Not enough memory", never an abort.
[[noreturn]] void out_of_memory();

// Prints "Assertion failed: " with the condition, the module file and the line, then aborts.
[[noreturn]] void assertion_failed(const char* condition, const char* file, int line);

// The one way out of the program: ends the process, or hands over to the installed handler.
[[noreturn]] void program_exit(exit_kind kind, int status);
// Remembers what ended a failed run (the first line of a fatal error's message, a refusal's
// text) for the run report; the first one stays. Allocates nothing: it also serves a run out
// of memory.
void note_failure(const char* text, size_t length);
// Runs the before_exit hook once, with the status the run ends with.
void run_before_exit(int status);

// Prints up to 24000 bytes as "%2.2x " sixteen to a line.
void hex_dump(const uint8_t* bytes, size_t length);

// Shows an absent text as "(null)" without handing printf a null pointer.
inline const char* text_or_null(const char* text) {
  return text ? text : "(null)";
}

// Always-evaluated internal consistency check; names the condition as written.
#define MUX_ASSERT(condition) \
  ((condition) ? (void)0 : assertion_failed(#condition, __FILE__, __LINE__))

}  // namespace mux
