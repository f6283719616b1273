// Elementary stream records: assembly buffers that the container readers fill and the video and
// audio paths cut into units for the multiplexer.
#pragma once

#include <cstdint>
#include <vector>

#include "common/clock.h"
#include "common/unit_bytes.h"
#include "demux/container.h"
#include "parsers/captions.h"
#include "parsers/stream_info.h"

namespace mux {

struct settings;

constexpr uint32_t START_CODE_PREFIX = 0x00000100;  // 00 00 01 as the top of a 32-bit word
constexpr uint32_t VIDEO_BUFSIZ = 0x80000;          // bytes
constexpr uint32_t AUDIO_BUFSIZ = 0x20000;          // bytes
constexpr uint32_t TRANSPORT_BUFSIZ = 0x80000;      // bytes

// One delivered unit: its bytes and what the layer knows of it, which is all the multiplexer
// reads of the elementary stream layer.
struct es_unit {
  const uint8_t* bytes = nullptr;
  uint32_t count = 0;
  uint64_t pts = 0;         // 90 kHz from the timestamp base, or PTS_NONE
  uint64_t dts = 0;         // 90 kHz from the timestamp base
  uint8_t stream_id = 0;    // 0xE0, or the audio coding known so far (0xBD, 0xC0; 0: none)
  int32_t bitrate = 0;      // kbit/s
  bool base_known = false;  // stream discovery has found the timestamp base
  // Audio: frames of the source dropped or missing before this one, counted from the first
  // frame of its PES packet when it carries a PTS, else from the frame delivered before it.
  uint32_t frames_before = 0;
  // Video: the storage the bytes lie in, which the receiver may take instead of copying them,
  // leaving one of its own buffers in its place; the layer then moves the bytes it still holds
  // over to that buffer. Null: the bytes are only lent for the call.
  unit_bytes* storage = nullptr;
};

// Where units go: the multiplexer's delivery entry or the no-op sink. Result ignored.
using deliver_fn = bool (*)(void* context, const es_unit& unit);
// The caption sink: one line-21 pair of the recording and its display time (27 MHz, from the
// timestamp base, as units are timed).
using caption_fn = void (*)(void* context, const caption_pair& pair, uint64_t ticks);

// A delivery sink that discards the unit (-A, -V).
bool noop_deliver(void* context, const es_unit& unit);

// Where the unit finder's search for the end of the pending unit goes on, so that no byte is
// examined twice: the search stopped at the end of the data (the video path resumes it).
struct unit_finder_state {
  static constexpr uint32_t NOT_RESUMING = 0xFFFFFFFF;
  uint32_t unit = NOT_RESUMING;  // the start of the pending unit
  uint32_t from = 0;             // where the search for its end began
  uint32_t at = 0;               // where it goes on

  // Bytes moved or the search found its end: the next one starts afresh.
  void reset() { *this = unit_finder_state{}; }
};

struct es_stream {
  stream_info info;
  bool pts_seen = false;
  bool dts_seen = false;
  uint64_t initial_pts = 0;  // 90 kHz
  uint64_t initial_dts = 0;  // first non-zero DTS
  uint64_t last_pts = 0;     // latest PES PTS, or PTS_NONE
  uint64_t last_dts = 0;     // latest non-zero DTS
  uint32_t stamps_read = 0;  // PES headers with a timestamp read so far
  uint64_t last_stamp = 0;   // the latest of them: its DTS, or its PTS when it has none
  uint64_t unit_pts = 0;     // PTS of the unit being delivered, relative to ts_base
  uint64_t unit_dts = 0;
  bool locked = false;  // audio: frame sync; video: first sequence header found
  const char* name = nullptr;
  const char* es_name = nullptr;
  uint8_t* buf = nullptr;  // owned by the layer, see demux_state
  uint32_t nextfrm = 0;
  uint32_t idx_end = 0;
  uint32_t bufsiz = 0;
  // Dropped bytes still in front of buf: buf - window is the storage. A squeeze moves buf on
  // instead of the bytes; they are moved back to the storage's start only when room runs out.
  uint32_t window = 0;
  bool started = false;
  bool in_picture = false;
  bool at_end = false;  // the input has ended: the last unit runs to the end of the data
  unit_finder_state finder;
  uint8_t stream_id = 0;
  deliver_fn deliver = nullptr;
  void* deliver_ctx = nullptr;
  unit_bytes* storage = nullptr;  // video: buf's storage, which a delivery may hand over
};

extern es_stream vstream;
extern es_stream astream;
extern es_stream tstream;

// Module state besides the three records: the settings, the container reader and the buffers.
struct demux_state {
  settings* cfg = nullptr;
  const container_reader* reader = nullptr;
  demand_fn demand = nullptr;  // the multiplexer's "enough units queued" test
  unit_bytes video_buf;
  std::vector<uint8_t> audio_buf;
  std::vector<uint8_t> transport_buf;
  bool input_ended = false;           // the held units have been delivered at the end of the input
  caption_fn caption_sink = nullptr;  // null: the recording's caption pairs are passed over
  void* caption_ctx = nullptr;
  bool scrambled = false;  // the container left scrambled payload of the streams out

  // The whole layer back to its start: streams, searches, offset and timestamp base.
  void reset();
};
extern demux_state demux;

// Keeps the settings and the reader, prepares the reader's state and both streams. The run
// sequence applies the command line and opens the input.
void demux_init(settings& s, const container_reader& reader);

// Hands one caption pair shown at `pts` (90 kHz) to the caption sink, timed as units are.
void es_deliver_caption(const caption_pair& pair, uint64_t pts);

// Zeroed vstream and astream with their zeroed buffers.
void es_create_streams();
// Gives tstream its buffer (TY recordings that carry transport packets).
void tstream_alloc();

// Appends bytes at idx_end; fatal when they do not fit.
void es_append(es_stream& stream, const uint8_t* bytes, uint32_t count);
// Drops the bytes before nextfrm.
void es_squeeze(es_stream& stream);
// Makes room for n more bytes behind idx_end, moving the held bytes to the storage's start when
// the dropped ones in front stand in the way; the caller has checked that they fit in bufsiz.
void es_make_room(es_stream& stream, uint32_t n);
// Drops the `count` bytes at `at`, moving the shorter side of the buffer over them; bytes
// behind them (and nextfrm) move down by count.
void es_cut(es_stream& stream, uint32_t at, uint32_t count);
// Hands count bytes at offset to the sink (when count > 0), then squeezes. A stream with a
// storage offers it with the unit when the bytes held behind the unit are fewer than its own:
// moving those is then cheaper than the copy the receiver saves.
void es_deliver(es_stream& stream, uint32_t count, uint32_t offset);
// Hands `count` bytes (count > 0) to the sink with the stream's unit timestamps and the frames
// missing before them; nothing is squeezed.
void es_hand_over(es_stream& stream, const uint8_t* bytes, uint32_t count, uint32_t frames_before);
// At the end of the input: delivers the picture still held and the audio PES packets left, as
// if a start code followed them. Once per run.
void es_end_of_input();
// Gives the next unit its timestamps from the latest PES header.
void stamp_unit(es_stream& stream);
// Prints "Chunk %d\n" or "Packet %d\n" for the reader's position.
void report_position();

// Both streams as they were before stream discovery.
struct es_snapshot {
  es_stream video;
  es_stream audio;
};
es_snapshot es_save();
// Puts both streams back as they were, keeping the stream_info learned since; the buffers are
// empty again and the layer's searches start afresh.
void es_restore(const es_snapshot& saved);

}  // namespace mux
