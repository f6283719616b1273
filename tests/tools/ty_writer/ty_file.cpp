#include "tests/tools/ty_writer/ty_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr uint32_t TAR_MTIME = 1104537600;  // seconds; fixed so archives are reproducible

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

bool has_masters(const ty_file_layout& l) {
  return l.variant == ty_variant::ty_plus || (l.variant == ty_variant::tmf && l.tmf_masters);
}

bool listed(const std::vector<uint32_t>& v, uint32_t n) {
  return std::find(v.begin(), v.end(), n) != v.end();
}

// The byte count grows even when a write fails, so padding and offsets go on as if it had worked.
void put(ty_file& f, const uint8_t* p, size_t n) {
  if (n && std::fwrite(p, 1, n, f.out) != n) f.failed = true;
  f.bytes += n;
}

void put_zeros(ty_file& f, uint64_t n) {
  static const uint8_t zeros[TAR_BLOCK] = {};
  while (n) {
    size_t k = std::min<uint64_t>(n, sizeof zeros);
    put(f, zeros, k);
    n -= k;
  }
}

// A GNU tar header (magic "ustar  " and a zero byte) for a regular file.
void tar_header(uint8_t* h, const char* name, uint64_t size) {
  std::memset(h, 0, TAR_BLOCK);
  char* c = reinterpret_cast<char*>(h);
  std::snprintf(c, 100, "%s", name);
  std::snprintf(c + 100, 8, "%07o", 0644);
  std::snprintf(c + 108, 8, "%07o", 0);
  std::snprintf(c + 116, 8, "%07o", 0);
  // Eleven octal digits and a zero byte: 3000 is stored as 00000005670.
  std::snprintf(c + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(c + 136, 12, "%011o", TAR_MTIME);
  c[156] = '0';
  // Eight bytes take in the literal's closing zero.
  std::memcpy(c + 257, "ustar  ", 8);
  std::snprintf(c + 265, 32, "tivo");
  std::snprintf(c + 297, 32, "tivo");
  // The checksum is taken with its own field read as eight spaces.
  std::memset(c + 148, ' ', 8);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < TAR_BLOCK; ++i) sum += h[i];
  // The sum is at most 512 * 255, octal 377000, so six digits hold it. They and a zero byte fill
  // bytes 148 to 154.
  std::snprintf(c + 148, 8, "%06o", sum);
  c[155] = ' ';
}

// Metadata text of exactly `size` bytes: an XML document whose root element is filled out
// with lines of spaces, or the first `size` bytes of the shortest such document.
void write_showing_xml(ty_file& f, uint32_t size) {
  static const char head[] =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<TvBusMarshalledStruct><TvBusEnvelope><showing><program>"
      "<title>chunkmux test recording</title></program></showing>\n";
  static const char tail[] = "</TvBusEnvelope></TvBusMarshalledStruct>\n";
  const uint32_t head_len = sizeof head - 1, tail_len = sizeof tail - 1;
  auto text = [](const char* t) { return reinterpret_cast<const uint8_t*>(t); };
  if (size < head_len + tail_len) {
    put(f, text(head), std::min(size, head_len));
    if (size > head_len) put(f, text(tail), size - head_len);
    return;
  }
  put(f, text(head), head_len);
  uint8_t line[64];
  std::memset(line, ' ', sizeof line);
  line[sizeof line - 1] = '\n';
  for (uint32_t left = size - head_len - tail_len; left;) {
    uint32_t n = std::min<uint32_t>(left, sizeof line);
    // Takes the end of the line buffer, so a short piece also closes with a newline: 70 bytes left
    // become 63 spaces and a newline, then 5 spaces and a newline.
    put(f, line + sizeof line - n, n);
    left -= n;
  }
  put(f, text(tail), tail_len);
}

void pad_to(ty_file& f, uint64_t multiple) {
  // The outer remainder makes the padding 0 when the position is already a multiple. After a
  // header and 3000 bytes of XML the position is 3512, so 72 zeros follow.
  put_zeros(f, (multiple - f.bytes % multiple) % multiple);
}

