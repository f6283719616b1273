/*
 * Builds transport packets and chunks byte by byte for the tests. The packet makers start from a
 * shared 188-byte head and overwrite what follows it. The transport_chunk methods write block
 * words, descriptors and data independently and return the object for chaining, so a later call
 * can replace earlier bytes and a layout may contradict itself. packets_chunk and table_chunk use
 * them to lay out a single block.
 */
#include "tests/demux_ty/transport_fixture.h"

#include <algorithm>

#include "common/bytes.h"

using namespace mux;

namespace {

constexpr uint32_t PACKET_LEN = 188;

// A control of 1 means payload only, 2 an adaptation field only.
packet_bytes packet_head(uint16_t pid, bool unit_start, uint8_t control, uint8_t cc) {
  packet_bytes p(PACKET_LEN, 0xFF);
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>((unit_start ? 0x40 : 0) | ((pid >> 8) & 0x1F));
  p[2] = static_cast<uint8_t>(pid);
  p[3] = static_cast<uint8_t>(control << 4 | (cc & 0xF));
  return p;
}

}  // namespace

packet_bytes filled_packet(uint16_t pid, uint8_t fill) {
  packet_bytes p = packet_head(pid, false, 1, 0);
  std::fill(p.begin() + 4, p.end(), fill);
  return p;
}

packet_bytes pcr_packet(uint16_t pid, uint8_t cc, uint64_t pcr) {
  packet_bytes p = packet_head(pid, false, 2, cc);
  // The field fills the packet: 188 less the 4-byte head and this length byte.
  p[4] = 183;
  p[5] = 0x10;  // PCR_flag
  uint64_t base = pcr / 300, ext = pcr % 300;
  // For 27000000 the base is 90000 and the extension 0, giving the bytes 00 00 AF C8 7E 00.
  uint64_t field = base << 15 | 0x7E00 | ext;  // 33 bits base, 6 reserved, 9 bits extension
  for (int i = 0; i < 6; ++i) p[6 + i] = static_cast<uint8_t>(field >> (8 * (5 - i)));
  return p;
}

packet_bytes pes_start_packet(uint16_t pid, uint8_t cc, uint8_t stream_id) {
  packet_bytes p = packet_head(pid, true, 1, cc);
  // A header with a PTS of 0; the 1 bits in its last five bytes are markers.
  const uint8_t pes[] = {0, 0, 1, stream_id, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1};
  std::copy(std::begin(pes), std::end(pes), p.begin() + 4);
  return p;
}

transport_chunk& transport_chunk::block(uint32_t at, uint32_t kind, uint32_t length,
                                        const std::vector<fragment>& fragments) {
  block_word(at, kind, length, static_cast<uint32_t>(fragments.size()));
  for (size_t i = 0; i < fragments.size(); ++i) {
    put32(bytes.data() + at + 8 + 8 * i, fragments[i].offset);
    put32(bytes.data() + at + 12 + 8 * i, fragments[i].size);
  }
  return *this;
}

transport_chunk& transport_chunk::block_word(uint32_t at, uint32_t kind, uint32_t length,
                                             uint32_t count) {
  // Length 204 and kind 1 give 0xCC001.
  put32(bytes.data() + at, length << 12 | kind);
  put32(bytes.data() + at + 4, count);
  return *this;
}

transport_chunk& transport_chunk::put(uint32_t at, const std::vector<uint8_t>& b) {
  std::copy(b.begin(), b.end(), bytes.begin() + at);
  return *this;
}

chunk_bytes packets_chunk(const std::vector<packet_bytes>& packets) {
  auto n = static_cast<uint32_t>(packets.size());
  // Up to 668 packets fit, at 196 bytes each plus 8.
  uint32_t data = 8 + 8 * n;
  std::vector<fragment> fragments;
  for (uint32_t i = 0; i < n; ++i) fragments.push_back({data + PACKET_LEN * i, PACKET_LEN});
  transport_chunk c;
  c.block(0, 1, data + PACKET_LEN * n, fragments).put(data, joined(packets));
  return c.bytes;
}

chunk_bytes table_chunk(const std::vector<std::vector<uint8_t>>& entries, int64_t size) {
  auto n = static_cast<uint32_t>(entries.size());
  uint32_t table = 16 * n;
  transport_chunk c;
  // A negative size stands for the real one; another value changes the claim, not the block's
  // length.
  c.block(0, 2, 16 + table, {{16, size < 0 ? table : static_cast<uint32_t>(size)}});
  for (uint32_t i = 0; i < n; ++i) c.put(16 + 16 * i, entries[i]);
  return c.bytes;
}

std::vector<uint8_t> joined(const std::vector<packet_bytes>& packets) {
  std::vector<uint8_t> out;
  for (const packet_bytes& p : packets) out.insert(out.end(), p.begin(), p.end());
  return out;
}
