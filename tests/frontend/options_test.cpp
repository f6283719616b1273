// The option scanner and parse_options: which settings a command line yields, or its rejection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/options.h"
#include "tests/support/test_support.h"

namespace {

// Turns a null name into "(none)", so a file that was never named can be compared as a string. The
// tests pass both the expected and the parsed name through it, and a nullptr in a table row then
// matches an unset name.
std::string name(const char* n) {
  return n ? n : "(none)";
}

// What one command line yields; the names are copied out before the arguments go away.
struct parsed {
  bool ok;
  settings s;
  std::string infile, outfile, err;
};

// Runs parse_options in this process on a command line built from args. "prog" goes in front as
// the program name, which is why it opens the expected scanner messages.
parsed parse(std::vector<std::string> args, int32_t input_type = INPUT_TY) {
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  // These pointers go into the strings of args itself, so args must not grow or change from here
  // until the names are copied out.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The scanner and diag are shared by all calls; without both resets a command line would start
  // with what the previous one left. The tests read diag.debug_flags after this function returns.
  opt::scanner.reset();
  diag.reset();
  parsed p{};
  p.s.input_type = input_type;
  stderr_capture err;
  p.ok = parse_options(static_cast<int>(args.size()), argv.data(), p.s);
  p.err = err.text();
  p.infile = name(p.s.infile);
  p.outfile = name(p.s.outfile);
  // The pointers may refer to args, which is destroyed on return, so they are cleared rather than
  // left dangling. The two elementary stream names are not copied and can't be checked through the
  // result.
  p.s.infile = p.s.outfile = p.s.audio_es_name = p.s.video_es_name = nullptr;
  return p;
}

struct names_case {
  const char* label;
  std::vector<std::string> args;
  bool ok;
  const char* infile;
  const char* outfile;
};

// A positional fills the input first and then the output, so "-o out.mpg in.ty" works while "-i
// in.ty out.mpg" names the input twice and is rejected.
TEST(ParseOptions, PositionalAndNamedFiles) {
  const names_case cases[] = {
      {"no arguments", {}, true, nullptr, nullptr},
      {"input only", {"in.ty"}, true, "in.ty", nullptr},
      {"input and output", {"in.ty", "out.mpg"}, true, "in.ty", "out.mpg"},
      {"three positionals", {"in.ty", "out.mpg", "extra"}, false, nullptr, nullptr},
      {"input named twice", {"-i", "in.ty", "in2.ty"}, false, nullptr, nullptr},
      {"output named twice", {"-o", "out.mpg", "in.ty", "out2.mpg"}, false, nullptr, nullptr},
      {"-i then a positional", {"-i", "in.ty", "out.mpg"}, false, nullptr, nullptr},
      {"-o then the input", {"-o", "out.mpg", "in.ty"}, true, "in.ty", "out.mpg"},
      {"scan stops at the first name", {"in.ty", "-y"}, true, "in.ty", "-y"},
      {"-- ends the options", {"--", "-odd.ty"}, true, "-odd.ty", nullptr},
      {"attached values", {"-iin.ty", "-oout.mpg"}, true, "in.ty", "out.mpg"},
      {"lone dash is a name", {"-"}, true, "-", nullptr},
      {"-D rejects", {"-D", "x", "in.ty"}, false, nullptr, nullptr},
      {"-e rejects", {"-e", "in.ty"}, false, nullptr, nullptr},
  };
  for (const names_case& c : cases) {
    parsed p = parse(c.args);
    EXPECT_EQ(p.ok, c.ok) << c.label;
    // A rejected command line promises nothing about its names, so the nullptr entries of such
    // rows are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(p.infile, name(c.infile)) << c.label;
    EXPECT_EQ(p.outfile, name(c.outfile)) << c.label;
  }
}

struct values_case {
  const char* label;
  std::vector<std::string> args;
  int32_t skip, process, offset;
};

// Values are converted in 64 bits and cut to 32: 3000000000 - 4294967296 = -1294967296. Beyond 64
// bits the largest value has its low 32 bits all set, giving -1, and the smallest has them all
// clear, giving 0.
TEST(ParseOptions, NumbersConvertLikeAtoi) {
  const values_case cases[] = {
      {"plain", {"-s", "3", "-n", "10", "-O", "250"}, 3, 10, 250},
      {"no digits give 0", {"-s", "abc"}, 0, 0, 0},
      {"negative count", {"-n", "-3"}, 0, -3, 0},
      {"leading blanks and sign", {"-O", "  +42ms"}, 0, 0, 42},
      {"overflow wraps", {"-s", "3000000000"}, -1294967296, 0, 0},
      {"beyond 64 bits saturates, then wraps", {"-n", "99999999999999999999999"}, 0, -1, 0},
      {"far below saturates", {"-O", "-99999999999999999999999"}, 0, 0, 0},
      {"later value wins", {"-s", "1", "-s", "2"}, 2, 0, 0},
  };
  // All three numbers are compared in each row, so an option that stored its value in another's
  // field would show up.
  for (const values_case& c : cases) {
    parsed p = parse(c.args);
    EXPECT_TRUE(p.ok) << c.label;
    EXPECT_EQ(p.s.skip_count, c.skip) << c.label;
    EXPECT_EQ(p.s.process_count, c.process) << c.label;
    EXPECT_EQ(p.s.offset_ms, c.offset) << c.label;
  }
}

// The second -y must leave overwrite set, not toggle it.
TEST(ParseOptions, FlagsGroupAndStaySet) {
  parsed p = parse({"-yc", "-3AVLp", "-y", "in.ty"});
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.s.overwrite && p.s.to_stdout && p.s.ts_in_ty && p.s.no_audio && p.s.no_video &&
              p.s.low_def && p.s.append);
}

