// TY chunks that carry transport stream packets instead of records: the list of blocks with
// their fragments and PID table, and the packets, gathered in the transport buffer `tstream`,
// handed one by one to the packet layer under its memory variant.
#pragma once

#include <cstdint>

#include "demux_ts/ts_packet.h"

namespace mux {

// The transport state of the TY reader, one per run.
struct ty_transport_state {
  bool initialised = false;  // packet state and tstream prepared (once per run)

  void reset() { *this = ty_transport_state{}; }
};
extern ty_transport_state ty_ts;

// The packet layer over tstream: a packet with a bad sync byte is passed over where it stands,
// no program tables, the audio coding identified from its PES start code, the tracks exchanged
// when they were taken the wrong way round.
extern const ts_variant TY_MEMORY_VARIANT;

// Prepares the packet state and tstream, once per run.
void ty_transport_init();
// Collects the current chunk's packets into tstream and reads its PID table; sets rec_count
// to the number of packets and rec_index to 0. A chunk that yields none leaves tstream empty.
void parse_transport_chunk();
// Parses every remaining packet of the current chunk, then empties tstream; always 0.
int ty_transport_packets();
// After discovery: the continuity table and the last clock references start afresh.
void ty_transport_restart();
// At the end of the input: the units still held go out, and the packets of the chunks that were
// left out are reported.
void ty_end_of_input();

}  // namespace mux
