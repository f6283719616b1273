// The option scanner and parse_options: which settings a command line yields, or its rejection.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/options.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

// Gives a null name a printable form, so that absent and present names compare as strings and no
// std::string is built from a null pointer.
std::string name(const char* n) {
  return n ? n : "(none)";
}

// What one command line yields; the names are copied out before the arguments go away.
struct parsed {
  // Starts out false and is set only when parse_options returns, so it is also false for a run
  // that ended by exiting.
  bool ok;
  int exit_status;  // of a run that parse_options ended, else -1
  settings s;
  std::string infile, outfile, err;
};

// Runs parse_options once from a clean state and gathers its result, its exit status and its
// stderr text. The arguments are taken by value because the program name is added and argv needs
// writable strings.
parsed parse(std::vector<std::string> args, input_type_code input_type = INPUT_TY) {
  // This has to come before argv is built: inserting moves the strings, and pointers taken earlier
  // would no longer be valid.
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // The closing null follows the convention for argv and is not counted, which is why args.size()
  // and not argv.size() is passed as the count.
  argv.push_back(nullptr);
  // The scanner and diag are globals shared by the whole test program; without these resets a
  // parse would start with the position and flags the previous one left.
  opt::scanner.reset();
  diag.reset();
  parsed p{};
  p.exit_status = -1;
  p.s.input_type = input_type;
  exit_trap trap;
  stderr_capture err;
  try {
    p.ok = parse_options(static_cast<int>(args.size()), argv.data(), p.s);
  } catch (const program_exit_request& e) {
    // The exception skips the assignment to p.ok, so a run that ended this way reports ok as false
    // together with its status.
    p.exit_status = e.status;
  }
  p.err = err.text();
  p.infile = name(p.s.infile);
  p.outfile = name(p.s.outfile);
  // The settings point into args, which is destroyed when this function returns; clearing the
  // pointers keeps a test from reading freed names. Tests use the copies in infile and outfile
  // instead.
  p.s.infile = p.s.outfile = p.s.audio_es_name = p.s.video_es_name = nullptr;
  return p;
}

// A null infile or outfile means that the name must be absent. Both are ignored when ok is false.
struct names_case {
  const char* label;
  std::vector<std::string> args;
  bool ok;
  const char* infile;
  const char* outfile;
};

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
      {"-- ends the options", {"--", "-odd.ty"}, true, "-odd.ty", nullptr},
      {"attached values", {"-iin.ty", "-oout.mpg"}, true, "in.ty", "out.mpg"},
      {"lone dash is a name", {"-"}, true, "-", nullptr},
      {"-q and -h are accepted", {"-q", "-h", "in.ty"}, true, "in.ty", nullptr},
      {"-D rejects", {"-D", "x", "in.ty"}, false, nullptr, nullptr},
      {"-e rejects", {"-e", "in.ty"}, false, nullptr, nullptr},
  };
  for (const names_case& c : cases) {
    parsed p = parse(c.args);
    EXPECT_EQ(p.ok, c.ok) << c.label;
    // After a rejection only the result counts; whatever names were already stored are not
    // checked.
    if (!c.ok) continue;
    EXPECT_EQ(p.infile, name(c.infile)) << c.label;
    EXPECT_EQ(p.outfile, name(c.outfile)) << c.label;
  }
}

struct output_name_case {
  const char* label;
  std::vector<std::string> args;
  const char* refused;  // the name in the error, or nullptr when it is the output
};