struct flags_case {
  const char* label;
  std::vector<std::string> args;
  uint32_t flags;
};

// Each known letter adds its bit, within one -d and across several. An unknown letter is skipped
// without ending the group: in "-dtxq" the q still counts.
TEST(ParseOptions, DebugLettersAccumulate) {
  const flags_case cases[] = {
      {"empty value", {"-d", ""}, DBG_VERBOSE},
      {"grouped", {"-dtq"}, DBG_VERBOSE | DBG_t | DBG_q},
      {"separate", {"-dt", "-dq"}, DBG_VERBOSE | DBG_t | DBG_q},
      {"unknown letter ignored", {"-dtxq"}, DBG_VERBOSE | DBG_t | DBG_q},
      {"only unknown letters", {"-dxyz"}, DBG_VERBOSE},
      {"every letter", {"-dtDFrTRqbfiImpvasP"}, 0xFCFFF},
  };
  for (const flags_case& c : cases) {
    parsed p = parse(c.args);
    EXPECT_TRUE(p.ok) << c.label;
    EXPECT_EQ(diag.debug_flags, c.flags) << c.label;
  }
  // The flags live in the shared diag, so they are cleared to keep debug output out of later
  // tests.
  diag.reset();
}

TEST(ParseOptions, ScannerMessages) {
  parsed illegal = parse({"-x", "in.ty"});
  EXPECT_FALSE(illegal.ok);
  EXPECT_EQ(illegal.err, "prog: illegal option -- x\n");
  // A colon marks options with a value in a getopt-style option string, so it must not be taken
  // for an option itself.
  parsed colon = parse({"-:"});
  EXPECT_FALSE(colon.ok);
  EXPECT_EQ(colon.err, "prog: illegal option -- :\n");
  parsed missing = parse({"in.ty", "-o"});  // a name stops the scan: "-o" is the output
  EXPECT_TRUE(missing.ok);
  parsed last = parse({"-o"});
  EXPECT_FALSE(last.ok);
  EXPECT_EQ(last.err, "prog: option requires an argument -- o\n");
}

