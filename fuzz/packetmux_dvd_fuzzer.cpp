// packetmux --dvd on arbitrary bytes as a transport stream: the DVD's checks of the recording,
// its NAV packs, the groups of pictures they open, the fixed rate and the first group closed.
#include "frontend/packetmux_entry.h"
#include "fuzz/fuzz_support.h"

using namespace mux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_conversion(PACKETMUX_PROGRAM, {"--dvd"}, data, size);
  return 0;
}
