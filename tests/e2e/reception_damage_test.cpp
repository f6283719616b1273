// Reception damage costs only what it touched: packets lost, flagged by the demodulator or
// scrambled, on real broadcast captures and on 20-second recordings, through packetmux and
// chunkmux (transport packets in TY chunks). Every audio frame that goes out is a frame of the
// source, byte for byte and CRC clean, no more frames are missing than the damage touched, the
// output passes the strict buffer check and the A/V offset stays the input's.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tests/support/audio_frames.h"
#include "tests/support/generated_media.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"
#include "tests/tools/damage/input_damage.h"
#include "tests/tools/ps_check/ps_check.h"

namespace {

using frame_list = audio_frame_list;

constexpr size_t PACKET = 188;
constexpr size_t FRAMES_PER_PACKET = 2;  // frames 184 payload bytes can touch

uint16_t pid_at(const std::string& ts, size_t packet) {
  auto p = reinterpret_cast<const uint8_t*>(ts.data()) + packet * PACKET;
  return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
}

bool unit_start_at(const std::string& ts, size_t packet) {
  return ts[packet * PACKET + 1] & 0x40;
}

// `count` packets of `pid` that lie inside a PES packet (neither it nor the next packet of the
// PID begins one), spread over the recording's middle half; file order.
std::vector<size_t> inner_packets(const std::string& ts, uint16_t pid, size_t count) {
  std::vector<size_t> on_pid;
  for (size_t i = 0; i < ts.size() / PACKET; ++i)
    if (pid_at(ts, i) == pid) on_pid.push_back(i);
  std::vector<size_t> chosen;
  for (size_t k = 1; k <= count; ++k) {
    size_t j = on_pid.size() / 4 + k * on_pid.size() / (2 * (count + 1));
    while (j + 1 < on_pid.size() &&
           (unit_start_at(ts, on_pid[j]) || unit_start_at(ts, on_pid[j + 1])))
      ++j;
    chosen.push_back(on_pid[j]);
  }
  return chosen;
}

// The damage of a case, applied to the packets it chose.
using damage_fn = std::function<void(std::string& ts, const std::vector<size_t>& packets)>;

void lose(std::string& ts, const std::vector<size_t>& packets) {
  for (auto it = packets.rbegin(); it != packets.rend(); ++it) drop_units(ts, PACKET, *it, 1);
}

void flag(std::string& ts, const std::vector<size_t>& packets) {
  for (size_t p : packets) flag_packets(ts, p, 1, p);
}

struct damage_case {
  const char* name;
  std::string source;        // the undamaged transport stream
  const char* audio_format;  // ffmpeg's muxer for its audio: "ac3" or "mp2"
  uint16_t audio_pid;
  size_t packets;  // audio packets the damage touches
  damage_fn damage;
  const char* warning;  // a line the run must print
  bool through_ty = false;
  std::vector<std::string> options = {};
};

std::vector<uint8_t> audio_of(const std::string& path, const char* format) {
  return extract_stream(path, "0:a", format);
}

// Every frame delivered is one of the source's, in order; returns how many are missing.
size_t frames_missing(const frame_list& source, const frame_list& out, const std::string& label) {
  size_t j = 0;
  for (size_t i = 0; i < out.size(); ++i, ++j) {
    while (j < source.size() && source[j] != out[i]) ++j;
    if (j == source.size()) {
      ADD_FAILURE() << label << ": output frame " << i << " is no frame of the source";
      return source.size();
    }
  }
  return source.size() - out.size();
}

std::string crc_errors(const std::string& path) {
  run_result r = run_program_at({"/usr/bin/ffmpeg", "-v", "error", "-err_detect", "crccheck", "-i",
                                 path, "-map", "0:a", "-f", "null", "-"});
  return r.err;
}

std::string converted(const damage_case& c, const std::string& damaged, const std::string& dir,
                      const std::string& name = "out.mpg") {
  std::string in = damaged, out = dir + "/" + name;
  if (c.through_ty) {
    in = dir + "/in.ty";
    run_result w = run_program_at({TYWRITE_PATH, "-q", "--transport", damaged, in});
    EXPECT_EQ(w.status, 0) << c.name << ": " << w.err;
  }
  std::vector<std::string> args = {c.through_ty ? CHUNKMUX_PATH : PACKETMUX_PATH, "-y"};
  if (c.through_ty) args.push_back("-3");
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {in, out});
  run_result r = run_program_at(args);
  EXPECT_EQ(r.status, 0) << c.name << ":\n" << r.err;
  EXPECT_NE(r.err.find(c.warning), std::string::npos) << c.name << ":\n" << r.err;
  return out;
}

