// PES packets of one PID of a transport stream, reassembled for feeding the elementary
// stream layer in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct pes_packet {
  std::vector<uint8_t> bytes;  // the whole packet, header included
  uint32_t header_len = 0;     // 9 + header data length
  uint64_t pts = 0;            // 0 when absent
  uint64_t dts = 0;            // 0 when absent
};

// Every complete PES packet of `pid` in the transport stream file, in order.
std::vector<pes_packet> read_pes_packets(const std::string& ts_path, uint16_t pid);

// The payloads of `packets` concatenated (headers removed).
std::vector<uint8_t> concat_payloads(const std::vector<pes_packet>& packets);

// A PES header with the given stream id, PTS and DTS (0: absent) and packet length field.
std::vector<uint8_t> make_pes_header(uint8_t stream_id, uint64_t pts, uint64_t dts,
                                     uint16_t packet_length);