// The part header: the file id, the payload kind and the chunk size; a master chunk adds its
// segment length.
void build_part_header(ty_file& f) {
  uint8_t* c = f.scratch.get();
  std::memset(c, 0, CHUNK_SIZE);
  put32(c, TIVO_PES_FILEID);
  put32(c + 4, f.layout.master_kind);
  put32(c + 8, CHUNK_SIZE);
}

void build_master(ty_file& f) {
  build_part_header(f);
  put32(f.scratch.get() + 12, f.layout.segment_chunks * 256 + 4);
}

// Long-form header claiming GARBAGE_RECORD_COUNT records, then bytes of a fixed pseudo-random
// sequence (xorshift32 seeded by the position) where record headers would be.
void build_garbage(ty_file& f, uint32_t position) {
  uint8_t* c = f.scratch.get();
  uint32_t x = 0x9E3779B9u ^ position;
  // Starts behind the four header bytes, which are set after the loop.
  for (uint32_t i = 4; i < CHUNK_SIZE; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c[i] = uint8_t(x);
  }
  c[0] = uint8_t(GARBAGE_RECORD_COUNT);
  c[1] = uint8_t(GARBAGE_RECORD_COUNT >> 8);
  // The packer's long header has the same two bytes when there is no index; bit 7 of byte 3 marks
  // the long form.
  c[2] = 0xFF;
  c[3] = 0xFF;
}

// Inserted chunks take no number of their own, so the numbering stays that of the undamaged file.
// A position listed twice gets two chunks, and zero chunks come before garbage ones.
void write_inserted(ty_file& f, uint32_t position) {
  for (uint32_t n : f.damage.zero) {
    if (n != position) continue;
    std::memset(f.scratch.get(), 0, CHUNK_SIZE);
    put(f, f.scratch.get(), CHUNK_SIZE);
    ++f.inserted_chunks;
    ++f.chunks;
  }
  for (uint32_t n : f.damage.garbage) {
    if (n != position) continue;
    build_garbage(f, position);
    put(f, f.scratch.get(), CHUNK_SIZE);
    ++f.inserted_chunks;
    ++f.chunks;
  }
}

// Every chunk of the undamaged file passes here and takes the next number.
void emit(ty_file& f, const uint8_t* chunk) {
  uint32_t n = f.next_index++;
  write_inserted(f, n);
  // A dropped chunk has already used up its number, and chunks inserted in front of it are still
  // written.
  if (listed(f.damage.drop, n)) {
    ++f.dropped_chunks;
    return;
  }
  put(f, chunk, CHUNK_SIZE);
  ++f.chunks;
}

bool fail(std::string* error, const std::string& what) {
  if (error) *error = what + ": " + std::strerror(errno);
  return false;
}

}  // namespace

// Keeps scratch and last_data allocated; have_last_data going false stops a new file from
// repeating the old file's chunk.
void ty_file::reset() {
  out = nullptr;
  layout = ty_file_layout();
  damage = ty_file_damage();
  next_index = 0;
  seg_fill = 0;
  have_last_data = false;
  bytes = ty_offset = ty_member_at = 0;
  chunks = master_chunks = junk_chunks = inserted_chunks = dropped_chunks = 0;
  failed = false;
}

bool ty_file_open(ty_file& f, const std::string& path, const ty_file_layout& layout,
                  const ty_file_damage& damage, std::string* error) {
  f.reset();
  f.layout = layout;
  f.damage = damage;
  if (!f.scratch) f.scratch = std::make_unique<uint8_t[]>(CHUNK_SIZE);
  if (!f.last_data) f.last_data = std::make_unique<uint8_t[]>(CHUNK_SIZE);
  f.out = std::fopen(path.c_str(), "wb");
  if (!f.out) return fail(error, "cannot create " + path);
  if (layout.variant != ty_variant::tmf) return true;
  uint8_t h[TAR_BLOCK];
  tar_header(h, TMF_XML_NAME, layout.xml_size);
  put(f, h, TAR_BLOCK);
  write_showing_xml(f, layout.xml_size);
  pad_to(f, TAR_BLOCK);
  // The TY member's size is known at the end; its header is written again then.
  f.ty_member_at = f.bytes;
  put_zeros(f, TAR_BLOCK);
  f.ty_offset = f.bytes;
  return true;
}

