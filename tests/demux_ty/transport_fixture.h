// Hand-built chunks of transport payload: packets, blocks and PID table entries placed at
// chosen offsets, so that each layout rule shows in a few bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "demux_ty/ty_record.h"
#include "tests/demux_ty/ty_fixture.h"

using packet_bytes = std::vector<uint8_t>;

// A packet on `pid` without adaptation field whose 184 payload bytes are all `fill`.
packet_bytes filled_packet(uint16_t pid, uint8_t fill);
// An adaptation-only packet on `pid` carrying the PCR `pcr` (27 MHz ticks).
packet_bytes pcr_packet(uint16_t pid, uint8_t cc, uint64_t pcr);
// A packet on `pid` that begins a PES packet of `stream_id` (header with a PTS), rest 0xFF.
packet_bytes pes_start_packet(uint16_t pid, uint8_t cc, uint8_t stream_id);

// A fragment descriptor: offset in the block, size.
struct fragment {
  uint32_t offset;
  uint32_t size;
};

// A transport payload chunk put together block by block; the rest of the chunk is zero.
class transport_chunk {
 public:
  // A block word (kind, length) and its descriptors at `at`.
  transport_chunk& block(uint32_t at, uint32_t kind, uint32_t length,
                         const std::vector<fragment>& fragments);
  // A block word with an explicit descriptor count (which may disagree with the descriptors).
  transport_chunk& block_word(uint32_t at, uint32_t kind, uint32_t length, uint32_t count);
  // Bytes at `at` of the chunk.
  transport_chunk& put(uint32_t at, const std::vector<uint8_t>& bytes);
  chunk_bytes bytes = chunk_bytes(mux::CHUNK_SIZE, 0);
};

// One payload block at byte 0 with one fragment per packet, then an all-zero block word.
chunk_bytes packets_chunk(const std::vector<packet_bytes>& packets);
// A PID table block at byte 0 with `entries` (each up to 16 bytes), its size field `size`
// (default: 16 per entry) and length 16 + 16 per entry, then an all-zero block word.
chunk_bytes table_chunk(const std::vector<std::vector<uint8_t>>& entries, int64_t size = -1);
// The packets one after another.
std::vector<uint8_t> joined(const std::vector<packet_bytes>& packets);
