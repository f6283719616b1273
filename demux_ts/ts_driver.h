// The input driver of packetmux: the reader's state, stream discovery and the refill entry.
#pragma once

#include <cstdint>

#include "demux/container.h"
#include "demux_ts/ts_packet.h"

struct settings;

constexpr uint32_t DISCOVERY_PACKETS = 8000;
// Packets read for the program tables before discovery (12 MB): a PMT may come seconds after
// the PAT that names it.
constexpr uint32_t TABLE_SCAN_PACKETS = 64000;

// The driver's own state besides the packet layer, PSI and bitsfetch records.
struct ts_driver_state {
  settings* cfg = nullptr;  // kept from discovery on for the refill entry

  void reset() { *this = ts_driver_state{}; }
};
extern ts_driver_state ts_driver;

// The file variant of the packet layer: packets read from the input through bitsfetch, with
// the program tables and resynchronisation after a lost sync byte.
extern const ts_variant TS_FILE_VARIANT;

// Empties the PMT PID list and clears the bitsfetch and packet layer state.
void ts_init_state();
// Positions the input at packet skip_count.
void ts_skip_start(const settings& s);
// Parses packets until both streams are known, then rewinds for the main pass; returns only
// on success.
void ts_sync_scan(settings& s);
// The refill entry of both multiplexer streams: parses packets until some stream has the
// units it waits for. False at the end of the input or of the -n packets.
bool ts_refill(uint8_t* more);
// The current packet number.
uint32_t ts_position();

// The transport stream reader as the program's entry hands it over.
extern const container_reader TS_READER;
