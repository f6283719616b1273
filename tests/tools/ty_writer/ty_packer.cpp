/*
 * Gathers records into one open chunk, headers in one buffer and payloads in another, since the
 * payloads can only be placed once the number of headers is known. ty_packer_add opens a chunk
 * when none is open, places the record or a part of it, and flushes when the chunk can take no
 * more; ty_packer_flush joins both buffers behind the chunk header and passes the result to the
 * ty_file. Call ty_packer_init before adding, and ty_packer_flush after the last record, because a
 * chunk that still has room stays open.
 */
#include "tests/tools/ty_writer/ty_packer.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t CHUNK_HDR_LEN = 4;  // bytes

void put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = uint8_t(v);
    v >>= 8;
  }
}

uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// 20-bit size (bytes 0, 1 and the high nibble of 2), subtype, type, four unused bytes, time.
void record_header(uint8_t* h, uint8_t type, uint8_t subtype, uint32_t size, uint64_t time) {
  // Size 0x12345 with subtype 7 becomes the bytes 12 34 57.
  h[0] = uint8_t(size >> 12);
  h[1] = uint8_t(size >> 4);
  h[2] = uint8_t(((size & 0xF) << 4) | (subtype & 0xF));
  h[3] = type;
  std::memset(h + 4, 0, 4);
  put64(h + 8, time);
}

uint64_t jumped(const ty_packer& p, uint64_t t) {
  if (p.damage.time_jump_chunk < 0 || int64_t(p.chunk_no) < p.damage.time_jump_chunk) return t;
  int64_t j = p.damage.time_jump_ns;
  // A jump back past zero stops at 0; any other negative jump works through unsigned wraparound in
  // the sum below.
  if (j < 0 && uint64_t(-j) > t) return 0;
  return t + uint64_t(j);
}

bool open_chunk(ty_packer& p) {
  if (p.max_chunks && p.data_chunks >= p.max_chunks) {
    p.limit_hit = true;
    return false;
  }
  // This may write master and junk chunks first, so the number it returns, not one taken earlier,
  // has to be used to look up the damage.
  p.chunk_no = ty_file_begin_data(*p.file);
  p.count = 0;
  p.used = 0;
  p.seq_index = -1;
  const std::vector<uint32_t>& o = p.damage.oversize;
  p.oversize = std::find(o.begin(), o.end(), p.chunk_no) != o.end();
  p.open = true;
  return true;
}

uint32_t extra_records(const ty_packer& p) {
  return p.oversize ? 1 : 0;
}

// Payload bytes the open chunk can still take in one more record.
uint32_t room(const ty_packer& p) {
  // Counts the header of the record to come and the slot kept for the oversized one: an empty
  // undamaged chunk leaves 131072 - 4 - 16 = 131052 bytes.
  uint32_t fixed = CHUNK_HDR_LEN + REC_HDR_LEN * (p.count + 1 + extra_records(p)) + p.used;
  return fixed >= CHUNK_SIZE ? 0 : CHUNK_SIZE - fixed;
}

// Bit 19 set (no payload), then the pair's 16 bits, then the subtype.
void pair_header(uint8_t* h, const uint8_t pair[2], uint8_t subtype) {
  // Overwrites only the size and subtype that record_header wrote, so it must run after it: pair
  // 14 2C with subtype 1 gives 81 42 C1.
  h[0] = uint8_t(0x80 | pair[0] >> 4);
  h[1] = uint8_t((pair[0] & 0xF) << 4 | pair[1] >> 4);
  h[2] = uint8_t((pair[1] & 0xF) << 4 | (subtype & 0xF));
}

bool header_fits(const ty_packer& p) {
  return CHUNK_HDR_LEN + REC_HDR_LEN * (p.count + 1 + extra_records(p)) + p.used <= CHUNK_SIZE;
}

void place(ty_packer& p, const ty_record& rec, uint8_t subtype, std::span<const uint8_t> data) {
  uint8_t type = rec.type;
  // Each part of a split record passes here with its own chunk number, so a time jump can begin in
  // the middle of a record.
  p.last_time = jumped(p, rec.time);
  uint8_t* h = p.table.get() + REC_HDR_LEN * p.count;
  record_header(h, type, subtype, uint32_t(data.size()), p.last_time);
  if (rec.pair_in_size) pair_header(h, rec.pair, subtype);
  if (!data.empty()) std::memcpy(p.payload.get() + p.used, data.data(), data.size());
  if (type == REC_TYPE_VIDEO && subtype == SUBTYPE_SEQ && p.seq_index < 0)
    p.seq_index = int32_t(p.count);
  ++p.records[type];
  if (type == REC_TYPE_VIDEO) ++p.video_subtypes[subtype & 0xF];
  if (type == REC_TYPE_AUDIO) ++p.audio_subtypes[subtype & 0xF];
  ++p.count;
  p.used += uint32_t(data.size());
}

