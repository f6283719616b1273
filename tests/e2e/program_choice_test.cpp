// packetmux on real broadcast captures and on streams of other muxers: the program and tracks
// the tables choose, the codecs that cannot be converted, --list, and outputs that pass the
// consumers' checks against the input's own elementary streams as ffmpeg extracts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/generated_media.h"
#include "tests/support/media_tools.h"
#include "tests/support/pes_source.h"
#include "tests/support/test_support.h"
#include "tests/tools/damage/input_damage.h"
#include "tests/tools/ps_check/ps_check.h"

namespace {

using bytes = std::vector<uint8_t>;

std::string capture(const char* name) {
  return capture_path(name);
}

std::string hex_pid(uint16_t pid) {
  std::ostringstream s;
  s << "0x" << std::hex << pid;
  return s.str();
}

bytes from_first_sequence_header(const bytes& video) {
  static const uint8_t SEQUENCE_HEADER[] = {0, 0, 1, 0xB3};
  auto at = std::search(video.begin(), video.end(), std::begin(SEQUENCE_HEADER),
                        std::end(SEQUENCE_HEADER));
  return {at, video.end()};
}

size_t count_pictures(const bytes& b, size_t from) {
  size_t n = 0;
  for (size_t i = from; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0) ++n;
  return n;
}

// One ffprobe packet of a stream: its PTS and size.
struct probed_packet {
  double pts;
  size_t size;
  bool key;
};

std::vector<probed_packet> probe_packets(const std::string& path, const std::string& stream) {
  run_result r =
      run_program_at({"/usr/bin/ffprobe", "-v", "quiet", "-select_streams", stream, "-show_entries",
                      "packet=pts_time,size,flags", "-of", "compact=p=0:nk=1", path});
  std::vector<probed_packet> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string pts, size, flags;
    if (!std::getline(f, pts, '|') || !std::getline(f, size, '|')) continue;
    std::getline(f, flags, '|');
    if (pts == "N/A") continue;
    out.push_back({std::atof(pts.c_str()), std::strtoul(size.c_str(), nullptr, 10),
                   !flags.empty() && flags[0] == 'K'});
  }
  return out;
}

// The PTS of the access unit that holds byte `at` of the stream's packets, as ffprobe reads
// them (a partial frame before the first whole one shares its packet and PTS).
double pts_at_byte(const std::vector<probed_packet>& packets, size_t at) {
  size_t pos = 0;
  for (const probed_packet& p : packets) {
    if (at < pos + p.size) return p.pts;
    pos += p.size;
  }
  return -1;
}

double first_key_pts(const std::vector<probed_packet>& packets) {
  for (const probed_packet& p : packets)
    if (p.key) return p.pts;
  return -1;
}

