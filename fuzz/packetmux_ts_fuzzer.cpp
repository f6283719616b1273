// packetmux on arbitrary bytes as an MPEG-2 transport stream.
#include "frontend/packetmux_entry.h"
#include "fuzz/fuzz_support.h"

using namespace mux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_conversion(PACKETMUX_PROGRAM, {}, data, size);
  return 0;
}
