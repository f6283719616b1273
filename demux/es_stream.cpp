#include "demux/es_stream.h"

#include <cstring>

#include "common/clock.h"
#include "common/diag.h"
#include "common/settings.h"
#include "demux/audio.h"
#include "demux/offset.h"
#include "demux/video.h"

namespace mux {

es_stream vstream;
es_stream astream;
es_stream tstream;
demux_state demux;

namespace {

constexpr const char* DEMUX_VERSION = "1.0";
// Bytes kept by a squeeze that are moved to the storage's start at once: a transport stream's
// video keeps at most a packet's payload behind a picture, a TY record far more.
constexpr uint32_t SQUEEZE_COPY_LIMIT = 4096;

// A zeroed stream with its own zeroed buffer.
template <typename Storage>
void create_stream(es_stream& stream, const char* name, Storage& storage, uint32_t size) {
  stream = es_stream{};
  stream.last_pts = PTS_NONE;
  stream.name = name;
  storage.assign(size, 0);
  stream.buf = storage.data();
  stream.bufsiz = size;
}

}  // namespace

void demux_state::reset() {
  cfg = nullptr;
  reader = nullptr;
  demand = nullptr;
  vstream = es_stream{};
  astream = es_stream{};
  tstream = es_stream{};
  input_ended = false;
  scrambled = false;
  caption_sink = nullptr;
  caption_ctx = nullptr;
  video_es.reset();
  audio_state.reset();
  offsets.reset();
}

void demux_init(settings& s, const container_reader& reader) {
  // Only the addresses are kept, so both objects must outlive their use through demux.
  demux.cfg = &s;
  demux.reader = &reader;
  if (reporting()) log_printf("Demuxer version %s\n", DEMUX_VERSION);
  if (reader.init) reader.init();
  es_create_streams();
}

void es_create_streams() {
  create_stream(astream, "Audio", demux.audio_buf, AUDIO_BUFSIZ);
  create_stream(vstream, "Video", demux.video_buf, VIDEO_BUFSIZ);
  vstream.stream_id = VIDEO_STREAM_ID;
  vstream.storage = &demux.video_buf;
}

void tstream_alloc() {
  create_stream(tstream, "transport", demux.transport_buf, TRANSPORT_BUFSIZ);
}

void es_append(es_stream& stream, const uint8_t* bytes, uint32_t count) {
  if (debug(DBG_b)) log_printf("Buffering %d %s at %d\n", count, stream.name, stream.idx_end);
  // Tests the held bytes alone, since es_make_room can reclaim the dropped ones in front. The sum
  // is 64-bit so that a huge count cannot wrap past the test.
  if (uint64_t{stream.idx_end} + count > stream.bufsiz)
    fatal("Cannot fit %s buffer, size %d offset %d", stream.name, count, stream.idx_end);
  if (count == 0) return;
  // This may change buf, so the destination is worked out only afterwards.
  es_make_room(stream, count);
  std::memcpy(stream.buf + stream.idx_end, bytes, count);
  stream.idx_end += count;
}

namespace {

// The held bytes moved to the start of the storage.
void move_to_storage_start(es_stream& stream) {
  uint8_t* storage = stream.buf - stream.window;
  std::memmove(storage, stream.buf, stream.idx_end);
  stream.buf = storage;
  stream.window = 0;
}

}  // namespace

void es_squeeze(es_stream& stream) {
  if (debug(DBG_b)) log_printf("Stream %s Squeezing %d from buffer\n", stream.name, stream.nextfrm);
  // nextfrm must not exceed idx_end, or idx_end wraps. With nextfrm 3000 and idx_end 5000, buf
  // advances by 3000 and 2000 bytes stay held, few enough to be moved back at once.
  stream.buf += stream.nextfrm;
  stream.window += stream.nextfrm;
  stream.idx_end -= stream.nextfrm;
  stream.nextfrm = 0;
  // A few bytes are cheaper to move now than the whole window later.
  if (stream.idx_end <= SQUEEZE_COPY_LIMIT) move_to_storage_start(stream);
}

void es_make_room(es_stream& stream, uint32_t n) {
  if (uint64_t{stream.window} + stream.idx_end + n > stream.bufsiz) move_to_storage_start(stream);
}

void es_cut(es_stream& stream, uint32_t at, uint32_t count) {
  uint32_t behind = stream.idx_end - at - count;
  // With idx_end 1000, at 100 and count 50, 850 bytes lie behind, so the 100 in front move up and
  // buf advances by 50. Either way the byte once at 150 ends up at 100.
  if (at < behind) {
    // The bytes in front are fewer: they move up over the cut, and buf with them.
    std::memmove(stream.buf + count, stream.buf, at);
    stream.buf += count;
    stream.window += count;
  } else {
    std::memmove(stream.buf + at, stream.buf + at + count, behind);
  }
  stream.idx_end -= count;
  // The caller needs nextfrm to be at least count, as the subtraction is unsigned.
  stream.nextfrm -= count;
}

namespace {

void hand_over(es_stream& stream, const uint8_t* bytes, uint32_t count, uint32_t frames_before,
               unit_bytes* storage) {
  if (debug(DBG_i)) log_printf("Writing %d to stream %s\n", count, stream.name);
  if (count == 0 || !stream.deliver) return;
  es_unit unit{bytes,
               count,
               stream.unit_pts,
               stream.unit_dts,
               stream.stream_id,
               stream.info.bitrate,
               offsets.datarate_done,
               frames_before,
               storage};
  stream.deliver(stream.deliver_ctx, unit);
}

// The receiver took the storage, which `held` (the bytes from buf on) lay in, and left another
// buffer in its place: the bytes behind the delivered ones move over to its start.
void move_to_new_storage(es_stream& stream, const uint8_t* held) {
  unit_bytes& storage = *stream.storage;
  if (storage.size() < stream.bufsiz) {
    storage.clear();  // nothing in it is kept: growing it copies nothing
    storage.resize(stream.bufsiz);
  }
  uint32_t kept = stream.idx_end - stream.nextfrm;
  std::memcpy(storage.data(), held + stream.nextfrm, kept);
  stream.buf = storage.data();
  stream.window = 0;
  stream.idx_end = kept;
  stream.nextfrm = 0;
}

// Handing over the storage with a unit saves its copy and costs the move of what lies behind.
bool offers_storage(const es_stream& stream, uint32_t count, uint32_t offset) {
  return stream.storage && count > 0 && stream.idx_end - stream.nextfrm < count &&
         stream.nextfrm >= offset + count;
}

}  // namespace

void es_hand_over(es_stream& stream, const uint8_t* bytes, uint32_t count, uint32_t frames_before) {
  hand_over(stream, bytes, count, frames_before, nullptr);
}

void es_deliver(es_stream& stream, uint32_t count, uint32_t offset) {
  if (!offers_storage(stream, count, offset)) {
    hand_over(stream, stream.buf + offset, count, 0, nullptr);
    return es_squeeze(stream);
  }
  const uint8_t* held = stream.buf;
  const uint8_t* storage = stream.storage->data();
  hand_over(stream, held + offset, count, 0, stream.storage);
  if (stream.storage->data() == storage) return es_squeeze(stream);  // not taken
  move_to_new_storage(stream, held);
}

bool noop_deliver(void*, const es_unit&) {
  return true;
}

void es_end_of_input() {
  if (demux.input_ended) return;
  demux.input_ended = true;
  video_flush();
  audio_flush();
}

void stamp_unit(es_stream& stream) {
  stream.unit_pts = stream.last_pts;
  stream.unit_dts = stream.last_dts;
  // PTS_NONE is left unshifted, or it would turn into an ordinary time.
  if (stream.unit_pts != PTS_NONE) stream.unit_pts = pts_sub(stream.unit_pts, offsets.ts_base);
  if (stream.stream_id != VIDEO_STREAM_ID) return;
  stream.unit_dts = pts_sub(stream.unit_dts, offsets.ts_base);
  // A PTS marks one picture only; the next gets PTS_NONE unless a new one has arrived.
  stream.last_pts = PTS_NONE;
}

void es_deliver_caption(const caption_pair& pair, uint64_t pts) {
  if (!demux.caption_sink) return;
  demux.caption_sink(demux.caption_ctx, pair, pts_sub(pts, offsets.ts_base) * TICKS_PER_PTS);
}

void report_position() {
  const container_reader* r = demux.reader;
  if (!demux.cfg || !r || !r->position_unit) return;
  log_printf("%s %d\n", r->position_unit, r->position ? r->position() : 0);
}

es_snapshot es_save() {
  // Copies the records with their buf pointers, not the bytes, so the storage must not be
  // reallocated before es_restore.
  return {vstream, astream};
}

namespace {

void restore_stream(es_stream& stream, const es_stream& saved) {
  stream_info learned = stream.info;
  stream = saved;
  stream.info = learned;
  stream.finder.reset();
}

}  // namespace

void es_restore(const es_snapshot& saved) {
  restore_stream(vstream, saved.video);
  restore_stream(astream, saved.audio);
  video_es.dropping = false;
  audio_state.restart();
}

}  // namespace mux
