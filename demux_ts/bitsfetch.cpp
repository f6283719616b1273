#include "demux_ts/bitsfetch.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "frontend/bytes.h"

bitsfetch_state fetch;

void fetch_start(int fd, off_t at) {
  fetch.fd = fd;
  fetch.at_end = false;
  fetch.block_pos = fetch.block_len = 0;
  fetch.next_bit = 7;
  fetch.block_offset = at;
}

void fetch_refill() {
  if (fetch.at_end) return;
  fetch.block_offset += fetch.block_len;
  size_t got = fetch.fd < 0 ? 0 : read_full(fetch.fd, fetch.block, FETCH_BLOCK_SIZE);
  if (got == 0) fetch.at_end = true;
  fetch.block_pos = 0;
  fetch.block_len = static_cast<uint32_t>(got);
}

uint8_t fetch_byte() {
  if (fetch.block_pos >= fetch.block_len) fetch_refill();
  if (fetch.at_end) return 0;
  return fetch.block[fetch.block_pos++];
}

uint32_t fetch_bit() {
  if (fetch.block_pos >= fetch.block_len) fetch_refill();
  if (fetch.at_end) return 0;
  uint32_t bit = (fetch.block[fetch.block_pos] >> fetch.next_bit) & 1;
  if (fetch.next_bit == 0) {
    fetch.next_bit = 7;
    fetch_byte();
  } else {
    --fetch.next_bit;
  }
  return bit;
}

namespace {

constexpr uint32_t WINDOW_BYTES = 5;  // 40 bits: any 32 bits at any bit position

// The n bits at the cursor from a 40-bit window of whole bytes (all of them in the block).
uint32_t window_bits(uint32_t n) {
  const uint8_t* p = fetch.block + fetch.block_pos;
  uint64_t window = 0;
  for (uint32_t i = 0; i < WINDOW_BYTES; ++i) window = (window << 8) | p[i];
  uint32_t used = 7u - fetch.next_bit;  // bits of the current byte already read
  uint32_t total = used + n;
  uint64_t mask = (uint64_t{1} << n) - 1;
  fetch.block_pos += total / 8;
  fetch.next_bit = static_cast<uint8_t>(7 - total % 8);
  return static_cast<uint32_t>((window >> (WINDOW_BYTES * 8 - total)) & mask);
}

}  // namespace

// As n calls of fetch_bit: from a window of whole bytes when the block holds them, else
// taking the bits of one byte at a time.
uint32_t fetch_bits(uint32_t n) {
  if (n <= 32 && fetch.block_len >= WINDOW_BYTES &&
      fetch.block_pos <= fetch.block_len - WINDOW_BYTES)
    return window_bits(n);
  uint32_t value = 0;
  while (n > 0) {
    if (fetch.block_pos >= fetch.block_len) fetch_refill();
    if (fetch.at_end) return n < 32 ? value << n : 0;  // the missing bits read as 0
    uint32_t left = fetch.next_bit + 1u;               // unread bits of the current byte
    uint32_t take = n < left ? n : left;
    uint32_t bits = (fetch.block[fetch.block_pos] >> (left - take)) & ((1u << take) - 1);
    value = (value << take) | bits;
    n -= take;
    if (take == left) {
      fetch.next_bit = 7;
      ++fetch.block_pos;
    } else {
      fetch.next_bit = static_cast<uint8_t>(fetch.next_bit - take);
    }
  }
  return value;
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
      std::memcpy(dst, fetch.block + fetch.block_pos, n);
      fetch.block_pos += n;
      return copied + n;
    }
    std::memcpy(dst, fetch.block + fetch.block_pos, avail);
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
                         uint64_t& skipped) {
  // The bytes are walked once; only a sync byte costs the look-ahead of the others.
  for (skipped = 0;; ++skipped, ++fetch.block_pos) {
    if (fetch.block_pos >= fetch.block_len) fetch_refill();
    if (fetch.at_end) return 0;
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
    const uint8_t* at = fetch.block + fetch.block_pos;
    fetch.block_pos += n;
    return {at, n};
  }
  return {scratch, fetch_copy(scratch, n)};
}
