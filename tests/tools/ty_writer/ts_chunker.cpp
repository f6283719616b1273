#include "tests/tools/ty_writer/ts_chunker.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tests/tools/ty_writer/ts_pes.h"

namespace {

constexpr uint8_t SYNC_BYTE = 0x47;
constexpr uint32_t PID_COUNT = 8192;
constexpr uint32_t KIND_PAYLOAD = 1;
constexpr uint32_t KIND_PID_TABLE = 2;
constexpr uint32_t BLOCK_HDR_LEN = 8;  // block word and number of descriptors
constexpr uint32_t DESC_LEN = 8;       // fragment offset and size
constexpr uint32_t END_WORD_LEN = 8;   // room kept for the block that ends the list
constexpr uint32_t TABLE_AT = 16;      // block offset of the first PID table entry
constexpr uint32_t ENTRY_LEN = 16;
constexpr uint8_t ENTRY_EMPTY = 0xAA;
constexpr uint8_t ENTRY_LONG = 0x01;          // byte 1 of a long entry: anything but 0 and 0xAA
constexpr uint32_t STREAM_KIND_VIDEO = 0x02;  // the MPEG-2 video stream_type
constexpr uint32_t STREAM_KIND_MPEG = 0x10000;
constexpr uint32_t STREAM_KIND_AC3 = 0x20000;
constexpr uint32_t OVERSIZE_LENGTH = 0xFFFFF;  // the largest 20-bit block length
constexpr uint32_t MAX_CHUNK_PACKETS = CHUNK_SIZE / MPEG_TS_LEN;

void put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put_block_word(uint8_t* p, uint32_t kind, uint32_t length) {
  put32(p, length << 12 | kind);
}

bool listed(const std::vector<uint32_t>& v, uint32_t n) {
  return std::find(v.begin(), v.end(), n) != v.end();
}

uint32_t pid_of(const uint8_t* p) {
  return uint32_t(p[1] & 0x1F) << 8 | p[2];
}

// What the layout needs to know of the stream before its first chunk.
struct stream_facts {
  int32_t video_pid = -1;
  int32_t audio_pid = -1;
  bool audio_ac3 = false;
  bool have_pcr = false;
  uint8_t pcr[6] = {};               // the first PCR field of the stream, as it stands
  uint8_t first_cc[PID_COUNT] = {};  // continuity_counter of each PID's first packet
  bool seen[PID_COUNT] = {};
};

void note_pes_start(stream_facts& f, uint32_t pid, const uint8_t* payload, uint32_t len) {
  if (len < 4 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1) return;
  uint8_t sid = payload[3];
  if (sid >= 0xE0 && sid <= 0xEF && f.video_pid < 0) f.video_pid = int32_t(pid);
  bool audio = sid == 0xBD || (sid >= 0xC0 && sid <= 0xDF);
  if (audio && f.audio_pid < 0 && int32_t(pid) != f.video_pid) {
    f.audio_pid = int32_t(pid);
    f.audio_ac3 = sid == 0xBD;
  }
}

void note_packet(stream_facts& f, const uint8_t* p) {
  uint32_t pid = pid_of(p);
  if (!f.seen[pid]) {
    f.seen[pid] = true;
    f.first_cc[pid] = p[3] & 0xF;
  }
  uint32_t afc = (p[3] >> 4) & 3;
  uint32_t off = 4;
  if (afc & 2) {
    uint32_t alen = p[4];
    if (!f.have_pcr && alen >= 7 && (p[5] & 0x10)) {
      std::memcpy(f.pcr, p + 6, sizeof f.pcr);
      f.have_pcr = true;
    }
    off += 1 + alen;
  }
  if ((afc & 1) && (p[1] & 0x40) && off < MPEG_TS_LEN)
    note_pes_start(f, pid, p + off, MPEG_TS_LEN - off);
}

bool read_packets(const std::string& path, std::vector<uint8_t>& out, std::string* error) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) {
    if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  uint8_t pkt[MPEG_TS_LEN];
  size_t got;
  bool ok = true;
  while ((got = std::fread(pkt, 1, MPEG_TS_LEN, in)) == MPEG_TS_LEN) {
    if (pkt[0] != SYNC_BYTE) {
      ok = false;
      break;
    }
    out.insert(out.end(), pkt, pkt + MPEG_TS_LEN);
  }
  std::fclose(in);
  if (!ok || got != 0) {
    if (error)
      *error = path + " is not a whole number of transport packets (packet " +
               std::to_string(out.size() / MPEG_TS_LEN) + ")";
    return false;
  }
  return true;
}

