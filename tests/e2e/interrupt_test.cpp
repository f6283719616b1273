// SIGINT, SIGTERM and SIGHUP end a run as a user expects: the output ends after its last whole
// pack with the program end code, the line says how much of the recording it holds, and the
// status is 128 + the signal. A run interrupted before its first pack leaves no output.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/generated_media.h"
#include "tests/support/test_support.h"
#include "tests/tools/ps_check/ps_check.h"

namespace {

// Starts argv in the background, in a process group of its own, with its standard error in
// `err_path` and no standard input or output; returns its pid.
pid_t start(const std::vector<std::string>& argv, const std::string& err_path) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    FILE* err = std::freopen(err_path.c_str(), "w", stderr);
    FILE* out = std::freopen("/dev/null", "w", stdout);
    FILE* in = std::freopen("/dev/null", "r", stdin);
    if (!err || !out || !in) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

off_t size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

int wait_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct interrupt_case {
  const char* name;
  int signal_number;
  int status;
  uint32_t first_bytes;  // fed before the feed stalls; 0: nothing at all
};

TEST(Interrupt, EndsTheOutputAfterItsLastPack) {
  long_recording m = long_media("sd_ac3");
  ASSERT_FALSE(m.ts.empty());
  std::string ty = generated_media("interrupt_sd_ac3.ty",
                                   std::string(TYWRITE_PATH) + " -q '" + m.ts + "' \"$OUT\"");
  ASSERT_FALSE(ty.empty());
  const interrupt_case cases[] = {
      {"SIGINT", SIGINT, 130, 8000000},
      {"SIGTERM", SIGTERM, 143, 8000000},
      {"SIGHUP", SIGHUP, 129, 8000000},
      {"SIGINT before the first pack", SIGINT, 130, 0},
  };
  for (const interrupt_case& c : cases) {
    std::string dir = make_temp_dir("interrupt");
    std::string fifo = dir + "/live.ty", out = dir + "/out.mpg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A capture that stalls: the first bytes, then nothing for longer than the test waits.
    std::string feed =
        "(head -c " + std::to_string(c.first_bytes) + " '" + ty + "'; sleep 30) > '" + fifo + "'";
    pid_t feeder = start({"/bin/sh", "-c", feed}, dir + "/feed.err");
    pid_t mux = start({CHUNKMUX_PATH, "-y", fifo, out}, dir + "/err");
    // Until the output holds packs (or, with nothing fed, a moment for the run to block).
    for (int i = 0; i < 100 && c.first_bytes && size_of(out) < 2 * 2048; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(mux, c.signal_number);
    int status = wait_status(mux);
    kill(-feeder, SIGKILL);  // the shell and its sleep
    wait_status(feeder);
    std::string err = read_file(dir + "/err");
    EXPECT_EQ(status, c.status) << c.name << ":\n" << err;
    if (!c.first_bytes) {
      EXPECT_NE(err.find("Interrupted before anything was written\n"), std::string::npos)
          << c.name << ":\n"
          << err;
      EXPECT_FALSE(file_exists(out)) << c.name;
      continue;
    }
    EXPECT_NE(err.find("Interrupted: " + out + " holds the first "), std::string::npos)
        << c.name << ":\n"
        << err;
    ps_report report = check_program_stream_file(out);
    EXPECT_TRUE(report.ok()) << c.name << ":\n" << format_report(report);
    EXPECT_TRUE(report.end_code) << c.name;
    EXPECT_GT(report.video.packets, 0u) << c.name;
  }
}

}  // namespace
