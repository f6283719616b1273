// Byte buffers that begin on a page, for every buffer the programs read the input into or write
// the output from: the kernel copies between the page cache and a buffer that begins 1 to 31
// bytes (mod 4096) past its source's offset within a page three times slower (a chunk buffer 16
// bytes into its page made each 128 KiB read of chunkmux take 60 us instead of 20).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace mux {

constexpr size_t IO_PAGE_SIZE = 4096;  // bytes: where read and write buffers begin

// The allocator of page_bytes: each block it hands out begins on a page.
template <typename T>
struct page_allocator {
  using value_type = T;

  page_allocator() = default;
  template <typename U>
  explicit page_allocator(const page_allocator<U>&) {}

  T* allocate(size_t n) {
    return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{IO_PAGE_SIZE}));
  }
  void deallocate(T* p, size_t) { ::operator delete (p, std::align_val_t{IO_PAGE_SIZE}); }

  friend bool operator==(const page_allocator&, const page_allocator&) { return true; }
};

// An owned byte buffer whose first byte begins a page (a std::vector: sized once, zeroed).
using page_bytes = std::vector<uint8_t, page_allocator<uint8_t>>;

}  // namespace mux
