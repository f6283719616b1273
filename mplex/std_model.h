// The decoder buffer model: what each stream's buffer holds and when it leaves, its size, and
// the delay a stream may send ahead of decoding.
#pragma once

#include <cstdint>

#include "common/clock.h"
#include "common/diag.h"
#include "mplex/mux_stream.h"

namespace mux {

constexpr uint32_t PACKET_ROOM = 2034;  // bytes of a PES packet in a full sector
// PACKET_ROOM + 5: the video buffer counts as full 5 bytes sooner than the audio buffer, a
// margin for the timestamp bytes a picture's packet may add.
constexpr uint32_t VIDEO_PACKET_ALLOWANCE = 2039;
constexpr scr_t AUDIO_STD_DELAY = 6750000;  // 0.25 s
constexpr uint32_t LOW_DEF_VIDEO_BUFSIZ = 0x3A000;
constexpr uint32_t HIGH_DEF_VIDEO_BUFSIZ = 0x1D0000;

// Adds n bytes that leave the decoder buffer at t.
void std_add(mux_stream& s, uint32_t n, scr_t t);
// Removes what has left the buffer by `now`.
void drain_std(mux_stream& s, scr_t now);
// The buffer cannot take one more packet.
bool buffer_full(const mux_stream& s);
// Sets the decoder buffer size and scale; true when either changed.
bool set_buffer(mux_stream& s, uint32_t size, uint8_t scale);
// The std_delay the stream's kind and frame rate call for.
scr_t std_delay_value(const mux_stream& s);
// Stores a changed std_delay ("Changing delay" under `flag`).
void update_delay(mux_stream& s, uint32_t flag = DBG_a);

}  // namespace mux
