// What every conversion harness shares: the input as a file, a whole conversion run in process,
// and the program's exit point turned into the end of one input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace mux {
struct program_entry;
}

// Runs `program` as if started with `options`, "-y -o OUTPUT" and a file holding `data` as its
// input. A fatal error or a usage exit ends the input normally; a failed assertion aborts, so
// that libFuzzer reports it. The environment of a session may add:
//   MUX_FUZZ_ARGS          arguments placed before the input name, blank-separated ("-dDr -L")
//   MUX_FUZZ_CHECK_OUTPUT  when set, the output goes to a memory file instead of /dev/null, and
//                          a run that ends with status 0 must have written a program stream
//                          that the project's checker accepts; otherwise the harness aborts.
void run_conversion(const mux::program_entry& program, std::initializer_list<const char*> options,
                    const uint8_t* data, size_t size);
