// chunkmux end to end on recordings the TY writer makes from the committed transport
// streams, judged by ffprobe and ffmpeg as real consumers see the output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tests/support/media_tools.h"
#include "tests/support/pes_source.h"
#include "tests/support/test_support.h"
#include "tests/tools/ps_check/ps_check.h"

namespace {

struct recording_case {
  const char* ts;
  const char* m2v;
  const char* audio_es;
  const char* audio_format;  // ffmpeg's muxer for the extracted audio
  const char* video_probe;   // "video mpeg2video W H"
  const char* audio_probe;   // "audio CODEC RATE CHANNELS"
};

const recording_case RECORDINGS[] = {
    {"sd_ac3.ts", "sd.m2v", "ac3_48k.ac3", "ac3", "video mpeg2video 720 480", "audio ac3 48000 2"},
    {"hd_ac3.ts", "hd.m2v", "ac3_48k.ac3", "ac3", "video mpeg2video 1920 1080",
     "audio ac3 48000 2"},
    {"pal_mp2.ts", "pal.m2v", "mp2_48k.mp2", "mp2", "video mpeg2video 720 576",
     "audio mp2 48000 2"},
    {"sd_ac3_44k.ts", "sd.m2v", "ac3_44k.ac3", "ac3", "video mpeg2video 720 480",
     "audio ac3 44100 2"},
    {"sd_mp2.ts", "sd.m2v", "mp2_48k.mp2", "mp2", "video mpeg2video 720 480", "audio mp2 48000 2"},
};

std::vector<uint8_t> media(const std::string& name) {
  std::string s = read_file(media_path(name));
  return {s.begin(), s.end()};
}

size_t count_pictures(const std::vector<uint8_t>& b, size_t from) {
  size_t n = 0;
  for (size_t i = from; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0) ++n;
  return n;
}

bool is_prefix(const std::vector<uint8_t>& part, const std::vector<uint8_t>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

std::string write_recording(const std::string& dir, const recording_case& c,
                            const std::vector<std::string>& options, const char* name) {
  std::string rec = dir + "/" + name;
  std::vector<std::string> args = {TYWRITE_PATH};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {media_path(c.ts), rec});
  run_result w = run_program_at(args);
  EXPECT_EQ(w.status, 0) << w.err;
  return rec;
}

// Our own checker: the layout, the PES syntax, no packet late against its SCR, and its own
// extraction equal to ffmpeg's.
void check_layout(const std::string& out, const std::vector<uint8_t>& video,
                  const std::vector<uint8_t>& audio, const std::string& label) {
  std::string bytes = read_file(out);
  ps_report report =
      check_program_stream({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  EXPECT_TRUE(report.ok()) << label << ":\n" << format_report(report);
  EXPECT_TRUE(report.end_code) << label;
  ASSERT_NE(report.audio(), nullptr) << label;
  EXPECT_EQ(report.video.late_packets, 0u) << label;
  EXPECT_EQ(report.audio()->late_packets, 0u) << label;
  EXPECT_TRUE(report.video.es == video) << label;
  EXPECT_TRUE(report.audio()->es == audio) << label;
  if (std::getenv("MUX_REPORT"))
    std::fprintf(stderr, "%s\n%s\n", label.c_str(), format_report(report).c_str());
}

// Everything a consumer checks on one converted recording.
void check_output(const recording_case& c, const std::string& out, const std::string& label) {
  probe_result p = probe(out);
  EXPECT_EQ(p.errors, "") << label;
  ASSERT_EQ(p.streams.size(), 2u) << label;
  EXPECT_NE(std::find(p.streams.begin(), p.streams.end(), c.video_probe), p.streams.end())
      << label << ": " << p.streams[0] << " / " << p.streams[1];
  EXPECT_NE(std::find(p.streams.begin(), p.streams.end(), c.audio_probe), p.streams.end())
      << label << ": " << p.streams[0] << " / " << p.streams[1];
  EXPECT_EQ(decode_errors(out), "") << label;

  // Video: all of it but the last two pictures (one held by the layer, one unsettled).
  std::vector<uint8_t> video = extract_stream(out, "0:v", "mpeg2video");
  std::vector<uint8_t> m2v = media(c.m2v);
  EXPECT_TRUE(is_prefix(video, m2v)) << label;
  EXPECT_EQ(count_pictures(m2v, video.size()), 2u) << label;
  // Audio: all of it but the last PES packet's payload, which waits for a next start code.
  std::vector<uint8_t> audio = extract_stream(out, "0:a", c.audio_format);
  std::vector<uint8_t> es = media(c.audio_es);
  std::vector<pes_packet> packets = read_pes_packets(media_path(c.ts), 0x101);
  size_t last = packets.back().bytes.size() - packets.back().header_len;
  EXPECT_TRUE(is_prefix(audio, es)) << label;
  EXPECT_EQ(audio.size() + last, es.size()) << label;

  check_layout(out, video, audio, label);

  // The A/V offset of the output is the input's.
  auto [vin, ain] = first_pts(media_path(c.ts));
  auto [vout, aout] = first_pts(out);
  EXPECT_NEAR(aout - vout, ain - vin, 1.0 / 90000 + 1e-9) << label;
}

TEST(Chunkmux, ConvertsEveryRecordingForRealConsumers) {
  REQUIRE_MEDIA_TOOLS();
  std::string dir = make_temp_dir("chunkmux");
  for (const recording_case& c : RECORDINGS) {
    std::string rec = write_recording(dir, c, {}, "rec.ty");
    std::string out = dir + "/out.mpg";
    run_result r = run_program_at({CHUNKMUX_PATH, "-y", rec, out});
    ASSERT_EQ(r.status, 0) << c.ts << ":\n" << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << c.ts << ":\n" << r.err;
    EXPECT_EQ(read_file(out).size() % 2048, 0u) << c.ts;
    check_output(c, out, c.ts);
  }
}

struct variant_case {
  const char* name;
  std::vector<std::string> options;
  const char* file;
};

TEST(Chunkmux, RecordingVariants) {
  REQUIRE_MEDIA_TOOLS();
  const variant_case variants[] = {
      {"segmented with junk", {"--segment", "3", "--junk", "1"}, "rec.ty+"},
      {"archive", {}, "rec.tmf"},
      {"long chunk headers", {"--long-header"}, "rec.ty"},
  };
  std::string dir = make_temp_dir("variants");
  const recording_case& c = RECORDINGS[0];
  for (const variant_case& v : variants) {
    std::string rec = write_recording(dir, c, v.options, v.file);
    std::string out = dir + "/out.mpg";
    run_result r = run_program_at({CHUNKMUX_PATH, "-y", rec, out});
    ASSERT_EQ(r.status, 0) << v.name << ":\n" << r.err;
    check_output(c, out, v.name);
  }
}

TEST(Chunkmux, DerivedNameAndOutputPolicy) {
  std::string dir = make_temp_dir("policy");
  std::string rec = write_recording(dir, RECORDINGS[0], {}, "rec.ty");
  run_result first = run_program_at({CHUNKMUX_PATH, "rec.ty"}, dir);
  ASSERT_EQ(first.status, 0) << first.err;
  std::string produced = read_file(dir + "/rec.mpg");
  ASSERT_FALSE(produced.empty());

  run_result again = run_program_at({CHUNKMUX_PATH, "rec.ty"}, dir);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("Output file rec.mpg exists.  Invoke with -y to allow overwrite.\n"),
            std::string::npos);
  EXPECT_EQ(read_file(dir + "/rec.mpg"), produced);

  run_result appended = run_program_at({CHUNKMUX_PATH, "-p", "rec.ty", "rec.mpg"}, dir);
  EXPECT_EQ(appended.status, 0);
  EXPECT_EQ(read_file(dir + "/rec.mpg"), produced + produced);

  run_result missing = run_program_at({CHUNKMUX_PATH, "-p", "rec.ty", "none.mpg"}, dir);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("error: Can't open output file none.mpg\n"), std::string::npos);

  run_result to_stdout = run_program_at({CHUNKMUX_PATH, "-c", "rec.ty"}, dir);
  EXPECT_EQ(to_stdout.status, 0);
  EXPECT_EQ(to_stdout.out, produced);

  write_file(dir + "/same.mpg", read_file(rec));
  run_result self = run_program_at({CHUNKMUX_PATH, "-y", "same.mpg"}, dir);
  EXPECT_EQ(self.status, 1);
  EXPECT_NE(self.err.find("error: Can't open output file same.mpg\n"), std::string::npos);
  EXPECT_EQ(read_file(dir + "/same.mpg"), read_file(rec));
}

TEST(Chunkmux, DiscardedStreamsReachNoPack) {
  REQUIRE_MEDIA_TOOLS();
  std::string dir = make_temp_dir("discard");
  std::string rec = write_recording(dir, RECORDINGS[0], {}, "rec.ty");
  for (const char* flag : {"-A", "-V"}) {
    std::string out = dir + "/out.mpg";
    run_result r = run_program_at({CHUNKMUX_PATH, "-y", flag, rec, out});
    ASSERT_EQ(r.status, 0) << flag << ":\n" << r.err;
    probe_result p = probe(out);
    ASSERT_EQ(p.streams.size(), 1u) << flag;
    EXPECT_EQ(p.streams[0].rfind(std::string(flag) == "-A" ? "video" : "audio", 0), 0u) << flag;
  }
}

}  // namespace
