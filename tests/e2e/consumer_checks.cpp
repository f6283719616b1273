/*
 * Puts a converted program stream through ffprobe, a full decode, ffmpeg's extraction and the
 * project's own checker, and compares the results with the source. The overload for a
 * recording_case only resolves its names to full paths and passes them on. The main check_output
 * extracts each stream once, compares it with the source's elementary stream and hands the same
 * bytes to check_layout, which holds the checker's extraction against them. The A/V offset is
 * compared last.
 */
#include "tests/e2e/consumer_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"
#include "tests/tools/ps_check/ps_check.h"

// The probe strings are compared whole with the lines probe() returns, so they must match its
// format exactly. Several recordings share an elementary stream: sd.m2v belongs to three of them.
const recording_case RECORDINGS[5] = {
    {"sd_ac3.ts", "sd.m2v", "ac3_48k.ac3", "ac3", "video mpeg2video 720 480", "audio ac3 48000 2"},
    {"hd_ac3.ts", "hd.m2v", "ac3_48k.ac3", "ac3", "video mpeg2video 1920 1080",
     "audio ac3 48000 2"},
    {"pal_mp2.ts", "pal.m2v", "mp2_48k.mp2", "mp2", "video mpeg2video 720 576",
     "audio mp2 48000 2"},
    {"sd_ac3_44k.ts", "sd.m2v", "ac3_44k.ac3", "ac3", "video mpeg2video 720 480",
     "audio ac3 44100 2"},
    {"sd_mp2.ts", "sd.m2v", "mp2_48k.mp2", "mp2", "video mpeg2video 720 480", "audio mp2 48000 2"},
};

namespace {

constexpr int64_t MAX_SCR_GAP = 18900000;  // 27 MHz ticks: 0.7 s between packs

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::string s = read_file(path);
  return {s.begin(), s.end()};
}

// Our own checker: the layout, the PES syntax, no packet late against its SCR, the decoder
// buffers as announced, and its own extraction equal to ffmpeg's.
void check_layout(const std::string& out, const std::vector<uint8_t>& video,
                  const std::vector<uint8_t>& audio, const std::string& label, bool dvd) {
  ps_report report = check_program_stream_file(out, {.strict_buffer = true, .dvd = dvd});
  EXPECT_TRUE(report.ok()) << label << ":\n" << format_report(report);
  EXPECT_TRUE(report.end_code) << label;
  // Ends only this function when there is no audio; the lines below dereference the pointer.
  ASSERT_NE(report.audio(), nullptr) << label;
  EXPECT_LE(report.max_scr_gap, MAX_SCR_GAP) << label << ": the SCR waits longer than 0.7 s";
  EXPECT_EQ(report.video.late_packets, 0u) << label;
  EXPECT_EQ(report.audio()->late_packets, 0u) << label;
  // The cast gives both elements the same pointer type, without which the braced list has no type
  // to deduce.
  for (const ps_stream_stats* st :
       {static_cast<const ps_stream_stats*>(&report.video), report.audio()}) {
    EXPECT_EQ(st->overflows, 0u) << label << ": stream " << int{st->stream_id};
    EXPECT_EQ(st->underflows, 0u) << label << ": stream " << int{st->stream_id};
  }
  EXPECT_TRUE(report.video.es == video) << label;
  EXPECT_TRUE(report.audio()->es == audio) << label;
  // With MUX_REPORT set in the environment, the report is printed for passing outputs too.
  if (std::getenv("MUX_REPORT"))
    std::fprintf(stderr, "%s\n%s\n", label.c_str(), format_report(report).c_str());
}

}  // namespace

source_streams committed_source(const recording_case& c) {
  return {media_path(c.ts), media_path(c.m2v), media_path(c.audio_es),
          c.audio_format,   c.video_probe,     c.audio_probe};
}

