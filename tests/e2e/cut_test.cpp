// Cutting ranges out of recordings (--keep, --cut) end to end. The media show a time code:
// a white picture at every whole second and a beep starting at the same instant, so that the
// output shows whether each range starts and ends where the rule says, whether picture and
// sound stay together across every cut, and whether the time stamps run on.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/generated_media.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"
#include "tests/tools/ps_check/ps_check.h"

namespace {

constexpr int64_t TICKS = 90000;  // ffprobe's time base of both formats: 90 kHz
constexpr int64_t PICTURE = TICKS / 25;
constexpr double MEDIA_SECONDS = 24;
constexpr double OPEN = std::numeric_limits<double>::infinity();

const std::string FFMPEG = "/usr/bin/ffmpeg -nostdin -v error -y ";

struct kept_time {
  double start, end;  // seconds from the first picture; end OPEN: to the end
};

struct cut_case {
  const char* name;
  const char* size;   // "720x576" or "1920x1080"
  bool closed;        // closed groups of pictures; else open ones with leading B pictures
  const char* audio;  // "ac3" or "mp2"
  bool ty;            // a TY recording made from the transport stream, else the stream
  std::vector<std::string> ranges;  // the options
  std::vector<kept_time> kept;      // what they leave, merged
};

const cut_case CASES[] = {
    {"ts_sd_open_ac3",
     "720x576",
     false,
     "ac3",
     false,
     {"--cut", "4.3-7.7", "--cut", "12.2-15.9"},
     {{0, 4.3}, {7.7, 12.2}, {15.9, OPEN}}},
    {"ts_hd_closed_mp2",
     "1920x1080",
     true,
     "mp2",
     false,
     {"--keep", "2.5-9.1", "--keep", "0:14.02-"},
     {{2.5, 9.1}, {14.02, OPEN}}},
    {"ty_hd_open_ac3",
     "1920x1080",
     false,
     "ac3",
     true,
     {"--keep", "0:11.7-0:19.75", "--keep", "0:03.3-0:08"},
     {{3.3, 8}, {11.7, 19.75}}},
    {"ty_sd_closed_mp2",
     "720x576",
     true,
     "mp2",
     true,
     {"--keep", "1-", "--cut", "10.5-13", "--cut", "20.2-22", "--keep", "0:00.5-2"},
     {{0.5, 10.5}, {13, 20.2}, {22, OPEN}}},
};

void PrintTo(const cut_case& c, std::ostream* os) {
  *os << c.name;
}

// 24 s at 25 frames a second (whole seconds fall on pictures) at a broadcast bit rate, groups
// of 12 pictures with two B pictures between references, no extra I pictures at the flashes.
std::string time_code_ts(const cut_case& c) {
  bool hd = std::strcmp(c.size, "1920x1080") == 0;
  std::string rate =
      hd ? "-b:v 16M -maxrate 19.4M -bufsize 7340k " : "-b:v 8M -maxrate 9.8M -bufsize 1835k ";
  std::string audio =
      std::strcmp(c.audio, "ac3") == 0 ? "-c:a ac3 -b:a 384k " : "-c:a mp2 -b:a 256k ";
  std::string name = std::string("timecode_") + (hd ? "hd" : "sd") +
                     (c.closed ? "_closed_" : "_open_") + c.audio + ".ts";
  return generated_media(
      name,
      FFMPEG + "-f lavfi -i \"testsrc2=size=" + c.size +
          ":rate=25,drawbox=color=white:t=fill:enable='lt(mod(t,1),0.02)'\" -f lavfi -i "
          "\"aevalsrc=exprs='if(lt(mod(t,1),0.05),0.8*sin(2*PI*1000*t),0)':s=48000:c=stereo\" "
          "-t " +
          std::to_string(static_cast<int>(MEDIA_SECONDS)) + " -c:v mpeg2video " + rate +
          "-g 12 -bf 2 -sc_threshold 1000000000 " + (c.closed ? "-flags +cgop " : "") + audio +
          "-f mpegts \"$OUT\"");
}

std::string recording_for(const cut_case& c, const std::string& ts) {
  if (!c.ty) return ts;
  return generated_media(std::string(c.name) + ".ty",
                         std::string(TYWRITE_PATH) + " -q " + in_quotes(ts) + " \"$OUT\"");
}

struct packet {
  int64_t pts;
  bool key;
};

// The packets of one stream in file order (pictures in decoding order, audio frames).
std::vector<packet> packets(const std::string& path, const char* stream) {
  run_result r = run_program_at({"/usr/bin/ffprobe", "-v", "error", "-select_streams", stream,
                                 "-show_entries", "packet=pts,flags", "-of", "csv=p=0", path});
  std::vector<packet> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t comma = line.find(',');
    if (comma == 0 || comma == std::string::npos) continue;
    out.push_back({std::stoll(line.substr(0, comma)), line.find('K', comma) != std::string::npos});
  }
  return out;
}

