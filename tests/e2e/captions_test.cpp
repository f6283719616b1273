// Closed captions of the output (--captions FILE, the run report's count), judged by ffmpeg on a
// real US broadcast with A/53 captions and on the same pictures with their captions in the
// SCTE 20 and the DVD's form: ffmpeg's reading of our SCC file gives the cues that its own
// extraction finds in the source and in our output, at their times; the video goes out byte for
// byte, captions and all; a cut moves the cues with their pictures, an interrupted run still
// writes the file of what it sent, and an existing file is never replaced without -y.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "parsers/captions.h"
#include "parsers/user_data.h"
#include "tests/support/caption_forms.h"
#include "tests/support/generated_media.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"

namespace {

constexpr const char* CAPTURE = "ccextractor_options_480i_mpeg2_ac3_cc.ts";
constexpr double FRAME = 1001.0 / 30000.0;  // seconds
// One frame, and the millisecond an SRT time is rounded to.
constexpr double WITHIN_A_FRAME = FRAME + 0.0015;

struct cue {
  double start = 0;
  double end = 0;
  std::string text;
};

double srt_seconds(const std::string& t) {
  int h = 0, m = 0, s = 0, ms = 0;
  std::sscanf(t.c_str(), "%d:%d:%d,%d", &h, &m, &s, &ms);
  return h * 3600.0 + m * 60.0 + s + ms / 1000.0;
}

// The cues of an SRT file: its time line, then the text up to a blank line.
std::vector<cue> srt_cues(const std::string& path) {
  std::vector<cue> cues;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find(" --> ");
    if (arrow == std::string::npos) continue;
    cue c{srt_seconds(line.substr(0, arrow)), srt_seconds(line.substr(arrow + 5)), ""};
    while (std::getline(lines, line) && !line.empty())
      c.text += (c.text.empty() ? "" : "\n") + line;
    cues.push_back(c);
  }
  return cues;
}

std::vector<cue> ffmpeg_cues(const std::vector<std::string>& input, const std::string& srt) {
  std::vector<std::string> args = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"};
  args.insert(args.end(), input.begin(), input.end());
  args.insert(args.end(), {"-map", "0:s", srt});
  run_result r = run_program_at(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return srt_cues(srt);
}

// ffmpeg's own extraction of the captions in the video of `media` (times from its first
// picture).
std::vector<cue> extracted_cues(const std::string& media, const std::string& srt) {
  return ffmpeg_cues({"-f", "lavfi", "-i", "movie=" + media + "[out0+subcc]"}, srt);
}

// ffmpeg's reading of an SCC file.
std::vector<cue> scc_cues(const std::string& scc, const std::string& srt) {
  return ffmpeg_cues({"-i", scc}, srt);
}

// The cues agree: the same texts, the times within a frame.
void expect_same_cues(const std::vector<cue>& expected, const std::vector<cue>& actual,
                      const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  ASSERT_FALSE(expected.empty()) << what;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].text, expected[i].text) << what << ", cue " << i + 1;
    EXPECT_NEAR(actual[i].start, expected[i].start, WITHIN_A_FRAME) << what << ", cue " << i + 1;
    EXPECT_NEAR(actual[i].end, expected[i].end, WITHIN_A_FRAME) << what << ", cue " << i + 1;
  }
}

// The caption pairs of an elementary stream, counted by the reader on each user data block.
struct pair_count {
  uint64_t all = 0;    // both fields, null pairs too
  uint64_t shown = 0;  // field-1 pairs but for null ones: what an SCC file holds
};

pair_count pairs_in(const std::vector<uint8_t>& es) {
  pair_count n;
  std::span<const uint8_t> all(es);
  std::vector<mux::caption_pair> pairs;
  for (const user_data_block& b : user_data_blocks(es)) {
    pairs.clear();
    n.all += mux::read_user_data_captions(all.subspan(b.at, b.end - b.at), pairs);
    for (const mux::caption_pair& p : pairs)
      n.shown += p.field == 1 && !(p.data[0] == 0x80 && p.data[1] == 0x80);
  }
  return n;
}

// The pairs the SCC file's lines hold: the words behind each time code.
uint64_t scc_pairs(const std::string& scc) {
  uint64_t n = 0;
  std::istringstream lines(read_file(scc));
  for (std::string line; std::getline(lines, line);) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::istringstream words(line.substr(tab + 1));
    for (std::string word; words >> word;) ++n;
  }
  return n;
}

// The capture with its captions in another form: the video alone, with its user data rewritten,
// made a transport stream again by ffmpeg (which gives the pictures their times).
std::string capture_in_form(caption_form form, const std::string& dir) {
  std::vector<uint8_t> es =
      with_caption_form(extract_stream(capture_path(CAPTURE), "0:v", "mpeg2video"), form);
  std::string m2v = dir + "/video.m2v", ts = dir + "/source.ts";
  write_file(m2v, std::string(es.begin(), es.end()));
  run_result r =
      run_program_at({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-fflags", "+genpts",
                      "-f", "mpegvideo", "-i", m2v, "-c", "copy", "-f", "mpegts", ts});
  EXPECT_EQ(r.status, 0) << r.err;
  return ts;
}

