// Both programs run as a user would: exit status and the exact standard error of command lines.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/options.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

// Holds the words in which the two programs' messages differ. All other expected text is built
// once by the functions below, so one table of cases serves both programs.
struct program {
  const char* path;
  const char* name;
  const char* banner;
  const char* source_kind;  // what -i names in the usage text
  const char* unit;         // what -s and -n count in the usage text
  const char* count;        // and in the error about their value
  const char* container;    // what an empty input is said not to be
};

// Here unit and count are the same word, so the usage text and the number errors agree.
const program CHUNKMUX = {
    CHUNKMUX_PATH,   "chunkmux", "chunkmux: TiVo TY recording to MPEG-2 program stream converter",
    ".ty/.ty+/.tmf", "chunks",   "chunks",
    "TY recording"};
// Here unit and count differ: the usage text says "transport stream packets", while the error
// about a bad -s or -n value says just "packets".
const program PACKETMUX = {PACKETMUX_PATH,
                           "packetmux",
                           "packetmux: MPEG-2 transport stream to MPEG-2 program stream converter",
                           ".ts",
                           "transport stream packets",
                           "packets",
                           "transport stream"};

// The lines that expected_err puts in front of the other messages, unless the case is a quiet one
// or asks for help or the version.
std::string start(const program& p) {
  return std::string(p.banner) + "\nMultiplexer version 1.1, Demuxer version 1.0\n";
}

// The usage lines repeat the path the program was started with, while the "Try" line has its short
// name. The result is compared as a whole, so a changed word or tab in a program's usage text has
// to be changed here as well.
std::string usage(const program& p) {
  std::string path = p.path;
  return "error: Invalid arguments specified.\nUsage: " + path + " -i infile -o outfile\n\tOR " +
         path +
         " infile [outfile]\n-d<opt>\tTurn on debug option\n-i infile\tInput file containing " +
         p.source_kind +
         " source\n-o outfile\tOutput file for the MPEG-2 program stream\n-s n\tSkip n " + p.unit +
         "\n-n n\tProcess n " + p.unit + "\n-y\tAllow overwrite of output file\nTry '" + p.name +
         " --help' for more information.\n\n";
}

// Selects the expected standard error, exit status and standard output of a case. The value runs
// means that the options were accepted and the source line was printed; the run still ends with
// status 1, because its input is empty.
enum class outcome { usage, runs, open_fails, bad_number, refused, quiet_run, help, version };

// One command line with what it should lead to. Which of the text fields count depends on expect:
// before is read for usage, source for runs, open_fails, bad_number and refused, and input for
// runs and quiet_run.
struct cli_case {
  const char* label;
  std::vector<std::string> args;
  outcome expect;
  const char* before;  // scanner line printed before the usage text, after the program path
  const char* source;  // the source line of a run; the error of a bad number ("{unit}": what
                       // the program counts) or of a refused output name
  const char* input;   // the (empty) input file of a run
};

