// The run report (--report FILE): one JSON object, written as the run ends however it ends
// (success, an error, a refused input, an interrupt), that says what was read, what was
// written and every kind of damage met, for batch conversions read by programs.
#pragma once

#include <string>

#include "frontend/run.h"

namespace mux {

struct report_state {
  const program_entry* program = nullptr;  // the program running, when it may write a report
  std::string path;                        // the report's file, once armed ("-": standard output)

  void reset() { *this = report_state{}; }
};
extern report_state run_report;

// Makes the run write its report to the settings' report path as it ends (the diagnostics'
// before_exit hook). A report to standard output needs the program stream in a file; `whole`:
// the command line was read to its end (else it is refused and the report says so).
void arm_report(const settings& s, bool whole);
// The report of a run that ends with `status`.
std::string report_text(const program_entry& program, int status);
// Writes the report when one is armed; a report that cannot be written is said in a warning.
void write_report(int status);

}  // namespace mux
