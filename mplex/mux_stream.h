// The multiplexer's two streams: their access-unit rings, the delivery entry the elementary
// stream layer calls, and the refill through which the multiplexer pulls more input.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/unit_bytes.h"
#include "demux/es_stream.h"
#include "mplex/cut.h"
#include "parsers/stream_info.h"
#include "parsers/video.h"

namespace mux {

constexpr uint32_t AUTOTCNT = 127;            // ring slots of each stream at setup
constexpr uint32_t AUDIO_AU_BUFSIZ = 0x2000;  // bytes of an audio AU: a frame tail and a frame
constexpr uint32_t AU_OUT_Q_SIZE = 1000;      // decoder-buffer queue entries at setup
constexpr uint32_t VIDEO_LOOKAHEAD = 5;
constexpr uint32_t AUDIO_LOOKAHEAD = 3;
constexpr uint32_t NO_FRAME = 0xFFFFFFFF;     // an audio AU in which no frame starts
constexpr uint32_t ALL_SETTLED = 0xFFFFFFFF;  // audio au_settled: no slot index equals it
constexpr uint8_t NO_CODE = 0xFF;
constexpr uint32_t NO_SLOT = 0xFFFFFFFF;

// Where the video scan is in the order sequence/GOP header, picture start, coding extension,
// slices.
enum class picture_scan {
  PARSE_SLICES_AND_HDR,  // in the slices of a picture or the headers before the next
  PARSE_PICT_START,      // after a sequence or GOP header: a picture start is due
  PARSE_CODING_EXT,      // after a picture start: its coding extension is due
};
using enum picture_scan;

// One queued access unit.
struct au_slot {
  scr_t pts = 0;
  scr_t dts = 0;
  uint32_t size = 0;
  unit_bytes data;         // grows to the largest AU copied in; a video unit's storage when taken
  uint32_t at = 0;         // where the AU begins in data: a unit taken lies where it was assembled
  uint8_t code = NO_CODE;  // picture coding type: 1 I, 2 P, 3 B
  bool parsed = false;     // type and times final
  bool has_dts = false;    // write a DTS for this AU
  bool has_pts = false;    // the AU came with a PTS of its own
  uint32_t frame_at = NO_FRAME;  // audio: offset of the frame that starts in this AU
  uint8_t coding = 0;            // audio: stream id of its frames' coding (0: not known)
  int32_t kbps = 0;              // audio: their bit rate
  bool out_of_line = false;      // its unit's timestamp, raw_pts, was taken as missing
  bool follows_jump = false;     // the first unit timed in the shift of a jump followed
  scr_t raw_pts = 0;
  uint32_t picture_at = NOT_FOUND;  // video: where its picture and group start codes are
  uint32_t fields = 0;              // video: fields its picture lasts (0: no picture starts in it)
  uint32_t group_at = NOT_FOUND;
  slot_cut cut;
  bool captions_placed = false;  // video: the caption pairs of its time have been put in

  uint8_t* bytes() { return data.data() + at; }
  const uint8_t* bytes() const { return data.data() + at; }
  std::span<const uint8_t> au() const { return {bytes(), size}; }
};

// The access-unit ring: `aucnt` AUs queued from `au_read`, the open slot at `au_write`.
struct au_ring {
  std::vector<au_slot> slots;  // autotcnt slots
  uint32_t aucnt = 0;
  uint32_t au_read = 0;
  uint32_t au_write = 0;
  uint32_t au_settled = 0;  // slots before it, from au_read, are final (audio: ALL_SETTLED)
  uint32_t au_cur = 0;      // the slot read_payload took last
  uint32_t au_partial = 0;  // bytes of the AU at the head, split across packets, still to send
  // The buffers of the AUs sent, the latest last. A slot takes one when its AU is queued and
  // gives it back here once the AU is sent: a new buffer is made only when none is spare, so
  // there are never more than the AUs queued at once need, however long the recording.
  std::vector<unit_bytes> spare;
  uint32_t largest_au = 0;  // bytes of the largest AU queued so far

