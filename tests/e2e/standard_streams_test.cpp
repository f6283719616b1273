// Pipes, names and standard streams as a shell user meets them: "-" for standard input and
// output, a pipe read once, no program stream onto a terminal, inputs of the wrong kind refused
// by name, and a single-stream input converted with -A or -V.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/consumer_checks.h"
#include "tests/support/generated_media.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"
#include "tests/tools/ps_check/ps_check.h"

namespace {

const std::string FFMPEG = "/usr/bin/ffmpeg -nostdin -v error -y ";

run_result shell(const std::string& command, const std::string& dir) {
  return run_program_at({"/bin/sh", "-c", command}, dir);
}

// The standard error of a run under a pseudo-terminal (script(1) gives the program one).
run_result run_on_terminal(const std::string& command, const std::string& dir) {
  return run_program_at({"/usr/bin/script", "-q", "-e", "-c", command, "/dev/null"}, dir);
}

struct pipe_case {
  const char* label;
  const char* program;
  std::string input;
  const char* options;  // before the names
};

// The same conversion file to file, from a pipe, to standard output as a file and as a pipe.
void expect_same_bytes_through_pipes(const pipe_case& c) {
  std::string dir = make_temp_dir("pipes");
  std::string prog = std::string(c.program) + " " + c.options + " ";
  std::string in = in_quotes(c.input);
  run_result file = shell(prog + in + " file.mpg", dir);
  ASSERT_EQ(file.status, 0) << c.label << ":\n" << file.err;
  std::string expected = read_file(dir + "/file.mpg");
  ASSERT_FALSE(expected.empty()) << c.label;
  const std::pair<const char*, std::string> WAYS[] = {
      {"input from a pipe", "cat " + in + " | " + prog + "- piped_in.mpg"},
      {"input redirected", prog + "- redirected.mpg < " + in},
      {"output to a file", prog + in + " - > stdout_file.mpg"},
      {"output to a pipe", prog + in + " - | cat > stdout_pipe.mpg"},
      {"pipe to pipe", "cat " + in + " | " + prog + "- - | cat > both.mpg"},
  };
  const char* OUTPUTS[] = {"piped_in.mpg", "redirected.mpg", "stdout_file.mpg", "stdout_pipe.mpg",
                           "both.mpg"};
  for (size_t i = 0; i < std::size(WAYS); ++i) {
    run_result r = shell(WAYS[i].second, dir);
    EXPECT_EQ(r.status, 0) << c.label << ", " << WAYS[i].first << ":\n" << r.err;
    EXPECT_TRUE(read_file(dir + "/" + OUTPUTS[i]) == expected)
        << c.label << ", " << WAYS[i].first << ": the output differs from the file's";
  }
}

TEST(StandardStreams, PipesGiveTheBytesOfTheFileConversion) {
  std::vector<pipe_case> cases;
  for (const recording_case& r : RECORDINGS)
    cases.push_back({r.ts, PACKETMUX_PATH, media_path(r.ts), ""});
  cases.push_back({"sample.ty", CHUNKMUX_PATH, media_path("sample.ty"), ""});
  cases.push_back({"-s 200 packets", PACKETMUX_PATH, media_path("hd_ac3.ts"), "-s 200"});
  cases.push_back({"-s 2 chunks", CHUNKMUX_PATH, media_path("sample.ty"), "-s 2"});
  for (const pipe_case& c : cases) expect_same_bytes_through_pipes(c);
}

// A recording longer than discovery reads: the replay gives way to the pipe mid-stream.
TEST(StandardStreams, ALongRecordingThroughAPipe) {
  REQUIRE_MEDIA_TOOLS();
  long_recording m = long_media("hd_ac3");
  ASSERT_FALSE(m.ts.empty());
  expect_same_bytes_through_pipes({"long hd_ac3", PACKETMUX_PATH, m.ts, ""});
  expect_same_bytes_through_pipes({"long hd_ac3, -s 5000", PACKETMUX_PATH, m.ts, "-s 5000"});
}

// Standard output on a terminal is refused before the input is read, whichever way the output
// came to be standard output.
TEST(StandardStreams, NoProgramStreamOntoATerminal) {
  std::string dir = make_temp_dir("terminal");
  std::string ts = media_path("hd_ac3.ts");
  ASSERT_EQ(symlink(ts.c_str(), (dir + "/recording").c_str()), 0);
  const std::string COMMANDS[] = {
      std::string(PACKETMUX_PATH) + " recording",
      std::string(PACKETMUX_PATH) + " -c " + in_quotes(ts),
      std::string(PACKETMUX_PATH) + " " + in_quotes(ts) + " -",
      std::string(CHUNKMUX_PATH) + " " + in_quotes(media_path("sample.ty")) + " -",
  };
  for (const std::string& command : COMMANDS) {
    run_result r = run_on_terminal(command, dir);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.out.find("; Destination is standard output\r\nerror: standard output is a "
                         "terminal; name an output file or redirect it\r\n"),
              std::string::npos)
        << command << ":\n"
        << r.out;
    EXPECT_EQ(r.out.find("TS set video"), std::string::npos) << command << ": the input was read";
  }
  run_result redirected =
      run_on_terminal(std::string(PACKETMUX_PATH) + " recording > out.mpg", dir);
  EXPECT_EQ(redirected.status, 0) << redirected.out;
  EXPECT_GT(read_file(dir + "/out.mpg").size(), 0u);
}

