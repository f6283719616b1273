// --dvd: the DVD-Video layout that dvdauthor takes as it stands. On 30-second recordings of
// what a DVD takes (NTSC 4:3 AC-3, NTSC 16:9 MP2, PAL 16:9 AC-3), as transport streams and as
// TY recordings: dvdauthor authors them without a warning, with a video object unit per NAV
// pack; the title lasts as long as the pictures; ffmpeg decodes the authored VOB; the
// elementary streams inside it are the source's. Recordings a DVD cannot take are refused by
// name, and what only bends a DVD's limits is warned of.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "tests/e2e/consumer_checks.h"
#include "tests/support/generated_media.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"
#include "tests/tools/ps_check/ps_check.h"

namespace {

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::string s = read_file(path);
  return {s.begin(), s.end()};
}

bool dvd_tools_present() {
  return file_exists("/usr/bin/dvdauthor") && file_exists("/usr/bin/lsdvd");
}
#define REQUIRE_DVD_TOOLS() REQUIRE_TOOL(dvd_tools_present(), "dvdauthor and lsdvd")

// dvdauthor's lines that begin with WARN or ERR (its progress lines end in carriage returns).
std::string complaints(const std::string& text) {
  std::string found;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.starts_with("WARN") || line.starts_with("ERR")) found.append(line).append("\n");
    at = end + 1;
  }
  return found;
}

// The last number that follows `key` in `text`, or -1.
double last_number_after(const std::string& text, const std::string& key) {
  size_t at = text.rfind(key);
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + key.size());
}

// What dvdauthor made of a program stream: its complaints, the video object units it found,
// the authored VOB and the length of the title as lsdvd reads it.
struct authored {
  std::string complaints;
  int units = -1;
  std::string vob;
  double title_seconds = -1;
};

authored author(const std::string& mpg, const std::string& dir, const char* format) {
  std::string env = std::string("VIDEO_FORMAT=") + format;
  run_result title =
      run_program_at({"/usr/bin/env", env, "/usr/bin/dvdauthor", "-o", dir, "-t", mpg});
  run_result toc = run_program_at({"/usr/bin/env", env, "/usr/bin/dvdauthor", "-o", dir, "-T"});
  authored a;
  a.complaints = complaints(title.err) + complaints(toc.err);
  if (title.status != 0 || toc.status != 0) a.complaints += "dvdauthor failed\n";
  a.units = static_cast<int>(last_number_after(title.err, "STAT: VOBU "));
  a.vob = dir + "/VIDEO_TS/VTS_01_1.VOB";
  run_result listing = run_program_at({"/usr/bin/lsdvd", dir});
  std::string length =
      listing.out.substr(std::min(listing.out.find("Length: "), listing.out.size()));
  if (length.size() > 19)  // "Length: hh:mm:ss.mmm"
    a.title_seconds = std::atof(length.c_str() + 8) * 3600 + std::atof(length.c_str() + 11) * 60 +
                      std::atof(length.c_str() + 14);
  return a;
}

struct dvd_case {
  const char* name;
  const char* kind;  // dvd_media kind
  bool ty;           // laid out as a TY recording by tywrite, converted by chunkmux
};

const dvd_case CASES[] = {
    {"ntsc_43_ac3_ts", "ntsc_43_ac3", false},   {"ntsc_43_ac3_ty", "ntsc_43_ac3", true},
    {"ntsc_169_mp2_ts", "ntsc_169_mp2", false}, {"ntsc_169_mp2_ty", "ntsc_169_mp2", true},
    {"pal_169_ac3_ts", "pal_169_ac3", false},   {"pal_169_ac3_ty", "pal_169_ac3", true},
};

void PrintTo(const dvd_case& c, std::ostream* os) {
  *os << c.name;
}

class DvdTitle : public testing::TestWithParam<dvd_case> {};

std::string recording_for(const dvd_case& c, const long_recording& m) {
  if (!c.ty) return m.ts;
  return generated_media(std::string(c.name) + ".ty",
                         std::string(TYWRITE_PATH) + " -q '" + m.ts + "' \"$OUT\"");
}

