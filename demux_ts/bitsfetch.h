// The byte source of packetmux: the input file read in blocks, its bytes served in place while
// a block holds them, copied where they run across the end of one.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <span>

#include "common/page_buffer.h"

namespace mux {

constexpr uint32_t FETCH_BLOCK_SIZE = 0x10000;  // bytes: one read call serves some 350 packets

// The reader's state, one per run.
struct bitsfetch_state {
  bool at_end = false;  // the input is exhausted; no further read is tried
  uint32_t block_pos = 0;
  uint32_t block_len = 0;
  int fd = -1;
  off_t block_offset = 0;  // file offset of block[0], for the look-ahead of fetch_resync
  page_bytes block;        // FETCH_BLOCK_SIZE bytes from fetch_start on
  // An input that cannot seek (a pipe, a terminal, a capture device) is read once: what has
  // been read is kept in `replay` (stream offsets replay_offset on) while `keeping` is set, so
  // that discovery can go back to the start; afterwards the main pass reads the replay to its
  // end and then the input itself, and the replay is released.
  bool streamed = false;
  bool keeping = true;
  off_t replay_offset = 0;  // stream offset of replay[0]; replay ends where the input stands
  page_bytes replay;

  // The block is kept: it is allocated once and reused by every run.
  void reset();
};
extern bitsfetch_state fetch;

// Hands over the input and positions it at byte `at` (fatal "lseek failed" when a file cannot
// be positioned). An input that cannot seek is read forward to `at`, or served again from
// the replay when `at` lies in it.
void fetch_start(int fd, off_t at);
// Discovery is over: nothing read from now on is kept for a second reading, and the replay is
// released once the reader has gone past it.
void fetch_stop_keeping();
// Up to n bytes from byte `at` of the input, leaving the reader where it is; returns the bytes
// got. An input that cannot seek keeps what this reads for the reader.
size_t fetch_read_at(off_t at, uint8_t* dst, size_t n);
// Reads the next block (a file's first one only up to a page boundary of the file); sets at_end
// when the read yields nothing.
void fetch_refill();
// The current byte, then moves to the next one; 0 at the end of the input.
uint8_t fetch_byte();
// The current byte without moving on; false at the end of the input.
bool fetch_peek(uint8_t& byte);
// Passes over n bytes.
void fetch_skip(uint32_t n);
// Copies the next n bytes to dst and passes over them; returns how many were really there.
// The rest of dst is left as it was.
uint32_t fetch_copy(uint8_t* dst, uint32_t n);
// The next n bytes, passed over: in place while the block holds them all, else copied into
// `scratch` (n bytes of room); shorter when the input ends first. In place, the bytes stay
// valid until the reader moves past the block.
std::span<const uint8_t> fetch_take(uint8_t* scratch, uint32_t n);
// The next n bytes where the block holds them all, without passing over them; null where it
// does not.
inline const uint8_t* fetch_in_block(uint32_t n) {
  bool held = fetch.block_pos + uint64_t{n} <= fetch.block_len;
  return held ? fetch.block.data() + fetch.block_pos : nullptr;
}
// Passes over n bytes that fetch_in_block gave.
inline void fetch_pass_in_block(uint32_t n) {
  fetch.block_pos += n;
}
// Moves on to the next offset where `count` sync bytes stand one of `periods` apart (tried in
// their order at each offset) and leaves the reader there; returns the period that matched, 0
// when the input ends first or `max_skipped` bytes went by. `skipped` counts the bytes passed
// over either way.
uint32_t fetch_find_sync(uint8_t sync, std::span<const uint32_t> periods, uint32_t count,
                         uint64_t& skipped, uint64_t max_skipped = UINT64_MAX);
// As fetch_find_sync with the one period; false when the input ends first.
bool fetch_resync(uint8_t sync, uint32_t period, uint32_t count, uint64_t& skipped);

}  // namespace mux
