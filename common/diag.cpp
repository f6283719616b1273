/*
 * Writes messages to standard error and brings every ending of the run through program_exit.
 * Ordinary messages pass log_printf, which can suppress them; fatal errors and failed assertions
 * write to the stream directly, so silent and repeating do not hide them. A fatal error is printed
 * and recorded before its hook runs, and the before_exit hook follows from program_exit. The
 * functions share the global diag, whose one-shot hooks are cleared before they are called.
 */
#include "common/diag.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mux {

diag_state diag;

namespace {

constexpr size_t HEX_DUMP_MAX = 24000;  // bytes

struct flag_letter {
  char letter;
  uint32_t bit;
};

constexpr flag_letter FLAG_LETTERS[] = {
    {'t', DBG_t}, {'D', DBG_D}, {'F', DBG_F}, {'r', DBG_r}, {'T', DBG_T}, {'R', DBG_R},
    {'q', DBG_q}, {'b', DBG_b}, {'f', DBG_f}, {'i', DBG_i}, {'I', DBG_I}, {'m', DBG_m},
    {'p', DBG_p}, {'v', DBG_v}, {'a', DBG_a}, {'s', DBG_s}, {'P', DBG_P},
};

uint32_t bit_of_letter(char letter) {
  // Letters outside the table yield 0, which leaves the flags unchanged when OR-ed in.
  for (const flag_letter& f : FLAG_LETTERS)
    if (f.letter == letter) return f.bit;
  return 0;
}

const char* module_file(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

void parse_debug_flags(const char* text) {
  diag.debug_flags |= DBG_VERBOSE;
  for (const char* c = text; *c; ++c) diag.debug_flags |= bit_of_letter(*c);
}

namespace {

void make_room() {
  if (diag.before_message) diag.before_message();
}

}  // namespace

int log_printf(const char* format, ...) {
  // Tested before make_room, so a suppressed message does not disturb the progress line either.
  if (diag.silent || (diag.repeating && diag.repeating())) return 0;
  make_room();
  va_list args;
  va_start(args, format);
  int written = std::vfprintf(stderr, format, args);
  va_end(args);
  return written;
}

namespace {

[[noreturn]] void end_with_error(int error, const char* format, va_list args) {
  make_room();
  char text[1024];
  va_list copy;
  // The arguments are formatted twice, into text and to the stream, and a va_list cannot be reused
  // after the first pass.
  va_copy(copy, args);
  std::vsnprintf(text, sizeof text, format, copy);
  va_end(copy);
  std::fputs("error: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputs("\n", stderr);
  // Recorded before the hooks run: a second fatal error inside one of them then cannot replace the
  // original cause.
  note_failure(text, std::strcspn(text, "\n"));
  if (error != 0) std::fprintf(stderr, "    System error string: %s\n", std::strerror(error));
  // Once: a fatal error inside the hook ends the run at once.
  if (void (*hook)() = diag.after_fatal) {
    diag.after_fatal = nullptr;
    hook();
  }
  program_exit(exit_kind::status, 1);
}

}  // namespace

void fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  end_with_error(0, format, args);
}

void fatal_system(int error, const char* format, ...) {
  va_list args;
  va_start(args, format);
  end_with_error(error, format, args);
}

void out_of_memory() {
  fatal("Not enough memory");
}

void assertion_failed(const char* condition, const char* file, int line) {
  make_room();
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", condition, module_file(file),
               line);
  program_exit(exit_kind::abort, 0);
}

void note_failure(const char* text, size_t length) {
  if (diag.failure[0] != '\0') return;
  // One byte stays free for the terminator: a text of 300 bytes is cut to 255.
  length = std::min(length, sizeof diag.failure - 1);
  std::memcpy(diag.failure, text, length);
  diag.failure[length] = '\0';
}

void run_before_exit(int status) {
  if (void (*hook)(int) = diag.before_exit) {
    // Cleared first, so a fatal error inside the hook comes back through program_exit without
    // calling it again.
    diag.before_exit = nullptr;
    hook(status);
  }
}

void program_exit(exit_kind kind, int status) {
  // An abort skips the before_exit hook; only an exit with a status runs it.
  if (kind == exit_kind::status) run_before_exit(status);
  make_room();
  // Flushed by hand because std::abort need not flush the streams, and an installed handler may
  // never reach std::exit.
  std::fflush(stdout);
  std::fflush(stderr);
  if (diag.on_exit) diag.on_exit(kind, status);
  if (kind == exit_kind::abort) std::abort();
  std::exit(status);
}

void hex_dump(const uint8_t* bytes, size_t length) {
  if (length > HEX_DUMP_MAX) length = HEX_DUMP_MAX;
  for (size_t i = 0; i < length; ++i) {
    log_printf("%2.2x ", bytes[i]);
    if (i % 16 == 15 || i + 1 == length) log_printf("\n");
  }
}

}  // namespace mux
