// ffmpeg and ffprobe as independent readers and consumers of our output, and jq as the reader
// of the run report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

// True when ffmpeg and ffprobe are on the machine; a test that needs them skips without them,
// except under CI, where it fails.
bool media_tools_present();
#define REQUIRE_MEDIA_TOOLS() REQUIRE_TOOL(media_tools_present(), "ffmpeg and ffprobe")

// True when jq is on the machine; REQUIRE_JQ as REQUIRE_MEDIA_TOOLS.
bool jq_present();
#define REQUIRE_JQ() REQUIRE_TOOL(jq_present(), "jq")
// What jq prints for `filter` on the JSON file at `path`, without the last newline; the test
// fails when the file is no JSON.
std::string jq(const std::string& filter, const std::string& path);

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

// The presentation time of every picture, in decode order, as ffprobe reads them (90 kHz).
std::vector<int64_t> picture_times(const std::string& path);

// The first presentation time of each stream as ffprobe reads it (seconds): {video, audio}.
std::pair<double, double> first_pts(const std::string& path);