// The scan stops at the first file name, so an option written after the names would be the
// output name: a positional one that begins with '-' is refused, other than "-" itself.
TEST(ParseOptions, AnOptionLikeOutputNameIsRefused) {
  const output_name_case CASES[] = {
      {"--help after the input", {"in.ty", "--help"}, "--help"},
      {"-y after the input", {"in.ty", "-y"}, "-y"},
      {"after --", {"--", "-odd.ty", "-odd.mpg"}, "-odd.mpg"},
      {"- is standard output", {"in.ty", "-"}, nullptr},
      {"./--help is a file", {"in.ty", "./--help"}, nullptr},
      {"-o names it", {"-o", "-y", "in.ty"}, nullptr},
  };
  for (const output_name_case& c : CASES) {
    parsed p = parse(c.args);
    if (!c.refused) {
      EXPECT_TRUE(p.ok) << c.label << ": " << p.err;
      // With -o the output is that option's value, the second argument; otherwise it is the last
      // positional name.
      EXPECT_EQ(p.outfile, c.args[0] == "-o" ? c.args[1] : c.args.back()) << c.label;
      continue;
    }
    std::string name = c.refused;
    // The refusal ends the run with status 1 instead of returning false, which would leave
    // exit_status at -1.
    EXPECT_EQ(p.exit_status, 1) << c.label;
    EXPECT_EQ(p.err, "error: the output name '" + name +
                         "' looks like an option; options come before the file names (write ./" +
                         name + " for a file of that name)\n")
        << c.label;
  }
}

struct values_case {
  const char* label;
  std::vector<std::string> args;
  int32_t skip, process, offset;
};

// Counts reach from 0 to INT32_MAX and the offset covers the whole int32_t range, both ends
// included. An option that is not given leaves 0, and no file name is needed for the parse to
// succeed.
TEST(ParseOptions, WholeNumbers) {
  const values_case cases[] = {
      {"plain", {"-s", "3", "-n", "10", "-O", "250"}, 3, 10, 250},
      {"zero counts", {"-s", "0", "-n", "0"}, 0, 0, 0},
      {"negative offset", {"-O", "-40"}, 0, 0, -40},
      {"attached", {"-s7", "-O-1"}, 7, 0, -1},
      {"the largest count", {"-n", "2147483647"}, 0, INT32_MAX, 0},
      {"the smallest offset", {"-O", "-2147483648"}, 0, 0, INT32_MIN},
      {"later value wins", {"-s", "1", "-s", "2"}, 2, 0, 0},
  };
  for (const values_case& c : cases) {
    parsed p = parse(c.args);
    EXPECT_TRUE(p.ok) << c.label;
    EXPECT_EQ(p.s.skip_count, c.skip) << c.label;
    EXPECT_EQ(p.s.process_count, c.process) << c.label;
    EXPECT_EQ(p.s.offset_ms, c.offset) << c.label;
  }
}

// The input type is part of the case because it picks the unit in the message for -s and -n:
// chunks for INPUT_TY, packets for INPUT_TS. For -O it is milliseconds with both.
struct bad_number_case {
  std::vector<std::string> args;
  input_type_code input_type;
  const char* message;
};

