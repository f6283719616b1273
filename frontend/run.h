// The run sequence both programs share; they differ only in what their entry hands over here.
#pragma once

#include <cstdint>

#include "common/options.h"
#include "common/settings.h"
#include "demux/container.h"

namespace mux {

constexpr const char* MUX_VERSION = "1.1";

struct program_entry {
  const char* banner;   // one line naming the program
  help_page help;       // usage, --help, --version, and the input type
  bool reads_ts_in_ty;  // -3 selects transport packets inside TY chunks
  container_reader reader;
};

// The whole conversion. Returns the exit status (0); failures leave through program_exit.
int run_program(const program_entry& program, int argc, char* argv[]);

// Settings of the current run, kept for the whole run (the readers hold references).
extern settings run_settings;

// Prepares the elementary stream layer and the reader, applies the command line, names the
// output, opens the input and positions it at -s. False when the command line is not
// acceptable.
bool open_run_input(int argc, char* const argv[], settings& s, const container_reader& reader);
// Connects each elementary stream to its sink (the no-op sink under -A / -V).
void wire_callbacks(settings& s);
// Fills the offset and the low-definition flag from what discovery measured.
void apply_defaults(settings& s);

}  // namespace mux
