/*
 * Runs ffmpeg, ffprobe and jq as child processes and turns what they print into values a test can
 * compare. Commands go through tool() to run_program_at, which hands back both output streams and
 * the exit status. Only jq() looks at that status; elsewhere a failed run shows as error text, an
 * empty result or default values. The ffprobe readers ask for one line per stream or packet and
 * split it by hand, while the ffmpeg callers build their input options with input_args.
 */
#include "tests/support/media_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "tests/support/test_support.h"

namespace {

run_result tool(std::vector<std::string> args) {
  return run_program_at(args);
}

// A program stream announces no streams: a stream that starts seconds after the other (as a
// recording started mid-broadcast may) is only found, and its start time only known, when the
// tools read that far before they begin.
const std::vector<std::string> READ_AHEAD = {"-probesize", "64M", "-analyzeduration", "15M"};

// ffmpeg applies options to the next input named, so the read-ahead and the forced format have to
// stand before -i. With an empty format ffmpeg detects the container itself.
std::vector<std::string> input_args(const std::string& path, const std::string& format) {
  std::vector<std::string> a = READ_AHEAD;
  if (!format.empty()) a.insert(a.end(), {"-f", format});
  a.insert(a.end(), {"-i", path});
  return a;
}

}  // namespace

bool media_tools_present() {
  return file_exists("/usr/bin/ffmpeg") && file_exists("/usr/bin/ffprobe");
}

bool jq_present() {
  return access("/usr/bin/jq", X_OK) == 0;
}

std::string jq(const std::string& filter, const std::string& path) {
  run_result r = tool({"/usr/bin/jq", "-r", filter, path});
  // EXPECT does not leave the function: the test is marked failed and the caller still gets
  // whatever jq printed.
  EXPECT_EQ(r.status, 0) << path << ": not JSON:\n" << r.err << read_file(path);
  std::string out = r.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// "type name W H" for video, "type name RATE CHANNELS" for audio, from key=value fields.
std::string stream_line(const std::string& fields) {
  // Keys are matched by name, so their order does not matter:
  // codec_name=ac3|codec_type=audio|sample_rate=48000|channels=2 gives "audio ac3 48000 2". A
  // missing key leaves its place empty.
  std::string type, name, width, height, rate, channels;
  std::istringstream parts(fields);
  for (std::string kv; std::getline(parts, kv, '|');) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string key = kv.substr(0, eq), value = kv.substr(eq + 1);
    if (key == "codec_type") type = value;
    if (key == "codec_name") name = value;
    if (key == "width") width = value;
    if (key == "height") height = value;
    if (key == "sample_rate") rate = value;
    if (key == "channels") channels = value;
  }
  if (type == "video") return type + " " + name + " " + width + " " + height;
  if (type == "audio") return type + " " + name + " " + rate + " " + channels;
  return type + " " + name;
}

probe_result probe(const std::string& path, const std::string& input_format) {
  std::vector<std::string> args = {"/usr/bin/ffprobe", "-v", "error"};
  args.insert(args.end(), READ_AHEAD.begin(), READ_AHEAD.end());
  if (!input_format.empty()) args.insert(args.end(), {"-f", input_format});
  // p=0 drops the section names, so the format line begins with format_name= and can be told from
  // the stream lines.
  args.insert(args.end(), {"-show_entries",
                           "stream=codec_type,codec_name,width,height,sample_rate,channels:"
                           "format=format_name",
                           "-of", "compact=p=0", path});
  run_result r = tool(args);
  probe_result p;
  p.errors = r.err;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("format_name=", 0) == 0) {
      p.format = line.substr(12);
      continue;
    }
    if (line.find("codec_type=") != std::string::npos) p.streams.push_back(stream_line(line));
  }
  return p;
}

std::string decode_errors(const std::string& path) {
  std::vector<std::string> args = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error"};
  for (const std::string& a : input_args(path, "")) args.push_back(a);
  args.insert(args.end(), {"-f", "null", "-"});
  run_result r = tool(args);
  return r.err;
}

std::vector<uint8_t> extract_stream(const std::string& path, const std::string& map,
                                    const std::string& format, const std::string& input_format) {
  // A fresh folder matters: with -nostdin and no -y, ffmpeg refuses to overwrite a file. If it
  // writes nothing, read_file gives an empty string and the result is empty.
  std::string out = make_temp_dir("extract") + "/es";
  std::vector<std::string> args = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error"};
  for (const std::string& a : input_args(path, input_format)) args.push_back(a);
  args.insert(args.end(), {"-map", map, "-c", "copy", "-f", format, out});
  tool(args);
  std::string bytes = read_file(out);
  return {bytes.begin(), bytes.end()};
}

std::vector<int64_t> picture_times(const std::string& path) {
  run_result r = tool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                       "packet=pts", "-of", "csv=p=0", path});
  std::vector<int64_t> times;
  std::istringstream lines(r.out);
  // Blank lines are skipped, but a time printed as N/A comes out of atoll as 0.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line != ",") times.push_back(std::atoll(line.c_str()));
  return times;
}

std::pair<double, double> first_pts(const std::string& path) {
  std::vector<std::string> args = {"/usr/bin/ffprobe", "-v", "error"};
  args.insert(args.end(), READ_AHEAD.begin(), READ_AHEAD.end());
  args.insert(args.end(),
              {"-show_entries", "stream=codec_type,start_time", "-of", "compact=p=0:nk=1", path});
  run_result r = tool(args);
  double video = -1, audio = -1;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    // nk=1 leaves the keys out, so a line is like "video|0.066733". A type that is not listed
    // keeps its -1; with two streams of one type the later line wins.
    double t = std::atof(line.c_str() + bar + 1);
    if (line.compare(0, bar, "video") == 0) video = t;
    if (line.compare(0, bar, "audio") == 0) audio = t;
  }
  return {video, audio};
}
