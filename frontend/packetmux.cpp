// packetmux: MPEG-2 transport streams to an MPEG-2 program stream.
#include <csignal>

#include "frontend/packetmux_entry.h"

int main(int argc, char* argv[]) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe becomes a write error, not a signal
  return mux::run_program(mux::PACKETMUX_PROGRAM, argc, argv);
}
