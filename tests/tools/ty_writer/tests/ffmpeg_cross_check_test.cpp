// ffmpeg's TY demuxer as an independent reader of the writer's recordings: for every committed
// transport stream and every form ffmpeg reads (.ty with either chunk header form, .ty+), it
// must find the MPEG-2 video and the audio stream, and the elementary streams it extracts must
// be those of the source, apart from the one fault of ffmpeg's explained below.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/tools/ty_writer/tests/ty_scan.h"
#include "tests/tools/ty_writer/tests/writer_fixture.h"

namespace {

// ffmpeg's TY demuxer drops a fixed number of bytes from the front of every audio PES record
// and does not look at PES_header_data_length: 14 for AC-3; for MPEG audio 11 when the first
// chunk holds video PES HDR records, as the writer's chunks do (16 when it holds none). The
// audio PES headers of the transport streams are 14 bytes long (9 + a 5-byte PTS), so AC-3
// comes out whole, and every MPEG audio packet keeps the last 3 bytes of its PTS field in
// front of its first frame.
constexpr int FFMPEG_AC3_STRIP = 14;
constexpr int FFMPEG_MPEG_STRIP = 11;

struct stream_case {
  const char* ts;
  const char* m2v;
  const char* audio;
  const char* format;  // ffmpeg's codec and muxer name for the audio
};

const stream_case STREAMS[] = {
    {"sd_ac3.ts", "sd.m2v", "ac3_48k.ac3", "ac3"},
    {"hd_ac3.ts", "hd.m2v", "ac3_48k.ac3", "ac3"},
    {"pal_mp2.ts", "pal.m2v", "mp2_48k.mp2", "mp2"},
    {"sd_ac3_44k.ts", "sd.m2v", "ac3_44k.ac3", "ac3"},
    {"sd_mp2.ts", "sd.m2v", "mp2_48k.mp2", "mp2"},
};

struct form_case {
  const char* name;
  ty_variant variant;
  bool long_header;
};

// .ty+ with segments of 3 chunks, so that master chunks fall among the data; no junk chunks,
// which ffmpeg would read as data.
const form_case FORMS[] = {
    {"ty", ty_variant::ty, false},
    {"ty_long_header", ty_variant::ty, true},
    {"ty_plus", ty_variant::ty_plus, false},
};
constexpr uint32_t SEGMENT_CHUNKS = 3;

struct cross_case {
  stream_case stream;
  form_case form;
  std::string name;
};

std::vector<cross_case> all_cases() {
  std::vector<cross_case> cases;
  for (const stream_case& s : STREAMS)
    for (const form_case& f : FORMS) {
      std::string name = std::string(s.ts).substr(0, std::string(s.ts).find('.')) + "_" + f.name;
      cases.push_back({s, f, name});
    }
  return cases;
}

void PrintTo(const cross_case& c, std::ostream* os) {
  *os << c.name;
}

std::string find_tool(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (file_exists(candidate)) return candidate;
  }
  return "";
}

// "type:codec" of every stream ffprobe lists, in order.
std::vector<std::string> probe_streams(const std::string& ffprobe, const std::string& rec) {
  run_result r = run_program_at({ffprobe, "-v", "error", "-f", "ty", "-show_streams", rec});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> streams;
  std::stringstream lines(r.out);
  std::string line, codec;
  while (std::getline(lines, line)) {
    if (line.rfind("codec_name=", 0) == 0) codec = line.substr(11);
    if (line.rfind("codec_type=", 0) == 0) streams.push_back(line.substr(11) + ":" + codec);
  }
  return streams;
}

std::string extract(const std::string& ffmpeg, const std::string& rec, const char* map,
                    const char* format) {
  std::string out = rec + "." + format;
  run_result r = run_program_at({ffmpeg, "-nostdin", "-v", "error", "-y", "-f", "ty", "-i", rec,
                                 "-map", map, "-c", "copy", "-f", format, out});
  EXPECT_EQ(r.status, 0) << map << ": " << r.err;
  return read_file(out);
}

class FfmpegCrossCheck : public testing::TestWithParam<cross_case> {};

TEST_P(FfmpegCrossCheck, ExtractsTheSourceStreams) {
  const cross_case& c = GetParam();
  std::string ffmpeg = find_tool("ffmpeg"), ffprobe = find_tool("ffprobe");
  REQUIRE_TOOL(!ffmpeg.empty() && !ffprobe.empty(), "ffmpeg and ffprobe");
  ty_write_options o;
  o.variant = c.form.variant;
  o.long_header = c.form.long_header;
  o.segment_chunks = SEGMENT_CHUNKS;
  std::string path;
  std::string rec = write_recording(c.stream.ts, o, nullptr, &path);
  ASSERT_FALSE(rec.empty());

  std::vector<std::string> want = {"video:mpeg2video", std::string("audio:") + c.stream.format};
  EXPECT_EQ(probe_streams(ffprobe, path), want) << c.name;

  std::string video = extract(ffmpeg, path, "0:v", "mpeg2video");
  EXPECT_EQ(first_difference(read_media(c.stream.m2v), video), "")
      << c.name << ": video against " << c.stream.m2v;

  std::string committed = read_media(c.stream.audio);
  std::vector<std::string> packets = scan_audio_packets(data_chunks(scan_ty(rec)));
  bool ac3 = std::string(c.stream.format) == "ac3";
  std::string expected = pes_payloads(packets, ac3 ? FFMPEG_AC3_STRIP : FFMPEG_MPEG_STRIP);
  std::string audio = extract(ffmpeg, path, "0:a", c.stream.format);
  EXPECT_EQ(first_difference(expected, audio), "")
      << c.name << ": audio against the records less ffmpeg's fixed header length";
  if (ac3)
    EXPECT_EQ(first_difference(committed, audio), "")
        << c.name << ": audio against " << c.stream.audio;
  else
    EXPECT_EQ(audio.size(), committed.size() + 3 * packets.size())
        << c.name << ": 3 bytes of every PES header are expected in front of its frames";
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

INSTANTIATE_TEST_SUITE_P(CommittedStreams, FfmpegCrossCheck, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<cross_case>& i) { return i.param.name; });

}  // namespace
