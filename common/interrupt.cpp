/*
 * Turns a termination signal into a flag that the run polls, and ends a run that has no output
 * yet.
 */
#include "common/interrupt.h"

#include <initializer_list>

#include "common/diag.h"

namespace mux {

interrupt_state interrupts;

namespace {

void note_signal(int signal_number) {
  // One store to a volatile sig_atomic_t is all a handler may portably do to shared data.
  interrupts.pending = signal_number;
}

}  // namespace

void interrupt_install() {
  struct sigaction action = {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

void exit_interrupted_unwritten(int signal_number) {
  diag.silent = false;  // said even in a pass that says nothing else
  log_printf("Interrupted before anything was written\n");
  program_exit(exit_kind::status, interrupt_status(signal_number));
}

}  // namespace mux
