// The run report (--report FILE): one JSON object however the run ends, read back by jq, whose
// figures are those of the run: the pictures and frames ffprobe counts in the output, the A/V
// offset the checker measures, the damage that was made.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>

#include "tests/support/generated_media.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"
#include "tests/tools/damage/input_damage.h"
#include "tests/tools/ps_check/ps_check.h"

namespace {

double jq_number(const std::string& filter, const std::string& path) {
  std::string text = jq(filter, path);
  return text.empty() || text == "null" ? NAN : std::stod(text);
}

// ffprobe's count of the packets of one stream ("v" or "a") of a program stream.
uint64_t probe_count(const std::string& path, const char* stream) {
  run_result r = run_program_at({"/usr/bin/ffprobe", "-v", "error", "-select_streams", stream,
                                 "-count_packets", "-show_entries", "stream=nb_read_packets", "-of",
                                 "csv=p=0", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.empty() ? 0 : std::stoull(r.out);
}

off_t size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Every kind of damage the report names, with its count.
std::string damage_met(const std::string& report) {
  return jq(
      ".damage | to_entries | map(select(.value.count > 0) | \"\\(.key)=\\(.value.count)\")"
      " | join(\" \")",
      report);
}

struct clean_case {
  const char* name;
  const char* program;
  const char* kind;     // the report's input kind
  const char* streams;  // the packet size, program number and PIDs, as jq prints them
};

// A clean conversion: the report's figures are the output's.
TEST(Report, OfACleanRunHoldsItsFigures) {
  REQUIRE_JQ();
  REQUIRE_MEDIA_TOOLS();
  long_recording m = long_media("sd_ac3");
  ASSERT_FALSE(m.ts.empty());
  std::string ty = generated_media("report_sd_ac3.ty",
                                   std::string(TYWRITE_PATH) + " -q '" + m.ts + "' \"$OUT\"");
  ASSERT_FALSE(ty.empty());
  const clean_case CASES[] = {
      {"transport stream", PACKETMUX_PATH, "TS", "188 1 256 257"},
      {"TY recording", CHUNKMUX_PATH, "TY", "null null null null"},
  };
  std::string dir = make_temp_dir("report_clean");
  for (const clean_case& c : CASES) {
    std::string in = c.program == std::string(PACKETMUX_PATH) ? m.ts : ty;
    std::string out = dir + "/out.mpg", report = dir + "/report.json";
    run_result r = run_program_at({c.program, "-y", "--report", report, in, out});
    ASSERT_EQ(r.status, 0) << c.name << ":\n" << r.err;
    EXPECT_EQ(jq(".status", report), "ok") << c.name;
    EXPECT_EQ(jq(".exit_status", report), "0") << c.name;
    EXPECT_EQ(jq(".input.name", report), in) << c.name;
    EXPECT_EQ(jq(".input.kind", report), c.kind) << c.name;
    EXPECT_EQ(jq("[.input.packet_size, .streams.program_number, .streams.video.pid, "
                 ".streams.audio.pid] | map(tostring) | join(\" \")",
                 report),
              c.streams)
        << c.name;
    EXPECT_EQ(jq(".output.name", report), out) << c.name;
    EXPECT_EQ(jq_number(".output.bytes", report), size_of(out)) << c.name;
    EXPECT_EQ(jq(".streams.video.codec + \" \" + (.streams.video.width|tostring) + \"x\" + "
                 "(.streams.video.height|tostring)",
                 report),
              "mpeg2video 720x480")
        << c.name;
    EXPECT_EQ(jq(".streams.audio.codec", report), "ac3") << c.name;
    EXPECT_EQ(jq(".streams.audio.sampling_rate", report), "48000") << c.name;
    EXPECT_EQ(jq_number(".pictures", report), probe_count(out, "v")) << c.name;
    // The closing statistics lines give the same figures.
    EXPECT_NE(r.err.find(jq("\"Stream audio: \\(.audio_frames) frames \"", report)),
              std::string::npos)
        << c.name << ":\n"
        << r.err;
    EXPECT_NE(r.err.find(jq("\"Stream video: \\(.pictures) frames, \\(.fields) fields \"", report)),
              std::string::npos)
        << c.name << ":\n"
        << r.err;
    EXPECT_EQ(jq_number(".audio_frames", report), probe_count(out, "a")) << c.name;
    ps_report check = check_program_stream_file(out);
    ASSERT_TRUE(check.ok()) << format_report(check);
    const ps_stream_stats* audio = check.audio();
    ASSERT_NE(audio, nullptr);
    double offset_ms = static_cast<double>(check.video.first_pts - audio->first_pts) / 90.0;
    EXPECT_NEAR(jq_number(".av_offset_ms", report), offset_ms, 1.0) << c.name;
    EXPECT_NEAR(jq_number(".duration", report), jq_number(".pictures", report) / 29.97, 0.01)
        << c.name;
    EXPECT_EQ(damage_met(report), "") << c.name;
    // ffmpeg's pictures carry no captions, and no caption file was asked for.
    EXPECT_EQ(jq("[.captions.pairs, .captions.file] | map(tostring) | join(\" \")", report),
              "0 null")
        << c.name;
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

struct failure_case {
  const char* name;
  const char* program;
  std::string input;
  bool output_exists;
  std::string message;
};

// A run that fails says why, with status 1; the report is written all the same.
TEST(Report, OfAFailedRunSaysWhy) {
  REQUIRE_JQ();
  std::string dir = make_temp_dir("report_failed");
  const failure_case CASES[] = {
      {"missing input", PACKETMUX_PATH, dir + "/absent.ts", false,
       "Can't open input file " + std::string(dir) + "/absent.ts"},
      {"output exists", CHUNKMUX_PATH, media_path("sample.ty"), true,
       "Output file " + dir + "/out.mpg exists.  Invoke with -y to allow overwrite."},
      {"input of another kind", PACKETMUX_PATH, media_path("sample.ty"), false,
       "sample.ty is not a transport stream (it looks like a TY recording: use chunkmux)"},
  };
  for (const failure_case& c : CASES) {
    std::string out = dir + "/out.mpg", report = dir + "/report.json";
    std::filesystem::remove(out);
    if (c.output_exists) write_file(out, "taken");
    run_result r = run_program_at({c.program, "--report", report, c.input, out});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(jq(".status", report), "error") << c.name;
    EXPECT_EQ(jq(".exit_status", report), "1") << c.name;
    EXPECT_NE(jq(".message", report).find(c.message), std::string::npos)
        << c.name << ": " << jq(".message", report);
    EXPECT_EQ(jq(".pictures", report), "0") << c.name;
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

// Damage made on purpose is counted as made, with the time it was met.
TEST(Report, CountsTheDamageMade) {
  REQUIRE_JQ();
  std::string dir = make_temp_dir("report_damage");
  std::string ty = dir + "/garbage.ty";
  run_result w =
      run_program_at({TYWRITE_PATH, "-q", "--garbage-chunk", "4", media_path("hd_ac3.ts"), ty});
  ASSERT_EQ(w.status, 0) << w.err;
  std::string out = dir + "/out.mpg", report = dir + "/report.json";
  run_result r = run_program_at({CHUNKMUX_PATH, "-y", "--report", report, ty, out});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.err.find("Garbage chunk at 4"), std::string::npos) << r.err;
  // The warning says what the garbage chunk cost the audio.
  ASSERT_NE(r.err.find("Warning: 1 audio frame dropped at 0:02."), std::string::npos) << r.err;
  EXPECT_EQ(damage_met(report), "audio_sync_losses=1 audio_frames_dropped=1 chunks_skipped=1");
  EXPECT_NEAR(jq_number(".damage.chunks_skipped.first", report), 2.1, 0.1);
  EXPECT_NEAR(jq_number(".damage.audio_frames_dropped.first", report), 2.1, 0.1);
  EXPECT_EQ(jq(".damage.lost_packets.first", report), "null");
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

constexpr size_t DAMAGED_AT = 1200;  // packet: about half-way through sd_ac3.ts
constexpr size_t DAMAGED_PACKETS = 10;
constexpr uint16_t VIDEO_PID = 0x100;  // where ffmpeg put the video of the test media

uint16_t pid_of(const std::string& ts, size_t packet) {
  const auto* p = reinterpret_cast<const uint8_t*>(ts.data()) + packet * 188;
  return static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
}

// The packets the damage touches: how many (null packets aside), of the video, and their PIDs.
struct touched {
  size_t packets = 0;
  size_t video_packets = 0;
  std::set<uint16_t> pids;
};

touched packets_touched(const std::string& ts) {
  touched t;
  for (size_t i = DAMAGED_AT; i < DAMAGED_AT + DAMAGED_PACKETS; ++i) {
    uint16_t pid = pid_of(ts, i);
    if (pid == 0x1FFF) continue;
    ++t.packets;
    t.video_packets += pid == VIDEO_PID;
    t.pids.insert(pid);
  }
  return t;
}

// The number that stands at `at` in `text` (0 when none does).
size_t number_at(const std::string& text, size_t at) {
  size_t n = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    n = n * 10 + static_cast<size_t>(text[at] - '0');
  return n;
}

// What the warnings say of the audio: the runs of frames dropped and the frames.
std::pair<size_t, size_t> audio_dropped(const std::string& err) {
  const std::string LEAD = "Warning: ";
  size_t runs = 0, frames = 0;
  for (size_t at = err.find(LEAD); at != std::string::npos; at = err.find(LEAD, at + 1)) {
    size_t digits = at + LEAD.size();
    size_t after = err.find_first_not_of("0123456789", digits);
    if (after == digits || after == std::string::npos) continue;
    if (err.compare(after, 13, " audio frame ") != 0 &&
        err.compare(after, 14, " audio frames ") != 0)
      continue;
    ++runs;
    frames += number_at(err, digits);
  }
  return {runs, frames};
}

size_t lines_with(const std::string& err, const std::string& text) {
  size_t n = 0;
  for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
  return n;
}

struct ts_damage_case {
  const char* name;
  void (*damage)(std::string& ts);
  // What the packets touched count as: lost (they are gone or flagged), flagged, scrambled.
  bool lost, flagged, scrambled;
};

// Each kind of transport damage, made on purpose, counted as made: the packets it touched, the
// gaps it left, the jumps and the audio frames its warnings name, first met where it was made.
TEST(Report, CountsTheTransportDamageMade) {
  REQUIRE_JQ();
  const ts_damage_case CASES[] = {
      {"packets lost", [](std::string& ts) { drop_units(ts, 188, DAMAGED_AT, DAMAGED_PACKETS); },
       true, false, false},
      {"packets flagged by the demodulator",
       [](std::string& ts) { flag_packets(ts, DAMAGED_AT, DAMAGED_PACKETS, 7); }, true, true,
       false},
      {"video packets scrambled",
       [](std::string& ts) { scramble_packets(ts, DAMAGED_AT, DAMAGED_PACKETS, 7, VIDEO_PID); },
       false, false, true},
      {"the clock jumps an hour ahead",
       [](std::string& ts) {
         shift_pes_times(ts, {ALL_PIDS, DAMAGED_AT, false}, 3600LL * 90000);
         shift_pcr(ts, DAMAGED_AT, 3600LL * 90000);
       },
       false, false, false},
  };
  std::string dir = make_temp_dir("report_ts_damage");
  std::string clean = read_media("sd_ac3.ts");
  touched t = packets_touched(clean);
  for (const ts_damage_case& c : CASES) {
    std::string ts = clean;
    c.damage(ts);
    std::string in = dir + "/in.ts", out = dir + "/out.mpg", report = dir + "/report.json";
    write_file(in, ts);
    run_result r = run_program_at({PACKETMUX_PATH, "-y", "--report", report, in, out});
    ASSERT_EQ(r.status, 0) << c.name << ":\n" << r.err;
    std::string expected;
    auto expect = [&expected](const char* key, size_t n) {
      if (n == 0) return;
      if (!expected.empty()) expected.push_back(' ');
      expected.append(key).append("=").append(std::to_string(n));
    };
    bool gap = c.lost || c.flagged;
    expect("lost_packets", c.lost ? t.packets : 0);
    expect("continuity_errors", gap ? t.pids.size() : 0);
    expect("flagged_packets", c.flagged ? DAMAGED_PACKETS : 0);
    expect("scrambled_packets", c.scrambled ? t.video_packets : 0);
    auto [runs, frames] = audio_dropped(r.err);
    expect("audio_sync_losses", runs);
    expect("audio_frames_dropped", frames);
    expect("timestamp_jumps", lines_with(r.err, " timestamps jump "));
    EXPECT_EQ(damage_met(report), expected) << c.name << ":\n" << r.err;
    EXPECT_NE(expected, "") << c.name << ": the damage was not seen";
    // Half-way through the three seconds, on the output's clock (a jump of the input's aside).
    for (const char* kind :
         {"lost_packets", "flagged_packets", "scrambled_packets", "timestamp_jumps"}) {
      if (jq(std::string(".damage.") + kind + ".count", report) == "0") continue;
      double first = jq_number(std::string(".damage.") + kind + ".first", report);
      EXPECT_TRUE(first > 0.5 && first < 2.5) << c.name << ": " << kind << " first at " << first;
    }
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

// An interrupted run says so, with the seconds its output holds, as the closing line does.
TEST(Report, OfAnInterruptedRunSaysHowMuchWasWritten) {
  REQUIRE_JQ();
  std::string dir = make_temp_dir("report_interrupted");
  std::string fifo = dir + "/live.ty", out = dir + "/out.mpg", report = dir + "/report.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The recording, then a stall: the run waits for more until it is interrupted.
  std::string command = "(cat '" + media_path("sample.ty") + "'; sleep 30) > '" + fifo + "' & " +
                        CHUNKMUX_PATH + " -y --report '" + report + "' '" + fifo + "' '" + out +
                        "' & sleep 1; kill -INT $!; wait $!; echo status $?; kill %1";
  run_result r = run_program_at({"/bin/bash", "-c", command});
  EXPECT_NE(r.out.find("status 130"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(jq(".status", report), "interrupted");
  EXPECT_EQ(jq(".exit_status", report), "130");
  size_t at = r.err.find(" holds the first ");
  ASSERT_NE(at, std::string::npos) << r.err;
  double said = std::stod(r.err.substr(at + 17));
  EXPECT_NEAR(jq_number(".seconds_written", report), said, 0.05);
  EXPECT_GT(said, 0);
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

// Groups of pictures of 1.44 s, as a DVB-T broadcaster sends them: a cut of a second and a half
// between two group starts removes nothing, since the kept ranges round out to whole groups.
TEST(Report, OfACutSaysWhatItRemoved) {
  REQUIRE_JQ();
  std::string ts = generated_media(
      "long_groups_pal_mp2.ts",
      "/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi "
      "-i sine=f=1000:r=48000 -t 10 -c:v mpeg2video -b:v 6M -g 36 -bf 2 -sc_threshold "
      "1000000000 -c:a mp2 -b:a 192k -f mpegts \"$OUT\"");
  ASSERT_FALSE(ts.empty());
  std::string dir = make_temp_dir("report_cut");
  std::string out = dir + "/out.mpg", report = dir + "/report.json";
  run_result r = run_program_at(
      {PACKETMUX_PATH, "-y", "--report", report, "--cut", "1-2.5", "--cut", "5-9", ts, out});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string WARNING =
      "--cut 0:01.000-0:02.500 removes nothing: the groups of pictures there run "
      "0:00.000-0:01.440-0:02.880; cut at those times";
  EXPECT_NE(r.err.find("Warning: " + WARNING + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(lines_with(r.err, "Warning: --cut"), 1u) << r.err;  // 5-9 removes most of itself
  EXPECT_EQ(jq(".cuts.warnings | join(\"|\")", report), WARNING);
  // The ranges as the closing lines give them: "(34 pictures, 56 audio frames)".
  std::string lines;
  for (size_t at = r.err.find("Kept range "); at != std::string::npos;
       at = r.err.find("Kept range ", at + 1)) {
    size_t open = r.err.find(" (", at);
    size_t comma = r.err.find(" pictures, ", open);
    if (open == std::string::npos || comma == std::string::npos) break;
    lines += std::to_string(number_at(r.err, open + 2)) + "/" +
             std::to_string(number_at(r.err, comma + 11)) + " ";
  }
  EXPECT_EQ(lines_with(lines, "/"), 2u) << r.err;
  EXPECT_EQ(jq(".cuts.ranges | map(\"\\(.pictures)/\\(.audio_frames) \") | join(\"\")", report),
            lines);
  EXPECT_NEAR(jq_number(".cuts.ranges[1].kept_from", report), 8.64, 0.05);
  EXPECT_EQ(jq(".cuts.ranges[1].asked_to", report), "null");
  EXPECT_EQ(jq_number(".pictures", report), jq_number("[.cuts.ranges[].pictures] | add", report));
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

// "-" sends the report to standard output, which then cannot carry the program stream too.
TEST(Report, ToStandardOutputBesideAnOutputFile) {
  REQUIRE_JQ();
  std::string dir = make_temp_dir("report_stdout");
  std::string ts = media_path("hd_ac3.ts");
  run_result both = run_program_at({PACKETMUX_PATH, "-q", "-c", "--report", "-", ts});
  EXPECT_EQ(both.status, 1);
  EXPECT_NE(both.err.find("error: --report - writes the report to standard output: name an "
                          "output file for the program stream"),
            std::string::npos)
      << both.err;
  run_result r = run_program_at({PACKETMUX_PATH, "-q", "--report", "-", ts, dir + "/out.mpg"});
  ASSERT_EQ(r.status, 0) << r.err;
  write_file(dir + "/report.json", r.out);
  EXPECT_EQ(jq(".status", dir + "/report.json"), "ok");
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
