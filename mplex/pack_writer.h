// Packs: a pack header, one PES packet of the chosen stream and, when the packet is short, a
// padding packet, in one 2048-byte sector.
#pragma once

#include <cstdint>

#include "mplex/mux_stream.h"

namespace mux {

constexpr uint32_t SECTOR_SIZE = 2048;  // bytes
constexpr uint32_t PACK_HEADER_SIZE = 14;
constexpr uint32_t MIN_PADDING = 10;

// What one packet's payload holds of audio frames, and why it ended.
struct payload_frames {
  uint32_t count = 0;            // frames whose first byte lies in the payload
  uint32_t first_at = NO_FRAME;  // payload offset of the first of them
  scr_t first_pts = 0;
  bool before_opener = false;  // it stopped before an AU that opens a packet of its own
};

// Fills every byte of the sector with a pack of stream s; false when s had nothing left to
// send (the sector is left as it was).
bool write_pack(mux_stream& s, uint8_t* sector);
// Fills every byte of the sector with a pack that holds a padding packet alone.
void write_padding_pack(uint8_t* sector);
// Fills the sector with the last pack of a DVD-ready output: padding, then the program end code.
void write_end_pack(uint8_t* sector);
// Whether the stream's next pack opens a group of pictures (a NAV pack goes before it with
// --dvd). Drops first the AUs that the pack would drop as too old.
bool next_pack_opens_group(mux_stream& s);
// Copies AU bytes into up to `room` bytes at `dest`; returns the room left unfilled.
uint32_t read_payload(mux_stream& s, uint32_t room, uint8_t* dest, uint16_t guard,
                      payload_frames& frames);
// Writes the pack header for the current SCR and mux rate.
void write_pack_header(uint8_t* sector);
// Writes a 5-byte PES time stamp field with its prefix nibble.
void put_timestamp(uint8_t* p, uint8_t prefix, uint64_t pts90);

}  // namespace mux