struct expected_range {
  int64_t begin, end;  // 90 kHz, the source's clock
  uint32_t pictures = 0, frames = 0;
  bool after_cut = false;  // its first group is not the recording's first
};

// The rule, worked out from the source's own pictures: a range starts at the group whose I
// picture is shown at or before its start and ends with the group shown at its end; an open
// group after a cut loses the pictures shown before its I picture; the audio frames shown
// wholly within the kept pictures stay, and to the end in a range that runs to the end.
std::vector<expected_range> expected_ranges(const cut_case& c, const std::vector<packet>& video,
                                            const std::vector<packet>& audio, int64_t frame) {
  struct group {
    size_t first, end;
    int64_t i_pts, begin, shown_until;
  };
  std::vector<group> groups;
  for (size_t i = 0; i < video.size(); ++i) {
    if (i == 0 || video[i].key) groups.push_back({i, i, video[i].pts, video[i].pts, 0});
    group& g = groups.back();
    g.end = i + 1;
    g.begin = std::min(g.begin, video[i].pts);
    g.shown_until = std::max(g.shown_until, video[i].pts + PICTURE);
  }
  int64_t origin = groups[0].begin;
  auto at = [origin](double seconds) { return origin + std::llround(seconds * TICKS); };
  std::vector<expected_range> out;
  for (const kept_time& k : c.kept) {
    size_t first = 0, last = groups.size() - 1;
    for (size_t g = 0; g < groups.size(); ++g)
      if (groups[g].i_pts <= at(k.start)) first = g;
    if (k.end != OPEN)
      for (size_t g = groups.size(); g-- > first;)
        if (groups[g].begin < at(k.end)) {
          last = g;
          break;
        }
    bool drop_leading = !c.closed && first > 0;
    expected_range r{drop_leading ? groups[first].i_pts : groups[first].begin, 0};
    r.after_cut = first > 0;
    for (size_t g = first; g <= last; ++g) {
      r.end = std::max(r.end, groups[g].shown_until);
      for (size_t i = groups[g].first; i < groups[g].end; ++i)
        r.pictures += !(drop_leading && g == first && video[i].pts < groups[g].i_pts);
    }
    // A range to the end keeps the audio to the end.
    for (const packet& a : audio)
      r.frames += a.pts >= r.begin && (k.end == OPEN || a.pts + frame <= r.end);
    out.push_back(r);
  }
  return out;
}

// The pictures and audio frames each "Kept range" line reports.
std::vector<std::pair<uint32_t, uint32_t>> reported_ranges(const std::string& err) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Kept range ", 0) != 0) continue;
    unsigned pictures = 0, frames = 0;
    size_t open = line.rfind('(');
    if (std::sscanf(line.c_str() + open, "(%u pictures, %u audio frames)", &pictures, &frames) == 2)
      out.emplace_back(pictures, frames);
  }
  return out;
}

constexpr uint8_t PICTURE_START = 0x00, GROUP_START = 0xB8;  // start code values
constexpr uint8_t I_PICTURE = 1;                             // picture_coding_type

struct coded_picture {
  uint32_t temporal_reference;
  uint8_t type;  // picture_coding_type
};

struct coded_group {
  bool closed, broken_link;
  size_t first_picture;  // in decoding order, from the stream's first
  std::vector<coded_picture> pictures;
};

// The groups of pictures of an MPEG-2 video elementary stream, read from their headers.
std::vector<coded_group> coded_groups(const std::vector<uint8_t>& es) {
  std::vector<coded_group> out;
  size_t pictures = 0;
  for (size_t i = 0; i + 8 <= es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    if (es[i + 3] == GROUP_START)
      out.push_back({(es[i + 7] & 0x40) != 0, (es[i + 7] & 0x20) != 0, pictures, {}});
    if (es[i + 3] != PICTURE_START || out.empty()) continue;
    out.back().pictures.push_back({static_cast<uint32_t>(es[i + 4] << 2 | es[i + 5] >> 6),
                                   static_cast<uint8_t>(es[i + 5] >> 3 & 7)});
    ++pictures;
  }
  return out;
}

