// The pscheck command: report on standard output, exit status, elementary stream files.
#include <gtest/gtest.h>

#include "tests/tools/ps_check/tests/ps_fixture.h"
#include "tests/support/test_support.h"

namespace {

// Runs the built pscheck program as a separate process on files made from the fixture stream, and
// judges it by exit status, printed text and written files. Each test works in its own temporary
// directory and removes it as its last step, which failed EXPECT checks do not prevent.
struct cli_case {
  const char* name;
  std::vector<std::string> options;
  bool damaged;  // the file has a decreasing SCR
  int status;
  const char* out;  // expected in standard output ("" for none)
  const char* err;  // expected in standard error ("" for none)
};

// The expected byte follows from the sector: 3 x 2048 = 6144, plus the 4 bytes of the pack start
// code before the SCR, gives 6148. The decreasing SCR still counts as an error under --no-timing.
const cli_case CASES[] = {
    {"correct file", {}, false, 0, "0 errors", ""},
    {"damaged file", {}, true, 1, "error: sector 3, byte 6148: SCR ", ""},
    {"damaged file, timing checks off", {"--no-timing"}, true, 1, "1 errors", ""},
    {"unknown option", {"--frobnicate"}, false, 1, "", "usage: pscheck"},
};

TEST(PsCheckCli, StatusReportAndUsage) {
  std::string dir = make_temp_dir("pscheck_cli");
  our_stream s = build_our_stream();
  bytes damaged = s.file;
  // One less than the SCR of the sector before is the smallest possible decrease. Only the copy is
  // changed, so s.file still serves as the correct file.
  set_scr(damaged, 3, s.packets[2].scr - 1);
  write_file(dir + "/good.mpg", std::string(s.file.begin(), s.file.end()));
  write_file(dir + "/bad.mpg", std::string(damaged.begin(), damaged.end()));
  for (const cli_case& c : CASES) {
    std::vector<std::string> argv = {PSCHECK_PATH};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(dir + (c.damaged ? "/bad.mpg" : "/good.mpg"));
    run_result r = run_program_at(argv);
    EXPECT_EQ(r.status, c.status) << c.name << ":\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.name << ":\n" << r.out;
    // An empty string is found at position 0, so a case with "" here puts no condition on the
    // stream.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ":\n" << r.err;
  }
  run_program_at({"/bin/rm", "-rf", dir});
}

TEST(PsCheckCli, WritesTheElementaryStreams) {
  std::string dir = make_temp_dir("pscheck_cli");
  our_stream s = build_our_stream();
  write_file(dir + "/good.mpg", std::string(s.file.begin(), s.file.end()));
  run_result r = run_program_at({PSCHECK_PATH, "--es-video", dir + "/v.m2v", "--es-audio",
                                 dir + "/a.ac3", dir + "/good.mpg"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The extracted files must equal the fixture's streams byte for byte, without any packet headers
  // left in.
  EXPECT_EQ(read_file(dir + "/v.m2v"), std::string(s.video_es.begin(), s.video_es.end()));
  EXPECT_EQ(read_file(dir + "/a.ac3"), std::string(s.audio_es.begin(), s.audio_es.end()));
  run_program_at({"/bin/rm", "-rf", dir});
}

TEST(PsCheckCli, StrictBufferTurnsAnOverflowIntoAnError) {
  std::string dir = make_temp_dir("pscheck_cli");
  our_stream s = build_our_stream();
  // 8 units of 1024 bytes give the 8192 that the strict run's message must name.
  s.rebuild(0, [](pes_plan& p) { p.pstd_units = 8; });  // 8 KB for 20 KB of early pictures
  write_file(dir + "/small.mpg", std::string(s.file.begin(), s.file.end()));
  // Both runs read the same file: by default the overflow is a note and the status stays 0, while
  // --strict-buffer makes it an error with status 1.
  run_result measured = run_program_at({PSCHECK_PATH, dir + "/small.mpg"});
  run_result strict = run_program_at({PSCHECK_PATH, "--strict-buffer", dir + "/small.mpg"});
  EXPECT_EQ(measured.status, 0) << measured.out;
  EXPECT_NE(measured.out.find("note: sector"), std::string::npos) << measured.out;
  EXPECT_EQ(strict.status, 1) << strict.out;
  EXPECT_NE(strict.out.find("more than the 8192 announced"), std::string::npos) << strict.out;
  run_program_at({"/bin/rm", "-rf", dir});
}

}  // namespace
