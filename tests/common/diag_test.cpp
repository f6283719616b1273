// fatal, assertions and hex dumps: their exact texts and the exit they take.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <cerrno>
#include <string>
#include <vector>

#include "common/diag.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

// Runs `body`, which must leave through the exit point; returns what it printed and how it left.
template <typename Body>
std::pair<std::string, program_exit_request> leave(Body body) {
  exit_trap trap;
  stderr_capture err;
  // Status -1 stands for a body that returned without leaving; the callers' checks for status 1 or
  // an abort then fail.
  program_exit_request how{exit_kind::status, -1};
  try {
    body();
  } catch (const program_exit_request& r) {
    how = r;
  }
  return {err.text(), how};
}

// An error a system call left behind earlier is no part of a message that does not name one.
TEST(Fatal, AStaleSystemErrorStaysOut) {
  auto [text, how] = leave([] {
    errno = ENOENT;
    fatal("Can't open input file %s", "x.ty");
  });
  EXPECT_EQ(text, "error: Can't open input file x.ty\n");
  EXPECT_EQ(how.kind, exit_kind::status);
  EXPECT_EQ(how.status, 1);
}

TEST(Fatal, AFailedCallNamesItsSystemError) {
  auto [text, how] = leave([] {
    // Should the open succeed, the body returns normally and the test fails on the empty text.
    if (open("/nonexistent/dir/file", O_RDONLY) < 0)
      fatal_system(errno, "Can't open input file %s", "f");
  });
  EXPECT_EQ(text,
            "error: Can't open input file f\n    System error string: No such file or directory\n");
  EXPECT_EQ(how.status, 1);
}

TEST(Assertion, NamesConditionModuleAndLineThenAborts) {
  int line = 0;
  auto [text, how] = leave([&line] {
    int austdcnt = 1000;
    // The assertion must stay on the very next line, because the expected text is built from this
    // line number plus one.
    line = __LINE__ + 1;
    MUX_ASSERT(austdcnt < 1000);
  });
  EXPECT_EQ(text, "Assertion failed: austdcnt < 1000, file diag_test.cpp, line " +
                      std::to_string(line) + "\n");
  EXPECT_EQ(how.kind, exit_kind::abort);
}

TEST(Assertion, ConditionIsAlwaysEvaluated) {
  int evaluated = 0;
  // The increment is the probe: a condition left out would leave 0, and one evaluated twice would
  // leave 2.
  MUX_ASSERT(++evaluated == 1);
  EXPECT_EQ(evaluated, 1);
}

struct dump_case {
  size_t length;
  size_t lines;
  size_t last_line_bytes;
};

TEST(HexDump, SixteenBytesALineCappedAt24000) {
  // 17 bytes make a full line and one of a single byte; 30000 are cut to 24000, which is 1500
  // lines of 16.
  const dump_case cases[] = {{1, 1, 1}, {16, 1, 16}, {17, 2, 1}, {24, 2, 8}, {30000, 1500, 16}};
  std::vector<uint8_t> bytes(30000);
  // The cast wraps at 256: byte 8 is 56 + 199 = 255 (ff), byte 9 is 262 and becomes 06.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 0xC7);
  for (const dump_case& c : cases) {
    stderr_capture err;
    hex_dump(bytes.data(), c.length);
    std::string text = err.text();
    size_t lines = 0, last_start = 0;
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') {
        ++lines;
        // The newline that ends the text starts no further line, so last_start stays at the last
        // line with bytes.
        if (i + 1 < text.size()) last_start = i + 1;
      }
    EXPECT_EQ(lines, c.lines) << "length " << c.length;
    // A byte takes two digits and a space, and the line a newline: 8 bytes give 25 characters.
    EXPECT_EQ(text.size() - last_start, c.last_line_bytes * 3 + 1) << "length " << c.length;
  }
  stderr_capture err;
  hex_dump(bytes.data(), 17);
  EXPECT_EQ(err.text(),
            "c7 ce d5 dc e3 ea f1 f8 ff 06 0d 14 1b 22 29 30 \n"
            "37 \n");
}

}  // namespace
