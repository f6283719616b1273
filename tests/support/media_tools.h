// ffmpeg and ffprobe as independent readers and consumers of our output.
#pragma once

#include <string>
#include <vector>

// True when ffmpeg and ffprobe are on the machine. When they are not, a test skips, except
// under CI (CI=true), where it fails: CI installs them.
bool media_tools_present();
#define REQUIRE_MEDIA_TOOLS()                                              \
  do {                                                                     \
    if (!media_tools_present()) {                                          \
      if (running_under_ci()) FAIL() << "ffmpeg/ffprobe missing under CI"; \
      GTEST_SKIP() << "ffmpeg/ffprobe not installed";                      \
    }                                                                      \
  } while (0)
bool running_under_ci();

// What ffprobe says about a file: its error output and one "codec_type codec_name" line per
// stream with the main parameters.
struct probe_result {
  std::string errors;
  std::vector<std::string> streams;  // e.g. "video mpeg2video 720x480", "audio ac3 48000 2"
  std::string format;
};
probe_result probe(const std::string& path, const std::string& input_format = "");

// The decoder's complaints when ffmpeg decodes the whole file to nothing.
std::string decode_errors(const std::string& path);

// The elementary stream ffmpeg extracts: map "0:v" or "0:a", format "mpeg2video", "ac3", "mp2".
std::vector<uint8_t> extract_stream(const std::string& path, const std::string& map,
                                    const std::string& format,
                                    const std::string& input_format = "");

// The first presentation time of each stream as ffprobe reads it (seconds): {video, audio}.
std::pair<double, double> first_pts(const std::string& path);