enum class source_kind {
  capture,
  ty_of_capture,         // the video as it is, captions and all
  analog_ty_of_capture,  // the captions taken out of the video into caption records
  scte20,
  dvd,
};

struct caption_case {
  const char* name;
  const char* program;
  source_kind source;
  bool video_only;  // the source has no audio: converted with -A
};

// A TY recording of the capture, written with the writer's `options`.
std::string ty_of_capture(const std::string& name, const std::string& options) {
  return generated_media(name, std::string(TYWRITE_PATH) + " -q " + options + " " +
                                   in_quotes(capture_path(CAPTURE)) + " \"$OUT\"");
}

// The input of the case, and the media whose video the output's must equal (none when the
// program puts the captions into the pictures itself).
std::pair<std::string, std::string> source_of(const caption_case& c, const std::string& dir) {
  std::string capture = capture_path(CAPTURE);
  switch (c.source) {
    case source_kind::capture:
      return {capture, capture};
    case source_kind::ty_of_capture:
      return {ty_of_capture("captions_capture.ty", ""), capture};
    case source_kind::analog_ty_of_capture:
      return {ty_of_capture("captions_capture_analog.ty", "--analog-captions"), ""};
    case source_kind::scte20: {
      std::string ts = capture_in_form(caption_form::scte20, dir);
      return {ts, ts};
    }
    case source_kind::dvd: {
      std::string ts = capture_in_form(caption_form::dvd, dir);
      return {ts, ts};
    }
  }
  return {};
}

class CaptionFile : public testing::TestWithParam<caption_case> {};

TEST_P(CaptionFile, HoldsTheCuesOfTheSourceAtTheirTimes) {
  REQUIRE_MEDIA_TOOLS();
  REQUIRE_CAPTURES();
  REQUIRE_JQ();
  const caption_case& c = GetParam();
  std::string dir = make_temp_dir("captions");
  auto [input, reference] = source_of(c, dir);
  ASSERT_FALSE(input.empty());
  std::string out = dir + "/out.mpg", scc = dir + "/out.scc", report = dir + "/report.json";
  std::vector<std::string> argv = {c.program, "-q", "--captions", scc, "--report", report};
  if (c.video_only) argv.push_back("-A");
  argv.insert(argv.end(), {input, out});
  run_result r = run_program_at(argv);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(read_file(scc).rfind("Scenarist_SCC V1.0\n\n", 0), 0u) << read_file(scc);

  // What ffmpeg finds in the capture is what the source holds, in any of the forms.
  std::vector<cue> source = extracted_cues(capture_path(CAPTURE), dir + "/capture.srt");
  if (!reference.empty() && reference != capture_path(CAPTURE))
    expect_same_cues(source, extracted_cues(reference, dir + "/reference.srt"), "the source");
  expect_same_cues(source, scc_cues(scc, dir + "/scc.srt"), std::string(c.name) + ": our SCC");
  expect_same_cues(source, extracted_cues(out, dir + "/out.srt"),
                   std::string(c.name) + ": ffmpeg's extraction from our output");

  std::vector<uint8_t> video = extract_stream(out, "0:v", "mpeg2video");
  if (!reference.empty()) {
    EXPECT_TRUE(video == extract_stream(reference, "0:v", "mpeg2video"))
        << c.name << ": the video differs from the source's";
  }
  pair_count carried = pairs_in(video);
  EXPECT_EQ(jq(".captions.pairs", report), std::to_string(carried.all)) << c.name;
  EXPECT_EQ(jq(".captions.file", report), scc) << c.name;
  EXPECT_EQ(scc_pairs(scc), carried.shown) << c.name;
}

const caption_case FORM_CASES[] = {
    {"a53_packetmux", PACKETMUX_PATH, source_kind::capture, false},
    {"a53_chunkmux_of_a_ty_recording", CHUNKMUX_PATH, source_kind::ty_of_capture, false},
    {"caption_records_chunkmux_of_an_analog_recording", CHUNKMUX_PATH,
     source_kind::analog_ty_of_capture, false},
    {"scte20_packetmux", PACKETMUX_PATH, source_kind::scte20, true},
    {"dvd_packetmux", PACKETMUX_PATH, source_kind::dvd, true},
};

INSTANTIATE_TEST_SUITE_P(Forms, CaptionFile, testing::ValuesIn(FORM_CASES),
                         [](const testing::TestParamInfo<caption_case>& i) {
                           return std::string(i.param.name);
                         });

