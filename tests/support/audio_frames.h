// Audio elementary streams cut into their frames, for tests that compare frame by frame.
#pragma once

#include <cstdint>
#include <vector>

using audio_frame_list = std::vector<std::vector<uint8_t>>;

// The whole AC-3 or MPEG audio frames of an elementary stream from its start, in order; the
// first byte that begins no frame, or a frame cut off by the end, ends the list.
audio_frame_list audio_frames(const std::vector<uint8_t>& es);
