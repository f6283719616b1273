#include "demux_ty/transport_chunk.h"

#include <cstring>

#include "common/bytes.h"
#include "common/diag.h"
#include "demux/es_stream.h"
#include "demux_ty/ty_record.h"

namespace mux {

ty_transport_state ty_ts;

namespace {

constexpr uint32_t BLOCK_PAYLOAD = 1;  // block kinds; any other ends the list
constexpr uint32_t BLOCK_PID_TABLE = 2;
constexpr uint32_t BLOCK_KIND_MASK = 0xFFF;  // low 12 bits of the block word
constexpr uint32_t BLOCK_LENGTH_SHIFT = 12;  // the length is the high 20 bits
constexpr uint32_t BLOCK_HEADER_LEN = 8;     // bytes: block word, number of fragments
constexpr uint32_t FRAGMENT_DESC_LEN = 8;    // bytes: offset in the block, size
constexpr uint32_t PID_TABLE_SIZE_AT = 12;   // the size field of the table's descriptor
constexpr uint32_t PID_TABLE_AT = 16;        // block offset of the first entry
constexpr uint32_t PID_ENTRY_LEN = 16;       // bytes
constexpr uint32_t PID_ENTRIES = 6;          // looked at
constexpr uint32_t PID_ENTRIES_TAKEN = 3;    // at most
constexpr uint8_t PID_ENTRY_EMPTY = 0xAA;    // entry byte 1
constexpr uint8_t PID_ENTRY_SHORT = 0;
constexpr uint32_t STREAM_KIND_MPEG = 0x10000;
constexpr uint32_t STREAM_KIND_AC3 = 0x20000;
constexpr uint16_t MAX_PID = 0x1FFF;

// How the list of blocks ended.
enum class list_end {
  counted,     // at a block of another kind: the packets collected count
  empty,       // a payload or table block of length 0, or the end of the chunk: no packets
  unparsable,  // a block broke the rules
};

struct pid_entry {
  uint32_t kind;
  uint32_t stored;  // PID + 1
};

pid_entry read_entry(const uint8_t* e) {
  if (e[1] == PID_ENTRY_SHORT) return {get16(e + 2), get16(e + 4)};
  return {get32(e + 2), get16(e + 6)};
}

// 0 for none: a stored 0 or 1, or a value past the 13-bit PID range that no packet can carry.
uint16_t entry_pid(uint32_t stored) {
  if (stored < 2 || stored - 1 > MAX_PID) return 0;
  return static_cast<uint16_t>(stored - 1);
}

// Takes the entry's PID for its track when that track has none yet and the other track does
// not hold it already; true when it did.
bool take_entry(const pid_entry& e) {
  uint16_t pid = entry_pid(e.stored);
  if (pid == 0) return false;
  bool audio = e.kind == STREAM_KIND_MPEG || e.kind == STREAM_KIND_AC3;
  pid_track& track = audio ? ts_pkt.audio_track : ts_pkt.video_track;
  const pid_track& other = audio ? ts_pkt.video_track : ts_pkt.audio_track;
  if (track.pid != 0 || other.pid == pid) return false;
  track.pid = pid;
  if (!audio) return true;
  ts_pkt.audio_ac3 = e.kind == STREAM_KIND_AC3;
  ts_pkt.audio_known = true;
  return true;
}

// Reads the PID table of a block of `length` bytes; false when the table breaks the rules (no
// descriptor, or a size beyond its block). Empty entries do not count against the size.
bool read_pid_table(const uint8_t* block, uint32_t length, uint32_t fragments) {
  if (fragments == 0) return false;
  uint32_t left = get32(block + PID_TABLE_SIZE_AT);
  if (left > length) return false;
  uint32_t taken = 0;
  bool set = false;
  for (uint32_t j = 0; j < PID_ENTRIES && taken < PID_ENTRIES_TAKEN && left >= PID_ENTRY_LEN; ++j) {
    uint32_t at = PID_TABLE_AT + PID_ENTRY_LEN * j;
    if (at + PID_ENTRY_LEN > length) break;
    const uint8_t* e = block + at;
    if (e[1] == PID_ENTRY_EMPTY) continue;
    ++taken;
    if (take_entry(read_entry(e))) set = true;
    left -= PID_ENTRY_LEN;
  }
  if (set && reporting()) {
    log_printf("TY set video,audio pid: %x,%x.  Audio is ", ts_pkt.video_track.pid,
               ts_pkt.audio_track.pid);
    if (ts_pkt.audio_ac3)
      log_printf("AC3\n");
    else
      log_printf("MPEG\n");
  }
  return true;
}

// Appends a payload block's fragments to tstream; false when one lies outside the block or
// starts at its block word, or when together they exceed the block. Sizes are taken in 64
// bits, so an offset and a size cannot wrap round into the block.
bool append_fragments(const uint8_t* block, uint32_t length, uint32_t fragments) {
  uint64_t block_total = 0;
  for (uint32_t i = 0; i < fragments; ++i) {
    const uint8_t* d = block + BLOCK_HEADER_LEN + FRAGMENT_DESC_LEN * i;
    uint64_t offset = get32(d);
    uint64_t size = get32(d + 4);
    if (offset == 0 || offset > length || size > length - offset) return false;
    block_total += size;
    if (block_total > length) return false;
    es_append(tstream, block + offset, static_cast<uint32_t>(size));
  }
  return true;
}

// Walks the blocks from the start of the chunk. Every block lies inside the chunk and the
// blocks follow one another, so the fragments of one chunk never exceed CHUNK_SIZE bytes.
list_end read_blocks(const uint8_t* chunk) {
  uint32_t p = 0;
  while (p < CHUNK_SIZE) {
    if (p + BLOCK_HEADER_LEN > CHUNK_SIZE) return list_end::unparsable;
    const uint8_t* block = chunk + p;
    uint32_t word = get32(block);
    uint32_t kind = word & BLOCK_KIND_MASK;
    uint32_t length = word >> BLOCK_LENGTH_SHIFT;
    if (length >= CHUNK_SIZE || p + length > CHUNK_SIZE) return list_end::unparsable;
    // The kind comes first: an all-zero word, the padding behind the last block, ends the
    // list with the packets counted.
    if (kind != BLOCK_PAYLOAD && kind != BLOCK_PID_TABLE) return list_end::counted;
    if (length == 0) return list_end::empty;
    uint32_t fragments = get32(block + 4);
    if (BLOCK_HEADER_LEN + uint64_t{FRAGMENT_DESC_LEN} * fragments > length)
      return list_end::unparsable;
    bool ok = kind == BLOCK_PAYLOAD ? append_fragments(block, length, fragments)
                                    : read_pid_table(block, length, fragments);
    if (!ok) return list_end::unparsable;
    p += length;
  }
  return list_end::empty;
}

}  // namespace

const ts_variant TY_MEMORY_VARIANT = {
    .traces_adaptation = false,
    .reports_discontinuity = true,
    .identifies_audio = true,
    .delivers_low_pids = true,
    .payload_decides = false,
};

void ty_transport_init() {
  if (ty_ts.initialised) return;
  ts_pkt.reset();
  tstream_alloc();
  ty_ts.initialised = true;
}

// tstream holds one chunk's packets at a time: bytes of a chunk that yields none would be
// parsed against the next chunk's count and misalign every packet after them.
void parse_transport_chunk() {
  ty.rec_count = 0;
  ty.rec_index = 0;
  if (!ty_ts.initialised) return;
  tstream.idx_end = 0;
  list_end end = read_blocks(ty.cur_chunk);
  if (end == list_end::unparsable) log_printf("Unparsable chunk: %u\n", ty.chunk_no);
  if (end != list_end::counted) {
    tstream.idx_end = 0;
    return;
  }
  // A total that is not a whole number of packets loses its incomplete last packet.
  ty.rec_count = static_cast<uint16_t>(tstream.idx_end / MPEG_TS_LEN);
}

// Every packet stands at its own place in tstream: one that the layer passes over costs only
// itself. No program tables are read from what the packets leave over.
int ty_transport_packets() {
  while (ty.rec_index < ty.rec_count) {
    parse_packet(TY_MEMORY_VARIANT, ts_packet_view(tstream.buf + MPEG_TS_LEN * ty.rec_index));
    ++ts_pkt.packet_count;
    ++ty.rec_index;
  }
  tstream.idx_end = 0;
  return 0;
}

void ty_transport_restart() {
  if (ty_ts.initialised) ts_pkt.restart();
}

void ty_end_of_input() {
  if (ty_ts.initialised)
    ts_end_of_input();
  else
    es_end_of_input();
}

}  // namespace mux
