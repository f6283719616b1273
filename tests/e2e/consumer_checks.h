// What real consumers check on a converted recording: ffprobe, a whole decode, the
// elementary streams ffmpeg and our checker extract, the A/V offset, the program stream
// layout.
#pragma once

#include <string>

struct recording_case {
  const char* ts;
  const char* m2v;
  const char* audio_es;
  const char* audio_format;  // ffmpeg's muxer for the extracted audio
  const char* video_probe;   // "video mpeg2video W H"
  const char* audio_probe;   // "audio CODEC RATE CHANNELS"
};

// The committed transport streams with what they hold.
extern const recording_case RECORDINGS[5];

// Checks the output converted from c's stream: everything of it arrives but the two
// pictures and the one audio packet still held when the input ends.
void check_output(const recording_case& c, const std::string& out, const std::string& label);