// The decoder's complaints, one per line, without the decoder's address, sorted.
std::vector<std::string> decoder_complaints(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(" @ 0x");
    size_t end = at == std::string::npos ? at : line.find(']', at);
    if (end != std::string::npos) line.erase(at, end - at);
    if (line.find("Last message repeated") == std::string::npos) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// What the output of one input must carry: the elementary streams (video from its first
// sequence header, audio from its first whole frame), and the input's streams for the
// timestamps.
struct expected_streams {
  std::string input;
  uint16_t video_pid, audio_pid;
  const char* audio_format;  // ffmpeg's muxer: "ac3" or "mp2"
  bytes video, audio;
};

// A capture cut off by its end leaves its last picture incomplete: the decoder says so of the
// input's own elementary streams, and may say so of the output, nothing more.
std::vector<std::string> source_complaints(const expected_streams& e) {
  std::string dir = make_temp_dir("source_es");
  write_file(dir + "/v.m2v", std::string(e.video.begin(), e.video.end()));
  write_file(dir + std::string("/a.") + e.audio_format,
             std::string(e.audio.begin(), e.audio.end()));
  return decoder_complaints(decode_errors(dir + "/v.m2v") +
                            decode_errors(dir + std::string("/a.") + e.audio_format));
}

// The consumers' checks with the input's own PIDs: ffprobe and a whole decode silent, the
// streams byte for byte (at most the two pictures and the audio PES payload still held at the
// end of the input missing), strict buffer checks, and both streams moved by the same time.
void check_converted(const expected_streams& e, const std::string& out, const std::string& label) {
  probe_result p = probe(out);
  EXPECT_EQ(p.errors, "") << label;
  EXPECT_EQ(p.streams.size(), 2u) << label;
  EXPECT_EQ(decoder_complaints(decode_errors(out)), source_complaints(e)) << label;

  bytes video = extract_stream(out, "0:v", "mpeg2video");
  ASSERT_FALSE(video.empty()) << label;
  EXPECT_TRUE(video.size() <= e.video.size() &&
              std::equal(video.begin(), video.end(), e.video.begin()))
      << label << ": the video is not the input's from its first sequence header";
  EXPECT_LE(count_pictures(e.video, video.size()), 2u) << label;

  bytes audio = extract_stream(out, "0:a", e.audio_format);
  ASSERT_GE(audio.size(), 64u) << label;
  auto found = std::search(e.audio.begin(), e.audio.end(), audio.begin(), audio.begin() + 64);
  ASSERT_NE(found, e.audio.end()) << label << ": the audio is not the input's";
  size_t skipped = static_cast<size_t>(found - e.audio.begin());
  EXPECT_LT(skipped, 4096u) << label << ": audio lost before its first whole frame";
  ASSERT_LE(skipped + audio.size(), e.audio.size()) << label;
  EXPECT_TRUE(std::equal(audio.begin(), audio.end(), found)) << label << ": audio differs";
  std::vector<pes_packet> pes = read_pes_packets(e.input, e.audio_pid);
  ASSERT_FALSE(pes.empty()) << label;
  EXPECT_LE(e.audio.size() - skipped - audio.size(), pes.back().bytes.size()) << label;

  std::string ps = read_file(out);
  ps_check_options strict;
  strict.strict_buffer = true;
  ps_report report =
      check_program_stream({reinterpret_cast<const uint8_t*>(ps.data()), ps.size()}, strict);
  EXPECT_TRUE(report.ok()) << label << ":\n" << format_report(report);
  EXPECT_TRUE(report.end_code) << label;
  ASSERT_NE(report.audio(), nullptr) << label;
  for (const ps_stream_stats* st :
       {static_cast<const ps_stream_stats*>(&report.video), report.audio()}) {
    EXPECT_EQ(st->overflows, 0u) << label << ": stream " << int{st->stream_id};
    EXPECT_EQ(st->underflows, 0u) << label << ": stream " << int{st->stream_id};
    EXPECT_EQ(st->late_packets, 0u) << label << ": stream " << int{st->stream_id};
  }

  // The A/V offset: the first picture and the first audio frame kept are moved alike.
  double video_in = first_key_pts(probe_packets(e.input, "i:" + hex_pid(e.video_pid)));
  double audio_in = pts_at_byte(probe_packets(e.input, "i:" + hex_pid(e.audio_pid)), skipped);
  double video_out = first_key_pts(probe_packets(out, "v:0"));
  double audio_out = pts_at_byte(probe_packets(out, "a:0"), 0);
  EXPECT_NEAR(audio_out - video_out, audio_in - video_in, 1.0 / 90000 + 3e-6) << label;
}

bytes extracted(const std::string& path, uint16_t pid, const char* format) {
  return extract_stream(path, "0:i:" + hex_pid(pid), format);
}

struct capture_case {
  const char* file;
  std::vector<std::string> options;
  const char* chosen;  // the choice printed; the run must then convert
  uint16_t video_pid, audio_pid;
  const char* audio_format;
  const char* message;  // otherwise: status 1 and this message
};

const capture_case CAPTURES[] = {
    {"ccextractor_options_480i_mpeg2_ac3_cc.ts",
     {},
     "TS set video,audio pid: 100,101.  Audio is AC3\n",
     0x100,
     0x101,
     "ac3",
     nullptr},
    // The PCR on a PID of its own (0x100) is not the video.
    {"test-025.ts",
     {},
     "TS set video,audio pid: 1000,1001.  Audio is MPEG\n",
     0x1000,
     0x1001,
     "mp2",
     nullptr},
    // The first program of the PAT with MPEG-2 video and its own audio; video stream id 0xEA.
    {"test-108.ts",
     {},
     "TS set video,audio pid: 200,28a.  Audio is MPEG\n",
     0x200,
     0x28a,
     "mp2",
     nullptr},
    // Another program (video stream id 0xE4), and another audio track of it.
    {"test-108.ts",
     {"--program", "3402"},
     "TS set video,audio pid: 201,28b.  Audio is MPEG\n",
     0x201,
     0x28b,
     "mp2",
     nullptr},
    {"test-108.ts",
     {"--program=3402", "--audio-pid", "0x2b8"},
     "TS set video,audio pid: 201,2b8.  Audio is MPEG\n",
     0x201,
     0x2b8,
     "mp2",
     nullptr},
    // DTS-HD first in the PMT, MP2 second; PCR on 0x1001. Five pictures.
    {"test-139.ts",
     {},
     "TS set video,audio pid: 1011,1101.  Audio is MPEG\n",
     0x1011,
     0x1101,
     "mp2",
     nullptr},
    {"test-064.ts",
     {},
     nullptr,
     0,
     0,
     nullptr,
     "error: the video of program 1 is H.264 (AVC); only MPEG-2 video can be converted\n"},
    {"test-108.ts",
     {"--program", "3410"},
     nullptr,
     0,
     0,
     nullptr,
     "error: the video of program 3410 is HEVC; only MPEG-2 video can be converted\n"},
    {"test-108.ts",
     {"--program", "3404"},
     nullptr,
     0,
     0,
     nullptr,
     "error: program 3404 has no video stream\n"},
    {"test-108.ts",
     {"--program", "77"},
     nullptr,
     0,
     0,
     nullptr,
     "error: program 77 is not in the program association table\n"},
    {"test-108.ts",
     {"--audio-pid", "0x240"},
     nullptr,
     0,
     0,
     nullptr,
     "error: the audio of program 3401 is teletext; only AC-3 and MPEG audio can be "
     "converted\n"},
    {"sample_latm.ts",
     {},
     nullptr,
     0,
     0,
     nullptr,
     "error: program 1 has no video, only LATM AAC audio; only MPEG-2 video can be converted\n"},
    {"sample_eac3.ts",
     {},
     nullptr,
     0,
     0,
     nullptr,
     "error: program 1 has no video, only E-AC-3 audio; only MPEG-2 video can be converted\n"},
    // Three pictures: too short to learn the A/V offset from.
    {"sample_h262_mpeg_audio.ts",
     {},
     nullptr,
     0,
     0,
     nullptr,
     "Recording too short to determine a/v sync\n"},
    {"sample_scte35.ts", {}, nullptr, 0, 0, nullptr, "Recording too short to determine a/v sync\n"},
    // No sequence header in the whole file; its PMT moves every PID halfway.
    {"fate_pmtchange_480i_mpeg2_3ac3_scte35.ts",
     {},
     nullptr,
     0,
     0,
     nullptr,
     "Recording too short to determine a/v sync\n"},
    // Tables only: the message names the PIDs that the tables name and those that carry data.
    {"dvbtee_pbs_atsc_psip_only.ts",
     {},
     nullptr,
     0,
     0,
     nullptr,
     "error: the video PID 0x31 (49) of program 3 carries no packet in the input; packets came "
     "on PIDs 0x0 (0), 0x30 (48), 0x40 (64), 0x50 (80), 0x1d00 (7424), 0x1d01 (7425), 0x1d02 "
     "(7426), 0x1d03 (7427), 0x1ffb (8187)\n"},
    {"dvbtee_pbs_atsc_psip_only.ts",
     {"-A", "--program", "5"},
     nullptr,
     0,
     0,
     nullptr,
     "error: the video PID 0x51 (81) of program 5 carries no packet in the input; "},
    {"dvbtee_pbs_atsc_psip_only.ts",
     {"-V"},
     nullptr,
     0,
     0,
     nullptr,
     "error: the audio PID 0x34 (52) of program 3 carries no packet in the input; "},
};

// What the capture `in` carries on the two PIDs, as ffmpeg extracts it: the video from its
// first sequence header.
expected_streams expected_from(const std::string& in, uint16_t video_pid, uint16_t audio_pid,
                               const char* audio_format) {
  return {in,
          video_pid,
          audio_pid,
          audio_format,
          from_first_sequence_header(extracted(in, video_pid, "mpeg2video")),
          extracted(in, audio_pid, audio_format)};
}

TEST(BroadcastCaptures, ConvertOrSayWhyNot) {
  REQUIRE_CAPTURES();
  REQUIRE_MEDIA_TOOLS();
  std::string dir = make_temp_dir("broadcast");
  int n = 0;
  for (const capture_case& c : CAPTURES) {
    std::string label = std::string(c.file);
    for (const std::string& o : c.options) label += " " + o;
    std::string in = capture(c.file);
    std::string out = dir + "/out" + std::to_string(n++) + ".mpg";
    std::vector<std::string> args = {PACKETMUX_PATH, "-y"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {in, out});
    run_result r = run_program_at(args);
    if (c.message) {
      EXPECT_EQ(r.status, 1) << label << "\n" << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << label << "\n" << r.err;
      EXPECT_EQ(r.err.find("Tossing"), std::string::npos) << label << "\n" << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << label << "\n" << r.err;
    EXPECT_NE(r.err.find(c.chosen), std::string::npos) << label << "\n" << r.err;
    EXPECT_EQ(r.err.find("pid now"), std::string::npos) << label << "\n" << r.err;
    EXPECT_EQ(r.err.find("Tossing"), std::string::npos) << label << "\n" << r.err;
    check_converted(expected_from(in, c.video_pid, c.audio_pid, c.audio_format), out, label);
  }
}

// The recording without the packets of one PID.
std::string without_pid(const std::string& ts, uint16_t pid) {
  constexpr size_t PACKET = 188;
  std::string out;
  out.reserve(ts.size());
  for (size_t at = 0; at + PACKET <= ts.size(); at += PACKET)
    if ((((ts[at + 1] & 0x1F) << 8) | static_cast<uint8_t>(ts[at + 2])) != pid)
      out.append(ts, at, PACKET);
  return out;
}

// A PID that the tables or the options name but that carries no packet is named, in hexadecimal
// and decimal, with the PIDs that do carry packets, rather than taken for a short recording.
TEST(ProgramChoice, APidWithoutPacketsIsNamed) {
  long_recording m = long_media("sd_ac3");
  ASSERT_FALSE(m.ts.empty());
  std::string dir = make_temp_dir("silent_pid");
  std::string without_audio = dir + "/without_audio.ts";
  write_file(without_audio, without_pid(read_file(m.ts), 0x101));
  std::string carried =
      "packets came on PIDs 0x0 (0), 0x11 (17), 0x100 (256), 0x101 (257), 0x1000 (4096)";
  struct silent_case {
    const char* name;
    std::string ts;
    std::vector<std::string> options;
    std::string message;
  };
  const silent_case cases[] = {
      {"PIDs typed in decimal that were meant in hexadecimal",
       m.ts,
       {"--video-pid", "102", "--audio-pid", "103"},
       std::string("error: the video PID 102 (0x66) asked with --video-pid carries no packet in "
                   "the input; ") +
           carried + "\n"},
      {"an audio PID asked that carries nothing",
       m.ts,
       {"--audio-pid", "0x67"},
       std::string("error: the audio PID 103 (0x67) asked with --audio-pid carries no packet in "
                   "the first 12 s; ") +
           carried + " (-A converts the video alone)\n"},
      {"the program's audio PID carries nothing",
       without_audio,
       {},
       "error: the audio PID 0x101 (257) of program 1 carries no packet in the first 12 s; "
       "packets came on PIDs 0x0 (0), 0x11 (17), 0x100 (256), 0x1000 (4096) (-A converts the "
       "video alone)\n"},
  };
  for (const silent_case& c : cases) {
    std::vector<std::string> args = {PACKETMUX_PATH, "-y"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {c.ts, dir + "/out.mpg"});
    run_result r = run_program_at(args);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_FALSE(file_exists(dir + "/out.mpg")) << c.name;
  }
}

// CRC_32 of a PSI section (ISO/IEC 13818-1, annex A).
uint32_t section_crc(const std::string& section) {
  uint32_t crc = 0xFFFFFFFF;
  for (char c : section) {
    crc ^= uint32_t{static_cast<uint8_t>(c)} << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

// The PMT section at `at` with the entry of `pid` listed twice: as MPEG audio (stream_type
// 0x04), then as private data with an AC-3 descriptor.
std::string pmt_listing_twice(const std::string& ts, size_t at, uint16_t pid) {
  auto u16 = [&](size_t i) {
    return (static_cast<uint8_t>(ts[i]) << 8) | static_cast<uint8_t>(ts[i + 1]);
  };
  size_t end = at + 3 + (u16(at + 1) & 0x0FFF) - 4;  // the CRC_32 is made anew
  size_t loop = at + 12 + (u16(at + 10) & 0x0FFF);
  std::string section = ts.substr(at, loop - at);
  for (size_t e = loop; e + 5 <= end; e += 5 + (u16(e + 3) & 0x0FFF)) {
    std::string entry = ts.substr(e, 5 + (u16(e + 3) & 0x0FFF));
    if ((u16(e + 1) & 0x1FFF) != pid) {
      section += entry;
      continue;
    }
    section += std::string{'\x04', entry[1], entry[2], '\xF0', '\x00'};
    section += std::string{'\x06', entry[1], entry[2], '\xF0', '\x03', '\x6A', '\x01', '\x00'};
  }
  size_t length = section.size() - 3 + 4;
  section[1] = static_cast<char>((section[1] & 0xF0) | (length >> 8));
  section[2] = static_cast<char>(length & 0xFF);
  uint32_t crc = section_crc(section);
  for (int shift = 24; shift >= 0; shift -= 8) section += static_cast<char>(crc >> shift);
  return section;
}

// The recording with every PMT listing the audio PID twice, as MPEG audio and as AC-3.
std::string with_audio_listed_twice(const std::string& ts, uint16_t pid) {
  constexpr size_t PACKET = 188;
  std::string out = ts;
  for (size_t at = 0; at + PACKET <= out.size(); at += PACKET) {
    bool unit_start = ts[at + 1] & 0x40;
    size_t payload = at + 4 + ((ts[at + 3] & 0x20) ? 1 + static_cast<uint8_t>(ts[at + 4]) : 0);
    if (!unit_start || payload + 2 >= at + PACKET) continue;
    size_t section = payload + 1 + static_cast<uint8_t>(ts[payload]);
    if (section >= at + PACKET || ts[section] != 0x02) continue;
    std::string rewritten = pmt_listing_twice(ts, section, pid);
    if (section + rewritten.size() > at + PACKET) return "";
    out.replace(section, rewritten.size(), rewritten);
    std::fill(out.begin() + static_cast<long>(section + rewritten.size()),
              out.begin() + static_cast<long>(at + PACKET), '\xFF');
  }
  return out;
}

// A PMT that lists the AC-3 audio PID also as MPEG audio: the report says what is taken, as
// its PES packets name it, and the output is the one the plain tables give.
TEST(ProgramChoice, AnAudioPidListedTwiceIsReportedAsItsPacketsSay) {
  long_recording m = long_media("sd_ac3");
  ASSERT_FALSE(m.ts.empty());
  std::string dir = make_temp_dir("listed_twice");
  std::string twice = dir + "/twice.ts";
  std::string rewritten = with_audio_listed_twice(read_file(m.ts), 0x101);
  ASSERT_FALSE(rewritten.empty());
  write_file(twice, rewritten);
  run_result r = run_program_at({PACKETMUX_PATH, "-y", twice, dir + "/twice.mpg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("TS set video,audio pid: 100,101.  Audio is AC3\n"), std::string::npos)
      << r.err;
  run_result plain = run_program_at({PACKETMUX_PATH, "-y", m.ts, dir + "/plain.mpg"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(read_file(dir + "/twice.mpg") == read_file(dir + "/plain.mpg"));
  std::string ps = read_file(dir + "/twice.mpg");
  ps_check_options strict;
  strict.strict_buffer = true;
  ps_report report =
      check_program_stream({reinterpret_cast<const uint8_t*>(ps.data()), ps.size()}, strict);
  EXPECT_TRUE(report.ok()) << format_report(report);
}

// Without tables the payloads decide: the PCR's own PID is no video, DTS in private stream 1
// is no audio.
TEST(BroadcastCaptures, WithoutTablesThePayloadsDecide) {
  REQUIRE_CAPTURES();
  REQUIRE_MEDIA_TOOLS();
  struct bare_case {
    const char* file;
    uint16_t video_pid, audio_pid;
    const char* audio_format;
  };
  const bare_case CASES[] = {{"test-025.ts", 0x1000, 0x1001, "mp2"},
                             {"test-139.ts", 0x1011, 0x1101, "mp2"},
                             {"ccextractor_options_480i_mpeg2_ac3_cc.ts", 0x100, 0x101, "ac3"}};
  std::string dir = make_temp_dir("bare");
  for (const bare_case& c : CASES) {
    std::string in = capture(c.file);
    std::string bare = dir + "/" + c.file;
    std::string ts = read_file(in);
    drop_program_tables(ts);
    write_file(bare, ts);
    std::string out = bare + ".mpg";
    run_result r = run_program_at({PACKETMUX_PATH, "-y", bare, out});
    ASSERT_EQ(r.status, 0) << c.file << "\n" << r.err;
    std::ostringstream video, audio;
    video << "video pid now " << std::hex << c.video_pid << " (aud pid 0)\n";
    audio << "audio pid now " << std::hex << c.audio_pid << " (vid pid " << c.video_pid << ")\n";
    EXPECT_NE(r.err.find(video.str()), std::string::npos) << c.file << "\n" << r.err;
    EXPECT_NE(r.err.find(audio.str()), std::string::npos) << c.file << "\n" << r.err;
    EXPECT_EQ(r.err.find("TS set"), std::string::npos) << c.file << "\n" << r.err;
    EXPECT_EQ(r.err.find("Tossing"), std::string::npos) << c.file << "\n" << r.err;
    check_converted(expected_from(in, c.video_pid, c.audio_pid, c.audio_format), out,
                    std::string(c.file) + " without tables");
  }
}

// Programs 4 and 5 describe the captions of their video (a caption_service_descriptor),
// program 3 does not.
TEST(BroadcastCaptures, ListNamesTheProgramsAndConvertsNothing) {
  REQUIRE_CAPTURES();
  std::string dir = make_temp_dir("list");
  run_result r = run_program_at(
      {PACKETMUX_PATH, "--list", capture("dvbtee_pbs_atsc_psip_only.ts"), dir + "/out.mpg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "program 3, PMT pid 0x30, PCR pid 0x31\n"
            "  pid 0x31  type 0x02  MPEG-2 video\n"
            "  pid 0x34  type 0x81  AC-3  eng\n"
            "  pid 0x35  type 0x81  AC-3  spa\n"
            "  pid 0x36  type 0x81  AC-3  fre\n"
            "program 4, PMT pid 0x40, PCR pid 0x41\n"
            "  pid 0x41  type 0x02  MPEG-2 video  captions eng (708 service 1)\n"
            "  pid 0x44  type 0x81  AC-3  eng\n"
            "  pid 0x45  type 0x81  AC-3  spa\n"
            "  pid 0x46  type 0x81  AC-3  fre\n"
            "program 5, PMT pid 0x50, PCR pid 0x51\n"
            "  pid 0x51  type 0x02  MPEG-2 video  captions eng (708 service 1)\n"
            "  pid 0x54  type 0x81  AC-3  eng\n");
  EXPECT_FALSE(file_exists(dir + "/out.mpg"));
  run_result bare = run_program_at({PACKETMUX_PATH, "--list", media_path("sd_ac3.ts")});
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_NE(bare.out.find("  pid 0x101  type 0x81  AC-3\n"), std::string::npos) << bare.out;
  EXPECT_EQ(bare.out.find("captions"), std::string::npos) << bare.out;
  EXPECT_FALSE(file_exists(media_path("sd_ac3.mpg")));
}

bool gstreamer_present() {
  return std::system(
             "command -v gst-launch-1.0 >/dev/null 2>&1 && "
             "gst-inspect-1.0 mpegtsmux >/dev/null 2>&1") == 0;
}

struct gstreamer_case {
  const char* kind;    // long_media kind
  const char* parser;  // GStreamer's parser of the audio
  uint16_t audio_pid;
  const char* chosen;
};

// GStreamer's mpegtsmux writes AC-3 under stream_id 0xFD (extended_stream_id): taken as private
// stream 1 all the same.
TEST(OtherMuxers, GStreamerTransportStreams) {
  REQUIRE_MEDIA_TOOLS();
  REQUIRE_TOOL(gstreamer_present(), "GStreamer's gst-launch-1.0 and mpegtsmux");
  const gstreamer_case CASES[] = {
      {"sd_ac3", "ac3parse", 0x42, "TS set video,audio pid: 41,42.  Audio is AC3\n"},
      {"sd_mp2", "mpegaudioparse", 0x42, "TS set video,audio pid: 41,42.  Audio is MPEG\n"},
      {"hd_ac3", "ac3parse", 0x42, "TS set video,audio pid: 41,42.  Audio is AC3\n"},
  };
  for (const gstreamer_case& c : CASES) {
    // Under the sanitizers one of them (see SKIP_UNLESS_REPRESENTATIVE).
    if (MUX_SANITIZED && std::string(c.kind) != "sd_ac3") continue;
    long_recording m = long_media(c.kind);
    ASSERT_FALSE(m.ts.empty()) << c.kind;
    // Remuxed from ffmpeg's recording, whose timestamps GStreamer keeps (from the bare
    // elementary streams its parsers would stamp the pictures in decoding order, without DTS).
    std::string ts = generated_media(
        std::string(c.kind) + "_gstreamer.ts",
        std::string("gst-launch-1.0 -q filesrc location='") + m.ts +
            "' ! tsdemux name=d d. ! queue ! mpegvideoparse ! mpegtsmux name=m ! filesink "
            "location=\"$OUT\" d. ! queue ! " +
            c.parser + " ! m.");
    ASSERT_FALSE(ts.empty()) << c.kind;
    std::string out = make_temp_dir("gstreamer") + "/out.mpg";
    run_result r = run_program_at({PACKETMUX_PATH, "-y", ts, out});
    ASSERT_EQ(r.status, 0) << c.kind << "\n" << r.err;
    EXPECT_NE(r.err.find(c.chosen), std::string::npos) << c.kind << "\n" << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << c.kind << "\n" << r.err;
    std::string m2v = read_file(m.m2v), audio = read_file(m.audio_es);
    expected_streams e{ts,
                       0x41,
                       c.audio_pid,
                       m.audio_format,
                       bytes(m2v.begin(), m2v.end()),
                       bytes(audio.begin(), audio.end())};
    check_converted(e, out, std::string(c.kind) + " by GStreamer");
  }
}

}  // namespace
