// The input driver of packetmux: the reader's state, stream discovery and the refill entry.
#pragma once

#include <sys/types.h>
#include <cstdint>

#include "common/record.h"
#include "demux/container.h"
#include "demux_ts/ts_packet.h"

namespace mux {

struct settings;

constexpr uint32_t M2TS_PACKET_LEN = 192;  // bytes: a 4-byte time code, then the packet
constexpr uint32_t M2TS_TIME_CODE_LEN = 4;
constexpr uint32_t RS_PACKET_LEN = 204;  // bytes: the packet, then 16 bytes of parity
// Packets read for the program tables before discovery (12 MB): a PMT may come seconds after
// the PAT that names it.
constexpr uint32_t TABLE_SCAN_PACKETS = 64000;

// The driver's own state besides the packet layer, PSI and bitsfetch records.
struct ts_driver_state {
  settings* cfg = nullptr;                // kept from discovery on for the refill entry
  bool located = false;                   // packet_size and start are known
  uint32_t packet_size = MPEG_TS_LEN;     // bytes from one sync byte to the next
  off_t start = 0;                        // file offset of the first packet's sync byte
  uint8_t packet_copy[MPEG_TS_LEN] = {};  // a packet that the read block does not hold whole

  void reset() { reset_in_place(*this); }
};
extern ts_driver_state ts_driver;

// The file variant of the packet layer: packets read from the input through bitsfetch, their
// payloads deciding the tracks where no table names them.
extern const ts_variant TS_FILE_VARIANT;

// Empties the PMT PID list and clears the bitsfetch and packet layer state.
void ts_init_state();
// Finds the packet size from the sync bytes at the start of the input (188, 192 or 204) and
// positions the input at the sync byte of packet skip_count, or at the first packet boundary
// after it when the input does not begin on one.
void ts_skip_start(const settings& s);
// Parses packets until both streams are known, within the discovery bounds, then rewinds for
// the main pass; returns only on success.
void ts_sync_scan(settings& s);
// Reads the next packet of the input and parses it as the main pass does (a lost sync byte is
// reported and the next packet boundary looked for; the packets that no track takes go to the
// program tables); false when the input has ended.
bool ts_read_packet();
// The refill entry of both multiplexer streams: parses packets until some stream has the
// units it waits for. False at the end of the input or of the -n packets.
bool ts_refill();
// The current packet number.
uint32_t ts_position();
// The packet size, the program chosen and its PIDs, for the run report.
container_facts ts_facts();

// The transport stream reader as the program's entry hands it over.
extern const container_reader TS_READER;

}  // namespace mux