// The scan ends at -x, so the t of the following -dt never adds DBG_t.
TEST(ParseOptions, RejectionLeavesTheRestUnexamined) {
  parsed p = parse({"-x", "-dt", "in.ty"});
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(diag.debug_flags, DBG_VERBOSE);
  diag.reset();
}

// A zero program or PID is the expected value when that option was not given.
struct long_case {
  const char* label;
  std::vector<std::string> args;
  bool ok;
  uint32_t program;
  uint16_t video_pid, audio_pid;
  bool list;
  const char* infile;
};

// The transport stream's long options, beside the letters, which keep their meaning.
TEST(ParseOptions, LongOptionsOfTransportStreams) {
  const long_case CASES[] = {
      {"--program and a value", {"--program", "3402", "in.ts"}, true, 3402, 0, 0, false, "in.ts"},
      {"--program=value", {"--program=7", "in.ts"}, true, 7, 0, 0, false, "in.ts"},
      {"PIDs in hex and decimal",
       {"--video-pid", "0x1000", "--audio-pid=4097", "in.ts"},
       true,
       0,
       0x1000,
       0x1001,
       false,
       "in.ts"},
      {"--list", {"--list", "in.ts"}, true, 0, 0, 0, true, "in.ts"},
      {"among the letters",
       {"-y", "--list", "-dP", "--program", "2", "in.ts"},
       true,
       2,
       0,
       0,
       true,
       "in.ts"},
      {"after the first name it is a name", {"in.ts", "--list"}, true, 0, 0, 0, false, "in.ts"},
      {"an unknown long option", {"--lists", "in.ts"}, false, 0, 0, 0, false, nullptr},
      {"--list takes no value", {"--list=1", "in.ts"}, false, 0, 0, 0, false, nullptr},
      {"a value missing at the end", {"--program"}, false, 0, 0, 0, false, nullptr},
  };
  for (const long_case& c : CASES) {
    // The input type matters here: the long options are accepted for INPUT_TS, and the check after
    // the loop shows --list rejected for the default INPUT_TY.
    parsed p = parse(c.args, INPUT_TS);
    EXPECT_EQ(p.ok, c.ok) << c.label;
    if (!c.ok) continue;
    EXPECT_EQ(p.s.program_number, c.program) << c.label;
    EXPECT_EQ(p.s.video_pid, c.video_pid) << c.label;
    EXPECT_EQ(p.s.audio_pid, c.audio_pid) << c.label;
    EXPECT_EQ(p.s.list_programs, c.list) << c.label;
    EXPECT_EQ(p.infile, name(c.infile)) << c.label;
  }
  EXPECT_FALSE(parse({"--list", "in.ty"}).ok) << "chunkmux takes none of them";
}

// A bad value ends the program with status 1, where an unknown option makes parse_options return
// false. The rows sit just outside the limits (15 and 0x1fff = 8191 for PIDs 16 to 8190) or hold
// text that is not wholly a number.
TEST(ParseOptions, LongOptionValuesOutOfRange) {
  const char* const BAD[] = {"--program=0",        "--program=65536",   "--video-pid=15",
                             "--video-pid=0x1fff", "--audio-pid=0x10g", "--audio-pid=abc",
                             "--audio-pid="};
  for (const char* arg : BAD) {
    // While the trap exists, a program exit arrives as an exception. If parse returns normally,
    // status stays 0 and the check below fails.
    exit_trap trap;
    int status = 0;
    try {
      parse({arg, "in.ts"}, INPUT_TS);
    } catch (const program_exit_request& e) {
      status = e.status;
    }
    EXPECT_EQ(status, 1) << arg;
  }
  // The message is checked on the real program, because the exception leaves parse before its
  // captured text can be returned. This also covers a value given as a separate argument.
  run_result r = run_program_at({PACKETMUX_PATH, "--video-pid", "0x2000", "in.ts"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: --video-pid needs a PID from 16 to 8190 (decimal or 0x hex), not "
                       "\"0x2000\"\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