// A cut: the cues move with their pictures. Our SCC gives what ffmpeg extracts from the cut
// output; the source's first cue, shown before the cut, keeps its time, and its last, shown
// after it, comes earlier by what was cut.
TEST(Captions, ACutMovesTheCuesWithTheirPictures) {
  REQUIRE_MEDIA_TOOLS();
  REQUIRE_CAPTURES();
  REQUIRE_JQ();
  std::string dir = make_temp_dir("captions_cut");
  std::string out = dir + "/out.mpg", scc = dir + "/out.scc", report = dir + "/report.json";
  run_result r = run_program_at({PACKETMUX_PATH, "-q", "--cut", "2.5-4.5", "--captions", scc,
                                 "--report", report, capture_path(CAPTURE), out});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<cue> ours = scc_cues(scc, dir + "/scc.srt");
  expect_same_cues(extracted_cues(out, dir + "/out.srt"), ours, "our SCC of the cut output");
  std::vector<cue> source = extracted_cues(capture_path(CAPTURE), dir + "/capture.srt");
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(ours.empty());
  double cut = std::stod(jq(".cuts.ranges[1].kept_from", report)) -
               std::stod(jq(".cuts.ranges[0].kept_to", report));
  EXPECT_GT(cut, 1.0);
  EXPECT_EQ(ours.front().text, source.front().text);
  EXPECT_NEAR(ours.front().start, source.front().start, WITHIN_A_FRAME);
  EXPECT_EQ(ours.back().text, source.back().text);
  EXPECT_NEAR(ours.back().start, source.back().start - cut, WITHIN_A_FRAME);
}

// An interrupted run writes the caption file of the pictures it sent: ffmpeg finds those cues in
// the output it ended.
TEST(Captions, AnInterruptedRunWritesTheCuesOfItsOutput) {
  REQUIRE_MEDIA_TOOLS();
  REQUIRE_CAPTURES();
  std::string dir = make_temp_dir("captions_interrupt");
  std::string fifo = dir + "/live", out = dir + "/out.mpg", scc = dir + "/out.scc";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Half the capture, then nothing: the run waits on its input with part of it written.
  pid_t feeder = start_in_background(
      {"/bin/sh", "-c",
       "(head -c 1500000 " + in_quotes(capture_path(CAPTURE)) + "; sleep 30) > " + in_quotes(fifo)},
      dir + "/feed.err");
  pid_t mux = start_in_background({PACKETMUX_PATH, "--captions", scc, fifo, out}, dir + "/err");
  struct stat st;
  for (int i = 0; i < 100 && (stat(out.c_str(), &st) != 0 || st.st_size < 64 * 2048); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(mux, SIGINT);
  int status = wait_for_exit(mux);
  kill(-feeder, SIGKILL);
  wait_for_exit(feeder);
  ASSERT_EQ(status, 130) << read_file(dir + "/err");
  std::vector<cue> sent = extracted_cues(out, dir + "/out.srt");
  std::vector<cue> source = extracted_cues(capture_path(CAPTURE), dir + "/capture.srt");
  EXPECT_LT(sent.size(), source.size()) << "the run was to end before the input";
  expect_same_cues(sent, scc_cues(scc, dir + "/scc.srt"), "our SCC of the interrupted output");
}

// An existing caption file is refused before anything is written, as the output is, unless -y
// allows it to be replaced; a caption file that is the input or the output never is.
TEST(Captions, AnExistingFileIsReplacedOnlyWithY) {
  REQUIRE_CAPTURES();
  struct refusal_case {
    const char* name;
    std::vector<std::string> options;
    const char* caption_name;  // in the folder; "INPUT": the input itself
    const char* message;       // what standard error holds; empty: the run succeeds
  };
  const refusal_case CASES[] = {
      {"existing",
       {},
       "old.scc",
       "Output file DIR/old.scc exists.  Invoke with -y to allow overwrite."},
      {"existing_with_a_cut",
       {"--cut", "1-2"},
       "old.scc",
       "Output file DIR/old.scc exists.  Invoke with -y to allow overwrite."},
      {"the_output", {"-y"}, "out.mpg", "error: --captions DIR/out.mpg names the output file"},
      {"the_input", {"-y"}, "INPUT", "is the input file"},
      {"replaced_with_y", {"-y"}, "old.scc", ""},
  };
  for (const refusal_case& c : CASES) {
    std::string dir = make_temp_dir("captions_refused");
    std::string input = dir + "/in.ts", out = dir + "/out.mpg";
    std::string capture = read_file(capture_path(CAPTURE));
    write_file(input, capture);
    std::string caption_file =
        c.caption_name == std::string("INPUT") ? input : dir + "/" + c.caption_name;
    write_file(dir + "/old.scc", "not to be lost");
    std::vector<std::string> argv = {PACKETMUX_PATH, "-q"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"--captions", caption_file, input, out});
    run_result r = run_program_at(argv);
    std::string message = c.message;
    if (size_t at = message.find("DIR"); at != std::string::npos) message.replace(at, 3, dir);
    if (message.empty()) {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      EXPECT_EQ(read_file(caption_file).rfind("Scenarist_SCC V1.0\n", 0), 0u) << c.name;
      continue;
    }
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_FALSE(file_exists(out)) << c.name << ": the output was written";
    EXPECT_EQ(read_file(dir + "/old.scc"), "not to be lost") << c.name;
    EXPECT_EQ(read_file(input), capture) << c.name << ": the input changed";
  }
}

}  // namespace