void check_case(const damage_case& c, const std::string& dir) {
  ASSERT_FALSE(c.source.empty()) << c.name;
  std::string ts = read_file(c.source);
  std::string damaged = dir + "/damaged.ts";
  c.damage(ts, inner_packets(ts, c.audio_pid, c.packets));
  write_file(damaged, ts);
  std::string out = converted(c, damaged, dir);
  ps_report report = check_program_stream_strictly(out);
  EXPECT_TRUE(report.ok()) << c.name << ":\n" << format_report(report);
  EXPECT_EQ(crc_errors(out), "") << c.name;
  EXPECT_EQ(probe(out).errors, "") << c.name;
  frame_list source = audio_frames(audio_of(c.source, c.audio_format));
  frame_list got = audio_frames(audio_of(out, c.audio_format));
  size_t missing = frames_missing(source, got, c.name);
  EXPECT_LE(missing, c.packets * FRAMES_PER_PACKET) << c.name;
  EXPECT_GE(missing, 1u) << c.name << ": the damage touched no frame";
  // Damage in the middle leaves the A/V offset of the undamaged conversion.
  damage_case clean = c;
  clean.warning = "Done!";
  std::string undamaged = converted(clean, c.source, dir, "clean.mpg");
  auto [video_in, audio_in] = first_pts(undamaged);
  auto [video_out, audio_out] = first_pts(out);
  EXPECT_NEAR(video_out - audio_out, video_in - audio_in, 0.0005) << c.name;
}

std::string capture(const char* name) {
  return capture_path(name);
}

TEST(ReceptionDamage, LostAndFlaggedPacketsCostTheFramesTheyTouched) {
  REQUIRE_MEDIA_TOOLS();
  REQUIRE_CAPTURES();
  std::string sd_mp2 = long_media("sd_mp2").ts, sd_ac3 = long_media("sd_ac3").ts;
  const char* LOST = "audio frame";
  const char* FLAGGED = "flagged by the demodulator left out";
  const damage_case CASES[] = {
      {"real DVB MP2, one packet lost", capture("test-025.ts"), "mp2", 0x1001, 1, lose, LOST},
      {"real DVB MP2, three packets flagged", capture("test-025.ts"), "mp2", 0x1001, 3, flag,
       FLAGGED},
      {"real ATSC AC-3, one packet lost", capture("ccextractor_options_480i_mpeg2_ac3_cc.ts"),
       "ac3", 0x101, 1, lose, LOST},
      {"real ATSC AC-3, three packets flagged", capture("ccextractor_options_480i_mpeg2_ac3_cc.ts"),
       "ac3", 0x101, 3, flag, FLAGGED},
      {"20 s MP2, three packets lost", sd_mp2, "mp2", 0x101, 3, lose, LOST},
      {"20 s AC-3, three packets lost", sd_ac3, "ac3", 0x101, 3, lose, LOST},
      {"20 s AC-3, three packets flagged", sd_ac3, "ac3", 0x101, 3, flag, FLAGGED},
      {"20 s MP2, three packets lost, in TY chunks", sd_mp2, "mp2", 0x101, 3, lose, LOST, true},
      {"20 s AC-3, three packets flagged, in TY chunks", sd_ac3, "ac3", 0x101, 3, flag, FLAGGED,
       true},
  };
  std::string dir = make_temp_dir("reception_damage");
  for (const damage_case& c : CASES) {
    bool representative = c.name == CASES[0].name || c.through_ty;
    if (MUX_SANITIZED && !representative) continue;
    check_case(c, dir);
  }
}

// A run of scrambled audio packets (a key change) is left out and reported with the time it
// spans; it costs the frames in it and the two at its edges.
TEST(ReceptionDamage, ScrambledPacketsAreLeftOutAndReported) {
  REQUIRE_MEDIA_TOOLS();
  std::string sd_ac3 = long_media("sd_ac3").ts;
  ASSERT_FALSE(sd_ac3.empty());
  for (bool through_ty : {false, true}) {
    std::string dir = make_temp_dir("scrambled");
    std::string ts = read_file(sd_ac3);
    size_t middle = ts.size() / PACKET / 2;
    scramble_packets(ts, middle, 4000, 9, 0x101);
    size_t scrambled_bytes = 0;  // the payload left out
    for (size_t i = middle; i < middle + 4000; ++i) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(ts.data()) + i * PACKET;
      if (pid_at(ts, i) == 0x101) scrambled_bytes += PACKET - 4 - ((p[3] & 0x20) ? 1 + p[4] : 0);
    }
    write_file(dir + "/damaged.ts", ts);
    damage_case c{"scrambled audio", sd_ac3, "ac3", 0x101, 0, nullptr, "scrambled packets left out",
                  through_ty};
    std::string out = converted(c, dir + "/damaged.ts", dir);
    ps_report report = check_program_stream_strictly(out);
    EXPECT_TRUE(report.ok()) << format_report(report);
    EXPECT_EQ(crc_errors(out), "");
    frame_list source = audio_frames(audio_of(sd_ac3, "ac3"));
    frame_list got = audio_frames(audio_of(out, "ac3"));
    size_t missing = frames_missing(source, got, through_ty ? "in TY chunks" : "transport");
    // The frames whose bytes the run covers, and one at each edge at most.
    size_t touched = scrambled_bytes / 1536 + 2;
    EXPECT_LE(missing, touched) << scrambled_bytes << " bytes left out";
    EXPECT_GE(missing, touched - 3) << scrambled_bytes << " bytes left out";
  }
}

