// chunkmux -3 on arbitrary bytes: a TY recording whose chunks carry transport packets.
#include "frontend/chunkmux_entry.h"
#include "fuzz/fuzz_support.h"

using namespace mux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_conversion(CHUNKMUX_PROGRAM, {"-3"}, data, size);
  return 0;
}
