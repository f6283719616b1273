/*
 * Wraps plain transport packets in larger units and makes noise with stray sync bytes. Both use a
 * generator with a fixed seed, so a failing test can be repeated exactly.
 */
#include "tests/support/packet_framing.h"

namespace {

constexpr uint32_t TICKS_PER_PACKET = 2500;  // 27 MHz: a packet every 92.6 us, 16 Mbit/s

// A small linear congruential generator: the same bytes on every run.
struct byte_source {
  uint32_t state;
  char next() {
    // The high bits are used because the low bits of such a generator repeat quickly.
    state = state * 1103515245u + 12345u;
    return static_cast<char>(state >> 16);
  }
};

}  // namespace

std::string reframed(const std::string& ts, uint32_t packet_size) {
  if (packet_size == PLAIN_PACKET) return ts;
  std::string out;
  out.reserve(ts.size() / PLAIN_PACKET * packet_size);
  byte_source parity{204};
  // An incomplete packet at the end is dropped.
  for (size_t at = 0, i = 0; at + PLAIN_PACKET <= ts.size(); at += PLAIN_PACKET, ++i) {
    if (packet_size == M2TS_PACKET) {
      // The code wraps at 30 bits. Packet 1 gets 2500, written as 00 00 09 C4.
      uint32_t code = static_cast<uint32_t>(i * TICKS_PER_PACKET) & 0x3FFFFFFF;
      for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(code >> shift);
    }
    out.append(ts, at, PLAIN_PACKET);
    for (uint32_t k = PLAIN_PACKET + (packet_size == M2TS_PACKET ? 4 : 0); k < packet_size; ++k)
      out += parity.next();
  }
  return out;
}

std::string garbage(size_t n) {
  byte_source bytes{7};
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = i % 13 == 12 ? '\x47' : bytes.next();
  return out;
}
