// Audio elementary stream assembly: one PES payload per delivery, its frames checked against
// the ones before it and repaired (syncword skew) or tossed.
#pragma once

#include <cstdint>

#include "demux/es_stream.h"

namespace mux {

constexpr uint32_t AC3_PES_CODE = 0x1BD;
constexpr uint32_t MPEG_AUDIO_PES_CODE = 0x1C0;
constexpr uint32_t AUDIO_KIND_AC3 = 9;  // the TY audio subtype of AC-3; other kinds are MPEG

struct audio_es_state {
  bool audio_is_ac3 = false;  // an AC-3 header parsed before sync was first obtained

  void reset() { *this = audio_es_state{}; }
};
extern audio_es_state audio_state;

// Takes the next whole PES packet of `code` (ANY_AUDIO_PES_CODE: of either coding) out of the
// audio buffer (astream) and delivers its repaired payload, in the coding its stream id names;
// a packet of another coding than the one before changes the stream's coding (stream_id) and
// finds frame sync anew. True asks the caller to call again at once.
bool audio_step(uint32_t code);
// At the end of the input: takes the PES packets left in the audio buffer, the last running to
// the end of the data.
void audio_flush();

}  // namespace mux
