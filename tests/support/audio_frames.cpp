/*
 * Cuts an audio stream into frames by walking from header to header: the size each parsed header
 * gives leads to the next one, until a header fails or its frame would pass the end.
 */
#include "tests/support/audio_frames.h"

#include "parsers/audio.h"

audio_frame_list audio_frames(const std::vector<uint8_t>& es) {
  audio_frame_list frames;
  for (size_t at = 0; at + mux::SYNCWORD_BYTES <= es.size();) {
    mux::stream_info info;
    if (mux::parse_audio_header(es, static_cast<uint32_t>(at), info, true) < 0) break;
    auto size = static_cast<size_t>(info.framesize);
    // A size of 0 would leave `at` in place and loop forever.
    if (size == 0 || at + size > es.size()) break;
    frames.emplace_back(es.begin() + static_cast<long>(at),
                        es.begin() + static_cast<long>(at + size));
    at += size;
  }
  return frames;
}
