// chunkmux end to end on TY recordings whose chunks carry the committed transport streams'
// packets (.ty read with -3, .ty+ announced by its master chunks), judged by ffprobe and
// ffmpeg as real consumers see the output.
#include <gtest/gtest.h>

#include "tests/e2e/consumer_checks.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"

namespace {

std::string write_recording(const std::string& dir, const recording_case& c,
                            const std::vector<std::string>& options, const char* name) {
  std::string rec = dir + "/" + name;
  std::vector<std::string> args = {TYWRITE_PATH, "-q", "--transport"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {media_path(c.ts), rec});
  run_result w = run_program_at(args);
  EXPECT_EQ(w.status, 0) << w.err;
  return rec;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct form_case {
  const char* name;
  const char* file;
  std::vector<std::string> chunkmux_options;
};

const form_case FORMS[] = {
    {"-3 rec.ty", "rec.ty", {"-3"}},
    {"rec.ty+ announced by its master chunks", "rec.ty+", {}},
};

TEST(TyTransport, ConvertsEveryRecordingForRealConsumers) {
  REQUIRE_MEDIA_TOOLS();
  std::string dir = make_temp_dir("ty_transport");
  for (const recording_case& c : RECORDINGS) {
    for (const form_case& form : FORMS) {
      std::string label = std::string(c.ts) + ", " + form.name;
      std::string rec = write_recording(dir, c, {}, form.file);
      std::string out = dir + "/out.mpg";
      std::vector<std::string> args = {CHUNKMUX_PATH, "-y"};
      args.insert(args.end(), form.chunkmux_options.begin(), form.chunkmux_options.end());
      args.insert(args.end(), {rec, out});
      run_result r = run_program_at(args);
      ASSERT_EQ(r.status, 0) << label << ":\n" << r.err;
      EXPECT_EQ(r.err.find("Warning"), std::string::npos) << label << ":\n" << r.err;
      EXPECT_NE(r.err.find("TY set video,audio pid: 100,101.  Audio is "), std::string::npos)
          << label << ":\n"
          << r.err;
      check_output(c, out, label);
    }
  }
}

struct layout_case {
  const char* name;
  std::vector<std::string> options;
  const char* printed;  // expected on the standard error stream
};

// Layouts that lose nothing: the output is the same for the consumers.
TEST(TyTransport, LayoutsThatLoseNothing) {
  REQUIRE_MEDIA_TOOLS();
  const layout_case cases[] = {
      {"no PID table: the PIDs come from the stream",
       {"--pid-table", "none"},
       "Packet 106, audio pid now 101 (vid pid 100)\nAudio is now AC3\n"},
      {"short video entries behind empty entries",
       {"--pid-table", "short", "--empty-entries", "4"},
       "TY set video,audio pid: 100,101.  Audio is AC3\n"},
      {"one packet per fragment, ended by a block of kind 3",
       {"--fragment-packets", "1", "--end-kind", "3"},
       "TY set video,audio pid: 100,101.  Audio is AC3\n"},
      {"an incomplete packet after the whole ones",
       {"--partial-packet", "0,1,2,3"},
       "TY set video,audio pid: 100,101.  Audio is AC3\n"},
  };
  std::string dir = make_temp_dir("ty_transport_layouts");
  const recording_case& c = RECORDINGS[0];
  for (const layout_case& l : cases) {
    std::string rec = write_recording(dir, c, l.options, "rec.ty");
    std::string out = dir + "/out.mpg";
    run_result r = run_program_at({CHUNKMUX_PATH, "-y", "-3", rec, out});
    ASSERT_EQ(r.status, 0) << l.name << ":\n" << r.err;
    EXPECT_NE(r.err.find(l.printed), std::string::npos) << l.name << ":\n" << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << l.name << ":\n" << r.err;
    check_output(c, out, l.name);
  }
}

// Without a PID table the first PCR, here on the audio PID, makes that PID the video; the
// first video PES on the real video PID takes the video over, and the PCR's PID becomes the
// audio. Nothing is lost, in discovery or after it.
TEST(TyTransport, TracksTakenTheWrongWayRoundAreExchanged) {
  REQUIRE_MEDIA_TOOLS();
  std::string dir = make_temp_dir("ty_transport_exchange");
  for (const recording_case& c : RECORDINGS) {
    std::string rec = write_recording(dir, c, {"--pid-table", "none", "--pcr-on-audio"}, "rec.ty");
    std::string out = dir + "/out.mpg";
    run_result r = run_program_at({CHUNKMUX_PATH, "-y", "-3", rec, out});
    ASSERT_EQ(r.status, 0) << c.ts << ":\n" << r.err;
    EXPECT_NE(r.err.find("Packet 0, video pid now 101 (aud pid 0)\n"
                         "Whoops, video pid now 100 audio now 101, packet 4\n"),
              std::string::npos)
        << c.ts << ":\n"
        << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << c.ts << ":\n" << r.err;
    check_output(c, out, std::string(c.ts) + ", PCR on the audio PID");
  }
}

// Chunks that break the block rules lose their packets and nothing else: the next chunk's
// packets stand where they belong, so no sync byte is found missing and tstream never fills.
TEST(TyTransport, ChunksBreakingTheRulesLoseOnlyTheirPackets) {
  REQUIRE_MEDIA_TOOLS();
  const layout_case cases[] = {
      {"a list running to the chunk's end", {"--open-list", "1"}, ""},
      {"a block of 131072 bytes or more", {"--oversize-block", "1"}, "Unparsable chunk: 1\n"},
      {"a fragment outside its block", {"--fragment-outside", "1"}, "Unparsable chunk: 1\n"},
  };
  std::string dir = make_temp_dir("ty_transport_damage");
  const recording_case& c = RECORDINGS[1];  // hd_ac3: 7 chunks, discovery done in chunk 0
  for (const layout_case& l : cases) {
    std::string rec = write_recording(dir, c, l.options, "rec.ty");
    std::string out = dir + "/out.mpg";
    run_result r = run_program_at({CHUNKMUX_PATH, "-y", "-3", rec, out});
    ASSERT_EQ(r.status, 0) << l.name << ":\n" << r.err;
    EXPECT_EQ(count_of(r.err, "Unparsable chunk"), *l.printed ? 1u : 0u) << l.name << ":\n"
                                                                         << r.err;
    EXPECT_NE(r.err.find(l.printed), std::string::npos) << l.name << ":\n" << r.err;
    EXPECT_EQ(r.err.find("sync byte malformed"), std::string::npos) << l.name << ":\n" << r.err;
    // The lost packets show as at most one gap on each of the stream's five PIDs.
    EXPECT_LE(count_of(r.err, "Warning: Continuity error"), 5u) << l.name << ":\n" << r.err;
    probe_result p = probe(out);
    EXPECT_EQ(p.streams.size(), 2u) << l.name;
  }
}

}  // namespace