  uint32_t autotcnt() const { return static_cast<uint32_t>(slots.size()); }
  au_slot& slot(uint32_t i) { return slots[i]; }
  const au_slot& slot(uint32_t i) const { return slots[i]; }
  au_slot& open_slot() { return slots[au_write]; }
  au_slot& next_au() { return slots[au_read]; }
  au_slot& newest() { return slots[prev_index(au_write)]; }
  uint32_t prev_index(uint32_t i) const { return i == 0 ? autotcnt() - 1 : i - 1; }
  uint32_t next_index(uint32_t i) const { return i + 1 == autotcnt() ? 0 : i + 1; }
};

// One entry of the decoder-buffer model: bytes that leave the buffer at `dts`.
struct std_entry {
  scr_t dts;
  uint32_t bytes;
};

// The decoder-buffer queue: oldest first, with a head index and a running total.
struct std_queue {
  std::vector<std_entry> entries;  // ring storage; grows when full
  uint32_t head = 0;
  uint32_t count = 0;
  uint64_t occupancy = 0;  // sum of the bytes of all entries

  // Entry i from the head; i < entries.size(). Wrapped by a subtraction: the scheduler asks
  // for entries on every pack, and a division each time would cost more than the rest.
  std_entry& at(uint32_t i) { return entries[wrapped(head + i)]; }
  const std_entry& at(uint32_t i) const { return entries[wrapped(head + i)]; }
  size_t wrapped(size_t i) const { return i >= entries.size() ? i - entries.size() : i; }
};

// The decoder buffer the stream is modelled against (std_model.cpp), and what the decoder has
// been told of it.
struct decoder_buffer {
  uint32_t std_bufsiz = 0;  // bytes
  uint32_t std_units = 0;   // the same in units of 1024 bytes (std_scale 1) or 128 (0)
  uint8_t std_scale = 0;
  scr_t std_delay = 0;  // how long before its DTS an AU may be sent
  std_queue austd;
  bool pstd_sent = false;  // a packet has carried the P-STD field since the last change
};

// The first field of a frame coded as two field pictures, while its second field is due.
struct first_field_state {
  uint8_t structure = 0;  // TOP_FIELD or BOTTOM_FIELD; 0: no field is waiting for its pair
  int32_t temporal_reference = 0;
  scr_t pts = 0;  // the frame's presentation and the first field's decoding time
  scr_t dts = 0;
};

// The video picture scan (video_au.cpp): where it is in a picture's headers, and the picture
// numbering that times the pictures.
struct video_scan {
  picture_scan state_machine = PARSE_SLICES_AND_HDR;
  bool in_picture = false;
  picture_flags flags;
  int32_t temporal_reference = 0;
  int32_t group_start = 0;
  int32_t prev_display_index = 0;
  int32_t last_ref_index = 0;
  bool have_display = false;  // a picture has been stamped
  bool have_ref = false;      // a reference picture has been stamped
  first_field_state first_field;
  uint32_t field_count = 0;
  uint32_t markers_set = 0;  // GOP time code marker bits found clear and set again
};

// The coding of the audio frames being queued (audio_au.cpp).
struct audio_coding {
  uint8_t coding = 0;                  // of the frames being queued (0: not known yet)
  uint32_t coding_frames[2] = {0, 0};  // frames queued of AC-3 and of MPEG audio
  scr_t frame_ticks = 0;               // what the frames queued last
};

// The stream's unit timing held against jumps (unit_timing.cpp).
struct stream_timing {
  bool timed = false;                // a unit timestamp has set the stream's timing
  scr_t time_shift = 0;              // added to every unit timestamp since a lasting jump
  int64_t jump_seen = 0;             // how far the first of the out-of-line units in a row lies off
  uint32_t jump_units = 0;           // out-of-line units in a row
  uint32_t jump_slot = 0;            // the slot of the first of them
  uint32_t followed_slot = NO_SLOT;  // the slot of the first unit since the latest jump followed
  scr_t jump_at = 0;                 // the time that unit was given
  scr_t latest_pts = 0;              // the latest presentation time given so far
  bool have_latest = false;
};

// The decode order kept among settled video pictures (unit_timing.cpp).
struct decode_order {
  uint32_t order_slot = NO_SLOT;  // the latest settled picture held in decode order
  scr_t order_floor = 0;          // the earliest it may decode: its predecessor's end
  bool have_floor = false;
};

// How the stream's packets start and follow one another (pack_writer.cpp).
struct packet_state {
  uint16_t start_guard = 0;  // payload room at or below which no new picture or frame starts
  bool last_short = false;   // the stream's latest packet came out short
};

struct mux_stream {
  stream_info info;
  const char* name = "";
  uint8_t stream_id = 0;  // the coding being sent (audio: re-typed as its AUs go out)
  bool eof = false;
  bool (*refill)() = nullptr;
  uint32_t lookahead = 0;
  int32_t frame_count = 0;  // AUs stamped: pictures, or audio frames
  scr_t cur_pts = 0;        // times of the unit being delivered, from which the next is stamped
  scr_t cur_dts = 0;
  uint8_t unit_stream_id = 0;  // as the last delivered unit named it
  bool base_known = false;     // the last delivered unit came after stream discovery
  au_ring ring;
  decoder_buffer buffer;
  packet_state packets;
  video_scan scan;
  audio_coding audio;
  stream_timing timing;
  decode_order order;
};

constexpr int AUDIO = 0;  // table order: the tie-break order of scheduling
constexpr int VIDEO = 1;
constexpr int STREAM_COUNT = 2;

struct mplex_streams {
  mux_stream streams[STREAM_COUNT];
  const mux_stream* filling = nullptr;  // the stream fill_stream is filling, if any
  // A refill asks the demand after every packet, and within it only a unit delivered changes
  // the answer: "not met" holds until the next unit or the next refill.
  static constexpr uint64_t NO_ANSWER = ~uint64_t{0};
  uint64_t units_received = 0;    // deliveries taken
  uint64_t unmet_at = NO_ANSWER;  // units_received when the demand was last found not met