// The group that opens each range after a cut (its first picture, in decoding order, given)
// is closed and not broken, and its pictures are numbered 0, 1, 2 .. in display order from
// its I picture, which comes first: nothing is left that refers to the group cut away.
void expect_closed_groups_after_cuts(const std::string& out, const std::vector<size_t>& firsts) {
  std::vector<coded_group> groups = coded_groups(extract_stream(out, "0:v", "mpeg2video"));
  for (size_t first : firsts) {
    auto g = std::find_if(groups.begin(), groups.end(),
                          [first](const coded_group& x) { return x.first_picture == first; });
    ASSERT_NE(g, groups.end()) << "no group header at picture " << first;
    EXPECT_TRUE(g->closed) << "the group at picture " << first;
    EXPECT_FALSE(g->broken_link) << "the group at picture " << first;
    ASSERT_FALSE(g->pictures.empty());
    EXPECT_EQ(g->pictures[0].type, I_PICTURE) << "the group at picture " << first;
    std::vector<uint32_t> numbers;
    for (const coded_picture& p : g->pictures) numbers.push_back(p.temporal_reference);
    std::vector<uint32_t> shown = numbers;
    std::sort(shown.begin(), shown.end());
    for (size_t k = 0; k < shown.size(); ++k)
      ASSERT_EQ(shown[k], k) << "the group at picture " << first << ": temporal references "
                             << testing::PrintToString(numbers);
  }
}

// Seconds (with -copyts: the file's own clock) of each white picture and each beep onset.
std::vector<double> flashes(const std::string& path) {
  run_result r = run_program_at(
      {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-copyts", "-i", path, "-map", "0:v:0", "-vf",
       "scale=64:36,signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG:file=-", "-f",
       "null", "-"});
  std::vector<double> out;
  double t = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find("pts_time:");
    if (at != std::string::npos) t = std::stod(line.substr(at + 9));
    at = line.find("YAVG=");
    if (at != std::string::npos && std::stod(line.substr(at + 5)) > 200) out.push_back(t);
  }
  return out;
}

