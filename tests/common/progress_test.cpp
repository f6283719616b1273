// The progress line's forms for the terminal's width and the input (a file or a pipe), and the
// terminal lock that lets one run at a time draw it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <string>

#include "common/progress.h"

using namespace mux;

namespace {

TEST(ProgressLine, ItsFormFitsTheTerminal) {
  struct width_case {
    bool sized;
    int columns;
    const char* line;
  };
  const width_case CASES[] = {
      {true, 80, " 42.0% of the input   451.2 MB/s  elapsed 0:00:01  left 0:00:02"},
      {true, 64, " 42.0% of the input   451.2 MB/s  elapsed 0:00:01  left 0:00:02"},
      {true, 63, " 42.0%   451.2 MB/s  left 0:00:02"},
      {true, 40, " 42.0%   451.2 MB/s  left 0:00:02"},
      {true, 33, " 42.0%"},
      {true, 10, " 42.0%"},
      // From a pipe: the bytes read instead of the share, and no time left.
      {false, 80, "  1234.5 MB read   451.2 MB/s  elapsed 0:00:01"},
      {false, 47, "  1234.5 MB read   451.2 MB/s  elapsed 0:00:01"},
      {false, 46, "  1234.5 MB   451.2 MB/s"},
      {false, 40, "  1234.5 MB   451.2 MB/s"},
      {false, 24, "1234.5 MB"},
  };
  for (const width_case& c : CASES) {
    progress_figures f;
    f.sized = c.sized;
    f.fraction = 0.42;
    f.mb_read = 1234.5;
    f.mb_per_s = 451.2;
    f.spent = "0:00:01";
    f.left = "0:00:02";
    char line[160];
    format_progress(line, sizeof line, c.columns, f);
    EXPECT_EQ(std::string(line), c.line) << c.columns << " columns";
    EXPECT_LT(std::string(line).size(), static_cast<size_t>(c.columns > 9 ? c.columns : 10));
  }
}

// Two runs open the terminal each for itself: the first to lock it draws, the other waits until
// the first lets it go.
TEST(ProgressLine, OneRunAtATimeHoldsTheTerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const char* name = ptsname(master);
  ASSERT_NE(name, nullptr);
  int first = open(name, O_RDONLY | O_NOCTTY), second = open(name, O_RDONLY | O_NOCTTY);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_TRUE(take_terminal_lock(first));
  EXPECT_TRUE(take_terminal_lock(first)) << "the holder keeps it";
  EXPECT_FALSE(take_terminal_lock(second));
  close(first);
  EXPECT_TRUE(take_terminal_lock(second)) << "free once the holder is gone";
  EXPECT_FALSE(take_terminal_lock(-1));
  close(second);
  close(master);
}

}  // namespace