  void reset();
};
extern mplex_streams mux;

inline mux_stream& audio_mux() {
  return mux.streams[AUDIO];
}
inline mux_stream& video_mux() {
  return mux.streams[VIDEO];
}
inline bool is_video(const mux_stream& s) {
  return &s == &mux.streams[VIDEO];
}

// The delivery entry: one picture (video) or one PES payload (audio) from the layer below.
bool mux_deliver(void* context, const es_unit& unit);
// The AU of `slot` has been sent whole: its buffer goes to the spares, for the next AU queued.
void note_sent(mux_stream& s, uint32_t slot);
// Stores one AU in the open slot and opens the next.
void queue_au(mux_stream& s, const uint8_t* bytes, uint32_t len);
// The same for a video unit whose storage the layer below offers: the slot takes the storage,
// which holds the unit where it was assembled, and leaves its own buffer in its place, so that
// the unit's bytes are not copied.
void queue_au_taking(mux_stream& s, unit_bytes& storage, const uint8_t* bytes, uint32_t len);
// Takes the newest queued AU back out of the ring, unless none is queued or its sending has
// begun; it becomes the open slot again. False when nothing was taken.
bool unqueue_newest(mux_stream& s);
// The stream has an AU that may be sent.
bool has_au(const mux_stream& s);
// An interrupted run sends what it has begun and nothing more: the AU whose first bytes are out
// stays queued, with the AUs that continue it (a picture or frame in pieces); every later one
// goes, and the stream takes nothing more.
void keep_started_au(mux_stream& s);
// `lookahead` settled AUs are queued, and the stream does not wait for the other one to show
// its jump.
bool ready(const mux_stream& s);
// Some ring holds more than half its slots.
bool any_ring_half_full();
// One refill call for the stream.
void refill_stream(mux_stream& s);
// Fills the stream up to its lookahead; true when it may be written.
bool fill_stream(mux_stream& s);
// The multiplexer's demand on a refill: some stream has its lookahead queued, and fill_stream,
// given control back, would do more than ask for the next refill (the stream it fills is
// ready, a ring is half full, or an audio stream without frames may need its coding set).
// Asked within a refill.
bool mux_demand_met();
// Allocates a stream's ring and decoder-buffer queue.
void alloc_stream(mux_stream& s, uint32_t slots);

}  // namespace mux
