// The container reader as the elementary stream layer and the run sequence see it: a table of
// entries that each program's entry hands over, so that no subsystem calls across into the
// reader of the other program.
#pragma once

#include <cstdint>

namespace mux {

struct settings;

// The main pass's demand: true once some multiplexer stream has the units it waits for. The
// run sequence connects it to the multiplexer; a reader that parses until a demand is met
// (the transport stream reader) asks it after every packet.
using demand_fn = bool (*)();

// What the run report says of the container read.
struct container_facts {
  const char* kind = "";        // "TS", "TY", "TY+", "TMF", "TS-in-TY"
  uint32_t packet_size = 0;     // bytes of a transport packet (0: none)
  uint32_t program_number = 0;  // the transport program converted (0: none named)
  uint16_t video_pid = 0;       // its PIDs (0: none)
  uint16_t audio_pid = 0;
};

struct container_reader {
  void (*init)();                         // prepare the reader's state before the input opens
  void (*skip_start)(const settings& s);  // position the opened input at the -s start
  void (*sync_scan)(settings& s);         // stream discovery; returns only on success
  bool (*refill)();                       // main pass: parse input; false at its end
  uint32_t (*position)();                 // current chunk or packet number for messages
  const char* position_unit = nullptr;    // what position() counts in messages: "Chunk", "Packet"
  container_facts (*facts)() = nullptr;   // for the run report
};

}  // namespace mux
