// Media made at test time: long recordings at broadcast bit rates are too large to commit, so
// they are made once per build folder with ffmpeg (or GStreamer) and reused by every test.
#pragma once

#include <string>

// The folder of this build's generated media (created when missing).
std::string generated_media_dir();

// A path in single quotes, for the shell commands below.
std::string in_quotes(const std::string& path);

// The path of `name` in that folder. When the file is missing, `command` makes it: a shell
// command that writes the file named by $OUT (and may read $DIR, the folder). Tests running in
// parallel wait for each other on a lock, so each file is made once. Empty when the command
// failed (its output is printed).
std::string generated_media(const std::string& name, const std::string& command);

// A 20-second recording at a broadcast bit rate whose video buffer fills: its transport stream
// and the exact elementary streams it carries.
struct long_recording {
  std::string ts;
  std::string m2v;
  std::string audio_es;
  const char* audio_format;  // ffmpeg's muxer for the audio: "ac3" or "mp2"
  const char* video_probe;   // "video mpeg2video W H"
  const char* audio_probe;   // "audio CODEC RATE CHANNELS"
  double audio_delay;        // seconds the audio is given after the first video PTS in the ts
};

// Under the sanitizers each suite of long recordings runs only its representative cases: a
// conversion is many times slower there, and the normal build runs every case.
#define SKIP_UNLESS_REPRESENTATIVE(representative)                                           \
  do {                                                                                       \
    if (MUX_SANITIZED && !(representative))                                                  \
      GTEST_SKIP() << "one representative case of the long recordings under the sanitizers"; \
  } while (0)

// kind: "sd_ac3", "sd_mp2" (720x480, 9.8 Mbit/s, VBV 1835 kbit: the DVD maximum) or "hd_ac3",
// "hd_mp2" (1920x1080, 19.4 Mbit/s: the ATSC maximum). Every path is empty when ffmpeg failed.
long_recording long_media(const std::string& kind);

// kind: "ntsc_43_ac3", "ntsc_169_mp2" (720x480 at 29.97 Hz) or "pal_169_ac3" (720x576 at 25 Hz):
// 30 seconds of what a DVD takes, 6 Mbit/s, VBV 1835 kbit, groups of 15 pictures with two B
// pictures between the references, AC-3 384k or MP2 224k. Every path is empty when ffmpeg
// failed.
long_recording dvd_media(const std::string& kind);
