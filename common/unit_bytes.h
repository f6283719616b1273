// The byte buffers that access units are assembled and queued in. The elementary stream layer
// hands the multiplexer the buffer a video unit was assembled in, rather than a copy of the
// unit, and takes a ring slot's buffer in exchange: both sides keep their units in this one
// type. Growing one leaves the new bytes as they are (no zeroing), so that a buffer's pages
// are touched only as far as units have filled it.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace mux {

// std::allocator, except that a new element without a value is left uninitialised.
template <typename T>
struct uninitialised_allocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = uninitialised_allocator<U>;
  };

  uninitialised_allocator() = default;
  template <typename U>
  explicit uninitialised_allocator(const uninitialised_allocator<U>&) {}

  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using unit_bytes = std::vector<uint8_t, uninitialised_allocator<uint8_t>>;

}  // namespace mux
