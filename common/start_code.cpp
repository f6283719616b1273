#include "common/start_code.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/diag.h"

namespace mux {

namespace {

using prefix_fn = uint64_t (*)(const uint8_t* data, uint64_t from, uint64_t limit);

// The plain search, the reference of the vector ones: each 01 byte found by the library's
// search, with the two bytes before it looked at.
uint64_t find_prefix_plain(const uint8_t* data, uint64_t from, uint64_t limit) {
  for (uint64_t q = from + 2; q < limit;) {
    const void* one = std::memchr(data + q, 1, limit - q);
    if (!one) return NOT_FOUND;
    q = static_cast<const uint8_t*>(one) - data;
    if (data[q - 1] == 0 && data[q - 2] == 0) return q - 2;
    ++q;
  }
  return NOT_FOUND;
}

#if defined(__x86_64__)
// The vector searches look at LANES positions at a time: 00 at p and p + 1 (their OR is zero)
// and 01 at p + 2, from three unaligned loads, so that the many 00 and 01 bytes of coded data
// cost nothing on their own. `hits(at)` gives the bit mask of the positions at..at + LANES - 1
// that begin a prefix. The last, partial stretch is looked at once more from LANES + 2 bytes
// before the limit, its positions already seen masked off; a range shorter than that goes to
// the plain search.
template <uint64_t LANES, typename Hits>
[[gnu::always_inline]] inline uint64_t scan_prefix(const uint8_t* data, uint64_t from,
                                                   uint64_t limit, Hits hits) {
  if (limit < from + LANES + 2) return find_prefix_plain(data, from, limit);
  uint64_t p = from;
  for (; p + LANES + 2 <= limit; p += LANES)
    if (uint64_t mask = hits(data + p)) return p + static_cast<uint64_t>(__builtin_ctzll(mask));
  if (p + 2 >= limit) return NOT_FOUND;
  uint64_t last = limit - LANES - 2;
  uint64_t mask = hits(data + last) >> (p - last);
  return mask ? p + static_cast<uint64_t>(__builtin_ctzll(mask)) : NOT_FOUND;
}

struct sse2_hits {
  uint64_t operator()(const uint8_t* at) const {
    __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
    __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2));
    __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(b0, b1), _mm_setzero_si128()),
                                _mm_cmpeq_epi8(b2, _mm_set1_epi8(1)));
    return static_cast<uint32_t>(_mm_movemask_epi8(hit));
  }
};

struct avx2_hits {
  __attribute__((target("avx2"))) uint64_t operator()(const uint8_t* at) const {
    __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
    __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 2));
    __m256i hit =
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(b0, b1), _mm256_setzero_si256()),
                         _mm256_cmpeq_epi8(b2, _mm256_set1_epi8(1)));
    return static_cast<uint32_t>(_mm256_movemask_epi8(hit));
  }
};

struct avx512_hits {
  __attribute__((target("avx512f,avx512bw"))) uint64_t operator()(const uint8_t* at) const {
    __m512i b0 = _mm512_loadu_si512(at);
    __m512i b1 = _mm512_loadu_si512(at + 1);
    __m512i b2 = _mm512_loadu_si512(at + 2);
    return _mm512_cmpeq_epi8_mask(_mm512_or_si512(b0, b1), _mm512_setzero_si512()) &
           _mm512_cmpeq_epi8_mask(b2, _mm512_set1_epi8(1));
  }
};

uint64_t find_prefix_sse2(const uint8_t* data, uint64_t from, uint64_t limit) {
  return scan_prefix<16>(data, from, limit, sse2_hits{});
}

__attribute__((target("avx2"), flatten)) uint64_t find_prefix_avx2(const uint8_t* data,
                                                                   uint64_t from, uint64_t limit) {
  return scan_prefix<32>(data, from, limit, avx2_hits{});
}

__attribute__((target("avx512f,avx512bw"), flatten)) uint64_t find_prefix_avx512(
    const uint8_t* data, uint64_t from, uint64_t limit) {
  return scan_prefix<64>(data, from, limit, avx512_hits{});
}
#endif

prefix_fn prefix_search_of(prefix_search kind) {
  switch (kind) {
#if defined(__x86_64__)
    case prefix_search::sse2:
      return find_prefix_sse2;
    case prefix_search::avx2:
      return find_prefix_avx2;
    case prefix_search::avx512:
      return find_prefix_avx512;
#endif
    default:
      return find_prefix_plain;
  }
}

// The widest search the processor runs, chosen once.
const prefix_fn chosen_prefix_search = prefix_search_of(widest_prefix_search());

uint32_t find_start_code_by(prefix_fn search, std::span<const uint8_t> buf, uint32_t from,
                            uint32_t end) {
  uint64_t limit = end < buf.size() ? end : buf.size();
  uint64_t at = search(buf.data(), from, limit);
  return at == NOT_FOUND ? NOT_FOUND : static_cast<uint32_t>(at);
}

}  // namespace

bool prefix_search_runs(prefix_search kind) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  switch (kind) {
    case prefix_search::plain:
    case prefix_search::sse2:
      return true;
    case prefix_search::avx2:
      return __builtin_cpu_supports("avx2");
    case prefix_search::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  }
  return false;
#else
  return kind == prefix_search::plain;
#endif
}

prefix_search widest_prefix_search() {
  for (prefix_search kind : {prefix_search::avx512, prefix_search::avx2, prefix_search::sse2})
    if (prefix_search_runs(kind)) return kind;
  return prefix_search::plain;
}

uint32_t find_start_code_with(prefix_search kind, std::span<const uint8_t> buf, uint32_t from,
                              uint32_t end) {
  MUX_ASSERT(prefix_search_runs(kind));
  return find_start_code_by(prefix_search_of(kind), buf, from, end);
}

uint32_t find_start_code(std::span<const uint8_t> buf, uint32_t from, uint32_t end) {
  return find_start_code_by(chosen_prefix_search, buf, from, end);
}

uint32_t find_u32(std::span<const uint8_t> buf, uint32_t value, uint32_t from, uint32_t end) {
  for (uint64_t i = from; i < end && i + 4 <= buf.size(); ++i)
    if (get32(buf.data() + i) == value) return static_cast<uint32_t>(i);
  return NOT_FOUND;
}

}  // namespace mux
