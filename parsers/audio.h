// Audio frame headers (AC-3 and MPEG-1 Layer II) and the per-stream description.
#pragma once

#include <cstdint>

// Description of one elementary stream, at the head of every es_stream and mux_stream.
struct stream_info {
  int32_t framesize = 0;   // audio: bytes per frame; video: 0
  uint32_t rate = 0;       // audio: sampling rate in Hz; video: 0
  double framerate = 0;    // audio: the sampling rate; video: frames per second
  int32_t bitrate = 0;     // kbit/s
};
