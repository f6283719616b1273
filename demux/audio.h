// Audio elementary stream assembly: the payloads of the audio PES packets cut into whole frames,
// each checked before it goes out (where the previous one ended or, after damage, where a
// usable header with a clean CRC and a header behind it shows one); a frame that lost bytes or
// fails its CRC is dropped, so every frame delivered is a frame of the recording.
#pragma once

#include <cstdint>

#include "common/clock.h"
#include "common/record.h"
#include "demux/es_stream.h"
#include "parsers/audio.h"

namespace mux {

constexpr uint32_t AC3_PES_CODE = 0x1BD;
constexpr uint32_t MPEG_AUDIO_PES_CODE = 0x1C0;
constexpr uint32_t MAX_AUDIO_HOLES = 64;

// Bytes of the stream that never reached the buffer (lost, flagged or scrambled packets).
struct audio_hole {
  uint32_t at = 0;    // offset in the audio buffer where they are missing
  uint32_t lost = 0;  // how many, as far as the container knows (0: not known)
};

// What the damage of one run cost: frames dropped until the next whole frame went out.
struct audio_damage {
  uint32_t lost = 0;     // frames that lost bytes (or lay wholly in the missing bytes)
  uint32_t crc = 0;      // frames whose CRC failed
  uint32_t damaged = 0;  // frames whose header was unusable where one was due
  uint64_t at = 0;       // stream time of the first, 27 MHz ticks
  uint32_t total() const { return lost + crc + damaged; }
};

struct audio_es_state {
  bool audio_is_ac3 = false;  // an AC-3 header parsed before sync was first obtained
  bool delimited = false;     // the container ends each unit (transport packets' unit starts)
  audio_hole holes[MAX_AUDIO_HOLES] = {};
  uint32_t hole_count = 0;
  // A frame begun in an earlier payload, and its size once its header is whole (else 0).
  uint8_t held[MAX_AUDIO_FRAME] = {};
  uint32_t held_len = 0;
  uint32_t held_size = 0;
  uint64_t held_pts = PTS_NONE;   // the PTS its PES packet gives it (PTS_NONE: none)
  uint32_t held_index = 0;        // the frames of that packet before it
  bool synced = false;            // the next frame starts where the last one ended
  bool known_start = false;       // a frame start has been seen: known_src is where
  bool lost_since_known = false;  // bytes went missing since that start
  uint64_t known_src = 0;         // source bytes before the latest frame start seen
  uint64_t src = 0;               // source bytes of payload passed (missing ones as estimated)
  uint32_t skipped = 0;           // frames dropped or missing since the last one delivered
  // The PES packet being cut: its PTS until a frame of it takes it, where its payload starts
  // in source bytes, and the frames counted in it so far.
  uint64_t pes_pts = PTS_NONE;
  uint64_t pes_src = 0;
  uint32_t pes_frames = 0;
  uint64_t last_pts = PTS_NONE;  // the latest PES PTS seen: the time damage is reported at
  uint64_t next_pts = PTS_NONE;  // where the frame after the last one delivered is due, 90 kHz
  audio_damage damage;

  void reset() { reset_in_place(*this); }
  // After stream discovery: the frames are cut afresh; the coding learned stays.
  void restart();
};
extern audio_es_state audio_state;

// Takes the next whole PES packet (ANY_AUDIO_PES_CODE: of either coding) out of the audio buffer
// (astream), where start codes delimit them (TY records), and cuts its payload into frames, in
// the coding its stream id names; a packet of another coding than the one before changes the
// stream's coding (stream_id) and finds frame sync anew. True when a packet was taken.
bool audio_step(uint32_t code);
// The audio buffer holds one whole PES packet, which the container delimited (transport
// packets: the next one of the PID begins a unit): takes it, whatever its length field says.
void audio_unit_complete();
// Bytes of the audio stream were lost at the current end of the buffer (`lost` of them as far as
// known, 0 for not known): a frame they belonged to is dropped, and sync is found anew after them.
void audio_note_loss(uint32_t lost);
// At the end of the input: takes the PES packets left in the audio buffer, the last running to
// the end of the data; a frame still incomplete is dropped, and the damage is reported.
void audio_flush();

}  // namespace mux