void chunk_header(const ty_packer& p, uint8_t* c, uint32_t count, int32_t seq_index) {
  if (!p.long_header) {
    c[0] = uint8_t(count);
    c[1] = seq_index < 0 ? 0xFF : uint8_t(seq_index);
    c[2] = 0;
    c[3] = 0;
    return;
  }
  // Little-endian count and index; the index's bit 15, bit 7 of byte 3, marks the form.
  uint32_t index = seq_index < 0 ? 0xFFFF : (0x8000 | uint32_t(seq_index));
  // 300 records with index 2 give 2C 01 02 80; without an index the last two bytes are FF FF,
  // which has bit 15 set as well.
  c[0] = uint8_t(count);
  c[1] = uint8_t(count >> 8);
  c[2] = uint8_t(index);
  c[3] = uint8_t(index >> 8);
}

}  // namespace

void ty_packer::reset() {
  file = nullptr;
  long_header = false;
  max_records = MAX_SHORT_RECORDS;
  max_chunks = 0;
  damage = ty_packer_damage();
  open = limit_hit = oversize = false;
  chunk_no = count = used = 0;
  seq_index = -1;
  last_time = 0;
  data_chunks = oversize_records = 0;
  std::memset(records, 0, sizeof records);
  std::memset(video_subtypes, 0, sizeof video_subtypes);
  std::memset(audio_subtypes, 0, sizeof audio_subtypes);
}

void ty_packer_init(ty_packer& p, ty_file* file, bool long_header, uint32_t max_chunks,
                    const ty_packer_damage& damage) {
  p.reset();
  p.file = file;
  p.long_header = long_header;
  p.max_records = long_header ? MAX_LONG_RECORDS : MAX_SHORT_RECORDS;
  p.max_chunks = max_chunks;
  p.damage = damage;
  // Sized for the long form even when the short one is in use, so a packer initialised again in
  // the other form can keep its buffers.
  if (!p.table) p.table = std::make_unique<uint8_t[]>(REC_HDR_LEN * MAX_LONG_RECORDS);
  if (!p.payload) p.payload = std::make_unique<uint8_t[]>(CHUNK_SIZE);
  if (!p.chunk) p.chunk = std::make_unique<uint8_t[]>(CHUNK_SIZE);
}

bool ty_packer_add(ty_packer& p, const ty_record& rec) {
  std::span<const uint8_t> data = rec.payload;
  uint8_t subtype = rec.subtype;
  for (;;) {
    if (!p.open && !open_chunk(p)) return false;
    if (p.count + 1 + extra_records(p) > p.max_records) {
      ty_packer_flush(p);
      continue;
    }
    uint32_t r = room(p);
    // A record without payload still needs room for its header.
    if (data.size() <= r && header_fits(p)) {
      place(p, rec, subtype, data);
      return true;
    }
    // An empty chunk takes a part of any record, so every record gets through.
    if (p.count == 0 || (rec.splittable && r >= MIN_SPLIT_LEN)) {
      place(p, rec, subtype, data.first(r));
      data = data.subspan(r);
      subtype = SUBTYPE_CONT;
    }
    ty_packer_flush(p);
  }
}

void ty_packer_flush(ty_packer& p) {
  if (!p.open) return;
  uint8_t* c = p.chunk.get();
  std::memset(c, 0, CHUNK_SIZE);
  uint32_t count = p.count + extra_records(p);
  // The extra record goes in the middle of the table and moves the later ones down by one: of 5
  // records, those at 0 and 1 stay, and a SEQ record at 3 is then indexed as 4.
  uint32_t at = p.oversize ? p.count / 2 : p.count;
  int32_t seq_index = p.seq_index;
  if (p.oversize && seq_index >= int32_t(at)) ++seq_index;
  chunk_header(p, c, count, seq_index);
  uint8_t* t = c + CHUNK_HDR_LEN;
  std::memcpy(t, p.table.get(), REC_HDR_LEN * at);
  if (p.oversize) {
    // Claims a whole chunk of payload, which cannot fit behind the header and the table; it
    // takes the time of its neighbour, so only its size is wrong.
    const uint8_t* near = p.table.get() + REC_HDR_LEN * (at ? at - 1 : 0);
    uint64_t time = p.count ? get64(near + 8) : p.last_time;
    record_header(t + REC_HDR_LEN * at, REC_TYPE_VIDEO, SUBTYPE_CONT, CHUNK_SIZE, time);
    ++p.oversize_records;
  }
  std::memcpy(t + REC_HDR_LEN * (at + extra_records(p)), p.table.get() + REC_HDR_LEN * at,
              REC_HDR_LEN * (p.count - at));
  // The payloads start behind all headers, the extra one included; they fit because room() and
  // header_fits() reserved its slot while records were being placed.
  std::memcpy(c + CHUNK_HDR_LEN + REC_HDR_LEN * count, p.payload.get(), p.used);
  ty_file_write_data(*p.file, c);
  ++p.data_chunks;
  p.open = false;
}
