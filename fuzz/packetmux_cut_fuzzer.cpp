// packetmux cutting ranges out of arbitrary bytes as a transport stream: the index pass, the plan
// made from it and the cutting pass, on whatever groups of pictures and times the bytes yield.
#include "frontend/packetmux_entry.h"
#include "fuzz/fuzz_support.h"

using namespace mux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_conversion(PACKETMUX_PROGRAM, {"--keep", "0.1-", "--cut", "0.3-0.7", "--cut", "1.2-1.5"},
                 data, size);
  return 0;
}
