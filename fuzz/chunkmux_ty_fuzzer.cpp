// chunkmux on arbitrary bytes as a TY recording (.ty, .ty+).
#include "frontend/chunkmux_entry.h"
#include "fuzz/fuzz_support.h"

using namespace mux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_conversion(CHUNKMUX_PROGRAM, {}, data, size);
  return 0;
}