std::vector<double> beeps(const std::string& path) {
  // Gaps in the audio's time stamps become silence, so a sample's place is its time.
  run_result r =
      run_program_at({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-copyts", "-i", path, "-map",
                      "0:a:0", "-af", "aresample=async=1:min_hard_comp=0.001:first_pts=0", "-ac",
                      "1", "-ar", "48000", "-f", "s16le", "-"});
  std::vector<double> out;
  size_t quiet = 0;
  for (size_t i = 0; i + 1 < r.out.size(); i += 2) {
    int16_t v = static_cast<int16_t>(static_cast<uint8_t>(r.out[i]) |
                                     static_cast<uint8_t>(r.out[i + 1]) << 8);
    if (std::abs(v) > 3000) {
      if (quiet > 2400) out.push_back(static_cast<double>(i / 2) / 48000);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return out;
}

struct sync_pair {
  double flash, beep;
};

// Each flash paired with the beep that starts within 0.1 s of it.
std::vector<sync_pair> sync_pairs(const std::string& path, const std::vector<double>& shown) {
  std::vector<double> b = beeps(path);
  std::vector<sync_pair> out;
  for (double f : shown) {
    auto near = std::min_element(b.begin(), b.end(), [f](double x, double y) {
      return std::fabs(x - f) < std::fabs(y - f);
    });
    if (near != b.end() && std::fabs(*near - f) < 0.1) out.push_back({f, *near});
  }
  return out;
}

class Cuts : public testing::TestWithParam<cut_case> {};

TEST_P(Cuts, KeepWholeGroupsInSyncAndTheTimeRunsOn) {
  REQUIRE_MEDIA_TOOLS();
  const cut_case& c = GetParam();
  SKIP_UNLESS_REPRESENTATIVE(std::string(c.name) == "ty_hd_open_ac3");
  std::string ts = time_code_ts(c);
  ASSERT_FALSE(ts.empty()) << "ffmpeg could not make the time-code media";
  std::string in = recording_for(c, ts);
  ASSERT_FALSE(in.empty());
  std::string out = make_temp_dir(c.name) + "/out.mpg";
  std::vector<std::string> args = {c.ty ? CHUNKMUX_PATH : PACKETMUX_PATH, "-y"};
  args.insert(args.end(), c.ranges.begin(), c.ranges.end());
  args.insert(args.end(), {in, out});
  run_result r = run_program_at(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;

  // Consumers take it whole.
  EXPECT_EQ(probe(out).errors, "");
  EXPECT_EQ(decode_errors(out), "");
  ps_report report = check_program_stream_strictly(out);
  EXPECT_TRUE(report.ok()) << format_report(report);
  ASSERT_NE(report.audio(), nullptr);
  for (const ps_stream_stats* st :
       {static_cast<const ps_stream_stats*>(&report.video), report.audio()}) {
    EXPECT_EQ(st->overflows + st->underflows + st->late_packets, 0u) << format_report(report);
  }

  // Each range where the rule puts it, to the picture and the frame.
  int64_t frame = std::strcmp(c.audio, "ac3") == 0 ? TICKS * 1536 / 48000 : TICKS * 1152 / 48000;
  std::vector<expected_range> want = expected_ranges(c, packets(ts, "v"), packets(ts, "a"), frame);
  auto got = reported_ranges(r.err);
  ASSERT_EQ(got.size(), want.size()) << r.err;
  uint32_t pictures = 0, frames = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].pictures) << "range " << i + 1 << "\n" << r.err;
    EXPECT_EQ(got[i].second, want[i].frames) << "range " << i + 1 << "\n" << r.err;
    pictures += want[i].pictures;
    frames += want[i].frames;
  }
  std::vector<packet> video = packets(out, "v"), audio = packets(out, "a");
  EXPECT_EQ(video.size(), pictures);
  EXPECT_EQ(audio.size(), frames);

  // The first group after each cut is closed in its bytes.
  std::vector<size_t> after_cuts;
  for (size_t i = 0, first = 0; i < want.size(); first += want[i++].pictures)
    if (want[i].after_cut) after_cuts.push_back(first);
  expect_closed_groups_after_cuts(out, after_cuts);

  // The pictures are shown one after another across every cut; the audio runs on but for
  // the pause before each cut's first whole frame.
  std::vector<int64_t> shown;
  for (const packet& p : video) shown.push_back(p.pts);
  std::sort(shown.begin(), shown.end());
  for (size_t i = 1; i < shown.size(); ++i)
    ASSERT_EQ(shown[i] - shown[i - 1], PICTURE) << "picture " << i;
  size_t pauses = 0;
  for (size_t i = 1; i < audio.size(); ++i) {
    int64_t step = audio[i].pts - audio[i - 1].pts;
    EXPECT_GE(step, frame) << "audio frame " << i;
    EXPECT_LT(step, 3 * frame) << "audio frame " << i;
    pauses += step != frame;
  }
  EXPECT_LE(pauses, want.size() - 1);

  // Picture and sound together in every range, as in the input. A range may begin inside a
  // beep: the sound then starts with the range's first whole frame, not with the beep (and a
  // decoder that starts afresh takes some milliseconds to reach full level).
  std::vector<double> resumes = {static_cast<double>(audio[0].pts) / TICKS};
  for (size_t i = 1; i < audio.size(); ++i)
    if (audio[i].pts - audio[i - 1].pts != frame)
      resumes.push_back(static_cast<double>(audio[i].pts) / TICKS);
  std::vector<double> out_flashes = flashes(out);
  std::vector<sync_pair> in_sync = sync_pairs(ts, flashes(ts)),
                         out_sync = sync_pairs(out, out_flashes);
  ASSERT_GE(in_sync.size(), 20u);
  double offset = in_sync[in_sync.size() / 2].beep - in_sync[in_sync.size() / 2].flash;
  for (const sync_pair& s : in_sync)
    ASSERT_NEAR(s.beep - s.flash, offset, 0.001) << "the source's own offset";
  size_t together = 0;
  for (const sync_pair& s : out_sync) {
    bool range_start = std::any_of(resumes.begin(), resumes.end(),
                                   [&s](double t) { return std::fabs(t - s.beep) < 0.015; });
    if (!range_start) {
      EXPECT_NEAR(s.beep - s.flash, offset, 0.001) << "flash at " << s.flash;
    }
    together += !range_start;
  }
  EXPECT_GE(together + want.size(), out_flashes.size());
}

