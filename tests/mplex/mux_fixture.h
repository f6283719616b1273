// Both multiplexer streams set up as at the start of a run, fed from test-owned sources.
#pragma once

#include <cstdint>
#include <vector>

#include "demux/es_stream.h"
#include "mplex/mux_stream.h"

class mux_fixture {
 public:
  // Streams prepared with the given stream information, nothing queued.
  mux_fixture(bool low_def, mux::stream_info video, mux::stream_info audio);
  ~mux_fixture();

  // Delivers a unit to the stream with the given PTS (90 kHz, PTS_NONE for none).
  void deliver(mux::mux_stream& s, const std::vector<uint8_t>& bytes, uint64_t pts90);

  mux::es_stream video_source, audio_source;
};

// Stream information of a 29.97 frames/s standard-definition video at 8000 kbit/s, and of
// AC-3 at 384 kbit/s and 48 kHz.
mux::stream_info sd_video_info();
mux::stream_info ac3_384_info();

// A coded picture: picture start (temporal reference, type), a picture coding extension (the
// picture_structure given, no repeat) and one slice of `body` bytes.
std::vector<uint8_t> picture_unit(uint32_t temporal_reference, uint8_t type, uint32_t body = 64,
                                  uint8_t structure = mux::FRAME_PICTURE);
// AC-3 frames at 48 kHz: `count` frames of the given frmsizecod, each with a valid header.
std::vector<uint8_t> ac3_frames(uint32_t count, uint8_t frmsizecod = 28);
// MPEG-1 Layer II frames at 48 kHz and 192 kbit/s (576 bytes each).
std::vector<uint8_t> mpeg_frames(uint32_t count);
