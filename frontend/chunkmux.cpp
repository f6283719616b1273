// chunkmux: TiVo TY recordings (.ty, .ty+, .tmf) to an MPEG-2 program stream.
#include <csignal>

#include "frontend/chunkmux_entry.h"

int main(int argc, char* argv[]) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe becomes a write error, not a signal
  return mux::run_program(mux::CHUNKMUX_PROGRAM, argc, argv);
}