INSTANTIATE_TEST_SUITE_P(TimeCode, Cuts, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<cut_case>& i) {
                           return std::string(i.param.name);
                         });

// A real broadcast (480i, 29.97 pictures a second, open groups, AC-3) cut once: consumers take
// it whole, the buffers hold, the group after the cut is closed, and the pictures run on across
// the cut (the capture's own last picture, never settled, leaves the one hole it leaves in the
// uncut conversion).
TEST(Cuts, RealBroadcastCapture) {
  REQUIRE_MEDIA_TOOLS();
  REQUIRE_CAPTURES();
  std::string capture = capture_path("ccextractor_options_480i_mpeg2_ac3_cc.ts");
  std::string out = make_temp_dir("cut_capture") + "/out.mpg";
  run_result r = run_program_at({PACKETMUX_PATH, "-y", "--cut", "2-4.5", capture, out});
  ASSERT_EQ(r.status, 0) << r.err;
  auto ranges = reported_ranges(r.err);
  ASSERT_EQ(ranges.size(), 2u) << r.err;
  EXPECT_EQ(probe(out).errors, "");
  EXPECT_EQ(decode_errors(out), "");
  ps_report report = check_program_stream_strictly(out);
  EXPECT_TRUE(report.ok()) << format_report(report);
  std::vector<packet> video = packets(out, "v"), audio = packets(out, "a");
  EXPECT_EQ(video.size(), ranges[0].first + ranges[1].first);
  EXPECT_EQ(audio.size(), ranges[0].second + ranges[1].second);
  expect_closed_groups_after_cuts(out, {ranges[0].first});
  std::vector<int64_t> shown;
  for (const packet& p : video) shown.push_back(p.pts);
  std::sort(shown.begin(), shown.end());
  for (size_t i = 1; i + 1 < shown.size(); ++i)
    ASSERT_EQ(shown[i] - shown[i - 1], 3003) << "picture " << i;
  size_t pauses = 0;
  for (size_t i = 1; i < audio.size(); ++i) {
    int64_t step = audio[i].pts - audio[i - 1].pts;
    EXPECT_GE(step, 2880) << "audio frame " << i;
    EXPECT_LT(step, 3 * 2880) << "audio frame " << i;
    pauses += step != 2880;
  }
  EXPECT_LE(pauses, 1u);
}

