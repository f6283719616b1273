#include "demux_ty/ty_record.h"

#include <algorithm>
#include <cinttypes>

#include "common/bytes.h"
#include "common/damage.h"
#include "common/diag.h"
#include "common/settings.h"
#include "demux/audio.h"
#include "demux/es_stream.h"
#include "demux/video.h"
#include "demux_ty/chunk_scan.h"
#include "demux_ty/transport_chunk.h"

namespace mux {

ty_state ty;

namespace {

constexpr uint8_t TYPE_VIDEO = 0xE0;
constexpr uint8_t TYPE_AUDIO = 0xC0;
constexpr uint8_t TYPE_CLOSED_CAPTION = 1;
constexpr uint8_t TYPE_XDS = 2;
// ns = 90 kHz ticks x 100000 / 9.
constexpr uint64_t NS_PER_PTS_TICK_NUM = 100000;
constexpr uint64_t NS_PER_PTS_TICK_DEN = 9;
constexpr uint64_t PTS_WRAP_MASK = (uint64_t{1} << 33) - 1;
constexpr uint8_t SUBTYPE_CONTINUED = 2;
constexpr uint8_t SUBTYPE_SPECIAL = 0xE;
constexpr uint8_t AUDIO_SUBTYPE_MPEG = 3;
constexpr uint8_t AUDIO_SUBTYPE_MPEG_SA = 4;
constexpr uint8_t AUDIO_SUBTYPE_AC3 = 9;
constexpr uint32_t VIDEO_DUMP_BYTES = 48;
constexpr uint32_t MIN_AUDIO_RECORD = 6;
constexpr uint16_t NO_RECORDS = 0xFFFF;
constexpr uint16_t GARBAGE_COUNT_BITS = 0xF000;

struct record_header {
  uint32_t size;
  uint8_t subtype;
  uint8_t type;
  uint64_t time;
};

// The size spans 20 bits: 0x0012 from get16 and a third byte of 0x36 give size 0x123 (291) and
// subtype 6. A set top bit in the first byte means size 0. The result can exceed a chunk, so
// ty_record checks it.
record_header read_record_header(const uint8_t* p) {
  record_header h;
  h.size = p[0] & 0x80 ? 0 : (uint32_t{get16(p)} << 4) | (p[2] >> 4);
  h.subtype = p[2] & 0x0F;
  h.type = p[3];
  h.time = (uint64_t{get32(p + 8)} << 32) | get32(p + 12);
  return h;
}

const char* video_subtype_name(uint8_t subtype) {
  switch (subtype) {
    case 2:
      return "CONT";
    case 6:
      return "PES HDR";
    case 7:
      return "SEQ";
    case 8:
      return "I_FRAME";
    case 10:
      return "P_FRAME";
    case 11:
      return "B_FRAME";
    case 12:
      return "GOP_FRAME";
    default:
      return "Unknown";
  }
}

const char* audio_subtype_name(uint8_t subtype) {
  switch (subtype) {
    case 2:
      return "Continued";
    case 3:
      return "MPEG2";
    case 4:
      return "MPEG2 SA";
    case 9:
      return "AC3";
    default:
      return "Unknown";
  }
}

const char* special_record_name(uint8_t type) {
  switch (type) {
    case 1:
      return "Closed caption";
    case 2:
      return "Extended Data Service XDS";
    case 3:
      return "Tivo thumbs up";
    case 5:
      return "Tivo thumbs up UK";
    case 6:
      return "Tivo preview";
    default:
      return "Unknown";
  }
}

void trace_record(const record_header& h) {
  if (!debug(DBG_r)) return;
  log_printf("Chunk %d Record %d Type %x/%x %d ", ty.chunk_no, ty.rec_index, h.subtype, h.type,
             h.size);
  record_type_name("", h.type, h.subtype);
  if (debug(DBG_T))
    print_ns_time(" Timestamp: ", h.time, "\n");
  else
    log_printf("\n");
}

void video_record(const record_header& h) {
  if (debug(DBG_D) && h.subtype != SUBTYPE_CONTINUED) {
    log_printf("Video header:\n");
    uint32_t shown = std::min(VIDEO_DUMP_BYTES, CHUNK_SIZE - ty.pay_off);
    if (shown > 0) hex_dump(ty.cur_chunk + ty.pay_off, shown);
  }
  if (h.size == 0) return;
  uint32_t stamps = vstream.stamps_read;
  video_append(ty.cur_chunk + ty.pay_off, h.size);
  if (vstream.stamps_read == stamps) return;
  // Records carry the time of their packet's decoding (its presentation when it has no DTS).
  // Modulo 2^64, as any record time may stand in a damaged recording.
  uint64_t stamp = vstream.last_stamp & PTS_WRAP_MASK;
  ty.record_time_lead = h.time - stamp * NS_PER_PTS_TICK_NUM / NS_PER_PTS_TICK_DEN;
  ty.lead_known = true;
}

// A caption record keeps its CEA-608 pair in its size field (it has no payload): field 1 in
// type 1 records, field 2 (with XDS) in type 2. Its time is the time of the picture shown with
// it, on the records' clock.
void caption_record(const uint8_t* p, const record_header& h) {
  if (!(p[0] & 0x80) || !ty.lead_known) return;
  caption_pair pair;
  pair.field = h.type == TYPE_CLOSED_CAPTION ? 1 : 2;
  pair.data[0] = static_cast<uint8_t>((p[0] & 0x0F) << 4 | p[1] >> 4);
  pair.data[1] = static_cast<uint8_t>((p[1] & 0x0F) << 4 | p[2] >> 4);
  uint64_t ns = h.time - ty.record_time_lead;
  uint64_t pts = ns / NS_PER_PTS_TICK_NUM * NS_PER_PTS_TICK_DEN +
                 ns % NS_PER_PTS_TICK_NUM * NS_PER_PTS_TICK_DEN / NS_PER_PTS_TICK_NUM;
  es_deliver_caption(pair, pts & PTS_WRAP_MASK);
}

}  // namespace

void ty_state::reset() {
  // The read buffers are kept: they are allocated once and reused by every run.
  page_bytes kept[2] = {std::move(chunk_buf[0]), std::move(chunk_buf[1])};
  *this = ty_state{};
  chunk_buf[0] = std::move(kept[0]);
  chunk_buf[1] = std::move(kept[1]);
}

void parse_chunk_header() {
  const uint8_t* c = ty.cur_chunk;
  bool long_form = c[3] & 0x80;
  uint16_t count = long_form ? static_cast<uint16_t>(c[0] | (c[1] << 8)) : c[0];
  uint32_t index = long_form ? static_cast<uint32_t>(c[2] | (c[3] << 8)) : c[1];
  bool has_index = long_form ? index != 0xFFFF : index != 0xFF;
  if (long_form) index &= 0x7FFF;
  if (has_index && debug(DBG_r)) log_printf("Vid SEQ packet at index %d\n", index);
  if (count == NO_RECORDS) return;
  if (count & GARBAGE_COUNT_BITS) {
    if (debug(DBG_VERBOSE))
      log_printf("Garbage chunk at %d: Claims %d TY records\n", ty.chunk_no, count);
    note_damage(damage_kind::chunks_skipped, 1);
    audio_note_loss(0);
    return;
  }
  ty.rec_count = count;
  ty.rec_ptr = 4;
  ty.pay_off = 4 + TY_RECORD_HEADER * count;
  ty.rec_index = 0;
}

int ty_record() {
  record_header h = read_record_header(ty.cur_chunk + ty.rec_ptr);
  if (ty.rec_index == 0 && !chunk_time_ok(h.time)) {
    audio_note_loss(0);  // the chunk's audio, whatever it held, never reaches the stream
    return -1;
  }
  if (ty.rec_index == ty.rec_count - 1) ty.last_chunk_time = h.time;
  trace_record(h);
  bool fits = uint64_t{ty.pay_off} + h.size <= CHUNK_SIZE;
  if (h.type == TYPE_VIDEO && fits) video_record(h);
  if (h.type == TYPE_AUDIO && h.size > 0 && fits)
    ty_audio_record(ty.pay_off, ty.cur_chunk, h.subtype, h.size);
  if (h.type == TYPE_AUDIO && !fits) audio_note_loss(0);
  bool passed_over = h.type == TYPE_CLOSED_CAPTION || h.type == TYPE_XDS;
  if (passed_over) caption_record(ty.cur_chunk + ty.rec_ptr, h);
  if (!fits && !passed_over && debug(DBG_r))
    log_printf("Header %d of %d size %x at offset %x\n", ty.rec_index, ty.rec_count, h.size,
               ty.pay_off);
  if (h.size > 0 && fits) ty.pay_off += h.size;
  ++ty.rec_index;
  ty.rec_ptr += TY_RECORD_HEADER;
  return 0;
}

void ty_audio_record(uint32_t offset, const uint8_t* chunk, uint8_t subtype, uint32_t size) {
  const uint8_t* payload = chunk + offset;
  if (subtype == SUBTYPE_CONTINUED) {
    // A continuation says nothing about the coding: the stream keeps its kind.
    es_append(astream, payload, size);
    return;
  }
  // The coding of each packet comes from its own PES start code: a record of the other coding
  // changes the stream's coding when its packet is taken, after the packets before it.
  bool ac3 = subtype == AUDIO_SUBTYPE_AC3;
  if (subtype != AUDIO_SUBTYPE_MPEG && subtype != AUDIO_SUBTYPE_MPEG_SA && !ac3) return;
  if (size < MIN_AUDIO_RECORD || uint64_t{offset} + size > CHUNK_SIZE) return;
  es_append(astream, payload, size);
  while (audio_step(ANY_AUDIO_PES_CODE)) {
  }
}

void record_type_name(const char* prefix, uint8_t type, uint8_t subtype) {
  if (subtype == SUBTYPE_SPECIAL) log_printf("%sSpecial/%s", prefix, special_record_name(type));
  if (type == TYPE_AUDIO) log_printf("%sAudio/%s", prefix, audio_subtype_name(subtype));
  if (type == TYPE_VIDEO) log_printf("%sVideo/%s", prefix, video_subtype_name(subtype));
}

// Minutes are not split into hours: 3725 s prints as 62:05, followed by the full nanosecond count.
void print_ns_time(const char* prefix, uint64_t ns, const char* suffix) {
  uint32_t s = static_cast<uint32_t>(ns / 1000000000ULL);
  log_printf("%s%d:%.2d (%" PRIu64 ")%s", prefix, static_cast<int>(s / 60),
             static_cast<int>(s % 60), ns, suffix);
}

// Both layouts are static, so the returned reference stays valid.
const chunk_layout& chunk_layout_of(input_type_code input_type) {
  static constexpr chunk_layout RECORDS{parse_chunk_header, ty_record};
  static constexpr chunk_layout PACKETS{parse_transport_chunk, ty_transport_packets};
  // The program entry hands the TY reader nothing else.
  MUX_ASSERT(input_type == INPUT_TY || input_type == INPUT_TY_TS);
  return input_type == INPUT_TY ? RECORDS : PACKETS;
}

}  // namespace mux