// An adaptation-only packet on the audio PID with the stream's first PCR; its counter makes
// the audio PID's own first packet the next in sequence.
void pcr_packet(const stream_facts& f, uint8_t* p) {
  std::memset(p, 0xFF, MPEG_TS_LEN);
  uint32_t pid = uint32_t(f.audio_pid);
  p[0] = SYNC_BYTE;
  p[1] = uint8_t(pid >> 8);
  p[2] = uint8_t(pid);
  p[3] = uint8_t(0x20 | ((f.first_cc[pid] - 1) & 0xF));
  p[4] = MPEG_TS_LEN - 5;  // adaptation_field_length: the rest of the packet
  p[5] = 0x10;             // PCR_flag
  std::memcpy(p + 6, f.pcr, sizeof f.pcr);
}

void put_entry(uint8_t* e, bool long_form, uint32_t kind, int32_t pid) {
  if (!long_form) {
    put16(e + 2, kind);
    put16(e + 4, uint32_t(pid + 1));
    return;
  }
  e[1] = ENTRY_LONG;
  put32(e + 2, kind);
  put16(e + 6, uint32_t(pid + 1));
}

// The PID table block at the start of the chunk; returns its length.
uint32_t write_table(uint8_t* c, const stream_facts& f, const ty_transport_options& o) {
  uint8_t* e = c + TABLE_AT;
  for (uint32_t i = 0; i < o.empty_entries; ++i, e += ENTRY_LEN) e[1] = ENTRY_EMPTY;
  if (f.video_pid >= 0) {
    put_entry(e, o.table == pid_table_form::long_form, STREAM_KIND_VIDEO, f.video_pid);
    e += ENTRY_LEN;
  }
  if (f.audio_pid >= 0) {
    put_entry(e, true, f.audio_ac3 ? STREAM_KIND_AC3 : STREAM_KIND_MPEG, f.audio_pid);
    e += ENTRY_LEN;
  }
  uint32_t size = uint32_t(e - (c + TABLE_AT));
  uint32_t length = TABLE_AT + size;
  put_block_word(c, KIND_PID_TABLE, length);
  put32(c + 4, 1);
  put32(c + BLOCK_HDR_LEN, TABLE_AT);
  put32(c + BLOCK_HDR_LEN + 4, size);
  return length;
}

struct chunk_plan {
  uint32_t packets = 0;
  uint32_t fragments = 0;  // the damage's partial fragment included
  uint32_t length = 0;     // of the payload block
  bool partial = false;
};

chunk_plan plan(uint32_t room, uint32_t left, uint32_t per_fragment, bool partial, uint32_t cap) {
  chunk_plan pl;
  pl.partial = partial;
  uint32_t n = std::min({left, cap ? cap : MAX_CHUNK_PACKETS, MAX_CHUNK_PACKETS});
  for (; n > 0; --n) {
    uint32_t frags = (n + per_fragment - 1) / per_fragment + (partial ? 1 : 0);
    uint32_t len =
        BLOCK_HDR_LEN + DESC_LEN * frags + MPEG_TS_LEN * n + (partial ? PARTIAL_PACKET_LEN : 0);
    if (len + END_WORD_LEN <= room) {
      pl.packets = n;
      pl.fragments = frags;
      pl.length = len;
      return pl;
    }
  }
  return pl;
}