// A terminal on standard input is refused before anything is opened or read: a recording is
// never typed in, and the run would wait for nothing.
TEST(StandardStreams, NoRecordingFromATerminal) {
  std::string dir = make_temp_dir("terminal_input");
  const std::string COMMANDS[] = {
      std::string(PACKETMUX_PATH) + " - out.mpg",
      std::string(PACKETMUX_PATH) + " -c - > out.mpg",
      std::string(PACKETMUX_PATH) + " -i - -o out.mpg",
      std::string(CHUNKMUX_PATH) + " - out.mpg",
  };
  for (const std::string& command : COMMANDS) {
    run_result r = run_on_terminal(command, dir);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.out.find("\r\nerror: standard input is a terminal; name an input file or pipe "
                         "one in\r\n"),
              std::string::npos)
        << command << ":\n"
        << r.out;
    std::string out = dir + "/out.mpg";
    EXPECT_TRUE(!file_exists(out) || read_file(out).empty()) << command;
    std::filesystem::remove(out);
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

struct full_disk_case {
  const char* label;
  int limit_blocks;  // of 512 bytes: what the output may take before writes fail
  bool output_stays;
};

// A write that fails (a full disk, here a file size limit) ends the run with the system's
// error; an output the run created that took no whole pack goes again, one that took packs
// stays.
TEST(StandardStreams, AFailedFirstWriteLeavesNoOutput) {
  std::string dir = make_temp_dir("full_disk");
  const full_disk_case CASES[] = {
      {"no room at all", 0, false},
      {"room for less than a pack", 1, false},
      {"room for some packs", 64, true},
  };
  const std::pair<const char*, const char*> PROGRAMS[] = {{PACKETMUX_PATH, "hd_ac3.ts"},
                                                          {CHUNKMUX_PATH, "sample.ty"}};
  for (auto [program, recording] : PROGRAMS) {
    std::string input = media_path(recording);
    for (const full_disk_case& c : CASES) {
      std::string label = std::string(program) + ", " + c.label;
      // The limit holds for files only: the messages and the status go out through a pipe.
      std::string command = "{ ulimit -f " + std::to_string(c.limit_blocks) + "; trap '' XFSZ; " +
                            program + " -q " + in_quotes(input) +
                            " out.mpg 2>&1; echo status $?; } | cat";
      run_result r = shell(command, dir);
      EXPECT_NE(r.out.find("error: writing out.mpg: File too large\nstatus 1\n"), std::string::npos)
          << label << ":\n"
          << r.out << r.err;
      EXPECT_EQ(file_exists(dir + "/out.mpg"), c.output_stays) << label;
      std::filesystem::remove(dir + "/out.mpg");
    }
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

struct reader_gone_case {
  const char* label;
  const char* program;
  const char* input;   // committed, large enough to fill the pipe
  const char* reader;  // what reads the program's standard output and goes away
};

// A reader that goes away ends the run as it ends a filter: at once, no error line, and the
// status of SIGPIPE (141), captured by the shell around the program alone.
TEST(StandardStreams, AReaderThatGoesAwayEndsTheRunQuietly) {
  std::string dir = make_temp_dir("reader_gone");
  const reader_gone_case CASES[] = {
      {"head of a transport stream", PACKETMUX_PATH, "hd_ac3.ts", "head -c 4096 >/dev/null"},
      {"head of a TY recording", CHUNKMUX_PATH, "sample.ty", "head -c 4096 >/dev/null"},
      {"a reader that reads nothing", PACKETMUX_PATH, "sd_ac3.ts", "true"},
      {"a reader that reads nothing", CHUNKMUX_PATH, "sample.ty", "true"},
  };
  for (const reader_gone_case& c : CASES) {
    std::string label = std::string(c.label) + ", " + c.program;
    std::string run = std::string(c.program) + " -c " + in_quotes(media_path(c.input));
    run_result r = shell("{ " + run + " 2>err.txt; echo $? >status.txt; } | " + c.reader, dir);
    EXPECT_EQ(r.status, 0) << label << ":\n" << r.err;
    EXPECT_EQ(read_file(dir + "/status.txt"), "141\n") << label;
    std::string err = read_file(dir + "/err.txt");
    for (const char* absent : {"error", "Broken pipe", "Done!"})
      EXPECT_EQ(err.find(absent), std::string::npos) << label << ": \"" << absent << "\"\n" << err;
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

struct refusal_case {
  const char* label;
  const char* program;
  const char* file;
  std::string bytes;  // the input's bytes, or empty to copy `source`
  std::string source;
  const char* message;
};

// Inputs of another kind end with what they are, status 1, and no output file.
TEST(StandardStreams, InputsOfAnotherKindAreRefusedByName) {
  std::string dir = make_temp_dir("refusals");
  run_result made =
      run_program_at({PACKETMUX_PATH, "-y", media_path("sd_ac3.ts"), dir + "/program.mpg"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string PNG =
      std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(200, '\x11');
  const std::string TEXT = "A plain text file.\nNot a recording of any kind.\n";
  const refusal_case CASES[] = {
      {"PNG", PACKETMUX_PATH, "picture.png", PNG, "",
       "error: picture.png is not a transport stream\n"},
      {"PNG", CHUNKMUX_PATH, "picture.png", PNG, "", "error: picture.png is not a TY recording\n"},
      {"empty", PACKETMUX_PATH, "empty.ts", "", "",
       "error: empty.ts is not a transport stream (it is empty)\n"},
      {"empty", CHUNKMUX_PATH, "empty.ty", "", "",
       "error: empty.ty is not a TY recording (it is empty)\n"},
      {"text", PACKETMUX_PATH, "notes.txt", TEXT, "",
       "error: notes.txt is not a transport stream\n"},
      {"text", CHUNKMUX_PATH, "notes.txt", TEXT, "", "error: notes.txt is not a TY recording\n"},
      {"TY to packetmux", PACKETMUX_PATH, "rec.ty", "", media_path("sample.ty"),
       "error: rec.ty is not a transport stream (it looks like a TY recording: use chunkmux)\n"},
      {"TS to chunkmux", CHUNKMUX_PATH, "rec.ts", "", media_path("hd_ac3.ts"),
       "error: rec.ts is not a TY recording (it looks like a transport stream: use packetmux)\n"},
      {"program stream", PACKETMUX_PATH, "ps.vob", "", dir + "/program.mpg",
       "error: ps.vob is not a transport stream (it looks like an MPEG program stream)\n"},
      {"program stream", CHUNKMUX_PATH, "ps.vob", "", dir + "/program.mpg",
       "error: ps.vob is not a TY recording (it looks like an MPEG program stream)\n"},
  };
  for (const refusal_case& c : CASES) {
    write_file(dir + "/" + c.file, c.source.empty() ? c.bytes : read_file(c.source));
    run_result r = run_program_at({c.program, c.file, "out.mpg"}, dir);
    std::string label = std::string(c.label) + " to " + c.program;
    EXPECT_EQ(r.status, 1) << label;
    std::string expected =
        std::string("Source is ") + c.file + " ; Destination is out.mpg\n" + c.message;
    EXPECT_TRUE(r.err.ends_with(expected)) << label << ":\n" << r.err;
    EXPECT_FALSE(file_exists(dir + "/out.mpg")) << label;
    // From a pipe the input is named as such.
    run_result piped = shell("cat " + std::string(c.file) + " | " + c.program + " - out.mpg", dir);
    std::string from_pipe = c.message;
    from_pipe.replace(7, std::string(c.file).size(), "standard input");
    EXPECT_TRUE(piped.err.ends_with(from_pipe)) << label << " from a pipe:\n" << piped.err;
  }
}

// One stream of a committed recording, made with ffmpeg.
std::string single_stream_ts(const std::string& name, const char* drop) {
  return generated_media(name, FFMPEG + "-i " + in_quotes(media_path("hd_ac3.ts")) + " " + drop +
                                   " -c copy -f mpegts \"$OUT\"");
}

struct single_case {
  const char* label;
  const char* name;
  const char* drop;    // ffmpeg's option that leaves the other stream out
  const char* option;  // ours that converts the one stream
  const char* probe;   // the one stream ffprobe sees in the output
  const char* es;      // its elementary stream, committed
  const char* map;
  const char* format;
  const char* ts_refusal;  // without the option
  const char* ty_refusal;
};

// The output holds the one stream, every byte of it, and the decoder buffer holds.
void expect_single_stream(const single_case& c, const std::string& out, const std::string& label) {
  probe_result p = probe(out);
  EXPECT_EQ(p.errors, "") << label;
  EXPECT_EQ(p.streams, std::vector<std::string>{c.probe}) << label;
  EXPECT_EQ(decode_errors(out), "") << label;
  std::string source = read_media(c.es);
  std::vector<uint8_t> es = extract_stream(out, c.map, c.format);
  EXPECT_TRUE(es == std::vector<uint8_t>(source.begin(), source.end()))
      << label << ": " << es.size() << " bytes, source " << source.size();
  std::string bytes = read_file(out);
  ps_check_options strict;
  strict.strict_buffer = true;
  ps_report report =
      check_program_stream({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, strict);
  EXPECT_TRUE(report.ok()) << label << ":\n" << format_report(report);
  EXPECT_TRUE(report.end_code) << label;
}

// A video-only input converts with -A, an audio-only one with -V, as a transport stream and as
// a TY recording; without the option the run says what is missing.
TEST(StandardStreams, ASingleStreamInputConvertsWithAOrV) {
  REQUIRE_MEDIA_TOOLS();
  const single_case CASES[] = {
      {"video only", "hd_video_only", "-an", "-A", "video mpeg2video 1920 1080", "hd.m2v", "0:v",
       "mpeg2video", "error: no audio stream found in the input (-A converts the video alone)\n",
       "error: no audio stream found in the input (-A converts the video alone)\n"},
      {"audio only", "hd_audio_only", "-vn", "-V", "audio ac3 48000 2", "ac3_48k.ac3", "0:a", "ac3",
       "error: no program of the transport stream has MPEG-2 video (-V converts the audio "
       "alone)\n",
       "error: no video stream found in the input (-V converts the audio alone)\n"},
  };
  std::string dir = make_temp_dir("single_stream");
  for (const single_case& c : CASES) {
    std::string ts = single_stream_ts(std::string(c.name) + ".ts", c.drop);
    ASSERT_FALSE(ts.empty()) << c.label;
    std::string ty = dir + "/" + c.name + ".ty";
    run_result w = run_program_at({TYWRITE_PATH, ts, ty});
    ASSERT_EQ(w.status, 0) << c.label << ":\n" << w.err;
    const std::pair<const char*, std::string> RUNS[] = {{PACKETMUX_PATH, ts}, {CHUNKMUX_PATH, ty}};
    for (const auto& [program, in] : RUNS) {
      std::string label = std::string(c.label) + ", " + program;
      bool ts_run = in == ts;
      run_result refused = run_program_at({program, in, dir + "/refused.mpg"});
      EXPECT_EQ(refused.status, 1) << label;
      EXPECT_TRUE(refused.err.ends_with(ts_run ? c.ts_refusal : c.ty_refusal)) << label << ":\n"
                                                                               << refused.err;
      std::string out = dir + "/" + c.name + (ts_run ? "_ts" : "_ty") + ".mpg";
      run_result r = run_program_at({program, c.option, in, out});
      ASSERT_EQ(r.status, 0) << label << ":\n" << r.err;
      expect_single_stream(c, out, label);
    }
  }
}

}  // namespace
