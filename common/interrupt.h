// Interrupts: SIGINT, SIGTERM and SIGHUP end a run in an orderly way. The handler only notes
// the signal; the multiplexer looks between packs, ends the output with the program end code
// and leaves through the exit point with status 128 + the signal's number.
#pragma once

#include <signal.h>

namespace mux {

struct interrupt_state {
  volatile sig_atomic_t pending = 0;  // the signal that arrived, 0 for none (set by the handler)

  void reset() { pending = 0; }
};
extern interrupt_state interrupts;

// Installs the handler for the three signals (without SA_RESTART, so a blocked read returns).
void interrupt_install();
// The signal that asked the run to end, or 0.
inline int interrupt_pending() {
  return interrupts.pending;
}
// The exit status of a run ended by the signal: 130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP.
inline int interrupt_status(int signal_number) {
  return 128 + signal_number;
}
// Ends a run that the signal interrupted before it wrote anything, saying so.
[[noreturn]] void exit_interrupted_unwritten(int signal_number);

}  // namespace mux
