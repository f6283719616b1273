// The packetmux program as run_program takes it: banner, help page and the transport stream
// reader. Kept apart from main() so that an in-process driver (the fuzz harnesses) can link it.
#pragma once

#include "frontend/run.h"

namespace mux {

extern const program_entry PACKETMUX_PROGRAM;

}  // namespace mux
