// The progress line: on a terminal it appears and every message still stands whole on its own
// line; through a pipe nothing of it is printed.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_support.h"

namespace {

constexpr const char* ERASE_LINE = "\r\033[K";

// The standard error of a run under a pseudo-terminal (script(1) gives the program one).
run_result run_on_terminal(const std::string& command) {
  return run_program_at({"/usr/bin/script", "-q", "-e", "-c", command, "/dev/null"});
}

struct terminal_text {
  std::string messages;  // everything but the progress line, with the terminal's \r\n as \n
  int lines_drawn = 0;
};

// A whole progress line: " 42.0% of the input   451.2 MB/s  elapsed 0:00:01  left 0:00:02".
bool is_progress_line(const std::string& piece) {
  size_t percent = piece.find("% of the input ");
  size_t rate = piece.find(" MB/s  elapsed ");
  size_t left = piece.find("  left ");
  return !piece.empty() && piece.find('\n') == std::string::npos && percent != std::string::npos &&
         rate != std::string::npos && left != std::string::npos && percent < rate && rate < left &&
         piece.find_first_not_of(" 0123456789.", 0) == percent;
}

// "\r\n" as "\n" (built anew: GCC 12 at -O3 sees overlap trouble in string::replace).
std::string without_carriage_returns(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') out += text[i];
  return out;
}

// Splits the terminal's text at the erase sequence: a piece that is a whole progress line is
// the line drawn; every other piece is message text.
terminal_text read_terminal(const std::string& raw) {
  terminal_text t;
  std::string erase(ERASE_LINE);
  size_t at = 0;
  for (bool first = true;; first = false) {
    size_t next = raw.find(erase, at);
    std::string piece = raw.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (!first && is_progress_line(piece))
      ++t.lines_drawn;
    else
      t.messages += piece;
    if (next == std::string::npos) break;
    at = next + erase.size();
  }
  t.messages = without_carriage_returns(t.messages);
  return t;
}

TEST(Progress, OnATerminalTheLineComesAndGoesAroundWholeMessages) {
  std::string dir = make_temp_dir("progress");
  std::string rec = dir + "/rec.ty";
  // A garbage chunk late in the recording: its warning comes while the line is shown.
  run_result w =
      run_program_at({TYWRITE_PATH, "--garbage-chunk", "4", media_path("hd_ac3.ts"), rec});
  ASSERT_EQ(w.status, 0) << w.err;
  std::string command = std::string(CHUNKMUX_PATH) + " -y " + rec + " " + dir + "/out.mpg";
  run_result piped = run_program_at({CHUNKMUX_PATH, "-y", rec, dir + "/out.mpg"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err.find('\r'), std::string::npos);
  EXPECT_EQ(piped.err.find('\033'), std::string::npos);
  ASSERT_NE(piped.err.find("Garbage chunk at 4"), std::string::npos) << piped.err;
  std::string piped_output = read_file(dir + "/out.mpg");

  run_result shown = run_on_terminal(command);
  ASSERT_EQ(shown.status, 0) << shown.out;
  terminal_text t = read_terminal(shown.out);
  EXPECT_GE(t.lines_drawn, 1) << shown.out;
  EXPECT_EQ(t.messages, piped.err);
  EXPECT_TRUE(read_file(dir + "/out.mpg") == piped_output);
  // The line is erased at the end: the text ends with the last message's newline.
  EXPECT_EQ(shown.out.substr(shown.out.size() - 2), "\r\n");
}

struct job_case {
  const char* label;
  const char* options;  // before the names
  const char* job;      // how the shell starts it: ";" in the foreground, " &" in the background
  bool drawn;
};

// Runs started side by side on one terminal would overwrite each other's line: only the job in
// the terminal's foreground process group draws it, and -q draws none.
TEST(Progress, OnlyTheForegroundJobDrawsTheLine) {
  std::string dir = make_temp_dir("progress_jobs");
  std::string rec = dir + "/rec.ty";
  run_result w = run_program_at({TYWRITE_PATH, media_path("hd_ac3.ts"), rec});
  ASSERT_EQ(w.status, 0) << w.err;
  const job_case CASES[] = {
      {"foreground job", "-y", ";", true},
      {"background job", "-y", " &", false},
      {"-q in the foreground", "-q -y", ";", false},
  };
  for (const job_case& c : CASES) {
    // With job control (set -m) the shell gives each job its own process group and keeps the
    // terminal's foreground for itself while a job runs in the background.
    std::string command = std::string("bash -c 'set -m; ") + CHUNKMUX_PATH + " " + c.options + " " +
                          rec + " " + dir + "/out.mpg" + c.job + " wait'";
    run_result r = run_on_terminal(command);
    ASSERT_EQ(r.status, 0) << c.label << "\n" << r.out;
    terminal_text t = read_terminal(r.out);
    EXPECT_EQ(t.lines_drawn > 0, c.drawn) << c.label << "\n" << r.out;
    EXPECT_EQ(r.out.find('\033') != std::string::npos, c.drawn) << c.label;
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

// On a terminal of 40 columns the line takes its shorter form and never wraps.
TEST(Progress, OnANarrowTerminalTheLineFits) {
  std::string dir = make_temp_dir("progress_narrow");
  std::string command = std::string("stty cols 40; ") + PACKETMUX_PATH + " -y " +
                        media_path("hd_ac3.ts") + " " + dir + "/out.mpg";
  run_result r = run_on_terminal(command);
  ASSERT_EQ(r.status, 0) << r.out;
  std::string erase(ERASE_LINE);
  int drawn = 0;
  for (size_t at = r.out.find(erase); at != std::string::npos; at = r.out.find(erase, at + 1)) {
    size_t from = at + erase.size();
    std::string piece = r.out.substr(from, r.out.find_first_of("\r\n", from) - from);
    if (piece.find("% ") == std::string::npos) continue;
    ++drawn;
    EXPECT_LT(piece.size(), 40u) << piece;
    EXPECT_NE(piece.find(" MB/s  left "), std::string::npos) << piece;
  }
  EXPECT_GE(drawn, 1) << r.out;
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

// Reading a pipe, whose size nobody knows, the line says how much has been read and how fast:
// no share, no time left.
TEST(Progress, FromAPipeTheLineShowsTheBytesRead) {
  std::string dir = make_temp_dir("progress_pipe");
  const std::pair<const char*, const char*> PROGRAMS[] = {{PACKETMUX_PATH, "hd_ac3.ts"},
                                                          {CHUNKMUX_PATH, "sample.ty"}};
  for (auto [program, recording] : PROGRAMS) {
    std::string command =
        "cat " + media_path(recording) + " | " + program + " -y - " + dir + "/out.mpg";
    run_result r = run_on_terminal(command);
    ASSERT_EQ(r.status, 0) << program << "\n" << r.out;
    EXPECT_EQ(r.out.find("% of the input"), std::string::npos) << r.out;
    std::string erase(ERASE_LINE);
    int drawn = 0;
    for (size_t at = r.out.find(erase); at != std::string::npos; at = r.out.find(erase, at + 1)) {
      size_t from = at + erase.size();
      std::string piece = r.out.substr(from, r.out.find_first_of("\r\n", from) - from);
      if (piece.find(" MB") == std::string::npos) continue;  // a message after the line's erasing
      ++drawn;
      size_t read = piece.find(" MB read  "), rate = piece.find(" MB/s  elapsed 0:00:");
      EXPECT_TRUE(read != std::string::npos && rate != std::string::npos && read < rate) << piece;
      EXPECT_EQ(piece.find(" left "), std::string::npos) << piece;
    }
    EXPECT_GE(drawn, 1) << program << "\n" << r.out;
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

TEST(Progress, ThroughAPipeNothingChanges) {
  for (const char* program : {CHUNKMUX_PATH, PACKETMUX_PATH}) {
    std::string in = media_path(std::string(program) == CHUNKMUX_PATH ? "sample.ty" : "sd_ac3.ts");
    run_result r = run_program_at({program, "-c", in});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("% of the input"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\033'), std::string::npos) << r.err;
  }
}

}  // namespace