// Both programs get every case, so PACKETMUX is given .ty names too. The destinations show how a
// missing output name is derived: my.videos/rec.ty becomes my.videos/rec.mpg, but my.videos/rec
// has no dot after its last slash and goes to standard output. The input of a case that runs must
// be among the files BothProgramsHandleEveryCase creates, or the run fails with the open error
// instead.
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
    {"-y after the name is refused",
     {"in.ty", "-y"},
     outcome::refused,
     "",
     "the output name '-y' looks like an option; options come before the file names (write "
     "./-y for a file of that name)",
     ""},
    {"-o takes a dashed name",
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
    {"-n without digits",
     {"-n", "abc", "in.ty"},
     outcome::bad_number,
     "",
     "-n needs a whole number of {unit}, not 'abc'",
     ""},
    {"negative -s",
     {"-s", "-5", "in.ty"},
     outcome::bad_number,
     "",
     "-s needs a whole number of {unit}, not '-5'",
     ""},
    {"-s with trailing garbage",
     {"-s5x", "in.ty"},
     outcome::bad_number,
     "",
     "-s needs a whole number of {unit}, not '5x'",
     ""},
    {"-O not a number",
     {"-O", "x", "in.ty"},
     outcome::bad_number,
     "",
     "-O needs a whole number of milliseconds, not 'x'",
     ""},
    {"a bad number before the input is opened",
     {"-n", "1e3", "nofile.ty"},
     outcome::bad_number,
     "",
     "-n needs a whole number of {unit}, not '1e3'",
     ""},
    {"negative -O runs",
     {"-O", "-40", "in.ty"},
     outcome::runs,
     "",
     "Source is in.ty ; Destination is in.mpg\n",
     "in.ty"},
    {"-q: only the failure", {"-q", "in.ty"}, outcome::quiet_run, "", "", "in.ty"},
    {"--quiet with a usage error",
     {"--quiet", "-x"},
     outcome::usage,
     ": illegal option -- x\n",
     "",
     ""},
    {"--help", {"--help"}, outcome::help, "", "", ""},
    {"-h among options, names after", {"-y", "-h", "in.ty", "out.mpg"}, outcome::help, "", "", ""},
    {"--help after the name is refused",
     {"in.ty", "--help"},
     outcome::refused,
     "",
     "the output name '--help' looks like an option; options come before the file names "
     "(write ./--help for a file of that name)",
     ""},
    {"a missing input is not opened for a refused output",
     {"nofile.ty", "--keep"},
     outcome::refused,
     "",
     "the output name '--keep' looks like an option; options come before the file names "
     "(write ./--keep for a file of that name)",
     ""},
    {"a file named --help as ./--help",
     {"in.ty", "./--help"},
     outcome::runs,
     "",
     "Source is in.ty ; Destination is ./--help\n",
     "in.ty"},
    {"--version", {"--version"}, outcome::version, "", "", ""},
    {"--version=1",
     {"--version=1"},
     outcome::usage,
     ": option '--version' doesn't allow an argument\n",
     "",
     ""},
    {"an unknown long option is named",
     {"--frobnicate", "in.ty"},
     outcome::usage,
     ": unrecognized option '--frobnicate'\n",
     "",
     ""},
    {"a long option's missing value is named",
     {"--keep"},
     outcome::usage,
     ": option '--keep' requires an argument\n",
     "",
     ""},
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
    {"a dot in the folder's name",
     {"my.videos/rec"},
     outcome::runs,
     "",
     "Source is my.videos/rec ; Destination is standard output\n",
     "my.videos/rec"},
    {"the current folder",
     {"./rec"},
     outcome::runs,
     "",
     "Source is ./rec ; Destination is standard output\n",
     "./rec"},
    {"a dotted folder and an extension",
     {"my.videos/rec.ty"},
     outcome::runs,
     "",
     "Source is my.videos/rec.ty ; Destination is my.videos/rec.mpg\n",
     "my.videos/rec.ty"},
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

// Puts the program's own word into a bad number's message: for PACKETMUX, "a whole number of
// {unit}, not 'abc'" becomes "a whole number of packets, not 'abc'". Text without the mark, such
// as the milliseconds message of -O or a refused name, comes back unchanged.
std::string with_count(const program& p, std::string text) {
  size_t at = text.find("{unit}");
  // 6 is the length of "{unit}"; only the first mark is replaced.
  if (at != std::string::npos) text.replace(at, 6, p.count);
  return text;
}

// The error that ends a run on an empty file, for example "error: in.ty is not a TY recording (it
// is empty)". The name appears as it was typed, including a leading "./".
std::string empty_input(const program& p, const cli_case& c) {
  return std::string("error: ") + c.input + " is not a " + p.container + " (it is empty)\n";
}

// Builds the whole standard error in the order the program prints it: the start lines, then the
// source line or the scanner's complaint, then the error or usage text.
std::string expected_err(const program& p, const cli_case& c) {
  std::string text = start(p);
  switch (c.expect) {
    case outcome::usage:
      // Quiet drops the start lines but not the complaint and the usage text. Only the first
      // argument is looked at, and only in its long form, so a new quiet usage case has to begin
      // with --quiet.
      if (!c.args.empty() && c.args[0] == "--quiet") text = "";
      // The scanner's complaint begins with the program path, so before starts at the colon.
      if (*c.before) text += std::string(p.path) + c.before;
      return text + usage(p);
    case outcome::runs:
      return text + c.source + empty_input(p, c);
    // The message has nofile.ty written into it, so a case with this outcome must use that name as
    // its input.
    case outcome::open_fails:
      return text + c.source +
             "error: Can't open input file nofile.ty\n    System error string: No such file or "
             "directory\n";
    // Both are found before the input is opened, so no source line is expected, even where the
    // input named does not exist.
    case outcome::bad_number:
    case outcome::refused:
      return text + "error: " + with_count(p, c.source) + "\n";
    // Neither the start lines nor the source line remain under -q, but the error that ends the run
    // does.
    case outcome::quiet_run:
      return empty_input(p, c);
    case outcome::help:
    case outcome::version:
      return "";
  }
  // Every outcome returns inside the switch; this line is reached only by a value outside the
  // enumeration.
  return text;
}

// Only help and version succeed. Even an accepted command line gives 1 here, since its input file
// is empty or cannot be opened.
int expected_status(const cli_case& c) {
  return c.expect == outcome::help || c.expect == outcome::version ? 0 : 1;
}

// The help text names the program, every option of the table it takes (with its value) and
// none of the other program's; the version line is the program and its version.
void expect_standard_output(const program& p, const cli_case& c, const std::string& out) {
  std::string name = p.name;
  if (c.expect == outcome::version) {
    EXPECT_EQ(out, name + " 1.1\n") << p.path << ": " << c.label;
    return;
  }
  // This also holds for the cases whose destination is standard output: the empty input is refused
  // before anything is written there.
  if (c.expect != outcome::help) {
    EXPECT_EQ(out, "") << p.path << ": " << c.label;
    return;
  }
  // Searching backwards from position 0 can match only at the very start, so this tests that the
  // help text begins with the usage line.
  EXPECT_EQ(out.rfind("Usage: " + name + " [OPTION]... INFILE [OUTFILE]\n", 0), 0) << out;
  for (const std::string& part : {std::string("Example:\n  ") + name + " ",
                                  std::string("Exit status"), std::string("whole number")})
    EXPECT_NE(out.find(part), std::string::npos) << name << ": no \"" << part << "\"";
  // PACKETMUX takes the whole option table, CHUNKMUX only the entries not marked transport_only.
  bool transport = name == "packetmux";
  for (const option_entry& e : OPTIONS) {
    // An id up to 0xFF is the option's letter; a larger one marks an option that has only a long
    // name. Letter q with the long name quiet gives "  -q, --quiet".
    std::string synopsis = e.id <= 0xFF ? std::string("  -") + static_cast<char>(e.id)
                                        : std::string("--") + e.long_name;
    if (e.id <= 0xFF && e.long_name) synopsis += std::string(", --") + e.long_name;
    // The space after the value makes the match end at a whole word, so a longer value name in the
    // help text does not pass for this one.
    if (e.value) synopsis += std::string(" ") + e.value + " ";
    bool shown = out.find(synopsis) != std::string::npos;
    // Works both ways: an option the program takes must be listed, and one it does not take must
    // be absent.
    EXPECT_EQ(shown, transport || !e.transport_only) << name << ": " << synopsis;
  }
}

TEST(CommandLine, BothProgramsHandleEveryCase) {
  std::string dir = make_temp_dir("cli");
  // The folder has to exist before the loop below writes files into it.
  std::filesystem::create_directory(dir + "/my.videos");
  // nofile.ty is left out, which is what makes the open fail in the cases that name it.
  for (const char* name :
       {"in.ty", "in2.ty", "-odd.ty", "rec", "-", "my.videos/rec", "my.videos/rec.ty"})
    write_file(dir + "/" + name, "");
  for (const program& p : {CHUNKMUX, PACKETMUX}) {
    for (const cli_case& c : CASES) {
      std::vector<std::string> argv = {p.path};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      // Running inside the folder lets the cases use short relative names, which the messages then
      // repeat exactly.
      run_result r = run_program_at(argv, dir);
      EXPECT_EQ(r.status, expected_status(c)) << p.path << ": " << c.label;
      EXPECT_EQ(r.err, expected_err(p, c)) << p.path << ": " << c.label;
      expect_standard_output(p, c, r.out);
      // In a refused case the last argument is the output name. Both programs share the folder, so
      // in the second program's turn this also fails if an earlier run on ./--help or -o -y left a
      // file behind.
      if (c.expect == outcome::refused) {
        EXPECT_FALSE(file_exists(dir + "/" + c.args.back())) << p.path << ": " << c.label;
      }
    }
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

struct quiet_case {
  const char* label;
  const char* program;
  const char* input;     // in the temporary folder
  const char* warnings;  // what -q leaves of the standard error
};

// -q leaves the warnings and the output as they are and drops every report; the reports of a
// normal run end with "Done!" and the input's name.
TEST(CommandLine, QuietLeavesWarningsAndTheOutput) {
  std::string dir = make_temp_dir("cli_quiet");
  write_file(dir + "/rec.ty", read_media("sample.ty"));
  // A transport stream packet has 188 bytes. Cutting 100 off the first leaves 88, the number the
  // warning below reports as skipped.
  write_file(dir + "/cut.ts", read_media("sd_ac3.ts").substr(100));  // inside a packet
  const quiet_case QUIET_CASES[] = {
      {"clean recording", CHUNKMUX_PATH, "rec.ty", ""},
      {"a stream that begins inside a packet", PACKETMUX_PATH, "cut.ts",
       "Warning: Transport stream sync lost at packet 0, skipped 88 bytes\n"},
  };
  for (const quiet_case& c : QUIET_CASES) {
    // The normal run comes first, because its output is what both quiet runs are compared with.
    run_result normal = run_program_at({c.program, "-y", c.input, "normal.mpg"}, dir);
    ASSERT_EQ(normal.status, 0) << c.label << "\n" << normal.err;
    EXPECT_NE(normal.err.find(std::string("\nDone! ") + c.input + "\nStream audio: "),
              std::string::npos)
        << c.label << "\n"
        << normal.err;
    EXPECT_NE(normal.err.find(c.warnings), std::string::npos) << c.label;
    for (const char* quiet : {"-q", "--quiet"}) {
      run_result r = run_program_at({c.program, quiet, "-y", c.input, "quiet.mpg"}, dir);
      EXPECT_EQ(r.status, 0) << c.label << " " << quiet;
      // The normal run only has to contain the warnings; here they must be the entire standard
      // error.
      EXPECT_EQ(r.err, c.warnings) << c.label << " " << quiet;
      EXPECT_EQ(r.out, "") << c.label << " " << quiet;
      // EXPECT_TRUE on the comparison keeps the contents of two whole recordings out of a failure
      // message.
      EXPECT_TRUE(read_file(dir + "/quiet.mpg") == read_file(dir + "/normal.mpg"))
          << c.label << " " << quiet;
    }
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

// A read error is no end of the recording: both programs say so with status 1.
TEST(CommandLine, ReadErrorOnTheInputIsAnError) {
  std::string dir = make_temp_dir("cli_read_error");
  // Linux lets a directory be opened for reading but fails the read itself, so this gives a read
  // error without a faulty disk.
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
  // On Linux /dev/full accepts being opened and fails every write with "No space left on device".
  // The device already exists, hence -y.
  run_result r = run_program_at({CHUNKMUX_PATH, "-y", media_path("sample.ty"), "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: writing /dev/full: No space left on device\n"), std::string::npos)
      << r.err;
}

}  // namespace