TEST_P(DvdTitle, DvdauthorTakesItAsItStands) {
  REQUIRE_MEDIA_TOOLS();
  REQUIRE_DVD_TOOLS();
  const dvd_case& c = GetParam();
  SKIP_UNLESS_REPRESENTATIVE(std::string(c.name) == "ntsc_169_mp2_ty");
  long_recording m = dvd_media(c.kind);
  ASSERT_FALSE(m.ts.empty()) << "ffmpeg could not make the " << c.kind << " media";
  std::string in = recording_for(c, m);
  ASSERT_FALSE(in.empty());
  std::string dir = make_temp_dir(c.name);
  std::string out = dir + "/title.mpg";
  run_result r = run_program_at({c.ty ? CHUNKMUX_PATH : PACKETMUX_PATH, "--dvd", "-y", in, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
  // Everything the output without --dvd holds, exactly: both streams, the offset, the buffers.
  check_output({m.ts, m.m2v, m.audio_es, m.audio_format, m.video_probe, m.audio_probe}, out, c.name,
               true);

  ps_report layout = check_program_stream_file(out, {.strict_buffer = true, .dvd = true});
  EXPECT_EQ(layout.nav_packs, layout.group_starts) << c.name;
  EXPECT_EQ(layout.groups_inside_packets, 0u) << c.name;
  EXPECT_EQ(layout.early_packs, 0u) << c.name;
  bool pal = std::string(c.kind).starts_with("pal");
  authored a = author(out, dir + "/disc", pal ? "PAL" : "NTSC");
  EXPECT_EQ(a.complaints, "") << c.name;
  EXPECT_EQ(a.units, static_cast<int>(layout.nav_packs)) << c.name;
  // The title lasts as long as the recording: its pictures, or the audio when that runs on
  // behind the last of them. lsdvd counts the time in frames of 25 or 30 a nominal second.
  double rate = pal ? 25 : 30000 / 1001.0;
  double frame_samples = std::string(m.audio_format) == "ac3" ? 1536 : 1152;
  double audio_end =
      static_cast<double>(layout.audio()->first_pts - layout.video.first_pts) / 90000 +
      static_cast<double>(layout.audio()->access_units) * frame_samples / 48000;
  double frames = std::max(static_cast<double>(layout.video.access_units), audio_end * rate);
  EXPECT_NEAR(a.title_seconds * (pal ? 25 : 30), frames, 1.0) << c.name;
  EXPECT_EQ(decode_errors(a.vob), "") << c.name;
  EXPECT_TRUE(extract_stream(a.vob, "0:v", "mpeg2video") == file_bytes(m.m2v)) << c.name;
  EXPECT_TRUE(extract_stream(a.vob, "0:a", m.audio_format) == file_bytes(m.audio_es)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Recordings, DvdTitle, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<dvd_case>& i) {
                           return std::string(i.param.name);
                         });

// The same cut with and without --dvd: the same streams, and dvdauthor authors the DVD one.
TEST(DvdTitle, ACutGoesOnADvdAsItIs) {
  REQUIRE_MEDIA_TOOLS();
  REQUIRE_DVD_TOOLS();
  long_recording m = dvd_media("ntsc_43_ac3");
  ASSERT_FALSE(m.ts.empty());
  std::string dir = make_temp_dir("dvd_cut");
  std::string plain = dir + "/plain.mpg", dvd = dir + "/dvd.mpg";
  for (const std::string& out : {plain, dvd}) {
    std::vector<std::string> args = {PACKETMUX_PATH, "-y", "--cut", "10-15"};
    if (out == dvd) args.push_back("--dvd");
    args.insert(args.end(), {m.ts, out});
    run_result r = run_program_at(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ps_report ours = check_program_stream_file(dvd, {.strict_buffer = true, .dvd = true});
  EXPECT_TRUE(ours.ok()) << format_report(ours);
  ps_report theirs = check_program_stream_strictly(plain);
  EXPECT_TRUE(ours.video.es == theirs.video.es);
  EXPECT_TRUE(ours.ac3.es == theirs.ac3.es);
  // dvdauthor's one complaint: the audio at the cut does not follow on from the frame before
  // it by less than a frame (the frames shown within the kept pictures go, with their times).
  authored a = author(dvd, dir + "/disc", "NTSC");
  std::string rest = a.complaints;
  size_t at = rest.find("WARN: Discontinuity of ");
  ASSERT_NE(at, std::string::npos) << rest;
  EXPECT_LT(std::atoi(rest.c_str() + at + 23), 2880) << rest;  // 90 kHz: one AC-3 frame
  for (const char* line :
       {"WARN: Discontinuity of ", "WARN: Previous sector: ", "WARN: Current sector: "}) {
    size_t from = rest.find(line);
    ASSERT_NE(from, std::string::npos) << rest;
    rest.erase(from, rest.find('\n', from) + 1 - from);
  }
  EXPECT_EQ(rest, "");
  EXPECT_EQ(a.units, static_cast<int>(ours.nav_packs));
  EXPECT_EQ(decode_errors(a.vob), "");
}

// Where the second group of pictures begins in a video elementary stream.
size_t second_group(const std::vector<uint8_t>& es) {
  const uint8_t code[] = {0x00, 0x00, 0x01, 0xB8};
  auto first = std::search(es.begin(), es.end(), code, code + 4);
  auto second = first == es.end() ? first : std::search(first + 4, es.end(), code, code + 4);
  return static_cast<size_t>(second - es.begin());
}

// A real broadcast a DVD takes (704x480 at 29.97 Hz, 4:3, AC-3 at 48 kHz, A/53 captions). The
// capture begins in an open group: its two leading B pictures refer to a picture before the
// recording, so that no decoder shows them whole, and a DVD title must begin with a closed group.
// They go, and the group goes out closed; the rest of both streams goes on the disc as it was
// broadcast, and dvdauthor takes it without a word.
TEST(DvdTitle, ARealBroadcastGoesOnADvd) {
  REQUIRE_CAPTURES();
  REQUIRE_MEDIA_TOOLS();
  REQUIRE_DVD_TOOLS();
  std::string ts = capture_path("ccextractor_options_480i_mpeg2_ac3_cc.ts");
  std::string dir = make_temp_dir("dvd_broadcast");
  std::string out = dir + "/title.mpg";
  run_result r = run_program_at({PACKETMUX_PATH, "--dvd", "-y", ts, out});
  ASSERT_EQ(r.status, 0) << r.err;
  // Its sequence header declares 10 Mbit/s, above a DVD's 9.8; it carries less.
  const std::string declared =
      "Warning: --dvd: the video declares 10.0 Mbit/s; a DVD's video has at most 9.8\n";
  size_t said = r.err.find("Warning: --dvd");
  EXPECT_EQ(r.err.substr(said == std::string::npos ? 0 : said, declared.size()), declared) << r.err;
  EXPECT_EQ(r.err.find("Warning: --dvd", said + 1), std::string::npos) << r.err;
  ps_report layout = check_program_stream_file(out, {.strict_buffer = true, .dvd = true});
  EXPECT_TRUE(layout.ok()) << format_report(layout);
  EXPECT_EQ(layout.nav_packs, layout.group_starts);
  EXPECT_EQ(layout.groups_inside_packets, 0u);

  // The cost: the two leading pictures, nothing else.
  constexpr size_t LEADING = 2;
  std::vector<uint8_t> source = extract_stream(ts, "0:v", "mpeg2video");
  std::string plain = dir + "/plain.mpg";
  ASSERT_EQ(run_program_at({PACKETMUX_PATH, "-q", "-y", ts, plain}).status, 0);
  EXPECT_EQ(layout.video.access_units + LEADING,
            check_program_stream_strictly(plain).video.access_units);
  std::vector<uint8_t>& video = layout.video.es;
  size_t ours = second_group(video), theirs = second_group(source);
  ASSERT_LT(ours, video.size());
  EXPECT_TRUE(std::equal(video.begin() + static_cast<long>(ours), video.end(),
                         source.begin() + static_cast<long>(theirs), source.end()));
  EXPECT_TRUE(layout.ac3.es == extract_stream(ts, "0:a", "ac3"));
  // The streams keep their times: the A/V offset is the input's (ffprobe too begins the video
  // at the I picture, passing over the pictures it cannot decode).
  auto [vin, ain] = first_pts(ts);
  auto [vout, aout] = first_pts(out);
  EXPECT_NEAR(aout - vout, ain - vin, 1.0 / 90000 + 1e-9);

  authored a = author(out, dir + "/disc", "NTSC");
  EXPECT_EQ(a.complaints, "");
  EXPECT_EQ(a.units, static_cast<int>(layout.nav_packs));
  EXPECT_EQ(decode_errors(a.vob), "");
}

struct refusal_case {
  const char* name;
  const char* input;   // committed media, or "sd_long" (square pixels), "mp3" (MPEG Layer III)
  const char* option;  // "" for none
  const char* message;
};

const refusal_case REFUSALS[] = {
    {"44.1 kHz audio", "sd_ac3_44k.ts", "",
     "error: --dvd: the audio is 44.1 kHz; a DVD takes 48 kHz only"},
    {"high definition", "hd_ac3.ts", "",
     "error: --dvd: the video is 1920x1080; a DVD takes 720, 704 or 352 pixels by 480 or 576 "
     "lines, or 352x240 or 352x288"},
    {"square pixels", "sd_long", "",
     "error: --dvd: the video's aspect ratio code is 1; a DVD takes 2 (4:3) or 3 (16:9) only"},
    {"MPEG audio Layer III", "mp3", "",
     "error: --dvd: the audio is MPEG Layer III; a DVD takes MPEG-1 Layer II or AC-3 only"},
    {"no video", "sd_ac3.ts", "-V", "error: --dvd: a DVD title needs the video; -V leaves it out"},
};

std::string refusal_input(const refusal_case& c) {
  std::string name = c.input;
  if (name == "sd_long") return long_media("sd_ac3").ts;
  if (name != "mp3") return media_path(name);
  return generated_media(
      "sd_4x3_mp3.ts",
      "/usr/bin/ffmpeg -nostdin -v error -y -fflags +genpts -i '" + media_path("sd.m2v") +
          "' -f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=5' -map 0:v "
          "-map 1:a -c:v copy -bsf:v mpeg2_metadata=display_aspect_ratio=4/3 -c:a libmp3lame "
          "-b:a 192k -f mpegts \"$OUT\"");
}

// What no remux makes DVD-legal is refused before anything is written, with the value named.
TEST(DvdRefusal, NamesWhatADvdCannotTake) {
  REQUIRE_MEDIA_TOOLS();
  std::string dir = make_temp_dir("dvd_refusal");
  for (const refusal_case& c : REFUSALS) {
    std::string in = refusal_input(c);
    ASSERT_FALSE(in.empty()) << c.name;
    std::string out = dir + "/out.mpg";
    std::vector<std::string> args = {PACKETMUX_PATH, "--dvd"};
    if (*c.option) args.push_back(c.option);
    args.insert(args.end(), {in, out});
    run_result r = run_program_at(args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(std::string(c.message) + "\n"), std::string::npos) << c.name << ":\n"
                                                                            << r.err;
    EXPECT_FALSE(file_exists(out)) << c.name;
  }
}

// A stream that bends a DVD's soft limits (a declared rate of 12 Mbit/s, a VBV buffer of
// 4 Mbit, groups of 60 pictures) goes out with a warning for each, and still authors.
TEST(DvdWarning, SoftLimitsAreSaidAndTheTitleIsWritten) {
  REQUIRE_MEDIA_TOOLS();
  REQUIRE_DVD_TOOLS();
  std::string ts = generated_media(
      "dvd_soft_limits.ts",
      "/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i "
      "'testsrc2=size=720x480:rate=30000/1001,noise=alls=12:allf=t' -f lavfi -i "
      "'sine=frequency=440:sample_rate=48000' -t 10 -c:v mpeg2video -b:v 4M -maxrate 12M "
      "-bufsize 4194304 -g 60 -bf 2 -aspect 16:9 -c:a ac3 -b:a 192k -f mpegts \"$OUT\"");
  ASSERT_FALSE(ts.empty());
  std::string dir = make_temp_dir("dvd_soft");
  std::string out = dir + "/out.mpg";
  std::string report = dir + "/report.json";
  run_result r = run_program_at({PACKETMUX_PATH, "--dvd", "--report", report, "-y", ts, out});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* said :
       {"Warning: --dvd: the video declares 12.0 Mbit/s; a DVD's video has at most 9.8\n",
        "Warning: --dvd: the video's VBV buffer is 512 KiB; a DVD's is at most 224 KiB\n",
        "Warning: --dvd: a group of pictures of ",
        " fields 0.0 s into the output; a DVD's has at most 36\n",
        "Warning: --dvd: 5 groups of pictures are longer than a DVD's\n"})
    EXPECT_NE(r.err.find(said), std::string::npos) << said << "in:\n" << r.err;
  // Its bursts at 12 Mbit/s need more than 10.08: the packs come faster there (said too).
  ps_report layout = check_program_stream_file(out, {.strict_buffer = true, .dvd = true});
  EXPECT_EQ(layout.error_count, layout.early_packs ? 1u : 0u) << format_report(layout);
  authored a = author(out, dir + "/disc", "NTSC");
  EXPECT_EQ(a.units, static_cast<int>(layout.nav_packs));
  if (!jq_present()) return;
  EXPECT_EQ(jq(".dvd.nav_packs", report), std::to_string(layout.nav_packs));
  EXPECT_EQ(jq(".dvd.long_groups", report), "5");
  // The checker rounds a pack's time down to a tick, the programs up: a step short of it by
  // less than a tick is fast to them only.
  double fast = std::atof(jq(".dvd.fast_packs", report).c_str());
  EXPECT_GE(fast, static_cast<double>(layout.early_packs));
  EXPECT_LE(fast, static_cast<double>(layout.early_packs) * 1.02 + 1);
  EXPECT_EQ(jq(".dvd.format_changes", report), "0");
}

// A recording whose video turns from 4:3 to 16:9 midway cannot be one title: the change is said
// where it comes (the output is still written whole).
TEST(DvdWarning, AChangeOfFormatIsSaid) {
  REQUIRE_MEDIA_TOOLS();
  long_recording narrow = dvd_media("ntsc_43_ac3");
  long_recording wide = dvd_media("ntsc_169_mp2");
  ASSERT_FALSE(narrow.ts.empty() || wide.ts.empty());
  std::string joined = generated_media(
      "dvd_43_then_169.ts", "cat '" + narrow.m2v + "' '" + wide.m2v + "' >\"$OUT.m2v\" && cat '" +
                                narrow.audio_es + "' '" + narrow.audio_es +
                                "' >\"$OUT.ac3\" && /usr/bin/ffmpeg -nostdin -v error -y -fflags "
                                "+genpts -i \"$OUT.m2v\" -i \"$OUT.ac3\" -map 0:v -map 1:a -c copy "
                                "-f mpegts \"$OUT\"; status=$?; rm -f \"$OUT.m2v\" \"$OUT.ac3\"; "
                                "exit $status");
  ASSERT_FALSE(joined.empty());
  std::string out = make_temp_dir("dvd_format_change") + "/out.mpg";
  run_result r = run_program_at({PACKETMUX_PATH, "--dvd", "-y", joined, out});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string change =
      "Warning: --dvd: the video changes to 720x480, aspect ratio code 3, 29.970 Hz ";
  size_t at = r.err.find(change);
  ASSERT_NE(at, std::string::npos) << r.err;
  double seconds = std::atof(r.err.c_str() + at + change.size());
  EXPECT_NEAR(seconds, 30, 1.5) << r.err.substr(at);
  EXPECT_NE(r.err.find(" s into the output; a DVD title keeps the format it begins with\n", at),
            std::string::npos);
  EXPECT_EQ(r.err.find("Warning: --dvd: the video changes", at + 1), std::string::npos);
}

// The DVD maximum of video (9.8 Mbit/s) with AC-3 at 384k needs more than 10.08 Mbit/s: where it
// does, the packs come faster than the rate, said once with the place, and nothing is late or
// lost.
TEST(DvdWarning, ARecordingAboveTheRateLosesNothing) {
  REQUIRE_MEDIA_TOOLS();
  REQUIRE_DVD_TOOLS();
  long_recording m = long_media("sd_ac3");
  ASSERT_FALSE(m.ts.empty());
  std::string ts = generated_media(
      "sd_ac3_long_4x3.ts", "/usr/bin/ffmpeg -nostdin -v error -y -i '" + m.ts +
                                "' -map 0 -c copy -bsf:v mpeg2_metadata=display_aspect_ratio=4/3 "
                                "-f mpegts \"$OUT\"");
  ASSERT_FALSE(ts.empty());
  std::string dir = make_temp_dir("dvd_above_rate");
  std::string out = dir + "/out.mpg";
  run_result r = run_program_at({PACKETMUX_PATH, "--dvd", "-y", ts, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("the recording needs more than a DVD's 10.08 Mbit/s; its packs come "
                       "faster there\n"),
            std::string::npos)
      << r.err;
  ps_report layout = check_program_stream_file(out, {.strict_buffer = true, .dvd = true});
  EXPECT_GT(layout.early_packs, 0u);
  ASSERT_EQ(layout.error_count, 1u) << format_report(layout);  // the first early pack
  EXPECT_NE(layout.errors[0].find("before the previous pack has arrived"), std::string::npos);
  EXPECT_TRUE(layout.video.es == extract_stream(ts, "0:v", "mpeg2video"));
  EXPECT_TRUE(layout.ac3.es == file_bytes(m.audio_es));
  authored a = author(out, dir + "/disc", "NTSC");
  EXPECT_EQ(a.complaints, "");
}

}  // namespace
