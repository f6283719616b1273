// A clone elsewhere has no shared captures folder beside it: the tests of the captures skip
// there with a line naming the folder, and fail under CI, which has it.
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

constexpr const char* ABSENT = "/nonexistent/shared/media/broadcast";

run_result capture_tests(bool under_ci) {
  std::vector<std::string> args = {"/usr/bin/env", "-u", "CI",
                                   std::string("MUX_BROADCAST_DIR=") + ABSENT};
  if (under_ci) args.push_back("CI=true");
  args.insert(args.end(), {CAPTURE_TESTS_PATH, "--gtest_filter=BroadcastCaptures.*"});
  return run_program_at(args);
}

TEST(CapturesAbsent, TheirTestsSkipNamingTheFolder) {
  run_result r = capture_tests(false);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(std::string("the captures folder ") + ABSENT + " is missing"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[  SKIPPED ] 3 tests"), std::string::npos) << r.out;
}

TEST(CapturesAbsent, TheirTestsFailUnderCi) {
  run_result r = capture_tests(true);
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(std::string("the captures folder ") + ABSENT + " is required under CI"),
            std::string::npos)
      << r.out;
}

}  // namespace
