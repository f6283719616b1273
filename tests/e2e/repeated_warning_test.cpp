// The main pass reads again what stream discovery read: each warning about that input is
// printed once, and none is lost.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tests/support/generated_media.h"
#include "tests/support/test_support.h"
#include "tests/tools/ps_check/ps_check.h"

namespace {

constexpr size_t PACKET = 188;

// How often each line that begins with "Warning: " was printed.
std::map<std::string, int> warning_counts(const std::string& err) {
  std::map<std::string, int> counts;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Warning: ", 0) == 0) ++counts[line];
  return counts;
}

// The recording without the given packets of `pid`, counted among that PID's packets.
std::string dropping(const std::string& ts, uint16_t pid, std::vector<size_t> packets) {
  std::string out;
  size_t n = 0;
  for (size_t at = 0; at + PACKET <= ts.size(); at += PACKET) {
    auto p = static_cast<uint16_t>(((ts[at + 1] & 0x1F) << 8) | static_cast<uint8_t>(ts[at + 2]));
    bool dropped = p == pid && std::find(packets.begin(), packets.end(), n) != packets.end();
    if (p == pid) ++n;
    if (!dropped) out.append(ts, at, PACKET);
  }
  return out;
}

void expect_strict_buffers(const std::string& path, const std::string& name) {
  ps_report report = check_program_stream_strictly(path);
  EXPECT_TRUE(report.ok()) << name << ":\n" << format_report(report);
}

struct once_case {
  std::string name;
  std::string input;
  std::vector<std::string> options;
  std::vector<std::string> expected;  // warnings the damage must give
};

void check_once(const once_case& c, const std::string& dir) {
  std::vector<std::string> args = {PACKETMUX_PATH, "-y"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {c.input, dir + "/out.mpg"});
  run_result r = run_program_at(args);
  ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
  std::map<std::string, int> counts = warning_counts(r.err);
  for (const auto& [line, count] : counts) EXPECT_EQ(count, 1) << c.name << ": " << line;
  for (const std::string& line : c.expected)
    EXPECT_EQ(counts.count(line), 1u) << c.name << ": missing " << line << "\n" << r.err;
  expect_strict_buffers(dir + "/out.mpg", c.name);
}

// A 20 s recording with video and audio packets lost within the packets discovery reads and
// after them.
TEST(RepeatedWarnings, DiscoveryAndTheConversionReportTheDamageOnce) {
  long_recording m = long_media("sd_ac3");
  ASSERT_FALSE(m.ts.empty());
  std::string dir = make_temp_dir("warn_once");
  std::string damaged = dir + "/damaged.ts";
  std::string ts = read_file(m.ts);
  write_file(damaged, dropping(dropping(ts, 0x100, {20, 100000}), 0x101, {30}));
  check_once({"20 s SD with lost packets", damaged, {}, {}}, dir);
  run_result r = run_program_at({PACKETMUX_PATH, "-y", damaged, dir + "/again.mpg"});
  std::map<std::string, int> counts = warning_counts(r.err);
  int continuity = 0;
  for (const auto& [line, count] : counts)
    continuity += line.find("Continuity error") != std::string::npos ? count : 0;
  EXPECT_EQ(continuity, 3) << r.err;
}

// A real DVB-T radio capture with reception damage from its tenth packet on.
TEST(RepeatedWarnings, OnADamagedBroadcastCaptureEachWarningIsPrintedOnce) {
  REQUIRE_CAPTURES();
  std::string dir = make_temp_dir("warn_once_capture");
  check_once(
      {"DVB-T radio, damaged",
       capture_path("crete_dvbt_radio_mp2_tei_damaged.ts"),
       {"-V"},
       {"Warning: Continuity error for stream 28d, packet 25",
        "Warning: 85 packets flagged by the demodulator left out (0:00.040-0:00.600)",
        "Warning: Stream audio: the last frame is cut off by the end of the input; dropped"}},
      dir);
}

}  // namespace
