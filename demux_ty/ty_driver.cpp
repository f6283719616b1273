#include "demux_ty/ty_driver.h"

#include <cstring>

#include "common/diag.h"
#include "common/input_io.h"
#include "common/interrupt.h"
#include "common/settings.h"
#include "demux/es_stream.h"
#include "demux/input_kind.h"
#include "demux/offset.h"
#include "demux/replay.h"
#include "demux_ts/ts_packet.h"
#include "demux_ty/chunk_scan.h"
#include "demux_ty/transport_chunk.h"
#include "demux_ty/ty_record.h"

namespace mux {

const container_reader TY_READER = {
    .init = ty_alloc,
    .skip_start = ty_skip_start,
    .sync_scan = ty_sync_scan,
    .refill = ty_refill,
    .position = ty_position,
    .position_unit = "Chunk",
    .facts = ty_facts,
};

namespace {

constexpr uint32_t DISCOVERY_CHUNKS = DISCOVERY_BYTES / CHUNK_SIZE;

void keep_copy(const uint8_t* chunk) {
  auto copy = std::make_unique<uint8_t[]>(CHUNK_SIZE);
  std::memcpy(copy.get(), chunk, CHUNK_SIZE);
  ty.cache_head.push_back(std::move(copy));
}

// One unit of the chunk's work by input type; -1 drops the rest of the chunk.
int chunk_work() {
  return chunk_layout_of(ty.cfg->input_type).work();
}

void finish_chunk() {
  ++ty.chunk_no;
  ty.rec_index = ty.rec_count = 0;
}

bool at_chunk_limit() {
  return ty.cfg->process_count != 0 && ty.chunk_no == static_cast<uint32_t>(ty.cfg->process_count);
}

// Processes and keeps chunks until the streams are known or a bound is reached.
discovery_end scan_for_streams(const settings& s) {
  uint32_t scanned = 0;
  while (scan_chunk(s.in_fd)) {
    keep_copy(ty.cur_chunk);
    if (offsets.datarate_done) break;
    if (discovery_time_spent()) return discovery_end::time_spent;
    if (++scanned == DISCOVERY_CHUNKS) return discovery_end::bytes_spent;
  }
  return discovery_end::input_ended;
}

// After a failed discovery: an empty input, or one in which neither stream showed anything and
// that does not look like a TY recording either, is refused as no TY recording.
void refuse_unless_ty() {
  input_kind found = sniff_input({ty.head.data(), ty.head_len});
  bool other_kind = found != input_kind::ty_recording && found != input_kind::unknown;
  bool nothing_found = !vstream.pts_seen && !astream.pts_seen && found == input_kind::unknown;
  if (other_kind || nothing_found) refuse_input(*ty.cfg, found, input_kind::ty_recording);
}

}  // namespace

void ty_alloc() {
  ty.reset();
  ty_ts.reset();
  for (page_bytes& b : ty.chunk_buf) b.assign(CHUNK_SIZE, 0);
}

void ty_skip_start(const settings& s) {
  // A .tmf archive's chunks are counted from the TY data behind its tar headers.
  uint8_t* probe = ty.chunk_buf[0].data();
  size_t got = read_full(s.in_fd, probe, CHUNK_SIZE);
  note_input_head(&s, probe, got);
  std::memset(probe + got, 0, CHUNK_SIZE - got);
  int64_t data_start = tar_skip_len(probe);
  if (data_start < 0) data_start = 0;
  advance_input(s.in_fd, static_cast<off_t>(got),
                data_start + static_cast<off_t>(s.skip_count) * CHUNK_SIZE);
}

bool scan_chunk(int fd) {
  if (ty.rec_index == ty.rec_count && !advance_chunk(fd)) return false;
  while (ty.rec_index != ty.rec_count)
    if (chunk_work() == -1) break;
  finish_chunk();
  return true;
}

void ty_sync_scan(settings& s) {
  ty.cfg = &s;
  if (s.input_type == INPUT_TY_TS) ty_transport_init();
  es_snapshot before = es_save();
  discovery_end end = scan_for_streams(s);
  if (!offsets.datarate_done) {
    if (!interrupt_pending()) refuse_unless_ty();
    discovery_failed(end);
  }
  if (ty.next_chunk) keep_copy(ty.next_chunk);
  note_discovery_reach(ty.chunk_no);
  ty.cache_next = 0;
  ty.chunk_no = 0;
  ty.buf_index = 0;
  ty.cur_chunk = ty.next_chunk = nullptr;
  es_restore(before);
  ty.chunk_gap_limit = 0;  // the main pass locks on its first sequence header again
  ty_transport_restart();
}

bool ty_step() {
  while (ty.rec_index == ty.rec_count) {
    if (!advance_chunk(ty.cfg->in_fd)) {
      ty_end_of_input();
      return false;
    }
    if (ty.rec_count != 0) break;
    ++ty.chunk_no;  // a skipped, junk, master or garbage chunk
    if (at_chunk_limit()) return false;
  }
  if (chunk_work() == -1 || ty.rec_index == ty.rec_count) finish_chunk();
  return true;
}

bool ty_refill() {
  if (at_chunk_limit()) return false;
  return ty_step();
}

uint32_t ty_position() {
  return ty.chunk_no;
}

container_facts ty_facts() {
  container_facts f;
  if (ty.cfg && ty.cfg->input_type == INPUT_TY_TS) {
    f.kind = "TS-in-TY";
    f.packet_size = MPEG_TS_LEN;
    f.video_pid = ts_pkt.video_track.pid;
    f.audio_pid = ts_pkt.audio_track.pid;
  } else {
    f.kind = ty.tar_seen ? "TMF" : ty.segmented ? "TY+" : "TY";
  }
  return f;
}

}  // namespace mux
