// A fatal error in the middle of a run: what was written stays a program stream, ended by the
// program end code, and the message says how far into the recording it reaches.
#include <gtest/gtest.h>

#include "common/settings.h"
#include "mplex/mplex.h"
#include "tests/mplex/mux_fixture.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

mux_fixture* fixture = nullptr;
int refills = 0;
int fail_at = 0;

// Feeds a picture and a frame of audio per call, as a container would, until the call that
// fails like a read error.
bool feeding_refill() {
  if (++refills == fail_at) fatal("Can't read input file");
  uint64_t pts = 90000 + static_cast<uint64_t>(refills) * 3003;
  fixture->deliver(video_mux(), picture_unit(0, 1, 20000), pts);
  fixture->deliver(audio_mux(), ac3_frames(1), pts);
  return true;
}

struct failure_case {
  const char* name;
  int fail_at;
  const char* existing;  // the output's contents before the run; nullptr: no file
  bool append;
  const char* left;  // what the output holds afterwards; nullptr: removed, "packs": packs
};

// Runs the multiplexer on the feeding refill until it fails; returns the messages.
std::string run_until_failure(const failure_case& c, const std::string& out) {
  settings s;
  s.outfile = out.c_str();
  s.overwrite = !c.append;
  s.append = c.append;
  video_mux().refill = audio_mux().refill = feeding_refill;
  stderr_capture err;
  exit_trap trap;
  try {
    mplex_setup(s);
    mplex_main_loop();
  } catch (const program_exit_request& e) {
    EXPECT_EQ(e.status, 1) << c.name;
  }
  return err.text();
}

TEST(FatalOutput, WhatWasWrittenEndsWithTheEndCode) {
  const failure_case cases[] = {
      {"created, fails before the first pack", 2, nullptr, false, nullptr},
      {"replaced with -y, fails before the first pack", 2, "old", false, ""},
      {"appended to with -p, fails before the first pack", 2, "old", true, "old"},
      {"fails after some packs", 60, nullptr, false, "packs"},
  };
  for (const failure_case& c : cases) {
    mux_fixture f(true, sd_video_info(), ac3_384_info());
    fixture = &f;
    refills = 0;
    fail_at = c.fail_at;
    std::string out = make_temp_dir("fatal_output") + "/out.mpg";
    if (c.existing) write_file(out, c.existing);
    std::string text = run_until_failure(c, out);
    bool packs = c.left && std::string(c.left) == "packs";
    EXPECT_EQ(text.find(out + " holds the first ") != std::string::npos, packs) << c.name << ":\n"
                                                                                << text;
    if (!c.left) {
      EXPECT_FALSE(file_exists(out)) << c.name;
      continue;
    }
    std::string bytes = read_file(out);
    if (!packs) {
      EXPECT_EQ(bytes, c.left) << c.name;
      continue;
    }
    // Packs, then the end sector.
    ASSERT_GE(bytes.size(), 2 * 2048u) << c.name;
    EXPECT_EQ(bytes.size() % 2048, 0u) << c.name;
    EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\1\xBA", 4)) << c.name;
    EXPECT_EQ(bytes.substr(bytes.size() - 2048, 4), std::string("\0\0\1\xB9", 4)) << c.name;
    EXPECT_EQ(bytes.substr(bytes.size() - 2044), std::string(2044, '\0')) << c.name;
  }
  fixture = nullptr;
}

}  // namespace
