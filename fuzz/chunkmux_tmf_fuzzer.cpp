// chunkmux on arbitrary bytes as a .tmf archive. The reader knows an archive by its tar headers,
// not by the name, so what sets this harness apart is its corpus of archives and its dictionary.
#include "frontend/chunkmux_entry.h"
#include "fuzz/fuzz_support.h"

using namespace mux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_conversion(CHUNKMUX_PROGRAM, {}, data, size);
  return 0;
}
