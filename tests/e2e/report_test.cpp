// The run report (--report FILE): one JSON object however the run ends, read back by jq, whose
// figures are those of the run: the pictures and frames ffprobe counts in the output, the A/V
// offset the checker measures, the damage that was made.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <string>

#include "tests/support/generated_media.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"
#include "tests/tools/ps_check/ps_check.h"

namespace {

bool jq_present() {
  return access("/usr/bin/jq", X_OK) == 0;
}
#define REQUIRE_JQ() REQUIRE_TOOL(jq_present(), "jq")

// What jq prints for `filter` on the report at `path`, without the last newline; the test fails
// when the file is no JSON.
std::string jq(const std::string& filter, const std::string& path) {
  run_result r = run_program_at({"/usr/bin/jq", "-r", filter, path});
  EXPECT_EQ(r.status, 0) << path << ": not JSON:\n" << r.err << read_file(path);
  std::string out = r.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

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
  const char* kind;  // the report's input kind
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
      {"transport stream", PACKETMUX_PATH, "TS"},
      {"TY recording", CHUNKMUX_PATH, "TY"},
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