// Copies the video byte by byte and leaves out each block that begins with HEAD, up to the next
// start code. User data with a different beginning is kept.
std::vector<uint8_t> without_a53_captions(const std::vector<uint8_t>& video, size_t* blocks) {
  static const uint8_t HEAD[] = {0x00, 0x00, 0x01, 0xB2, 'G', 'A', '9', '4', 0x03};
  std::vector<uint8_t> out;
  out.reserve(video.size());
  size_t found = 0;
  for (size_t i = 0; i < video.size();) {
    if (i + sizeof HEAD <= video.size() &&
        std::equal(HEAD, HEAD + sizeof HEAD, video.begin() + static_cast<long>(i))) {
      ++found;
      // Starts behind the block's own start code, which would otherwise end the search at once.
      size_t next = i + 4;
      while (next + 3 <= video.size() &&
             !(video[next] == 0 && video[next + 1] == 0 && video[next + 2] == 1))
        ++next;
      // The start code found is not consumed, so a second caption block right behind the first is
      // recognised too. Without another start code the block reaches to the end of the data.
      i = next + 3 <= video.size() ? next : video.size();
      continue;
    }
    out.push_back(video[i++]);
  }
  if (blocks) *blocks = found;
  return out;
}

void check_output(const recording_case& c, const std::string& out, const std::string& label) {
  check_output(committed_source(c), out, label);
}

void check_output(const source_streams& c, const std::string& out, const std::string& label,
                  bool dvd) {
  probe_result p = probe(out);
  EXPECT_EQ(p.errors, "") << label;
  if (dvd) {  // the NAV packets, which ffprobe lists as a data stream
    auto nav = std::find(p.streams.begin(), p.streams.end(), "data dvd_nav_packet");
    // Must stop here if the entry is absent, since erasing the end iterator is undefined.
    ASSERT_NE(nav, p.streams.end()) << label;
    p.streams.erase(nav);
  }
  // The messages below index both streams, so a different count has to end the check.
  ASSERT_EQ(p.streams.size(), 2u) << label;
  EXPECT_NE(std::find(p.streams.begin(), p.streams.end(), c.video_probe), p.streams.end())
      << label << ": " << p.streams[0] << " / " << p.streams[1];
  EXPECT_NE(std::find(p.streams.begin(), p.streams.end(), c.audio_probe), p.streams.end())
      << label << ": " << p.streams[0] << " / " << p.streams[1];
  EXPECT_EQ(decode_errors(out), "") << label;

  // Every byte of both streams, to the end of the input.
  std::vector<uint8_t> video = extract_stream(out, "0:v", "mpeg2video");
  std::vector<uint8_t> source = file_bytes(c.m2v);
  size_t source_blocks = 0;
  without_a53_captions(source, &source_blocks);
  // Captions are removed from the output only if the source has none. With 0 blocks in the source,
  // added ones are stripped before comparing; with 2, the output must match as it stands, captions
  // included.
  std::vector<uint8_t> compared = source_blocks == 0 ? without_a53_captions(video, nullptr) : video;
  EXPECT_TRUE(compared == source) << label << ": video " << compared.size() << " bytes, source "
                                  << source.size();
  std::vector<uint8_t> audio = extract_stream(out, "0:a", c.audio_format);
  EXPECT_TRUE(audio == file_bytes(c.audio_es))
      << label << ": audio " << audio.size() << " bytes, source " << file_bytes(c.audio_es).size();

  // Gets the video as extracted, with any added captions, because the checker's own extraction
  // contains them too.
  check_layout(out, video, audio, label, dvd);

  // The A/V offset of the output is the input's.
  auto [vin, ain] = first_pts(c.ts);
  auto [vout, aout] = first_pts(out);
  // Allows one tick of the 90 kHz clock, about 11 microseconds, plus a little for floating-point
  // rounding.
  EXPECT_NEAR(aout - vout, ain - vin, 1.0 / 90000 + 1e-9) << label;
}
