// The derived output name and the output file policy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "common/settings.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

// One row of the table: the three inputs copied into a fresh settings, and the outfile wanted
// after the call.
struct name_case {
  const char* label;
  const char* infile;
  const char* outfile;  // given on the command line
  bool to_stdout;
  const char* expected;  // nullptr: standard output
};

// The last dot of the file's own name, kept in the input's folder; a dot in a folder name or a
// leading dot (a hidden file) is no extension.
TEST(DefaultOutputName, LastDotOfTheFileName) {
  const name_case cases[] = {
      {"plain", "rec.ty", nullptr, false, "rec.mpg"},
      {"no dot", "rec", nullptr, false, nullptr},
      {"stdout wanted", "rec.ty", nullptr, true, nullptr},
      {"stdout with a name", "rec.ty", "out.mpg", true, "out.mpg"},
      {"dot in the folder", "my.videos/rec", nullptr, false, nullptr},
      {"dot folder", "./rec", nullptr, false, nullptr},
      {"parent folder", "../rec", nullptr, false, nullptr},
      {"in a folder", "dir/rec.ts", nullptr, false, "dir/rec.mpg"},
      {"dotted folder and extension", "my.videos/rec.ty", nullptr, false, "my.videos/rec.mpg"},
      {"two extensions", "rec.tar.ty", nullptr, false, "rec.tar.mpg"},
      {"hidden file", ".rec", nullptr, false, nullptr},
      {"hidden file in a folder", "dir/.rec", nullptr, false, nullptr},
      {"hidden file with an extension", ".rec.ty", nullptr, false, ".rec.mpg"},
      {"ty+", "show.ty+", nullptr, false, "show.mpg"},
      {"explicit output kept", "rec.ty", "x.ps", false, "x.ps"},
      {"same name as input", "rec.mpg", nullptr, false, "rec.mpg"},
  };
  for (const name_case& c : cases) {
    // A new settings for each row, so a name derived for one row can't pass as given in the next.
    settings s;
    s.infile = c.infile;
    s.outfile = c.outfile;
    s.to_stdout = c.to_stdout;
    s.out_ext = ".mpg";
    // outfile is both input and result: a name already there stays, a null one may be filled in,
    // so "rec.ty" gives "rec.mpg".
    default_output_name(s);
    // EXPECT_STREQ takes two null pointers as equal and null against text as a failure, so the
    // standard output rows need no branch.
    EXPECT_STREQ(s.outfile, c.expected) << c.label;
  }
}

// Opens the output for `s` with the exit trapped; returns the descriptor or -1 with the text.
int try_open(const settings& s, std::string& err_text) {
  // Both guards must stand before the call: the trap turns an exit into the exception caught
  // below, and the capture collects the message.
  exit_trap trap;
  stderr_capture err;
  // Stays -1 when open_output throws, since the assignment is then never reached.
  int fd = -1;
  try {
    fd = open_output(s);
  } catch (const program_exit_request& r) {
    EXPECT_EQ(r.status, 1);
  }
  err_text = err.text();
  return fd;
}

TEST(OutputPolicy, ExistingFileIsNotReplacedWithoutOverwrite) {
  std::string dir = make_temp_dir("policy");
  std::string out = dir + "/out.mpg";
  write_file(out, "old contents");
  settings s;
  // outfile only points into `out`, so the string must stay alive and unchanged while `s` is in
  // use.
  s.outfile = out.c_str();
  std::string err;
  EXPECT_EQ(try_open(s, err), -1);
  EXPECT_EQ(err, "Output file " + out + " exists.  Invoke with -y to allow overwrite.\n");
  // The refusal has to come before any truncation, or the old contents would be gone.
  EXPECT_EQ(read_file(out), "old contents");

  s.overwrite = true;
  int fd = try_open(s, err);
  ASSERT_GE(fd, 0) << err;
  close(fd);
  // Nothing was written, so the empty file shows that opening with overwrite truncates.
  EXPECT_EQ(read_file(out), "");
}

TEST(OutputPolicy, AppendKeepsOldContentsAndNeedsTheFile) {
  std::string dir = make_temp_dir("append");
  std::string out = dir + "/out.mpg";
  settings s;
  s.outfile = out.c_str();
  s.append = true;
  std::string err;
  // The file doesn't exist yet, and append doesn't create it.
  EXPECT_EQ(try_open(s, err), -1);
  EXPECT_EQ(err, "error: Can't open output file " + out +
                     "\n    System error string: No such file or directory\n");

  write_file(out, "old");
  int fd = try_open(s, err);
  ASSERT_GE(fd, 0) << err;
  // No seek comes first: the three bytes land behind "old" because of how the file was opened.
  ASSERT_EQ(write(fd, "new", 3), 3);
  close(fd);
  EXPECT_EQ(read_file(out), "oldnew");
}

TEST(OutputPolicy, TheInputFileIsNeverTheOutput) {
  std::string dir = make_temp_dir("same");
  std::string rec = dir + "/rec.mpg";
  write_file(rec, "recording");
  settings s;
  // infile is left unset, so the open descriptor is what ties these settings to the input.
  s.in_fd = open(rec.c_str(), O_RDONLY);
  s.outfile = rec.c_str();
  for (bool append : {false, true}) {
    // Exactly one permission is set per round, overwrite first, then append; neither may lift the
    // refusal.
    s.overwrite = !append;
    s.append = append;
    std::string err;
    EXPECT_EQ(try_open(s, err), -1);
    EXPECT_EQ(err, "error: " + rec + " is the input file\n");
    EXPECT_EQ(read_file(rec), "recording");
  }
  close(s.in_fd);
}

TEST(OutputPolicy, NoNameMeansStandardOutput) {
  settings s;
  std::string err;
  // Descriptor 1 is the process's own standard output, so it isn't closed here.
  EXPECT_EQ(try_open(s, err), 1);
}

}  // namespace
