#include "demux_ty/chunk_scan.h"

#include "parsers/video.h"

#include <cstring>

#include "common/bytes.h"
#include "common/damage.h"
#include "common/diag.h"
#include "common/input_io.h"
#include "common/settings.h"
#include "demux/es_stream.h"
#include "demux/input_kind.h"
#include "demux_ty/transport_chunk.h"
#include "demux_ty/ty_record.h"
#include "parsers/video.h"

namespace mux {

namespace {

constexpr uint32_t TAR_BLOCK = 512;
constexpr uint32_t TAR_SIZE_FIELD = 124;  // octal text, 12 bytes
constexpr uint32_t TAR_SIZE_DIGITS = 12;
constexpr uint32_t TAR_MAGIC_FIELD = 257;
constexpr char TAR_MAGIC[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};  // GNU form
constexpr char METADATA_MEMBER[12] = "showing.xml";
constexpr uint32_t MASTER_TRANSPORT = 3;  // word at byte 4: chunks carry transport packets

// The member size: octal digits within the 12-byte field, leading blanks allowed; -1 without.
int64_t tar_member_size(const uint8_t* field) {
  uint32_t i = 0;
  while (i < TAR_SIZE_DIGITS && field[i] == ' ') ++i;
  int64_t size = 0;
  bool digits = false;
  for (; i < TAR_SIZE_DIGITS && field[i] >= '0' && field[i] <= '7'; ++i) {
    size = size * 8 + (field[i] - '0');
    digits = true;
  }
  return digits ? size : -1;
}

// The next chunk to hand out: a cached copy, or one read into the buffer named by buf_index.
const uint8_t* take_next_chunk(int fd) {
  if (ty.cache_next < ty.cache_head.size()) return ty.cache_head[ty.cache_next++].get();
  if (ty.at_eof) return nullptr;
  uint8_t* buffer = ty.chunk_buf[ty.buf_index].data();
  read_chunk(fd, buffer);
  return ty.at_eof ? nullptr : buffer;
}

uint64_t segment_end() {
  return uint64_t{ty.seg_start} + ty.seg_len;
}

bool skip_junk(bool past, bool expected_text) {
  if (debug(DBG_r)) {
    log_printf("Skipping junk payload chunk: %d", ty.chunk_no);
    if (expected_text && past) log_printf("(expected)");
    log_printf("\n");
  }
  return true;
}

void parse_current_chunk() {
  if (is_master_chunk(ty.cur_chunk)) return master_chunk();
  chunk_layout_of(ty.cfg->input_type).parse_header();
}

}  // namespace

bool is_master_chunk(const uint8_t* chunk) {
  return get32(chunk) == MASTER_CHUNK_MAGIC;
}

void note_input_head(const settings* s, const uint8_t* bytes, size_t got) {
  if (ty.head_taken) return;
  ty.head_taken = true;
  ty.head_len = static_cast<uint32_t>(got < ty.head.size() ? got : ty.head.size());
  std::memcpy(ty.head.data(), bytes, ty.head_len);
  input_kind found = sniff_input({ty.head.data(), ty.head_len});
  bool other_kind = found == input_kind::transport_stream || found == input_kind::program_stream;
  if (s && other_kind) refuse_input(*s, found, input_kind::ty_recording);
}

void read_chunk(int fd, uint8_t* buffer) {
  size_t got = read_full(fd, buffer, CHUNK_SIZE);
  note_input_head(ty.cfg, buffer, got);
  if (got < CHUNK_SIZE) ty.at_eof = true;
  if (ty.at_eof) return;
  int64_t n = tar_skip_len(buffer);
  if (n <= 0) return;
  if (debug(DBG_r)) log_printf("Skipping tar data\n");
  ty.tar_seen = true;
  size_t kept = CHUNK_SIZE - static_cast<size_t>(n);
  std::memmove(buffer, buffer + n, kept);
  if (read_full(fd, buffer + kept, static_cast<size_t>(n)) < static_cast<size_t>(n))
    ty.at_eof = true;
}

int64_t tar_skip_len(const uint8_t* chunk) {
  uint64_t p = 0;
  int64_t skip = 0;
  while (p + TAR_BLOCK <= CHUNK_SIZE &&
         std::memcmp(chunk + p + TAR_MAGIC_FIELD, TAR_MAGIC, sizeof TAR_MAGIC) == 0) {
    int64_t size = tar_member_size(chunk + p + TAR_SIZE_FIELD);
    if (size <= 0) return -1;
    int64_t rounded = (size + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK;
    skip += TAR_BLOCK;
    if (std::memcmp(chunk + p, METADATA_MEMBER, sizeof METADATA_MEMBER) != 0) return skip;
    if (rounded > CHUNK_SIZE) return -1;
    skip += rounded;
    p += TAR_BLOCK + static_cast<uint64_t>(rounded);
  }
  return -1;
}

bool advance_chunk(int fd) {
  // Discovery cached the chunks it read and the one read ahead: once the main pass is a
  // chunk past them, every copy has been handed out.
  if (!ty.cache_head.empty() && ty.chunk_no > ty.cache_head.size() + 1) {
    ty.cache_head.clear();  // every copy has been handed out by now
    ty.cache_next = NO_CACHED_CHUNK;
  }
  if (!ty.next_chunk) {
    ty.next_chunk = take_next_chunk(fd);
    if (!ty.next_chunk) return false;
  }
  ty.cur_chunk = ty.next_chunk;
  ty.buf_index = 1 - ty.buf_index;
  ty.next_chunk = take_next_chunk(fd);
  if (!ty.cur_chunk) return false;
  ty.rec_count = 0;
  ty.rec_index = 0;
  bool past = ty.master_seen && ty.chunk_no >= segment_end();
  if (ty.next_chunk && is_master_chunk(ty.next_chunk)) {
    if (ty.master_seen && ty.chunk_no == segment_end() - 1) {
      if (debug(DBG_r)) log_printf("Keeping payload chunk: %d\n", ty.chunk_no);
      ty.master_seen = false;
    } else {
      ty.master_seen = false;
      return skip_junk(past, true);
    }
  }
  if (past) return skip_junk(past, false);
  parse_current_chunk();
  return true;
}

void master_chunk() {
  const uint8_t* c = ty.cur_chunk;
  ty.seg_len = (get32(c + 12) - 4) / 256;
  if (get32(c + 4) == MASTER_TRANSPORT) {
    ty.cfg->input_type = INPUT_TY_TS;
    ty_transport_init();
  }
  ty.master_seen = true;
  ty.segmented = true;
  ty.seg_start = ty.chunk_no;
  if (debug(DBG_r)) log_printf("Skipping master chunk.  Segment len: %u\n", ty.seg_len);
}

namespace {

constexpr uint64_t LOW_DEF_RATE = 0x32000;  // lowest expected byte rates, bytes/s
constexpr uint64_t HIGH_DEF_RATE = 0x80000;

// The time gap allowed between chunks: one chunk at the lowest byte rate expected for the
// video's definition.
uint64_t chunk_gap_limit_ns() {
  uint64_t rate = video_parser.video_low_def ? LOW_DEF_RATE : HIGH_DEF_RATE;
  return (CHUNK_SIZE / (rate / 8)) * 1000000000ULL;
}

}  // namespace

bool chunk_time_ok(uint64_t t) {
  if (ty.chunk_gap_limit == 0 && vstream.locked) ty.chunk_gap_limit = chunk_gap_limit_ns();
  uint64_t limit = ty.chunk_gap_limit;
  uint64_t delta = t > ty.last_chunk_time ? t - ty.last_chunk_time : ty.last_chunk_time - t;
  bool passes = ty.last_chunk_time == 0 || limit == 0 || delta <= limit;
  if (!passes) {
    uint32_t c = ty.discont_count++;
    // Past the end of the segment (a plain recording's 4095th chunk and on) the rejection is
    // silent, but counted, so that a lasting jump is still taken as the new time base.
    bool silent = ty.chunk_no >= segment_end();
    if (c < 2 && !silent) {
      if (debug(DBG_VERBOSE))
        log_printf("Warning: Skipping chunk %d due to timestamp discontinuity,", ty.chunk_no);
      print_ns_time(" delta: ", delta, "\n");
      if (debug(DBG_T)) {
        print_ns_time("  Last valid chunk timestamp: ", ty.last_chunk_time, "\n");
        print_ns_time("  This chunk: ", t, "\n");
      }
    }
    if (c < 3) {
      note_damage(damage_kind::chunks_skipped, 1);
      return false;
    }
    if (debug(DBG_VERBOSE))
      log_printf("Warning: Attempting resync due to repeated time discontinuity, at chunk %d\n",
                 ty.chunk_no);
  }
  ty.discont_count = 0;
  ty.last_chunk_time = t;
  return true;
}

}  // namespace mux
