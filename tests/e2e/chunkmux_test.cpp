// chunkmux end to end on recordings the TY writer makes from the committed transport
// streams, judged by ffprobe and ffmpeg as real consumers see the output.
#include <gtest/gtest.h>

#include "tests/e2e/consumer_checks.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"

namespace {

// The options go before the two file names on the writer's command line. The status is checked
// with EXPECT because ASSERT can't be used in a function that returns a value; the path is
// therefore returned even when the writer failed.
std::string write_recording(const std::string& dir, const recording_case& c,
                            const std::vector<std::string>& options, const char* name) {
  std::string rec = dir + "/" + name;
  std::vector<std::string> args = {TYWRITE_PATH};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {media_path(c.ts), rec});
  run_result w = run_program_at(args);
  EXPECT_EQ(w.status, 0) << w.err;
  return rec;
}

// Every recording reuses rec.ty and out.mpg, so -y is needed from the second round on. A failed
// conversion ends the test, since out.mpg could then still hold the previous round's output.
TEST(Chunkmux, ConvertsEveryRecordingForRealConsumers) {
  REQUIRE_MEDIA_TOOLS();
  std::string dir = make_temp_dir("chunkmux");
  for (const recording_case& c : RECORDINGS) {
    std::string rec = write_recording(dir, c, {}, "rec.ty");
    std::string out = dir + "/out.mpg";
    run_result r = run_program_at({CHUNKMUX_PATH, "-y", rec, out});
    ASSERT_EQ(r.status, 0) << c.ts << ":\n" << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << c.ts << ":\n" << r.err;
    EXPECT_EQ(read_file(out).size() % 2048, 0u) << c.ts;
    check_output(c, out, c.ts);
  }
}

struct variant_case {
  const char* name;
  std::vector<std::string> options;
  const char* file;
};

TEST(Chunkmux, RecordingVariants) {
  REQUIRE_MEDIA_TOOLS();
  // The archive case passes no option and differs from a plain recording only in its file name.
  // All variants carry the streams of RECORDINGS[0], so one set of checks fits them all.
  const variant_case variants[] = {
      {"segmented with junk", {"--segment", "3", "--junk", "1"}, "rec.ty+"},
      {"archive", {}, "rec.tmf"},
      {"long chunk headers", {"--long-header"}, "rec.ty"},
  };
  std::string dir = make_temp_dir("variants");
  const recording_case& c = RECORDINGS[0];
  for (const variant_case& v : variants) {
    std::string rec = write_recording(dir, c, v.options, v.file);
    std::string out = dir + "/out.mpg";
    run_result r = run_program_at({CHUNKMUX_PATH, "-y", rec, out});
    ASSERT_EQ(r.status, 0) << v.name << ":\n" << r.err;
    check_output(c, out, v.name);
  }
}

// The steps build on each other: the first run creates rec.mpg, and the later ones refuse to
// replace it, append to it or are compared with it. Running inside the folder keeps the names in
// the messages short and exact.
TEST(Chunkmux, DerivedNameAndOutputPolicy) {
  std::string dir = make_temp_dir("policy");
  std::string rec = write_recording(dir, RECORDINGS[0], {}, "rec.ty");
  run_result first = run_program_at({CHUNKMUX_PATH, "rec.ty"}, dir);
  ASSERT_EQ(first.status, 0) << first.err;
  std::string produced = read_file(dir + "/rec.mpg");
  ASSERT_FALSE(produced.empty());

  run_result again = run_program_at({CHUNKMUX_PATH, "rec.ty"}, dir);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("Output file rec.mpg exists.  Invoke with -y to allow overwrite.\n"),
            std::string::npos);
  EXPECT_EQ(read_file(dir + "/rec.mpg"), produced);

  // With -p the existing output is extended, so the file now holds the first result twice.
  run_result appended = run_program_at({CHUNKMUX_PATH, "-p", "rec.ty", "rec.mpg"}, dir);
  EXPECT_EQ(appended.status, 0);
  EXPECT_EQ(read_file(dir + "/rec.mpg"), produced + produced);

  // Appending needs a file that is already there; -p does not create one.
  run_result missing = run_program_at({CHUNKMUX_PATH, "-p", "rec.ty", "none.mpg"}, dir);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("error: Can't open output file none.mpg\n"), std::string::npos);

  run_result to_stdout = run_program_at({CHUNKMUX_PATH, "-c", "rec.ty"}, dir);
  EXPECT_EQ(to_stdout.status, 0);
  EXPECT_EQ(to_stdout.out, produced);

  // The name derived from same.mpg is same.mpg itself. Even -y must not allow this, because
  // opening the output would destroy the recording being read; the last check shows the input is
  // unchanged.
  write_file(dir + "/same.mpg", read_file(rec));
  run_result self = run_program_at({CHUNKMUX_PATH, "-y", "same.mpg"}, dir);
  EXPECT_EQ(self.status, 1);
  EXPECT_NE(self.err.find("error: same.mpg is the input file\n"), std::string::npos);
  EXPECT_EQ(read_file(dir + "/same.mpg"), read_file(rec));
}

TEST(Chunkmux, DiscardedStreamsReachNoPack) {
  REQUIRE_MEDIA_TOOLS();
  std::string dir = make_temp_dir("discard");
  std::string rec = write_recording(dir, RECORDINGS[0], {}, "rec.ty");
  for (const char* flag : {"-A", "-V"}) {
    std::string out = dir + "/out.mpg";
    run_result r = run_program_at({CHUNKMUX_PATH, "-y", flag, rec, out});
    ASSERT_EQ(r.status, 0) << flag << ":\n" << r.err;
    probe_result p = probe(out);
    ASSERT_EQ(p.streams.size(), 1u) << flag;
    // rfind with position 0 is a prefix test: under -A the one stream left must be described as
    // video, under -V as audio.
    EXPECT_EQ(p.streams[0].rfind(std::string(flag) == "-A" ? "video" : "audio", 0), 0u) << flag;
  }
}

}  // namespace
