#include "frontend/bytes.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "frontend/diag.h"

uint32_t find_start_code(std::span<const uint8_t> buf, uint32_t from, uint32_t end) {
  uint64_t limit = end < buf.size() ? end : buf.size();
  const uint8_t* data = buf.data();
  // Finds each 01 byte (rare in coded data, so the library's vector search does most of the
  // work) and looks at the two bytes before it.
  for (uint64_t q = uint64_t{from} + 2; q < limit;) {
    const void* one = std::memchr(data + q, 1, limit - q);
    if (!one) return NOT_FOUND;
    q = static_cast<const uint8_t*>(one) - data;
    if (data[q - 1] == 0 && data[q - 2] == 0) return static_cast<uint32_t>(q - 2);
    ++q;
  }
  return NOT_FOUND;
}

uint32_t find_u32(std::span<const uint8_t> buf, uint32_t value, uint32_t from, uint32_t end) {
  for (uint64_t i = from; i < end && i + 4 <= buf.size(); ++i)
    if (get32(buf.data() + i) == value) return static_cast<uint32_t>(i);
  return NOT_FOUND;
}

size_t read_full(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    errno = 0;
    ssize_t r = read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // A read error is not the end of the recording: the output would be cut short silently.
    if (r < 0) fatal("Can't read input file");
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

off_t seek_chunks(int fd, int32_t n) {
  return seek_input(fd, static_cast<off_t>(n) * CHUNK_BYTES);
}
