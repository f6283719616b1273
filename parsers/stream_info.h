// What every elementary stream is described by: its stream id and the rates its headers give.
#pragma once

#include <cstdint>

namespace mux {

// PES stream ids of the program stream the programs write.
constexpr uint8_t VIDEO_STREAM_ID = 0xE0;  // the first MPEG video stream
constexpr uint8_t AC3_STREAM_ID = 0xBD;    // PES private stream 1
constexpr uint8_t MPA_STREAM_ID = 0xC0;    // the first MPEG audio stream

// Description of one elementary stream, at the head of every es_stream and mux_stream.
struct stream_info {
  int32_t framesize = 0;       // audio: bytes per frame; video: 0
  uint32_t rate = 0;           // audio: sampling rate in Hz; video: 0
  double framerate = 0;        // audio: the sampling rate; video: frames per second
  int32_t bitrate = 0;         // kbit/s
  uint32_t frame_samples = 0;  // audio: samples per channel in one frame; video: 0
  const char* codec = "";      // audio: "ac3", "mp1", "mp2" or "mp3" once a header parsed
};

}  // namespace mux
