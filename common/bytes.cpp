#include "common/bytes.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/diag.h"
#include "common/interrupt.h"

namespace mux {

namespace {

// The scalar search: each 01 byte found by the library's vector search, with the two bytes
// before it looked at.
uint64_t find_prefix_scalar(const uint8_t* data, uint64_t from, uint64_t limit) {
  for (uint64_t q = from + 2; q < limit;) {
    const void* one = std::memchr(data + q, 1, limit - q);
    if (!one) return NOT_FOUND;
    q = static_cast<const uint8_t*>(one) - data;
    if (data[q - 1] == 0 && data[q - 2] == 0) return q - 2;
    ++q;
  }
  return NOT_FOUND;
}

#if defined(__SSE2__)
constexpr uint64_t LANES = 16;

// 16 positions at a time: 00 at p, 00 at p + 1 and 01 at p + 2 compared in three vectors, so
// that the many 01 bytes of coded data cost nothing on their own.
uint64_t find_prefix(const uint8_t* data, uint64_t from, uint64_t limit) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  uint64_t p = from;
  for (; p + LANES + 2 <= limit; p += LANES) {
    __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p));
    __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + 1));
    __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + 2));
    __m128i hit = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(b0, zero), _mm_cmpeq_epi8(b1, zero)),
                                _mm_cmpeq_epi8(b2, one));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + static_cast<uint64_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  return find_prefix_scalar(data, p, limit);
}
#else
uint64_t find_prefix(const uint8_t* data, uint64_t from, uint64_t limit) {
  return find_prefix_scalar(data, from, limit);
}
#endif

}  // namespace

uint32_t find_start_code(std::span<const uint8_t> buf, uint32_t from, uint32_t end) {
  uint64_t limit = end < buf.size() ? end : buf.size();
  uint64_t at = find_prefix(buf.data(), from, limit);
  return at == NOT_FOUND ? NOT_FOUND : static_cast<uint32_t>(at);
}

uint32_t find_u32(std::span<const uint8_t> buf, uint32_t value, uint32_t from, uint32_t end) {
  for (uint64_t i = from; i < end && i + 4 <= buf.size(); ++i)
    if (get32(buf.data() + i) == value) return static_cast<uint32_t>(i);
  return NOT_FOUND;
}

input_naming input_file;

namespace {

// A read error is not the end of the recording: the output would be cut short silently.
[[noreturn]] void read_failed(int error) {
  const char* name = input_file.name ? input_file.name : "the input";
  errno = 0;  // the message names the error itself
  if (error == EISDIR) fatal("%s is a directory", name);
  fatal("reading %s: %s", name, std::strerror(error));
}

}  // namespace

size_t read_full(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    errno = 0;
    ssize_t r = read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR && interrupt_pending()) break;  // the run is asked to end
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) read_failed(errno);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

off_t seek_input(int fd, off_t offset) {
  errno = 0;
  off_t at = lseek(fd, offset, SEEK_SET);
  if (at < 0) fatal("lseek failed");
  return at;
}

void advance_input(int fd, off_t at, off_t offset) {
  int saved = errno;
  bool seekable = lseek(fd, 0, SEEK_CUR) >= 0;
  errno = saved;
  if (seekable || offset < at) {
    seek_input(fd, offset);
    return;
  }
  uint8_t scratch[0x10000];
  while (at < offset) {
    size_t want = static_cast<size_t>(offset - at < off_t{sizeof scratch} ? offset - at
                                                                          : off_t{sizeof scratch});
    size_t got = read_full(fd, scratch, want);
    if (got == 0) return;  // the input ends before: nothing is left to read
    at += static_cast<off_t>(got);
  }
}

}  // namespace mux
