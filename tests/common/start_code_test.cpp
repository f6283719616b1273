// The start code searches at buffer ends, each vector search against the plain one, and the
// search for a four-byte value.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/start_code.h"

using namespace mux;

namespace {

struct search_case {
  const char* label;
  std::vector<uint8_t> bytes;
  uint32_t from, end;
  uint32_t found;
};

TEST(StartCode, FindStartCodeReadsOnlyBeforeEnd) {
  const search_case cases[] = {
      {"prefix fills end exactly", {0, 0, 1}, 0, 3, 0},
      {"end cuts the prefix", {0, 0, 1}, 0, 2, NOT_FOUND},
      {"after zeros", {0, 0, 0, 0, 1, 0xB3}, 0, 6, 2},
      {"from skips an earlier one", {0, 0, 1, 0, 0, 1}, 1, 6, 3},
      {"empty range", {0, 0, 1}, 3, 3, NOT_FOUND},
      {"end past the buffer", {9, 0, 0}, 0, 100, NOT_FOUND},
      {"tiny buffer", {0}, 0, 1, NOT_FOUND},
  };
  for (const search_case& c : cases)
    EXPECT_EQ(find_start_code(c.bytes, c.from, c.end), c.found) << c.label;
}

TEST(StartCode, FindU32NeedsAllFourBytes) {
  const search_case cases[] = {
      {"at offset 0 only", {0, 0, 1, 0xB5}, 0, 1, 0},
      {"not at offset 0", {1, 0, 0, 1, 0xB5}, 0, 1, NOT_FOUND},
      {"any alignment", {7, 7, 0, 0, 1, 0xB5, 7}, 0, 5, 2},
      {"last byte missing from buffer", {9, 0, 0, 1}, 0, 4, NOT_FOUND},
  };
  for (const search_case& c : cases)
    EXPECT_EQ(find_u32(c.bytes, 0x1B5, c.from, c.end), c.found) << c.label;
}

// Every search this processor runs against the plain definition, on bytes dense in 00 and 01,
// from every start and up to several ends (across the 16-, 32- and 64-byte vectors and their
// tails): the first prefix wholly before the end, or none.
TEST(StartCode, StartCodeSearchesMatchThePlainDefinition) {
  std::vector<uint8_t> buf(700);
  uint64_t x = 12345;
  for (uint8_t& b : buf) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    uint32_t r = static_cast<uint32_t>(x >> 59);  // 0..31
    b = r < 14 ? 0 : r < 20 ? 1 : static_cast<uint8_t>(x >> 40);
  }
  std::span<const uint8_t> bytes(buf);
  const prefix_search KINDS[] = {prefix_search::plain, prefix_search::sse2, prefix_search::avx2,
                                 prefix_search::avx512};
  for (prefix_search kind : KINDS) {
    if (!prefix_search_runs(kind)) continue;
    for (uint32_t end : {0u, 2u, 3u, 17u, 18u, 19u, 40u, 66u, 67u, 299u, 699u, 700u, 800u}) {
      for (uint32_t from = 0; from < 700; ++from) {
        uint32_t plain = NOT_FOUND;
        for (uint64_t p = from; p + 2 < std::min<uint64_t>(end, buf.size()); ++p)
          if (buf[p] == 0 && buf[p + 1] == 0 && buf[p + 2] == 1) {
            plain = static_cast<uint32_t>(p);
            break;
          }
        ASSERT_EQ(find_start_code_with(kind, bytes, from, end), plain)
            << "search " << static_cast<int>(kind) << " from " << from << " end " << end;
      }
    }
  }
  EXPECT_TRUE(prefix_search_runs(widest_prefix_search()));
}

// A sparse buffer, as coded video mostly is: the one prefix is found wherever it stands.
TEST(StartCode, StartCodeSearchesFindALonePrefixAtEveryOffset) {
  for (prefix_search kind : {prefix_search::sse2, prefix_search::avx2, prefix_search::avx512}) {
    if (!prefix_search_runs(kind)) continue;
    for (uint32_t at = 0; at + 3 <= 200; ++at) {
      std::vector<uint8_t> buf(200, 0xFF);
      buf[at] = 0;
      buf[at + 1] = 0;
      buf[at + 2] = 1;
      ASSERT_EQ(find_start_code_with(kind, buf, 0, 200), at) << static_cast<int>(kind);
    }
  }
}

// A prefix that `end` cuts, inside a buffer that goes on: a vector block that ends at `end`
// must not look at the bytes after it. Every range length up to three of the widest blocks
// puts `end` on each block boundary of every width; the prefix wholly before `end` is found.
TEST(StartCode, StartCodeSearchesStopAtAnEndInsideTheBuffer) {
  struct straddle {
    const char* label;
    uint32_t bytes_before_end;  // of the prefix 00 00 01
  };
  const straddle STRADDLES[] = {{"00 | 00 01", 1}, {"00 00 | 01", 2}, {"00 00 01 |", 3}};
  for (prefix_search kind : {prefix_search::sse2, prefix_search::avx2, prefix_search::avx512}) {
    if (!prefix_search_runs(kind)) continue;
    for (uint32_t from : {0u, 1u, 7u}) {
      for (uint32_t end = from + 3; end <= from + 3 * 64 + 3; ++end) {
        for (const straddle& s : STRADDLES) {
          std::vector<uint8_t> buf(end + 8, 0xFF);
          uint32_t at = end - s.bytes_before_end;
          buf[at] = buf[at + 1] = 0;
          buf[at + 2] = 1;
          uint32_t plain = find_start_code_with(prefix_search::plain, buf, from, end);
          ASSERT_EQ(plain, s.bytes_before_end == 3 ? at : NOT_FOUND) << s.label;
          ASSERT_EQ(find_start_code_with(kind, buf, from, end), plain)
              << "search " << static_cast<int>(kind) << ", " << s.label << ", from " << from
              << " end " << end;
        }
      }
    }
  }
}

}  // namespace
