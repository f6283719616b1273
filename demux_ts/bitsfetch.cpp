#include "demux_ts/bitsfetch.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/diag.h"
#include "common/input_io.h"

namespace mux {

bitsfetch_state fetch;

namespace {

constexpr size_t DISCARD_BYTES = 0x10000;

bool can_seek(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

off_t replay_end() {
  return fetch.replay_offset + static_cast<off_t>(fetch.replay.size());
}

void drop_replay(off_t at) {
  page_bytes().swap(fetch.replay);  // the memory goes back, not just the bytes
  fetch.replay_offset = at;
}

// Reads and forgets the input up to stream offset `at`: skipping on an input that cannot seek.
void discard_until(off_t at) {
  alignas(IO_PAGE_SIZE) uint8_t scratch[DISCARD_BYTES];
  while (replay_end() < at) {
    size_t want = static_cast<size_t>(std::min<off_t>(at - replay_end(), DISCARD_BYTES));
    size_t got = read_full(fetch.fd, scratch, want);
    fetch.replay_offset += static_cast<off_t>(got);
    if (got < want) return;
  }
}

// Up to n bytes from stream offset `at` of an input that cannot seek: from the replay where it
// holds them, else from the input, kept in the replay when `keep` is set. Returns the bytes got.
size_t streamed_read(off_t at, uint8_t* dst, size_t n, bool keep) {
  MUX_ASSERT(at >= fetch.replay_offset);
  off_t end = replay_end();
  if (at < end) {
    size_t held = static_cast<size_t>(std::min<off_t>(end - at, static_cast<off_t>(n)));
    std::memcpy(dst, fetch.replay.data() + (at - fetch.replay_offset), held);
    return held;
  }
  if (!keep) {  // the reader has gone past the replay: read straight on
    drop_replay(end);
    discard_until(at);
    size_t got = read_full(fetch.fd, dst, n);
    fetch.replay_offset += static_cast<off_t>(got);
    return got;
  }
  // Kept: everything from the end of the replay up to the bytes asked for.
  size_t before = fetch.replay.size();
  size_t want = static_cast<size_t>(at - end) + n;
  fetch.replay.resize(before + want);
  size_t got = read_full(fetch.fd, fetch.replay.data() + before, want);
  fetch.replay.resize(before + got);
  size_t skip = static_cast<size_t>(at - end);
  if (got <= skip) return 0;
  std::memcpy(dst, fetch.replay.data() + before + skip, got - skip);
  return got - skip;
}

// Bytes to read into the block from file offset `at`. The kernel copies from the page cache
// into a buffer that begins 1 to 31 bytes (mod 4096) past its source's offset within a page
// three times slower: a file read from inside a page (a packet cut by the start of the input,
// leading garbage, -s) has its first block end at a page boundary, so that the reads after it
// start on a page of the file as the block does on one of memory.
size_t block_read_size(off_t at) {
  return FETCH_BLOCK_SIZE - static_cast<size_t>(at % static_cast<off_t>(IO_PAGE_SIZE));
}

}  // namespace

void bitsfetch_state::reset() {
  page_bytes kept = std::move(block);
  *this = bitsfetch_state{};
  block = std::move(kept);
}

void fetch_start(int fd, off_t at) {
  if (fetch.block.empty()) fetch.block.resize(FETCH_BLOCK_SIZE);
  fetch.fd = fd;
  fetch.at_end = false;
  fetch.block_pos = fetch.block_len = 0;
  fetch.block_offset = at;
  fetch.streamed = fd >= 0 && !can_seek(fd);
  if (fd < 0) return;
  if (!fetch.streamed) {
    seek_input(fd, at);
  } else if (at > replay_end()) {  // forward past what was read: nothing before is needed
    drop_replay(replay_end());
    discard_until(at);
  }
}

size_t fetch_read_at(off_t at, uint8_t* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r;
    if (fetch.streamed) {
      r = static_cast<ssize_t>(
          streamed_read(at + static_cast<off_t>(got), dst + got, n - got, true));
    } else {
      r = pread(fetch.fd, dst + got, n - got, at + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
    }
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

void fetch_stop_keeping() {
  fetch.keeping = false;
}

void fetch_refill() {
  if (fetch.at_end) return;
  fetch.block_offset += fetch.block_len;
  size_t got = 0;
  if (fetch.fd >= 0 && fetch.streamed)
    got = streamed_read(fetch.block_offset, fetch.block.data(), FETCH_BLOCK_SIZE, fetch.keeping);
  else if (fetch.fd >= 0)
    got = read_full(fetch.fd, fetch.block.data(), block_read_size(fetch.block_offset));
  if (got == 0) fetch.at_end = true;
  fetch.block_pos = 0;
  fetch.block_len = static_cast<uint32_t>(got);
}

uint8_t fetch_byte() {
  if (fetch.block_pos >= fetch.block_len) fetch_refill();
  if (fetch.at_end) return 0;
  return fetch.block[fetch.block_pos++];
}

bool fetch_peek(uint8_t& byte) {
  if (fetch.block_pos >= fetch.block_len) fetch_refill();
  if (fetch.at_end) return false;
  byte = fetch.block[fetch.block_pos];
  return true;
}

void fetch_skip(uint32_t n) {
  while (n > 0 && !fetch.at_end) {
    if (fetch.block_pos + n < fetch.block_len) {
      fetch.block_pos += n;
      return;
    }
    n -= fetch.block_len - fetch.block_pos;
    fetch_refill();
  }
}

uint32_t fetch_copy(uint8_t* dst, uint32_t n) {
  uint32_t copied = 0;
  while (n > 0 && !fetch.at_end) {
    uint32_t avail = fetch.block_len - fetch.block_pos;
    if (avail > n) {
      std::memcpy(dst, fetch.block.data() + fetch.block_pos, n);
      fetch.block_pos += n;
      return copied + n;
    }
    std::memcpy(dst, fetch.block.data() + fetch.block_pos, avail);
    fetch_refill();
    dst += avail;
    n -= avail;
    copied += avail;
  }
  return copied;
}

namespace {

// The byte at file offset `at`, from the block when it holds it; false when there is none.
bool byte_at(off_t at, uint8_t& byte) {
  if (at >= fetch.block_offset && at < fetch.block_offset + off_t{fetch.block_len}) {
    byte = fetch.block[at - fetch.block_offset];
    return true;
  }
  if (fetch.streamed) return streamed_read(at, &byte, 1, true) == 1;
  ssize_t got;
  do {
    got = pread(fetch.fd, &byte, 1, at);
  } while (got < 0 && errno == EINTR);
  return got == 1;
}

bool sync_run_at(off_t at, uint8_t sync, uint32_t period, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t byte = 0;
    if (!byte_at(at + off_t{i} * period, byte) || byte != sync) return false;
  }
  return true;
}

// The first of `periods` at which `count` sync bytes stand from `at` on; 0 for none.
uint32_t period_at(off_t at, uint8_t sync, std::span<const uint32_t> periods, uint32_t count) {
  for (uint32_t period : periods)
    if (sync_run_at(at, sync, period, count)) return period;
  return 0;
}

}  // namespace

uint32_t fetch_find_sync(uint8_t sync, std::span<const uint32_t> periods, uint32_t count,
                         uint64_t& skipped, uint64_t max_skipped) {
  // The bytes are walked once; only a sync byte costs the look-ahead of the others.
  for (skipped = 0;; ++skipped, ++fetch.block_pos) {
    if (fetch.block_pos >= fetch.block_len) fetch_refill();
    if (fetch.at_end || skipped >= max_skipped) return 0;
    if (fetch.block[fetch.block_pos] != sync) continue;
    uint32_t period = period_at(fetch.block_offset + fetch.block_pos, sync, periods, count);
    if (period != 0) return period;
  }
}

bool fetch_resync(uint8_t sync, uint32_t period, uint32_t count, uint64_t& skipped) {
  return fetch_find_sync(sync, {&period, 1}, count, skipped) != 0;
}

std::span<const uint8_t> fetch_take(uint8_t* scratch, uint32_t n) {
  if (fetch.block_pos + uint64_t{n} <= fetch.block_len) {
    const uint8_t* at = fetch.block.data() + fetch.block_pos;
    fetch.block_pos += n;
    return {at, n};
  }
  return {scratch, fetch_copy(scratch, n)};
}

}  // namespace mux
