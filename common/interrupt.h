// Interrupts: SIGINT, SIGTERM and SIGHUP end a run in an orderly way. The handler only notes
// the signal. Before the output exists a read ends the run at once; after, the multiplexer looks
// between packs, sends the rest of the picture and audio frame it has begun, ends the output
// with the program end code and leaves through the exit point with status 128 + the signal.
#pragma once

#include <signal.h>

namespace mux {

struct interrupt_state {
  volatile sig_atomic_t pending = 0;  // the signal that arrived, 0 for none (set by the handler)
  bool end_at_read = false;           // nothing is written yet: a read ends the run at once

  void reset() {
    pending = 0;
    end_at_read = false;
  }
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