uint32_t ty_file_begin_data(ty_file& f) {
  if (!has_masters(f.layout)) {
    if (f.layout.part_header && f.next_index == 0) {
      build_part_header(f);
      emit(f, f.scratch.get());
      ++f.master_chunks;
    }
    return f.next_index;
  }
  if (f.seg_fill >= f.layout.segment_chunks) {
    for (uint32_t j = 0; j < f.layout.junk_chunks && f.have_last_data; ++j) {
      emit(f, f.last_data.get());
      ++f.junk_chunks;
    }
    f.seg_fill = 0;
  }
  if (f.seg_fill == 0) {
    build_master(f);
    emit(f, f.scratch.get());
    ++f.master_chunks;
    f.seg_fill = 1;
  }
  return f.next_index;
}

void ty_file_write_data(ty_file& f, const uint8_t* chunk) {
  emit(f, chunk);
  // Copied even when emit dropped the chunk, so junk chunks can repeat data that is absent from
  // the file.
  std::memcpy(f.last_data.get(), chunk, CHUNK_SIZE);
  f.have_last_data = true;
  ++f.seg_fill;
}

bool ty_file_finish(ty_file& f, std::string* error) {
  // Inserted chunks numbered past the last chunk go at the end, in number order.
  std::vector<uint32_t> late;
  for (uint32_t n : f.damage.zero)
    if (n >= f.next_index) late.push_back(n);
  for (uint32_t n : f.damage.garbage)
    if (n >= f.next_index) late.push_back(n);
  std::sort(late.begin(), late.end());
  // One write_inserted call handles every entry for its number, so each number may be passed only
  // once. With 50 twice in zero and once in garbage, a single call writes all three chunks.
  late.erase(std::unique(late.begin(), late.end()), late.end());
  for (uint32_t n : late) write_inserted(f, n);
  if (f.layout.variant == ty_variant::tmf) {
    // Taken before the padding and the trailer, which do not belong to the member; inserted chunks
    // do count.
    uint64_t ty_size = f.bytes - f.ty_offset;
    pad_to(f, TAR_BLOCK);
    // Two zero blocks mark the end of a tar archive.
    put_zeros(f, 2 * TAR_BLOCK);
    pad_to(f, TAR_RECORD);
    uint8_t h[TAR_BLOCK];
    tar_header(h, TMF_TY_NAME, ty_size);
    // Overwrites the zero block reserved at open. It bypasses put because these bytes are already
    // counted.
    if (std::fseek(f.out, long(f.ty_member_at), SEEK_SET) != 0 ||
        std::fwrite(h, 1, TAR_BLOCK, f.out) != TAR_BLOCK)
      f.failed = true;
  }
  // Buffered data has to reach the file before the cut, or a later flush could write past it.
  if (std::fflush(f.out) != 0) f.failed = true;
  // The cut comes after the header rewrite, so a shortened archive still states the full member
  // size. A limit at or past the end changes nothing.
  if (f.damage.truncate_at && f.damage.truncate_at < f.bytes) {
    if (ftruncate(fileno(f.out), off_t(f.damage.truncate_at)) != 0) f.failed = true;
    f.bytes = f.damage.truncate_at;
  }
  bool ok = !f.failed;
  // Closing can still report a write error, so its result counts too.
  if (std::fclose(f.out) != 0) ok = false;
  f.out = nullptr;
  if (!ok) return fail(error, "cannot write the recording");
  return true;
}
