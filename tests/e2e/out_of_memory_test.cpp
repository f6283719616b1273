// Memory that runs out: the fatal error "Not enough memory" with status 1, never an abort.
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

TEST(OutOfMemory, EndsWithTheFatalErrorNeverAnAbort) {
  if (MUX_SANITIZED) GTEST_SKIP() << "the sanitizers reserve more address space than any limit";
  std::string dir = make_temp_dir("oom");
  std::string in = media_path("hd_ac3.ts");
  int fatal_runs = 0;
  // From limits under which the program cannot even be loaded (127) up to one that suffices, in
  // steps fine enough to meet the few limits at which only the stack could not grow.
  for (int kbytes = 3000; kbytes <= 40000; kbytes += 20) {
    std::string command = "ulimit -v " + std::to_string(kbytes) + "; exec " + PACKETMUX_PATH +
                          " -y '" + in + "' '" + dir + "/out.mpg'";
    run_result r = run_program_at({"/bin/sh", "-c", command});
    ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 127)
        << kbytes << " KiB: status " << r.status << "\n"
        << r.err;
    if (r.status == 1) {
      EXPECT_NE(r.err.find("error: Not enough memory\n"), std::string::npos) << kbytes << " KiB:\n"
                                                                             << r.err;
      ++fatal_runs;
    }
    if (r.status == 0) break;
  }
  EXPECT_GT(fatal_runs, 0) << "no limit between loading and success";
}

}  // namespace
