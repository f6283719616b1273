// Both programs run as a user would: exit status and the exact standard error of command lines.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

struct program {
  const char* path;
  const char* banner;
  const char* source_kind;  // what -i names in the usage text
  const char* unit;         // what -s and -n count
  const char* container;    // what an empty input is said not to be
};

const program CHUNKMUX = {CHUNKMUX_PATH,
                          "chunkmux: TiVo TY recording to MPEG-2 program stream converter",
                          ".ty/.ty+/.tmf", "chunks", "TY recording"};
const program PACKETMUX = {PACKETMUX_PATH,
                           "packetmux: MPEG-2 transport stream to MPEG-2 program stream converter",
                           ".ts", "transport stream packets", "transport stream"};

std::string start(const program& p) {
  return std::string(p.banner) + "\nMultiplexer version 1.1, Demuxer version 1.0\n";
}

std::string usage(const program& p) {
  std::string path = p.path;
  return "error: Invalid arguments specified.\nUsage: " + path + " -i infile -o outfile\n\tOR " +
         path +
         " infile [outfile]\n-d<opt>\tTurn on debug option\n-i infile\tInput file containing " +
         p.source_kind +
         " source\n-o outfile\tOutput file for mpeg2 transport stream\n-s n\tSkip n " + p.unit +
         "\n-n n\tProcess n " + p.unit + "\n-y\tAllow overwrite of output file\n\n";
}

enum class outcome { usage, runs, open_fails };

struct cli_case {
  const char* label;
  std::vector<std::string> args;
  outcome expect;
  const char* before;  // scanner line printed before the usage text, after the program path
  const char* source;  // the source line of a run, and any warning before it
  const char* input;   // the (empty) input file of a run
};

const cli_case CASES[] = {
    {"no arguments", {}, outcome::usage, "", "", ""},
    {"three positionals", {"in.ty", "out.mpg", "extra"}, outcome::usage, "", "", ""},
    {"input named twice", {"-i", "in.ty", "in2.ty"}, outcome::usage, "", "", ""},
    {"output named twice", {"-o", "out.mpg", "in.ty", "out2.mpg"}, outcome::usage, "", "", ""},
    {"-i with a positional", {"-i", "in.ty", "out.mpg"}, outcome::usage, "", "", ""},
    {"-o then the input",
     {"-o", "out.mpg", "in.ty"},
     outcome::runs,
     "",
     "Source is in.ty ; Destination is out.mpg\n",
     "in.ty"},
    {"-y after the name is the output",
     {"in.ty", "-y"},
     outcome::runs,
     "",
     "Warning: the options ended at the input name in.ty: -y is taken as the output file name\n"
     "Source is in.ty ; Destination is -y\n",
     "in.ty"},
    {"-o with a dashed name is no warning",
     {"-o", "-y", "in.ty"},
     outcome::runs,
     "",
     "Source is in.ty ; Destination is -y\n",
     "in.ty"},
    {"illegal option", {"-x", "in.ty"}, outcome::usage, ": illegal option -- x\n", "", ""},
    {"missing value", {"-o"}, outcome::usage, ": option requires an argument -- o\n", "", ""},
    {"-- before a dashed name",
     {"--", "-odd.ty"},
     outcome::runs,
     "",
     "Source is -odd.ty ; Destination is -odd.mpg\n",
     "-odd.ty"},
    {"-s without digits",
     {"-s", "abc", "in.ty"},
     outcome::runs,
     "",
     "Source is in.ty ; Destination is in.mpg\n",
     "in.ty"},
    {"negative -n",
     {"-n", "-3", "in.ty"},
     outcome::runs,
     "",
     "Source is in.ty ; Destination is in.mpg\n",
     "in.ty"},
    {"-3 accepted",
     {"-3", "in.ty"},
     outcome::runs,
     "",
     "Source is in.ty ; Destination is in.mpg\n",
     "in.ty"},
    {"skip past the end",
     {"-s", "3", "in.ty"},
     outcome::runs,
     "",
     "Source is in.ty ; Destination is in.mpg\n",
     "in.ty"},
    {"no dot in the name",
     {"rec"},
     outcome::runs,
     "",
     "Source is rec ; Destination is standard output\n",
     "rec"},
    {"- as the output",
     {"in.ty", "-"},
     outcome::runs,
     "",
     "Source is in.ty ; Destination is standard output\n",
     "in.ty"},
    {"a file named - as ./-",
     {"./-", "out.mpg"},
     outcome::runs,
     "",
     "Source is ./- ; Destination is out.mpg\n",
     "./-"},
    {"-c with both names",
     {"-c", "in.ty", "out.mpg"},
     outcome::runs,
     "",
     "Source is in.ty ; Destination is out.mpg\n",
     "in.ty"},
    {"-D rejects", {"-D", "x", "in.ty"}, outcome::usage, "", "", ""},
    {"-e rejects", {"-e", "in.ty"}, outcome::usage, "", "", ""},
    {"debug letters",
     {"-dtq", "-dxyz", "in.ty"},
     outcome::runs,
     "",
     "Source is in.ty ; Destination is in.mpg\n",
     "in.ty"},
    {"input missing",
     {"nofile.ty"},
     outcome::open_fails,
     "",
     "Source is nofile.ty ; Destination is nofile.mpg\n",
     "nofile.ty"},
};

std::string expected_err(const program& p, const cli_case& c) {
  std::string text = start(p);
  switch (c.expect) {
    case outcome::usage:
      if (*c.before) text += std::string(p.path) + c.before;
      return text + usage(p);
    case outcome::runs:
      return text + c.source + "error: " + c.input + " is not a " + p.container +
             " (it is empty)\n";
    case outcome::open_fails:
      return text + c.source +
             "error: Can't open input file nofile.ty\n    System error string: No such file or "
             "directory\n";
  }
  return text;
}

TEST(CommandLine, BothProgramsHandleEveryCase) {
  std::string dir = make_temp_dir("cli");
  for (const char* name : {"in.ty", "in2.ty", "-odd.ty", "rec", "-"})
    write_file(dir + "/" + name, "");
  for (const program& p : {CHUNKMUX, PACKETMUX}) {
    for (const cli_case& c : CASES) {
      std::vector<std::string> argv = {p.path};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      run_result r = run_program_at(argv, dir);
      EXPECT_EQ(r.status, 1) << p.path << ": " << c.label;
      EXPECT_EQ(r.err, expected_err(p, c)) << p.path << ": " << c.label;
      EXPECT_EQ(r.out, "") << p.path << ": " << c.label;
    }
  }
}

// A read error is no end of the recording: both programs say so with status 1.
TEST(CommandLine, ReadErrorOnTheInputIsAnError) {
  std::string dir = make_temp_dir("cli_read_error");
  ASSERT_EQ(mkdir((dir + "/folder.ty").c_str(), 0755), 0);
  for (const program& p : {CHUNKMUX, PACKETMUX}) {
    run_result r = run_program_at({p.path, "-y", "folder.ty", "out.mpg"}, dir);
    EXPECT_EQ(r.status, 1) << p.path;
    EXPECT_NE(r.err.find("error: folder.ty is a directory\n"), std::string::npos) << p.path << ":\n"
                                                                                  << r.err;
  }
}

// A full disk fails the run with status 1; nothing reports success.
TEST(CommandLine, WriteErrorOnTheOutputIsAnError) {
  run_result r = run_program_at({CHUNKMUX_PATH, "-y", media_path("sample.ty"), "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: writing /dev/full: No space left on device\n"), std::string::npos)
      << r.err;
}

}  // namespace
