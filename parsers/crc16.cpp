#include "parsers/crc16.h"

#include <array>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mux {

namespace {

constexpr size_t SLICES = 8;  // bytes fed a step

using crc16_tables = std::array<std::array<uint16_t, 256>, SLICES>;

// tables[k][b]: the register after byte b and then k zero bytes, from zero. The CRC is linear,
// so the register after eight bytes is the XOR of each byte's entry at its distance from the
// end, once the register's two bytes are folded into the first two.
constexpr crc16_tables make_crc16_tables() {
  crc16_tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    auto crc = static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i)
      crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ CRC16_POLY : crc << 1);
    t[0][b] = crc;
  }
  for (size_t k = 1; k < SLICES; ++k)
    for (uint32_t b = 0; b < 256; ++b) {
      uint16_t prev = t[k - 1][b];
      t[k][b] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
    }
  return t;
}
constexpr crc16_tables CRC16_TABLES = make_crc16_tables();

uint16_t crc16_eight(uint16_t crc, const uint8_t* p) {
  const auto& t = CRC16_TABLES;
  return static_cast<uint16_t>(t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFF)] ^ t[5][p[2]] ^
                               t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
}

uint16_t crc16_byte(uint16_t crc, uint8_t b) {
  return static_cast<uint16_t>((crc << 8) ^ CRC16_TABLES[0][(crc >> 8) ^ b]);
}

uint16_t crc16_by_table(uint16_t crc, const uint8_t* p, size_t n) {
  for (; n >= SLICES; n -= SLICES, p += SLICES) crc = crc16_eight(crc, p);
  for (; n > 0; --n, ++p) crc = crc16_byte(crc, *p);
  return crc;
}

#if defined(__x86_64__)
// x^k mod P as a polynomial of degree below 16, P = x^16 + CRC16_POLY.
constexpr uint64_t x_power_mod(uint32_t k) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < k; ++i) r = (r & 0x8000) ? ((r << 1) ^ CRC16_POLY) & 0xFFFF : r << 1;
  return r;
}

constexpr size_t FOLD = 16;  // bytes folded a step

// 16 bytes as a polynomial: the first byte's top bit is the highest coefficient.
__attribute__((target("pclmul,ssse3"))) inline __m128i load_big_endian(const uint8_t* at) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), reverse);
}

// Carry-less multiplication, 16 bytes a step. The register's start value is XORed into the
// first two bytes, as the table's steps take it; each 16 bytes read big-endian are a
// polynomial A of degree below 128, and with A = H x^64 + L the next 16 bytes D make
// A' = H (x^192 mod P) + L (x^128 mod P) + D, which has the same remainder as A x^128 + D.
// At the end A is folded to 64 bits the same way, and the table's steps over those 8 bytes
// give A x^16 mod P, the register after all the bytes folded; they then take the rest.
__attribute__((target("pclmul,ssse3"))) uint16_t crc16_by_clmul(uint16_t crc, const uint8_t* p,
                                                                size_t n) {
  const __m128i fold_128 = _mm_set_epi64x(static_cast<int64_t>(x_power_mod(192)),
                                          static_cast<int64_t>(x_power_mod(128)));
  const __m128i fold_64 = _mm_set_epi64x(0, static_cast<int64_t>(x_power_mod(64)));
  // The start value in the top two bytes of the first 16, big-endian.
  __m128i a = _mm_xor_si128(load_big_endian(p),
                            _mm_set_epi64x(static_cast<int64_t>(uint64_t{crc} << 48), 0));
  size_t done = FOLD;
  for (; done + FOLD <= n; done += FOLD) {
    __m128i high = _mm_clmulepi64_si128(a, fold_128, 0x11);  // H (x^192 mod P)
    __m128i low = _mm_clmulepi64_si128(a, fold_128, 0x00);   // L (x^128 mod P)
    a = _mm_xor_si128(_mm_xor_si128(high, low), load_big_endian(p + done));
  }
  // To 64 bits: H x^64 + L has the remainder of H (x^64 mod P) + L, twice (the first leaves
  // 80 bits).
  for (int i = 0; i < 2; ++i)
    a = _mm_xor_si128(_mm_clmulepi64_si128(a, fold_64, 0x01), _mm_move_epi64(a));
  auto v = static_cast<uint64_t>(_mm_cvtsi128_si64(a));
  uint8_t tail[8];
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return crc16_by_table(crc16_eight(0, tail), p + done, n - done);
}
#endif

// Below this the table's steps are as fast.
constexpr size_t CLMUL_FROM = 64;

bool clmul_runs() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
#else
  return false;
#endif
}

const bool CLMUL_RUNS = clmul_runs();

}  // namespace

bool crc16_method_runs(crc16_method method) {
  return method == crc16_method::table || CLMUL_RUNS;
}

uint16_t crc16_with(crc16_method method, uint16_t crc, std::span<const uint8_t> bytes) {
#if defined(__x86_64__)
  if (method == crc16_method::clmul && bytes.size() >= FOLD)
    return crc16_by_clmul(crc, bytes.data(), bytes.size());
#endif
  return crc16_by_table(crc, bytes.data(), bytes.size());
}

uint16_t crc16(uint16_t crc, std::span<const uint8_t> bytes) {
  bool long_enough = bytes.size() >= CLMUL_FROM;
  return crc16_with(long_enough && CLMUL_RUNS ? crc16_method::clmul : crc16_method::table, crc,
                    bytes);
}

}  // namespace mux