// The payload block at `b`: descriptors in packet order, then the packets.
void write_payload(uint8_t* b, const chunk_plan& pl, const uint8_t* packets,
                   uint32_t per_fragment) {
  put_block_word(b, KIND_PAYLOAD, pl.length);
  put32(b + 4, pl.fragments);
  uint32_t data = BLOCK_HDR_LEN + DESC_LEN * pl.fragments;
  std::memcpy(b + data, packets, size_t(MPEG_TS_LEN) * pl.packets);
  uint8_t* d = b + BLOCK_HDR_LEN;
  for (uint32_t first = 0; first < pl.packets; first += per_fragment, d += DESC_LEN) {
    uint32_t n = std::min(per_fragment, pl.packets - first);
    put32(d, data + MPEG_TS_LEN * first);
    put32(d + 4, MPEG_TS_LEN * n);
  }
  if (!pl.partial) return;
  uint32_t at = data + MPEG_TS_LEN * pl.packets;
  std::memcpy(b + at, packets, PARTIAL_PACKET_LEN);
  put32(d, at);
  put32(d + 4, PARTIAL_PACKET_LEN);
}

// Damage of the payload block, then the block that ends the list.
void finish_chunk(uint8_t* c, uint32_t block_at, const chunk_plan& pl, uint32_t chunk_no,
                  const ty_transport_options& o) {
  uint8_t* b = c + block_at;
  if (listed(o.oversize_block, chunk_no)) put_block_word(b, KIND_PAYLOAD, OVERSIZE_LENGTH);
  if (listed(o.fragment_outside, chunk_no)) {
    uint8_t* last = b + BLOCK_HDR_LEN + DESC_LEN * (pl.fragments - 1);
    put32(last + 4, get32(last + 4) + pl.length);
  }
  uint32_t end_at = block_at + pl.length;
  uint32_t rest = CHUNK_SIZE - end_at;
  // A payload block without fragments that reaches the end of the chunk: the list ends
  // there without a block of another kind.
  if (listed(o.open_list, chunk_no))
    put_block_word(c + end_at, KIND_PAYLOAD, rest);
  else if (o.end_kind != 0)
    put_block_word(c + end_at, o.end_kind, rest);
}

}  // namespace

bool ts_chunk_write(const std::string& ts_path, ty_file& file, const ty_transport_options& o,
                    uint32_t max_chunks, std::string* error, ts_chunk_summary* summary) {
  std::vector<uint8_t> packets;
  if (!read_packets(ts_path, packets, error)) return false;
  auto facts = std::make_unique<stream_facts>();
  for (size_t at = 0; at < packets.size(); at += MPEG_TS_LEN) note_packet(*facts, &packets[at]);
  if (o.pcr_on_audio) {
    if (facts->audio_pid < 0 || !facts->have_pcr) {
      if (error) *error = ts_path + " has no audio PID or no PCR to put on it";
      return false;
    }
    uint8_t p[MPEG_TS_LEN];
    pcr_packet(*facts, p);
    packets.insert(packets.begin(), p, p + MPEG_TS_LEN);
  }
  auto chunk = std::make_unique<uint8_t[]>(CHUNK_SIZE);
  uint32_t total = uint32_t(packets.size() / MPEG_TS_LEN);
  uint32_t next = 0;
  ts_chunk_summary s;
  while (next < total && !(max_chunks && s.chunks >= max_chunks)) {
    uint32_t chunk_no = ty_file_begin_data(file);
    uint8_t* c = chunk.get();
    std::memset(c, 0, CHUNK_SIZE);
    uint32_t at = o.table == pid_table_form::none ? 0 : write_table(c, *facts, o);
    chunk_plan pl = plan(CHUNK_SIZE - at, total - next, o.fragment_packets,
                         listed(o.partial, chunk_no), o.chunk_packets);
    write_payload(c + at, pl, &packets[size_t(next) * MPEG_TS_LEN], o.fragment_packets);
    finish_chunk(c, at, pl, chunk_no, o);
    ty_file_write_data(file, c);
    next += pl.packets;
    s.packets += pl.packets;
    ++s.chunks;
  }
  s.video_pid = facts->video_pid;
  s.audio_pid = facts->audio_pid;
  s.audio_ac3 = facts->audio_ac3;
  if (summary) *summary = s;
  return true;
}
