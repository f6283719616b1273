// packetmux on transport streams that do not come as 188-byte packets from the first byte on:
// 192-byte M2TS (ours and ffmpeg's), 204-byte packets with parity, a split's tail before the
// first packet, and copies cut at an arbitrary byte. Each converts to the program stream of
// the plain stream it carries, byte for byte, and passes the consumers' checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/consumer_checks.h"
#include "tests/support/generated_media.h"
#include "tests/support/media_tools.h"
#include "tests/support/packet_framing.h"
#include "tests/support/test_support.h"

namespace {

constexpr size_t CUT = 1000;           // bytes dropped from the start: inside the sixth packet
constexpr uint16_t VIDEO_PID = 0x100;  // where ffmpeg puts the video of all these sources

enum class layout {
  m2ts,         // our own time codes
  ffmpeg_m2ts,  // ffmpeg's M2TS mode (its own PIDs)
  rs204,
  split_tail,  // the last 100 bytes of the stream before its first packet
  cut,
  m2ts_cut,
};

struct framing_case {
  const char* name;
  const char* source;  // committed media, or a long_media kind with "long_" before it
  layout how;
};

const framing_case CASES[] = {
    {"sd_ac3_m2ts", "sd_ac3.ts", layout::m2ts},
    {"sd_ac3_204", "sd_ac3.ts", layout::rs204},
    {"sd_ac3_split_tail", "sd_ac3.ts", layout::split_tail},
    {"sd_ac3_cut", "sd_ac3.ts", layout::cut},
    {"sd_ac3_m2ts_cut", "sd_ac3.ts", layout::m2ts_cut},
    {"sd_mp2_ffmpeg_m2ts", "sd_mp2.ts", layout::ffmpeg_m2ts},
    {"long_sd_ac3_m2ts", "long_sd_ac3", layout::m2ts},
    {"long_sd_ac3_204", "long_sd_ac3", layout::rs204},
    {"long_sd_ac3_cut", "long_sd_ac3", layout::cut},
    {"long_hd_ac3_m2ts_cut", "long_hd_ac3", layout::m2ts_cut},
    {"long_hd_mp2_ffmpeg_m2ts", "long_hd_mp2", layout::ffmpeg_m2ts},
    {"long_sd_mp2_204", "long_sd_mp2", layout::rs204},
};

void PrintTo(const framing_case& c, std::ostream* os) {
  *os << c.name;
}

source_streams source_of(const framing_case& c) {
  std::string name = c.source;
  if (name.rfind("long_", 0) != 0) {
    for (const recording_case& r : RECORDINGS)
      if (name == r.ts) return committed_source(r);
    return {};
  }
  long_recording m = long_media(name.substr(5));
  return {m.ts, m.m2v, m.audio_es, m.audio_format, m.video_probe, m.audio_probe};
}

bool is_cut(layout how) {
  return how == layout::cut || how == layout::m2ts_cut;
}

// The plain stream from the first packet that the cut leaves whole.
std::string whole_packets_after_cut(const std::string& plain, uint32_t size) {
  size_t first = (CUT + size - 1) / size;
  return plain.substr(first * PLAIN_PACKET);
}

// The input of the case, and the warning its start must print once ("" for none).
std::string make_input(const framing_case& c, const std::string& plain, const std::string& src,
                       const std::string& dir, std::string& warning) {
  auto lost = [](size_t bytes) {
    return "Warning: Transport stream sync lost at packet 0, skipped " + std::to_string(bytes) +
           " bytes\n";
  };
  std::string path = dir + "/in.ts";
  switch (c.how) {
    case layout::m2ts:
      write_file(path, reframed(plain, M2TS_PACKET));
      break;
    case layout::ffmpeg_m2ts: {
      run_result r =
          run_program_at({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", src, "-map",
                          "0", "-c", "copy", "-f", "mpegts", "-mpegts_m2ts_mode", "1", path});
      if (r.status != 0) return "";
      break;
    }
    case layout::rs204:
      write_file(path, reframed(plain, RS_PACKET));
      break;
    case layout::split_tail:
      write_file(path, plain.substr(plain.size() - 100) + plain);
      warning = lost(100);
      break;
    case layout::cut:
      write_file(path, plain.substr(CUT));
      warning = lost(6 * PLAIN_PACKET - CUT);
      break;
    case layout::m2ts_cut:
      // The rest of the cut packet is read as lost; the next one's time code is not.
      write_file(path, reframed(plain, M2TS_PACKET).substr(CUT));
      warning = lost(6 * M2TS_PACKET - CUT);
      break;
  }
  return path;
}

const std::string SEQUENCE_HEADER("\0\0\1\xB3", 4);

// The plain stream without the video packets before the first PES packet that begins a
// sequence: the pictures there cannot be decoded, so the first video time stamp of the
// stream as a consumer sees it (and as the output carries it) is that PES packet's.
std::string from_first_sequence(const std::string& ts) {
  std::string out;
  bool sequence_seen = false;
  for (size_t at = 0; at + PLAIN_PACKET <= ts.size(); at += PLAIN_PACKET) {
    std::string packet = ts.substr(at, PLAIN_PACKET);
    auto pid = static_cast<uint16_t>(((packet[1] & 0x1F) << 8) | static_cast<uint8_t>(packet[2]));
    bool unit_start = packet[1] & 0x40;
    if (pid == VIDEO_PID && !sequence_seen) {
      sequence_seen = unit_start && packet.find(SEQUENCE_HEADER) != std::string::npos;
      if (!sequence_seen) continue;
    }
    out += packet;
  }
  return out;
}

// A cut copy holds its elementary streams from the first sequence header and the first audio
// PES packet that it carries whole: the whole packets from the first sequence on are the
// reference, with what ffmpeg extracts from them.
source_streams cut_source(const source_streams& src, const std::string& aligned,
                          const std::string& dir) {
  source_streams cut = src;
  cut.ts = dir + "/from_first_sequence.ts";
  write_file(cut.ts, from_first_sequence(aligned));
  cut.m2v = dir + "/cut.m2v";
  cut.audio_es = dir + "/cut." + src.audio_format;
  std::vector<uint8_t> video = extract_stream(cut.ts, "0:v", "mpeg2video");
  std::vector<uint8_t> audio = extract_stream(cut.ts, "0:a", src.audio_format);
  write_file(cut.m2v, std::string(video.begin(), video.end()));
  write_file(cut.audio_es, std::string(audio.begin(), audio.end()));
  return cut;
}

run_result convert(const std::string& in, const std::string& out) {
  return run_program_at({PACKETMUX_PATH, "-y", in, out});
}

class PacketFraming : public testing::TestWithParam<framing_case> {};

TEST_P(PacketFraming, ConvertsAsThePlainStream) {
  REQUIRE_MEDIA_TOOLS();
  const framing_case& c = GetParam();
  std::string source = c.source;
  SKIP_UNLESS_REPRESENTATIVE(source.rfind("long_", 0) != 0 ||
                             std::string(c.name) == "long_sd_ac3_m2ts");
  source_streams src = source_of(c);
  ASSERT_FALSE(src.ts.empty()) << "ffmpeg could not make " << c.source;
  std::string dir = make_temp_dir(std::string("framing_") + c.name);
  std::string plain = read_file(src.ts);

  // The reference: the plain stream, or its whole packets after the cut.
  std::string reference_ts = src.ts;
  if (is_cut(c.how)) {
    reference_ts = dir + "/aligned.ts";
    uint32_t size = c.how == layout::cut ? PLAIN_PACKET : M2TS_PACKET;
    std::string aligned = whole_packets_after_cut(plain, size);
    write_file(reference_ts, aligned);
    src = cut_source(src, aligned, dir);
  }
  run_result ref = convert(reference_ts, dir + "/ref.mpg");
  ASSERT_EQ(ref.status, 0) << ref.err;

  std::string warning;
  std::string in = make_input(c, plain, src.ts, dir, warning);
  ASSERT_FALSE(in.empty()) << "ffmpeg could not write M2TS";
  std::string out = dir + "/out.mpg";
  run_result r = convert(in, out);
  ASSERT_EQ(r.status, 0) << r.err;
  size_t warnings = 0, expected = warning.empty() ? 0 : 1;
  for (size_t at = r.err.find("Warning"); at != std::string::npos;
       at = r.err.find("Warning", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, expected) << r.err;
  if (!warning.empty()) {
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
  }
  EXPECT_TRUE(read_file(out) == read_file(dir + "/ref.mpg"))
      << c.name << ": the program stream differs from the plain stream's";
  check_output(src, out, c.name);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PacketFraming, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<framing_case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
