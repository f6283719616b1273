// Records of module state put back to their start.
#pragma once

#include <memory>

namespace mux {

// Puts `record` back to its initial state where it stands. Assigned from a temporary, a record
// that holds large arrays would need its whole size on the stack once more, and with the
// address space nearly used up (a memory limit) the stack cannot grow: the run would end in a
// segmentation fault instead of "Not enough memory".
template <typename T>
void reset_in_place(T& record) {
  std::destroy_at(&record);
  std::construct_at(&record);
}

}  // namespace mux
