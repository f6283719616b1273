// The page-aligned buffers that the input is read into and the output written from.
#include <gtest/gtest.h>

#include <cstdint>

#include "common/page_buffer.h"

using namespace mux;

namespace {

bool on_a_page(const uint8_t* p) {
  return reinterpret_cast<uintptr_t>(p) % IO_PAGE_SIZE == 0;
}

struct size_case {
  const char* name;
  size_t size;
};

// packetmux's read block (the output's 32 sectors too), a TY chunk, and sizes of no page
// multiple.
const size_case SIZES[] = {
    {"one byte", 1},    {"a read block", 0x10000}, {"a TY chunk", 0x20000},
    {"a sector", 2048}, {"an odd size", 4097},
};

TEST(PageBytes, BeginOnAPageAndStartZeroed) {
  for (const size_case& c : SIZES) {
    page_bytes b(c.size);
    EXPECT_TRUE(on_a_page(b.data())) << c.name;
    for (uint8_t v : b) ASSERT_EQ(v, 0) << c.name;
  }
}

TEST(PageBytes, StayOnAPageAsTheyGrowAndMove) {
  page_bytes b;
  for (size_t size = 188; size < 0x100000; size = size * 3 + 1) {
    b.resize(size);
    EXPECT_TRUE(on_a_page(b.data())) << "grown to " << size;
  }
  page_bytes moved = std::move(b);
  EXPECT_TRUE(on_a_page(moved.data()));
}

}  // namespace
