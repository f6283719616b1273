// The bit source of packetmux: the input file read in blocks and served field by field,
// most significant bit first. Past the end of the input every bit reads as 0.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <span>

constexpr uint32_t FETCH_BLOCK_SIZE = 0x10000;  // bytes: one read call serves some 350 packets

// The reader's state, one per run.
struct bitsfetch_state {
  bool at_end = false;  // the input is exhausted; no further read is tried
  uint32_t block_pos = 0;
  uint32_t block_len = 0;
  int fd = -1;
  off_t block_offset = 0;  // file offset of block[0], for the look-ahead of fetch_resync
  uint8_t block[FETCH_BLOCK_SIZE] = {};
  uint8_t next_bit = 7;  // next bit of the current byte, 7 most significant

  void reset() { *this = bitsfetch_state{}; }
};
extern bitsfetch_state fetch;

// Hands over the input, positioned where reading is to begin (at byte `at` of the file).
void fetch_start(int fd, off_t at);
// Reads the next block; sets at_end when the read yields nothing.
void fetch_refill();
// The current byte, then moves to the next one; 0 at the end of the input.
uint8_t fetch_byte();
// The next bit.
uint32_t fetch_bit();
// The next n bits (0 to 32), most significant first.
uint32_t fetch_bits(uint32_t n);
// Passes over n bytes (byte-aligned only).
void fetch_skip(uint32_t n);
// Copies the next n bytes to dst and passes over them (byte-aligned only); returns how many
// were really there. The rest of dst is left as it was.
uint32_t fetch_copy(uint8_t* dst, uint32_t n);
// The next n bytes, passed over (byte-aligned only): in place while the block holds them all,
// else copied into `scratch` (n bytes of room); shorter when the input ends first. In place,
// the bytes stay valid until the reader moves past the block.
std::span<const uint8_t> fetch_take(uint8_t* scratch, uint32_t n);
// Moves on to the next offset where `count` sync bytes stand one of `periods` apart (tried in
// their order at each offset) and leaves the reader there (byte-aligned only); returns the
// period that matched, 0 when the input ends first. `skipped` counts the bytes passed over
// either way.
uint32_t fetch_find_sync(uint8_t sync, std::span<const uint32_t> periods, uint32_t count,
                         uint64_t& skipped);
// As fetch_find_sync with the one period; false when the input ends first.
bool fetch_resync(uint8_t sync, uint32_t period, uint32_t count, uint64_t& skipped);
