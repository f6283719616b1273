/*
 * Takes PES packets out of a transport stream and builds PES headers for tests. read_pes_packets
 * gathers the payload bytes of one PID, and finish decodes the header once the next packet start,
 * or the end of the file, shows that a packet is over. The header length it stores is what
 * concat_payloads later uses to skip to the payload.
 */
#include "tests/support/pes_source.h"

#include "tests/support/test_support.h"

namespace {

constexpr size_t TS_PACKET = 188;

// The 33 bits are spread over five bytes as 3, 15 and 15 bits, each group followed by a marker bit
// that the masks and the last shift remove.
uint64_t timestamp_at(const uint8_t* p) {
  return (uint64_t{p[0] & 0x0Eu} << 29) | (uint64_t{p[1]} << 22) | (uint64_t{p[2] & 0xFEu} << 14) |
         (uint64_t{p[3]} << 7) | (p[4] >> 1);
}

void finish(pes_packet& pkt, std::vector<pes_packet>& out) {
  if (pkt.bytes.size() < 9) return;
  const uint8_t* b = pkt.bytes.data();
  pkt.header_len = 9 + b[8];
  // The top two bits tell which times follow: 2 is a PTS alone, 3 is a PTS and then a DTS 5 bytes
  // later.
  uint8_t flags = b[7] >> 6;
  if (flags & 2) pkt.pts = timestamp_at(b + 9);
  if (flags == 3) pkt.dts = timestamp_at(b + 14);
  out.push_back(std::move(pkt));
  // Starts afresh, so a packet without times doesn't inherit those of the one before.
  pkt = pes_packet{};
}

// The inverse of timestamp_at. With prefix 2, the time 3003 becomes 21 00 01 17 77.
void put_timestamp(std::vector<uint8_t>& h, uint8_t prefix, uint64_t t) {
  h.push_back(static_cast<uint8_t>((prefix << 4) | ((t >> 29) & 0x0E) | 1));
  h.push_back(static_cast<uint8_t>(t >> 22));
  h.push_back(static_cast<uint8_t>(((t >> 14) & 0xFE) | 1));
  h.push_back(static_cast<uint8_t>(t >> 7));
  h.push_back(static_cast<uint8_t>(((t << 1) & 0xFE) | 1));
}

}  // namespace

std::vector<pes_packet> read_pes_packets(const std::string& ts_path, uint16_t pid) {
  std::string ts = read_file(ts_path);
  std::vector<pes_packet> out;
  pes_packet cur;
  bool started = false;
  for (size_t at = 0; at + TS_PACKET <= ts.size(); at += TS_PACKET) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(ts.data()) + at;
    // Skips packets without a sync byte, of another PID, or without payload.
    if (p[0] != 0x47 || (((p[1] & 0x1F) << 8) | p[2]) != pid || !(p[3] & 0x10)) continue;
    size_t offset = 4;
    // The adaptation field is one length byte plus that many bytes.
    if (p[3] & 0x20) offset += 1 + p[4];
    if (offset >= TS_PACKET) continue;
    // This bit marks the start of a PES packet. Bytes before the first start belong to a packet
    // whose beginning wasn't seen and are dropped.
    if (p[1] & 0x40) {
      if (started) finish(cur, out);
      started = true;
    }
    if (started) cur.bytes.insert(cur.bytes.end(), p + offset, p + TS_PACKET);
  }
  if (started) finish(cur, out);
  return out;
}

std::vector<uint8_t> concat_payloads(const std::vector<pes_packet>& packets) {
  std::vector<uint8_t> out;
  for (const pes_packet& p : packets)
    out.insert(out.end(), p.bytes.begin() + p.header_len, p.bytes.end());
  return out;
}

std::vector<uint8_t> make_pes_header(uint8_t stream_id, uint64_t pts, uint64_t dts,
                                     uint16_t packet_length) {
  std::vector<uint8_t> h = {0,
                            0,
                            1,
                            stream_id,
                            static_cast<uint8_t>(packet_length >> 8),
                            static_cast<uint8_t>(packet_length),
                            0x80};
  uint8_t flags = pts ? (dts ? 0xC0 : 0x80) : 0;
  h.push_back(flags);
  // A timestamp takes 5 bytes, so a header with both is 9 + 10 = 19 bytes long.
  h.push_back(static_cast<uint8_t>(pts ? (dts ? 10 : 5) : 0));
  if (pts) put_timestamp(h, dts ? 3 : 2, pts);
  if (dts) put_timestamp(h, 1, dts);
  return h;
}
