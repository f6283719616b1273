/*
 * Lays out TY chunks byte by byte and sets up the reader on a file made of them. Each builder
 * starts from a zeroed chunk of CHUNK_SIZE bytes and fills in only the fields it needs; file_of
 * then joins such chunks into the bytes the fixture writes to a temporary file. The fixture opens
 * that file and links the shared demux and ty state to its own cfg, so it has to outlive every use
 * of the reader, and two of them must not be alive together.
 */
#include "tests/demux_ty/ty_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/bytes.h"
#include "common/diag.h"
#include "demux/es_stream.h"
#include "demux_ty/ty_driver.h"
#include "demux_ty/ty_record.h"
#include "parsers/video.h"
#include "tests/support/test_support.h"

using namespace mux;

// All headers come first and the payloads follow in the same order: with two records the first
// payload starts at 4 + 2 * 16 = 36. The count is one byte, so at most 255 records, and the caller
// keeps headers and payloads within CHUNK_SIZE.
chunk_bytes records_chunk(const std::vector<ty_rec>& records) {
  chunk_bytes c(CHUNK_SIZE, 0);
  c[0] = static_cast<uint8_t>(records.size());
  c[1] = 0xFF;
  size_t pay = 4 + 16 * records.size();
  for (size_t i = 0; i < records.size(); ++i) {
    const ty_rec& r = records[i];
    uint8_t* h = c.data() + 4 + 16 * i;
    uint32_t size = static_cast<uint32_t>(r.payload.size());
    // The size is 20 bits wide: 0x1234 puts 0x0123 here and its last digit 4 in the high half of
    // h[2]. The subtype shares that byte, so it must stay below 16.
    put16(h, size >> 4);
    h[2] = static_cast<uint8_t>(((size & 0xF) << 4) | r.subtype);
    h[3] = r.type;
    put32(h + 8, static_cast<uint32_t>(r.time_ns >> 32));
    put32(h + 12, static_cast<uint32_t>(r.time_ns));
    std::copy(r.payload.begin(), r.payload.end(), c.begin() + static_cast<long>(pay));
    pay += size;
  }
  return c;
}

chunk_bytes master_chunk_of(uint32_t seg_len, bool transport) {
  chunk_bytes c(CHUNK_SIZE, 0);
  put32(c.data(), MASTER_CHUNK_MAGIC);
  put32(c.data() + 4, transport ? 3 : 2);
  put32(c.data() + 8, CHUNK_SIZE);
  // The segment length sits above a low byte of 4: 3 chunks give 3 * 256 + 4 = 772.
  put32(c.data() + 12, seg_len * 256 + 4);
  return c;
}

chunk_bytes claiming_chunk(uint16_t count) {
  chunk_bytes c(CHUNK_SIZE, 0);
  // The count is stored low byte first, so 0x0102 becomes 02 01. No record is written, so the
  // claimed headers read as zeros.
  c[0] = static_cast<uint8_t>(count);
  c[1] = static_cast<uint8_t>(count >> 8);
  c[2] = 0xFF;
  c[3] = 0xFF;
  return c;
}

chunk_bytes cc_chunk(uint64_t time_ns) {
  return records_chunk({{1, 0, {0x80, 0x80}, time_ns}});
}

std::vector<uint8_t> file_of(const std::vector<chunk_bytes>& chunks) {
  std::vector<uint8_t> out;
  for (const chunk_bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

ty_fixture::ty_fixture(const std::vector<uint8_t>& file, input_type_code input_type) {
  diag.reset();
  demux.reset();
  video_parser.reset();
  path_ = make_temp_dir("ty") + "/rec.ty";
  write_file(path_, std::string(file.begin(), file.end()));
  ty_alloc();
  es_create_streams();
  cfg.input_type = input_type;
  cfg.in_fd = open(path_.c_str(), O_RDONLY);
  demux.cfg = &cfg;
  demux.reader = &TY_READER;
  ty.cfg = &cfg;
}

ty_fixture::~ty_fixture() {
  close(cfg.in_fd);
  unlink(path_.c_str());
  demux.reset();
}