// A value that is not a whole number (or a negative count) ends the run with status 1.
TEST(ParseOptions, NotAWholeNumber) {
  const bad_number_case cases[] = {
      {{"-n", "abc"}, INPUT_TY, "error: -n needs a whole number of chunks, not 'abc'\n"},
      {{"-s", "-5"}, INPUT_TS, "error: -s needs a whole number of packets, not '-5'\n"},
      {{"-s", "5x"}, INPUT_TS, "error: -s needs a whole number of packets, not '5x'\n"},
      {{"-s", ""}, INPUT_TY, "error: -s needs a whole number of chunks, not ''\n"},
      {{"-s", " 5"}, INPUT_TY, "error: -s needs a whole number of chunks, not ' 5'\n"},
      {{"-n", "+5"}, INPUT_TS, "error: -n needs a whole number of packets, not '+5'\n"},
      {{"-n", "2147483648"},
       INPUT_TS,
       "error: -n needs a whole number of packets, not '2147483648'\n"},
      {{"-O", "x"}, INPUT_TY, "error: -O needs a whole number of milliseconds, not 'x'\n"},
      {{"-O", "-"}, INPUT_TS, "error: -O needs a whole number of milliseconds, not '-'\n"},
      {{"-O", "1.5"}, INPUT_TS, "error: -O needs a whole number of milliseconds, not '1.5'\n"},
      {{"-O", "-2147483649"},
       INPUT_TS,
       "error: -O needs a whole number of milliseconds, not '-2147483649'\n"},
  };
  for (const bad_number_case& c : cases) {
    std::string label = c.args[0] + " '" + c.args[1] + "'";
    std::vector<std::string> args = {"prog", c.args[0], c.args[1], "in.ts"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    opt::scanner.reset();
    settings s;
    s.input_type = c.input_type;
    exit_trap trap;
    // Stays 0 if parse_options returns, so a bad value that is accepted fails the status check
    // below.
    int status = 0;
    stderr_capture err;
    try {
      // No closing null is appended to this argv, so its size is the argument count: four with the
      // program name and in.ts.
      parse_options(static_cast<int>(argv.size()), argv.data(), s);
    } catch (const program_exit_request& e) {
      status = e.status;
    }
    EXPECT_EQ(status, 1) << label;
    EXPECT_EQ(err.text(), c.message) << label;
  }
}

// The scanner's list comes from the option table: the classic letters keep their meaning
// (with or without a value), and -h and -q are the only letters added.
TEST(OptionTable, ScannerListKeepsTheClassicLetters) {
  // In this notation a colon after a letter says that the letter takes a value: O does, c does
  // not.
  const std::string classic = "3AVO:cs:n:Ld:ei:v:po:a:D:y";
  std::string list = OPTION_LIST;
  for (size_t i = 0; i < classic.size(); ++i) {
    if (classic[i] == ':') continue;
    bool value = i + 1 < classic.size() && classic[i + 1] == ':';
    size_t at = list.find(classic[i]);
    // An ASSERT, since the lines below index and erase at this position and must not run with
    // npos.
    ASSERT_NE(at, std::string::npos) << classic[i];
    EXPECT_EQ(at + 1 < list.size() && list[at + 1] == ':', value) << classic[i];
    // Each letter found is removed along with its colon, so what remains at the end is exactly
    // what was added to the classic set. For O two characters go, for c one.
    list.erase(at, value ? 2 : 1);
  }
  EXPECT_EQ(list, "qh");
}

// The scanner takes the first entry of a letter or long name: a second one would never apply.
TEST(OptionTable, EachLetterAndLongNameStandsOnce) {
  std::set<int> letters;
  std::set<std::string> long_names;
  for (const option_entry& e : OPTIONS) {
    // Ids above 0xFF are not letters and pass unchecked; for the others, insert reports false when
    // the letter is already in the set.
    bool letter_new = e.id > 0xFF || letters.insert(e.id).second;
    // An entry may have no long name. A null one counts as new, so the failure message below
    // prints the name only when there is one.
    bool name_new = !e.long_name || long_names.insert(e.long_name).second;
    EXPECT_TRUE(letter_new) << "-" << static_cast<char>(e.id);
    EXPECT_TRUE(name_new) << "--" << e.long_name;
  }
}

// The field info holds the id of the request that won, 'h' or OPT_VERSION, or 0 when there is
// none.
struct request_case {
  const char* label;
  std::vector<std::string> args;
  int info;
  bool quiet;
};

// --help, -h and --version are found anywhere among the options, the first of them wins;
// what stands after the first file name or an invalid option is not looked at.
TEST(ScanRequests, HelpVersionAndQuiet) {
  // The scan has to know which options take a value: in "-o -h" the -h is an output name, and in
  // "-dq" the q is a debug letter, so neither counts as a request. In "-yqh" one argument yields
  // both quiet and help.
  const request_case cases[] = {
      {"--help", {"--help"}, 'h', false},
      {"-h among the options", {"-y", "-h", "in.ts"}, 'h', false},
      {"grouped", {"-yqh"}, 'h', true},
      {"--version", {"--version"}, OPT_VERSION, false},
      {"the first one wins", {"--version", "--help"}, OPT_VERSION, false},
      {"-q", {"-q", "in.ts"}, 0, true},
      {"--quiet", {"--quiet", "in.ts"}, 0, true},
      {"a value is not an option", {"-o", "-h", "in.ts"}, 0, false},
      {"a long option's value is not an option", {"--program", "--help", "in.ts"}, 0, false},
      {"after the first name", {"in.ts", "--help"}, 0, false},
      {"after --", {"--", "-h"}, 0, false},
      {"after an invalid option", {"-x", "--help"}, 0, false},
      {"-d letters are no options", {"-dq", "in.ts"}, 0, false},
      {"--help takes no value", {"--help=1"}, 0, false},
  };
  for (const request_case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    stderr_capture err;
    run_requests r = scan_requests(static_cast<int>(args.size()), argv.data(), INPUT_TS);
    EXPECT_EQ(r.info, c.info) << c.label;
    EXPECT_EQ(r.quiet, c.quiet) << c.label;
    // The scan stays silent even at the invalid -x; the message about it comes from parse_options,
    // which would otherwise repeat it.
    EXPECT_EQ(err.text(), "") << c.label;
    // The scan must leave the scanner at the first argument, so that parse_options can go over the
    // same command line afterwards. The next case relies on this too, as the loop does not reset
    // the scanner.
    EXPECT_EQ(opt::scanner.optind, 1) << c.label;
  }
}

TEST(ParseOptions, FlagsGroupAndStaySet) {
  // The second -y checks that a repeated flag stays set and does not toggle back. Letters without
  // a value may share one dash in any order.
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

// Each -d adds its letters to those already set, so "-dt -dq" equals "-dtq". Unknown letters are
// skipped without rejecting the command line, and DBG_VERBOSE is present in every case.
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
    // parse resets diag first, so letters add up within one command line but not from case to
    // case.
    parsed p = parse(c.args);
    EXPECT_TRUE(p.ok) << c.label;
    EXPECT_EQ(diag.debug_flags, c.flags) << c.label;
  }
  // The last case leaves its flags in the global diag; later tests in the same program must not
  // inherit them.
  diag.reset();
}

