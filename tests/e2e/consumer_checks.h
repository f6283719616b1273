// What real consumers check on a converted recording: ffprobe, a whole decode, the
// elementary streams ffmpeg and our checker extract, the A/V offset, the program stream
// layout and its decoder buffers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// A source by full paths: the transport stream (for its A/V offset) and the elementary
// streams it carries.
struct source_streams {
  std::string ts;
  std::string m2v;
  std::string audio_es;
  std::string audio_format;
  std::string video_probe;
  std::string audio_probe;
};
source_streams committed_source(const recording_case& c);

// Checks the output converted from the source: every byte of both elementary streams arrives,
// the decoder buffers are never over- or underflowed and no access unit completes after its
// decoding time.
// A source without captions of its own may come out with captions put into its pictures (a TY
// recording's caption records): the video is then compared without those user data blocks.
// With `dvd` the layout is checked as --dvd writes it.
void check_output(const source_streams& src, const std::string& out, const std::string& label,
                  bool dvd = false);

// The video elementary stream without its A/53 cc_data user data blocks; `blocks` counts them.
std::vector<uint8_t> without_a53_captions(const std::vector<uint8_t>& video, size_t* blocks);
void check_output(const recording_case& c, const std::string& out, const std::string& label);