// A recording whose chosen streams are scrambled from their start cannot be converted, and the
// run says why.
TEST(ReceptionDamage, StreamsScrambledFromTheStartSaySo) {
  std::string sd_ac3 = long_media("sd_ac3").ts;
  ASSERT_FALSE(sd_ac3.empty());
  std::string dir = make_temp_dir("all_scrambled");
  std::string ts = read_file(sd_ac3);
  for (uint16_t pid : {0x100, 0x101}) scramble_packets(ts, 0, ts.size() / PACKET, pid, pid);
  write_file(dir + "/in.ts", ts);
  run_result r = run_program_at({PACKETMUX_PATH, "-y", dir + "/in.ts", dir + "/out.mpg"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Could not find sufficient stream information to demux.\n"
                       "Perhaps the content is scrambled.\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(file_exists(dir + "/out.mpg"));
}

// A program table in a packet the demodulator flagged is not read: a garbled copy of the PMT
// (its video PID changed) sent flagged in front of the clean one leaves the tracks the clean one
// names.
TEST(ReceptionDamage, AFlaggedProgramTableIsNotRead) {
  std::string ts = read_media("sd_ac3.ts");
  constexpr uint16_t PMT_PID = 0x1000;  // ffmpeg's
  size_t first = 0;
  while (first < ts.size() / PACKET && pid_at(ts, first) != PMT_PID) ++first;
  ASSERT_LT(first, ts.size() / PACKET);
  // The same PMT with the video on PID 0x123, its CRC_32 made again.
  std::string moved = ts;
  rewrite_pmt(moved, [](std::span<pmt_stream> streams) {
    for (pmt_stream& e : streams)
      if (e.pid == 0x100) e.pid = 0x123;
  });
  std::string garbled = moved.substr(first * PACKET, PACKET);
  ASSERT_NE(garbled, ts.substr(first * PACKET, PACKET));
  garbled[1] = static_cast<char>(garbled[1] | 0x80);  // transport_error_indicator
  ts.insert(first * PACKET, garbled);
  std::string dir = make_temp_dir("flagged_table");
  write_file(dir + "/in.ts", ts);
  run_result r = run_program_at({PACKETMUX_PATH, "-y", dir + "/in.ts", dir + "/out.mpg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("TS set video,audio pid: 100,101."), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("pid: 123"), std::string::npos) << "the flagged table was read:\n" << r.err;
  EXPECT_NE(r.err.find("Warning: 1 packet flagged by the demodulator left out"), std::string::npos)
      << r.err;
}

// The real damaged capture: 134 packets flagged by the demodulator. Nothing of them is used, so
// no frame out fails its CRC, and each run of them is reported once.
TEST(ReceptionDamage, ARealCaptureWithFlaggedPacketsGoesOutCrcClean) {
  REQUIRE_MEDIA_TOOLS();
  REQUIRE_CAPTURES();
  std::string dir = make_temp_dir("flagged_capture");
  std::string out = dir + "/out.mpg";
  run_result r = run_program_at(
      {PACKETMUX_PATH, "-y", "-V", capture("crete_dvbt_radio_mp2_tei_damaged.ts"), out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(crc_errors(out), "");
  EXPECT_NE(r.err.find("Warning: 85 packets flagged by the demodulator left out (0:00.040-"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Adaplen invalid"), std::string::npos) << r.err;
  ps_report report = check_program_stream_strictly(out);
  EXPECT_TRUE(report.ok()) << format_report(report);
  ASSERT_NE(report.audio(), nullptr);
  EXPECT_GE(report.audio()->access_units, 740u);
}

// MPEG audio of Layer III (MP3, stream_type 0x03) converts like Layer II: every frame, byte for
// byte, timed as the source.
TEST(ReceptionDamage, Mp3AudioConvertsWhole) {
  REQUIRE_MEDIA_TOOLS();
  std::string ts = generated_media(
      "sd_mp3.ts",
      "ffmpeg -v error -f lavfi -i testsrc2=size=720x480:rate=30000/1001 -f lavfi "
      "-i sine=frequency=440:sample_rate=48000 -t 24 -c:v mpeg2video -b:v 6M -c:a libmp3lame "
      "-b:a 128k -f mpegts \"$OUT\"");
  ASSERT_FALSE(ts.empty());
  std::string dir = make_temp_dir("mp3");
  for (bool through_ty : {false, true}) {
    damage_case c{"mp3", ts, "mp3", 0x101, 0, nullptr, "Done!", through_ty};
    std::string out = converted(c, ts, dir);
    EXPECT_EQ(run_program_at({PACKETMUX_PATH, "-y", ts, dir + "/again.mpg"}).err.find("Warning"),
              std::string::npos);
    ps_report report = check_program_stream_strictly(out);
    EXPECT_TRUE(report.ok()) << format_report(report);
    EXPECT_EQ(decode_errors(out), "");
    EXPECT_EQ(audio_of(out, "mp3"), audio_of(ts, "mp3")) << (through_ty ? "TY" : "TS");
    auto [video_in, audio_in] = first_pts(ts);
    auto [video_out, audio_out] = first_pts(out);
    EXPECT_NEAR(video_out - audio_out, video_in - audio_in, 0.0005);
  }
}

}  // namespace