TEST(ParseOptions, ScannerMessages) {
  parsed illegal = parse({"-x", "in.ty"});
  EXPECT_FALSE(illegal.ok);
  EXPECT_EQ(illegal.err, "prog: illegal option -- x\n");
  // The colon does occur in the scanner's list, as the mark of a value, so a plain search for the
  // character would take it for a valid option.
  parsed colon = parse({"-:"});
  EXPECT_FALSE(colon.ok);
  EXPECT_EQ(colon.err, "prog: illegal option -- :\n");
  parsed missing = parse({"in.ty", "-o"});  // a name stops the scan: "-o" is an output name
  EXPECT_EQ(missing.exit_status, 1) << missing.err;
  // Here -o is itself scanned as an option and finds no value, so parse_options returns false,
  // unlike the line above where the run exits.
  parsed last = parse({"-o"});
  EXPECT_FALSE(last.ok);
  EXPECT_EQ(last.err, "prog: option requires an argument -- o\n");
}

// ffmpeg's "no audio" and "no video" read as names of the remux hint: kept, but said.
TEST(ParseOptions, FfmpegsNoAudioAndNoVideoAreExplained) {
  struct habit_case {
    std::vector<std::string> args;
    const char* warning;  // "" for none
  };
  // "-an" is scanned as -a with the attached value n, so it gives the same warning as "-a n". Only
  // the value n is suspicious: real names such as audio.ac3 pass without a word. The parse
  // succeeds in each case.
  const habit_case CASES[] = {
      {{"-an", "in.ty"},
       "Warning: -a n sets the audio name of the remux hint; -A leaves the audio out\n"},
      {{"-vn", "in.ty"},
       "Warning: -v n sets the video name of the remux hint; -V leaves the video out\n"},
      {{"-a", "n", "in.ty"},
       "Warning: -a n sets the audio name of the remux hint; -A leaves the audio out\n"},
      {{"-a", "audio.ac3", "-v", "video.m2v", "in.ty"}, ""},
      {{"-A", "in.ty"}, ""},
  };
  for (const habit_case& c : CASES) {
    parsed p = parse(c.args);
    EXPECT_TRUE(p.ok) << c.args[0];
    EXPECT_EQ(p.err, c.warning) << c.args[0];
  }
}