// Two recordings one after the other, the second's time stamps starting again: with cuts on
// both sides the range over the join follows the jump as the uncut conversion does (its
// pictures taken as missing are timed again, in the range's own shift), so nothing goes out
// too old or overfills a buffer, and the pictures run on.
TEST(Cuts, FollowATimestampJump) {
  REQUIRE_MEDIA_TOOLS();
  long_recording m = long_media("sd_ac3");
  ASSERT_FALSE(m.ts.empty());
  std::string joined = generated_media(
      "cut_join_sd_ac3.ts", "cat " + in_quotes(m.ts) + " " + in_quotes(m.ts) + " > \"$OUT\"");
  ASSERT_FALSE(joined.empty());
  std::string out = make_temp_dir("cut_jump") + "/out.mpg";
  run_result r = run_program_at(
      {PACKETMUX_PATH, "-y", "--cut", "3-6", "--cut", "12-13.5", "--cut", "25-27", joined, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("timestamps jump"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("too old"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Decoder buffer"), std::string::npos) << r.err;
  auto ranges = reported_ranges(r.err);
  ASSERT_EQ(ranges.size(), 4u) << r.err;
  EXPECT_EQ(decode_errors(out), "");
  ps_report report = check_program_stream_strictly(out);
  EXPECT_TRUE(report.ok()) << format_report(report);
  std::vector<packet> video = packets(out, "v");
  uint32_t pictures = 0;
  for (const auto& range : ranges) pictures += range.first;
  EXPECT_EQ(video.size(), pictures);
  // At the join the pictures may pause for less than an audio frame: the first recording's
  // audio runs on a little past its last picture, and the second's pictures keep their offset
  // to its audio.
  std::vector<int64_t> shown;
  for (const packet& p : video) shown.push_back(p.pts);
  std::sort(shown.begin(), shown.end());
  size_t pauses = 0;
  for (size_t i = 1; i < shown.size(); ++i) {
    int64_t step = shown[i] - shown[i - 1];
    if (step == 3003) continue;
    ++pauses;
    ASSERT_GT(step, 3003) << "picture " << i;
    ASSERT_LT(step, 3003 + 2880) << "picture " << i;
  }
  EXPECT_LE(pauses, 1u);
}

struct refused_case {
  const char* label;
  std::vector<std::string> args;  // before the input and output names
  const char* error;              // the whole message line
};

// Refused before any output is written, with status 1.
TEST(Cuts, RefusedBeforeAnyOutput) {
  const refused_case cases[] = {
      {"no dash",
       {"--keep", "5"},
       "error: --keep needs a START-END range (times in seconds or [hh:]mm:ss[.frac]), not \"5\""},
      {"letters",
       {"--cut", "a-9"},
       "error: --cut needs a start time (times in seconds or [hh:]mm:ss[.frac]), not \"a-9\""},
      {"seconds past 59",
       {"--keep", "1:60-2:00"},
       "error: --keep needs a start time (times in seconds or [hh:]mm:ss[.frac]), not "
       "\"1:60-2:00\""},
      {"bad end",
       {"--keep", "1-2:3:4:5"},
       "error: --keep needs an end time (times in seconds or [hh:]mm:ss[.frac]), not "
       "\"1-2:3:4:5\""},
      {"ten fraction digits",
       {"--keep", "1.0123456789-2"},
       "error: --keep needs a start time (times in seconds or [hh:]mm:ss[.frac]), not "
       "\"1.0123456789-2\""},
      {"end before start",
       {"--keep", "9:00-8:00"},
       "error: --keep needs an end after its start (times in seconds or [hh:]mm:ss[.frac]), not "
       "\"9:00-8:00\""},
      {"empty",
       {"--cut", "5-5"},
       "error: --cut needs a range that is not empty (times in seconds or [hh:]mm:ss[.frac]), not "
       "\"5-5\""},
      {"negative",
       {"--keep", "-1-5"},
       "error: --keep needs a start time (times in seconds or [hh:]mm:ss[.frac]), not \"-1-5\""},
      {"keep outside",
       {"--keep", "1-2", "--keep", "1:00-"},
       "error: --keep 1:00-: the recording lasts 0:03.003, so that range lies outside it"},
      {"cut outside",
       {"--cut", "3.1-4"},
       "error: --cut 3.1-4: the recording lasts 0:03.003, so that range lies outside it"},
      {"nothing left", {"--cut", "0-"}, "error: the ranges asked leave nothing of the recording"},
      {"audio only",
       {"-V", "--keep", "1-2"},
       "error: --keep and --cut cut at pictures: they cannot go with -V"},
  };
  std::string dir = make_temp_dir("cut_refused");
  for (const char* program : {PACKETMUX_PATH, CHUNKMUX_PATH}) {
    std::string in = media_path(program == std::string(PACKETMUX_PATH) ? "sd_ac3.ts" : "sample.ty");
    for (const refused_case& c : cases) {
      std::vector<std::string> args = {program};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.insert(args.end(), {in, dir + "/out.mpg"});
      run_result r = run_program_at(args);
      EXPECT_EQ(r.status, 1) << program << ": " << c.label;
      EXPECT_NE(r.err.find(std::string(c.error) + "\n"), std::string::npos)
          << program << ": " << c.label << "\n"
          << r.err;
      EXPECT_FALSE(file_exists(dir + "/out.mpg")) << program << ": " << c.label;
    }
  }
}

// The input is read twice: a pipe is refused before anything is written.
TEST(Cuts, RefuseAPipe) {
  std::string dir = make_temp_dir("cut_pipe");
  ASSERT_EQ(mkfifo((dir + "/in.ts").c_str(), 0600), 0);
  run_result r = run_program_at({"/bin/sh", "-c",
                                 "cat " + in_quotes(media_path("sd_ac3.ts")) + " > in.ts & exec " +
                                     PACKETMUX_PATH + " --keep 1- in.ts out.mpg"},
                                dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(r.err.find("error: ")),
            "error: --keep and --cut read the input twice: name an input file, not a pipe\n");
  EXPECT_FALSE(file_exists(dir + "/out.mpg"));
}

}  // namespace
