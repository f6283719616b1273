// Whole reads of the input and seeks to chunk offsets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "common/input_io.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

TEST(InputIo, ReadFullStopsAtEndOfFile) {
  std::string dir = make_temp_dir("bytes");
  write_file(dir + "/short", std::string(1000, 'x'));
  int fd = open((dir + "/short").c_str(), O_RDONLY);
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(read_full(fd, buf.data(), buf.size()), 1000u);
  EXPECT_EQ(read_full(fd, buf.data(), buf.size()), 0u);
  close(fd);
  // A failed read is no end of file: the recording would end early and silently.
  exit_trap trap;
  stderr_capture err;
  EXPECT_THROW(read_full(-1, buf.data(), 10), program_exit_request);
  EXPECT_EQ(err.text(), "error: reading the input: Bad file descriptor\n");
}

TEST(InputIo, SeekInputTakes64BitOffsetsAndFailsFatally) {
  std::string dir = make_temp_dir("seek");
  write_file(dir + "/f", "x");
  int fd = open((dir + "/f").c_str(), O_RDONLY);
  EXPECT_EQ(seek_input(fd, 393216), 393216);
  EXPECT_EQ(seek_input(fd, off_t{70000} * 131072), off_t{70000} * 131072);  // beyond 4 GiB
  close(fd);
  exit_trap trap;
  stderr_capture err;
  EXPECT_THROW(seek_input(-1, 1), program_exit_request);
  EXPECT_EQ(err.text(), "error: lseek failed\n    System error string: Bad file descriptor\n");
}

}  // namespace