TEST(ParseOptions, RejectionLeavesTheRestUnexamined) {
  // The invalid -x comes first, so -dt is never reached: DBG_t is missing from the flags, and
  // DBG_VERBOSE is there without any -d having been handled.
  parsed p = parse({"-x", "-dt", "in.ty"});
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(diag.debug_flags, DBG_VERBOSE);
  diag.reset();
}

// A program or PID of 0 means that the option was not given. The fields after ok are compared only
// for accepted command lines.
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
  // Both spellings of a value, separate and after '=', must work, and a PID may be hex or decimal:
  // 4097 is 0x1001. The rejected cases cover an unknown name, a value where none is allowed and a
  // value that is lacking.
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
      {"after the first name it is an output name",
       {"in.ts", "--list"},
       false,
       0,
       0,
       0,
       false,
       nullptr},
      {"an unknown long option", {"--lists", "in.ts"}, false, 0, 0, 0, false, nullptr},
      {"--list takes no value", {"--list=1", "in.ts"}, false, 0, 0, 0, false, nullptr},
      {"a value missing at the end", {"--program"}, false, 0, 0, 0, false, nullptr},
  };
  for (const long_case& c : CASES) {
    parsed p = parse(c.args, INPUT_TS);
    EXPECT_EQ(p.ok, c.ok) << c.label;
    if (!c.ok) continue;
    EXPECT_EQ(p.s.program_number, c.program) << c.label;
    EXPECT_EQ(p.s.video_pid, c.video_pid) << c.label;
    EXPECT_EQ(p.s.audio_pid, c.audio_pid) << c.label;
    EXPECT_EQ(p.s.list_programs, c.list) << c.label;
    EXPECT_EQ(p.infile, name(c.infile)) << c.label;
  }
  // parse defaults to INPUT_TY here, and with that type --list is refused while --quiet, --help
  // and --version are still accepted.
  EXPECT_FALSE(parse({"--list", "in.ty"}).ok) << "chunkmux takes none of them";
  EXPECT_TRUE(parse({"--quiet", "--help", "--version", "in.ty"}).ok) << "but these";
  // This reads what the last parse left in diag, so no other parse may come between; the reset
  // then clears quiet for later tests.
  EXPECT_TRUE(diag.quiet);
  diag.reset();
}

TEST(ParseOptions, LongOptionValuesOutOfRange) {
  // The values sit just outside the limits: program numbers run from 1 to 65535 and PIDs from 16
  // to 8190, so 15 and 0x1fff (8191) fail. The others are no complete number: a stray g after hex
  // digits, letters, or nothing at all.
  const char* const BAD[] = {"--program=0",        "--program=65536",   "--video-pid=15",
                             "--video-pid=0x1fff", "--audio-pid=0x10g", "--audio-pid=abc",
                             "--audio-pid="};
  // A bad value exits with status 1, whereas an unknown option makes parse_options return false.
  for (const char* arg : BAD) EXPECT_EQ(parse({arg, "in.ts"}, INPUT_TS).exit_status, 1) << arg;
  // The full program is run once to check the message as a user sees it; 0x2000 is 8192, above the
  // highest PID allowed.
  run_result r = run_program_at({PACKETMUX_PATH, "--video-pid", "0x2000", "in.ts"});
  EXPECT_EQ(r.status, 1);
  // The value is quoted as typed, in hex, and searching for the text allows other output around
  // it.
  EXPECT_NE(r.err.find("error: --video-pid needs a PID from 16 to 8190 (decimal or 0x hex), not "
                       "\"0x2000\"\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
