// The main pass reads again the input that stream discovery read: what discovery reported about
// those bytes is not reported a second time, while the multiplexer's own messages are.
#pragma once

#include <cstdint>

namespace mux {

struct replay_state {
  uint32_t reach = 0;       // reader position up to which discovery read and reported
  bool reading = false;     // the reader is parsing: discovery, or a refill of the main pass
  bool delivering = false;  // a unit is on its way to the multiplexer, whose messages are new

  void reset() { *this = replay_state{}; }
};
extern replay_state replay;

// Discovery read up to `position` (the reader's chunk or packet number), reporting as it went.
void note_discovery_reach(uint32_t position);
// Discovery said nothing (a silent pass): the main pass repeats nothing.
void forget_discovery_reach();
// True while the reader reads again what discovery reported; the diagnostics' repeat test.
bool repeats_discovery();

}  // namespace mux
