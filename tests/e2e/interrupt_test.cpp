// SIGINT, SIGTERM and SIGHUP end a run as a user expects, within a fraction of a second even
// while the input blocks: the output ends with the rest of the picture and audio frame it had
// begun and the program end code, so that it decodes without an error; the line says how much
// of the recording it holds, and the status is 128 + the signal. A run interrupted before its
// first pack leaves no output.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/generated_media.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"
#include "tests/tools/ps_check/ps_check.h"

namespace {

off_t size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

enum class feed_kind {
  stalled,  // the first bytes, then nothing for longer than the test waits
  flowing,  // the whole recording, a block at a time, while the run is interrupted
  none,     // the pipe stays open and empty
  partial,  // a part of the stream discovery reads, then nothing
};

struct interrupt_case {
  const char* name;
  const char* program;
  feed_kind feed;
  int signal_number;
  int status;
};

// The shell command that feeds `recording` into `fifo` as the case asks.
std::string feed_command(feed_kind feed, const std::string& recording, const std::string& fifo) {
  std::string rec = "'" + recording + "'";
  std::string body;
  switch (feed) {
    case feed_kind::stalled:
      body = "head -c 8000000 " + rec + "; sleep 30";
      break;
    case feed_kind::flowing:
      body = "for i in $(seq 0 400); do dd if=" + rec +
             " bs=262144 skip=$i count=1 status=none; sleep 0.05; done";
      break;
    case feed_kind::none:
      body = "sleep 30";
      break;
    case feed_kind::partial:
      body = "head -c 60000 " + rec + "; sleep 30";
      break;
  }
  return "(" + body + ") > '" + fifo + "'";
}

bool writes_packs(feed_kind feed) {
  return feed == feed_kind::stalled || feed == feed_kind::flowing;
}

TEST(Interrupt, EndsTheOutputAfterTheUnitsItBegan) {
  REQUIRE_MEDIA_TOOLS();
  long_recording m = long_media("sd_ac3");
  ASSERT_FALSE(m.ts.empty());
  std::string ty = generated_media("interrupt_sd_ac3.ty",
                                   std::string(TYWRITE_PATH) + " -q '" + m.ts + "' \"$OUT\"");
  ASSERT_FALSE(ty.empty());
  const interrupt_case cases[] = {
      {"SIGINT, input stalled", CHUNKMUX_PATH, feed_kind::stalled, SIGINT, 130},
      {"SIGTERM, input stalled", PACKETMUX_PATH, feed_kind::stalled, SIGTERM, 143},
      {"SIGHUP, input stalled", CHUNKMUX_PATH, feed_kind::stalled, SIGHUP, 129},
      {"SIGINT, input flowing", CHUNKMUX_PATH, feed_kind::flowing, SIGINT, 130},
      {"SIGINT, input flowing", PACKETMUX_PATH, feed_kind::flowing, SIGINT, 130},
      {"SIGINT, nothing fed", CHUNKMUX_PATH, feed_kind::none, SIGINT, 130},
      {"SIGINT, nothing fed", PACKETMUX_PATH, feed_kind::none, SIGINT, 130},
      {"SIGINT during discovery", PACKETMUX_PATH, feed_kind::partial, SIGINT, 130},
      {"SIGINT during discovery", CHUNKMUX_PATH, feed_kind::partial, SIGINT, 130},
  };
  // The sanitizers slow the wind-up down several times over.
  const auto allowed = std::chrono::milliseconds(MUX_SANITIZED ? 2000 : 500);
  for (const interrupt_case& c : cases) {
    std::string name = std::string(c.name) + ", " + c.program;
    std::string dir = make_temp_dir("interrupt");
    std::string fifo = dir + "/live", out = dir + "/out.mpg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string recording = c.program == std::string(CHUNKMUX_PATH) ? ty : m.ts;
    pid_t feeder = start_in_background({"/bin/sh", "-c", feed_command(c.feed, recording, fifo)},
                                       dir + "/feed.err");
    pid_t mux = start_in_background({c.program, "-y", fifo, out}, dir + "/err");
    // Until the output holds packs (or, with nothing for it, a moment for the run to block).
    for (int i = 0; i < 100 && writes_packs(c.feed) && size_of(out) < 64 * 2048; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(mux, c.signal_number);
    auto signalled = std::chrono::steady_clock::now();
    int status = wait_for_exit(mux);
    auto took = std::chrono::steady_clock::now() - signalled;
    kill(-feeder, SIGKILL);  // the shell and what it runs
    wait_for_exit(feeder);
    std::string err = read_file(dir + "/err");
    EXPECT_EQ(status, c.status) << name << ":\n" << err;
    EXPECT_LT(took, allowed) << name << ": "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms";
    if (!writes_packs(c.feed)) {
      EXPECT_NE(err.find("Interrupted before anything was written\n"), std::string::npos)
          << name << ":\n"
          << err;
      EXPECT_FALSE(file_exists(out)) << name;
      continue;
    }
    EXPECT_NE(err.find("Interrupted: " + out + " holds the first "), std::string::npos)
        << name << ":\n"
        << err;
    ps_report report = check_program_stream_file(out);
    EXPECT_TRUE(report.ok()) << name << ":\n" << format_report(report);
    EXPECT_TRUE(report.end_code) << name;
    EXPECT_GT(report.video.packets, 0u) << name;
    EXPECT_EQ(decode_errors(out), "") << name;
  }
}

}  // namespace
