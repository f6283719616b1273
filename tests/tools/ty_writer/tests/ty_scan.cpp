/*
 * Splits a recording into 131072-byte chunks and decodes their headers and records, so that tests
 * can compare what they carry. scan_ty drives the reading: it tells a master by its first word,
 * decodes the header of other chunks, and reads records only when the claimed count is plausible.
 * The joining functions work on that result and build a video stream, audio packets or whole
 * records from the payloads. Masters and garbage chunks hold no records, so they add nothing
 * there.
 */
#include "tests/tools/ty_writer/tests/ty_scan.h"

#include <algorithm>
#include <cstdio>

namespace {

uint32_t be32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
         uint32_t(uint8_t(b[at + 2])) << 8 | uint8_t(b[at + 3]);
}

uint64_t be64(const std::string& b, size_t at) {
  return uint64_t(be32(b, at)) << 32 | be32(b, at + 4);
}

void read_header(scan_chunk& c) {
  const std::string& b = c.bytes;
  auto u8 = [&](size_t i) { return uint32_t(uint8_t(b[i])); };
  // Bit 7 of byte 3 selects the form. In the long one count and index are little-endian: bytes 05
  // 01 02 80 give count 261 and index 2, with the flag bit masked off.
  c.long_form = u8(3) & 0x80;
  uint32_t index;
  if (c.long_form) {
    c.count = u8(0) | u8(1) << 8;
    index = u8(2) | u8(3) << 8;
    c.seq_index = index == 0xFFFF ? -1 : int32_t(index & 0x7FFF);
  } else {
    c.count = u8(0);
    index = u8(1);
    c.seq_index = index == 0xFF ? -1 : int32_t(index);
  }
  // The largest count that passes is 4095, which ends the record headers at 4 + 16 * 4095 = 65524,
  // so read_records finds them all inside the chunk.
  c.garbage = c.count == 0xFFFF || (c.count & 0xF000);
}

void read_records(scan_chunk& c) {
  const std::string& b = c.bytes;
  uint32_t pay = 4 + 16 * c.count;
  for (uint32_t i = 0; i < c.count; ++i) {
    size_t h = 4 + 16 * size_t(i);
    scan_record r;
    uint32_t raw = uint32_t(uint8_t(b[h])) << 12 | uint32_t(uint8_t(b[h + 1])) << 4 |
                   uint32_t(uint8_t(b[h + 2])) >> 4;
    // The 20 bits 0x81234 have bit 19 set and give size 0 and the pair 0x12, 0x34.
    r.pair_in_size = raw & 0x80000;
    r.size = r.pair_in_size ? 0 : raw;
    r.pair[0] = uint8_t(raw >> 8);
    r.pair[1] = uint8_t(raw);
    r.subtype = uint8_t(b[h + 2]) & 0xF;
    r.type = uint8_t(b[h + 3]);
    r.time = be64(b, h + 8);
    r.offset = pay;
    // A record that does not fit leaves pay alone, so the next one is placed at the same offset.
    r.fits = pay + size_t(r.size) <= TY_CHUNK;
    if (r.fits) {
      r.payload = b.substr(pay, r.size);
      pay += r.size;
    }
    c.records.push_back(r);
  }
  c.payload_end = pay;
  for (size_t i = pay; i < TY_CHUNK && c.zero_tail; ++i) c.zero_tail = b[i] == 0;
}

// Byte 8 holds the length of the optional header fields: 5 there gives 14. A packet under 9 bytes
// counts as all header, so pes_payloads takes nothing from it.
uint32_t pes_header_len(const std::string& p) {
  return p.size() >= 9 ? 9 + uint8_t(p[8]) : uint32_t(p.size());
}

}  // namespace

std::vector<scan_chunk> scan_ty(const std::string& file, size_t offset) {
  std::vector<scan_chunk> chunks;
  // A partial chunk at the end is left out: 300000 bytes give two chunks.
  for (size_t at = offset; at + TY_CHUNK <= file.size(); at += TY_CHUNK) {
    scan_chunk c;
    c.file_offset = at;
    c.bytes = file.substr(at, TY_CHUNK);
    for (int w = 0; w < 4; ++w) c.words[w] = be32(c.bytes, 4 * w);
    c.master = c.words[0] == 0xF5467ABD;
    if (!c.master) {
      read_header(c);
      if (!c.garbage) read_records(c);
    }
    chunks.push_back(std::move(c));
  }
  return chunks;
}

std::vector<scan_chunk> data_chunks(const std::vector<scan_chunk>& chunks) {
  std::vector<scan_chunk> out;
  for (const scan_chunk& c : chunks)
    if (!c.master && !c.garbage) out.push_back(c);
  return out;
}

std::string scan_video_es(const std::vector<scan_chunk>& chunks) {
  std::string es;
  for (const scan_chunk& c : chunks)
    for (const scan_record& r : c.records)
      if (r.type == 0xE0 && r.subtype != 6 && r.fits) es += r.payload;
  return es;
}

std::vector<std::string> scan_audio_packets(const std::vector<scan_chunk>& chunks) {
  std::vector<std::string> packets;
  for (const scan_chunk& c : chunks)
    for (const scan_record& r : c.records) {
      if (r.type != 0xC0 || !r.fits) continue;
      // Stand-alone audio data (subtype 4) follows its header record (subtype 3) as a CONT does.
      if ((r.subtype == 2 || r.subtype == 4) && !packets.empty())
        packets.back() += r.payload;
      else
        packets.push_back(r.payload);
    }
  return packets;
}

std::string pes_payloads(const std::vector<std::string>& packets, int strip) {
  std::string out;
  for (const std::string& p : packets) {
    size_t n = strip < 0 ? pes_header_len(p) : size_t(strip);
    if (n < p.size()) out += p.substr(n);
  }
  return out;
}

std::vector<scan_record> joined_records(const std::vector<scan_chunk>& chunks) {
  std::vector<scan_record> out;
  for (const scan_chunk& c : chunks)
    for (size_t i = 0; i < c.records.size(); ++i) {
      const scan_record& r = c.records[i];
      // Only the payload grows; size, offset and time stay those of the first part.
      if (i == 0 && r.subtype == 2 && !out.empty() && out.back().type == r.type)
        out.back().payload += r.payload;
      else
        out.push_back(r);
    }
  return out;
}

std::string first_difference(const std::string& expected, const std::string& actual) {
  size_t n = std::min(expected.size(), actual.size());
  size_t i = 0;
  while (i < n && expected[i] == actual[i]) ++i;
  if (i == n && expected.size() == actual.size()) return "";
  // The uint8_t casts below keep a byte such as 0xE0 from being sign-extended where char is
  // signed.
  char text[160];
  if (i == n)
    std::snprintf(text, sizeof text,
                  "sizes differ: expected %zu bytes, actual %zu (equal up to %zu)", expected.size(),
                  actual.size(), n);
  else
    std::snprintf(text, sizeof text,
                  "first difference at offset %zu: expected 0x%02x, actual 0x%02x (sizes %zu, %zu)",
                  i, unsigned(uint8_t(expected[i])), unsigned(uint8_t(actual[i])), expected.size(),
                  actual.size());
  return text;
}
