// The analog layout of a real broadcast with A/53 captions: the caption data leaves the video
// (and nothing else does), and every valid pair of fields 1 and 2 comes as a caption or XDS
// record behind the picture record of its display rank, at its picture's display time. The
// source's pairs, pictures and times are read by the test's own scan of the video ffmpeg
// extracts and by ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/caption_data.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"
#include "tests/tools/ty_writer/tests/ty_scan.h"
#include "tests/tools/ty_writer/tests/writer_fixture.h"

namespace {

constexpr size_t PACKET = 188;
constexpr uint8_t VALID_FIELD_1 = 0xFC;  // marker bits, cc_valid, cc_type 0
constexpr uint8_t VALID_FIELD_2 = 0xFD;
constexpr uint8_t INVALID_FIELD_1 = 0xF8;  // cc_valid cleared

// A pair as the caption list has it: "WHEN FIELD HEX".
std::string pair_line(int64_t when, int field, const uint8_t data[2]) {
  char text[64];
  std::snprintf(text, sizeof text, "%lld %d %02x%02x", static_cast<long long>(when), field,
                unsigned(data[0]), unsigned(data[1]));
  return text;
}

int64_t record_time(int64_t pts) {
  return int64_t(DEFAULT_TIME_BASE_NS) + pts * 100000 / 9;
}

struct shown_picture {
  int64_t pts;
  std::vector<a53_pair> pairs;
};

// A source and its video as ffmpeg extracts it.
struct source_files {
  std::string ts;
  std::string m2v;
};

// The source's pictures in display order (by their PTS) with the pairs of their cc_data.
std::vector<shown_picture> pictures_shown(const source_files& src) {
  const std::string& ts = src.ts;
  std::vector<std::vector<a53_pair>> pairs = a53_pairs_by_picture(read_file(src.m2v));
  std::vector<int64_t> times = picture_times(ts);
  EXPECT_EQ(times.size(), pairs.size()) << ts << ": ffprobe's pictures against the scan's";
  std::vector<size_t> order(std::min(times.size(), pairs.size()));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return times[a] < times[b]; });
  std::vector<shown_picture> shown;
  for (size_t n : order) shown.push_back({times[n], pairs[n]});
  return shown;
}

// The caption and XDS records behind each picture record, in record order; those in front of
// the first picture record come first, as picture "-1".
std::vector<std::vector<std::string>> caption_records(const std::vector<scan_chunk>& chunks) {
  std::vector<std::vector<std::string>> groups(1);
  for (const scan_chunk& c : chunks)
    for (const scan_record& r : c.records) {
      bool picture = r.type == 0xE0 && (r.subtype == 8 || r.subtype == 0xA || r.subtype == 0xB);
      if (picture) groups.emplace_back();
      if (r.type != 1 && r.type != 2) continue;
      std::string form = r.pair_in_size && r.subtype == 0xE ? "" : " (with a payload)";
      groups.back().push_back(pair_line(int64_t(r.time), r.type, r.pair) + form);
    }
  return groups;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text.append(l).append("\n");
  return text;
}

// Where the records behind the picture records first differ from the pairs of the pictures
// shown in that rank; "" when they do not.
std::string first_misplaced(const std::vector<shown_picture>& shown,
                            const std::vector<std::vector<std::string>>& groups) {
  if (!groups.front().empty())
    return "records in front of the first picture:\n" + joined(groups[0]);
  if (groups.size() != shown.size() + 1)
    return std::to_string(groups.size() - 1) + " picture records, " + std::to_string(shown.size()) +
           " pictures in the source";
  for (size_t k = 0; k < shown.size(); ++k) {
    std::vector<std::string> want;
    for (const a53_pair& p : shown[k].pairs)
      want.push_back(pair_line(record_time(shown[k].pts), p.field, p.data));
    if (want == groups[k + 1]) continue;
    return "behind picture record " + std::to_string(k) + ", expected:\n" + joined(want) +
           "actual:\n" + joined(groups[k + 1]);
  }
  return "";
}

// The caption list of the pictures shown: "PTS FIELD HEX" a pair.
std::vector<std::string> listed(const std::vector<shown_picture>& shown) {
  std::vector<std::string> lines;
  for (const shown_picture& s : shown)
    for (const a53_pair& p : s.pairs) lines.push_back(pair_line(s.pts, p.field, p.data));
  return lines;
}

std::vector<std::string> listed(const ty_write_summary& s) {
  std::vector<std::string> lines;
  for (const ty_caption_line& c : s.caption_pairs)
    lines.push_back(pair_line(int64_t(c.pts), c.pair.field, c.pair.data));
  return lines;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "" when the lists are equal, otherwise the first line that differs.
std::string first_line_difference(const std::vector<std::string>& want,
                                  const std::vector<std::string>& got) {
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  if (i == want.size() && i == got.size()) return "";
  std::string text = "line " + std::to_string(i) + ": expected \"";
  text.append(i < want.size() ? want[i] : "(none)").append("\", actual \"");
  text.append(i < got.size() ? got[i] : "(none)").append("\"");
  return text;
}

uint32_t pairs_of_field(const std::vector<shown_picture>& shown, int field) {
  uint32_t n = 0;
  for (const shown_picture& s : shown)
    for (const a53_pair& p : s.pairs) n += p.field == field;
  return n;
}

// Changes the first construct with flags `from` in the cc_data block at `at` (its start code)
// when the block lies in one transport packet; true when it did.
bool edit_construct(std::string& ts, size_t at, uint8_t from, uint8_t to) {
  if (at + 12 > ts.size()) return false;
  size_t count = uint8_t(ts[at + 9]) & 0x1F;
  size_t in_packet = at % PACKET;
  if (in_packet < 4 || in_packet + 12 + 3 * count > PACKET) return false;
  for (size_t k = 0; k < count; ++k) {
    char& flags = ts[at + 11 + 3 * k];
    if (uint8_t(flags) != from) continue;
    flags = char(to);
    return true;
  }
  return false;
}

// The capture with constructs changed in place, in turn: a picture's field 2 pair made a second
// pair of field 1, the next picture's field 1 pair made invalid, the next one's left alone.
std::string with_edited_constructs(const std::string& capture, const std::string& dir) {
  std::string ts = read_file(capture);
  const std::string cc_data("\0\0\1\xB2GA94\3", 9);
  int turn = 0;
  for (size_t at = ts.find(cc_data); at != std::string::npos; at = ts.find(cc_data, at + 1)) {
    bool done = turn == 2 || edit_construct(ts, at, turn == 0 ? VALID_FIELD_2 : VALID_FIELD_1,
                                            turn == 0 ? VALID_FIELD_1 : INVALID_FIELD_1);
    if (done) turn = (turn + 1) % 3;
  }
  std::string path = dir + "/edited.ts";
  write_file(path, ts);
  return path;
}

struct analog_case {
  const char* name;
  const char* audio;  // of the captioned broadcast: "ac3" or "mp2"
  bool standalone_audio;
  bool edited;  // constructs changed by with_edited_constructs
};

const analog_case CASES[] = {
    {"as_broadcast", "ac3", false, false},
    {"standalone_mp2", "mp2", true, false},
    {"two_pairs_of_a_field_and_invalid_ones", "ac3", false, true},
};

void PrintTo(const analog_case& c, std::ostream* os) {
  *os << c.name;
}

// The case's source, its video extracted into `dir`; empty paths when ffmpeg failed.
source_files case_source(const analog_case& c, const std::string& dir) {
  std::string ts = captioned_broadcast(c.audio);
  if (ts.empty()) return {};
  if (c.edited) ts = with_edited_constructs(ts, dir);
  std::vector<uint8_t> video = extract_stream(ts, "0:v", "mpeg2video");
  if (video.empty()) return {};
  write_file(dir + "/source.m2v", std::string(video.begin(), video.end()));
  return {ts, dir + "/source.m2v"};
}

bool has_picture_with(const std::vector<shown_picture>& shown, int field, size_t pairs) {
  return std::any_of(shown.begin(), shown.end(), [&](const shown_picture& s) {
    return size_t(std::count_if(s.pairs.begin(), s.pairs.end(),
                                [&](const a53_pair& p) { return p.field == field; })) == pairs;
  });
}

class AnalogCaptions : public testing::TestWithParam<analog_case> {};

TEST_P(AnalogCaptions, PairsFollowThePictureRecordOfTheirDisplayRank) {
  REQUIRE_MEDIA_TOOLS();
  REQUIRE_CAPTURES();
  const analog_case& c = GetParam();
  std::string dir = make_temp_dir(c.name);
  source_files src = case_source(c, dir);
  ASSERT_FALSE(src.m2v.empty()) << c.name << ": ffmpeg could not make the source";
  std::vector<shown_picture> shown = pictures_shown(src);
  ASSERT_TRUE(has_picture_with(shown, 1, 1) && has_picture_with(shown, 2, 1)) << c.name;
  if (c.edited) {
    ASSERT_TRUE(has_picture_with(shown, 1, 2)) << "no picture with two pairs of field 1";
    ASSERT_TRUE(has_picture_with(shown, 1, 0)) << "no picture without a pair of field 1";
  }
  ty_write_options o;
  o.analog_captions = true;
  o.standalone_audio = c.standalone_audio;
  recording r = write_scanned_from(src.ts, o);
  EXPECT_EQ(first_misplaced(shown, caption_records(r.chunks)), "") << c.name;
  EXPECT_EQ(r.summary.cc_pairs_field1, pairs_of_field(shown, 1)) << c.name;
  EXPECT_EQ(r.summary.cc_pairs_field2, pairs_of_field(shown, 2)) << c.name;
  EXPECT_EQ(first_line_difference(listed(shown), listed(r.summary)), "") << c.name;
  // The video is the source's less exactly its caption data.
  std::string m2v = read_file(src.m2v);
  std::string want = without_a53_captions(m2v);
  EXPECT_LT(want.size(), m2v.size()) << c.name;
  EXPECT_EQ(first_difference(want, scan_video_es(r.chunks)), "") << c.name;
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(RealBroadcast, AnalogCaptions, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<analog_case>& i) {
                           return std::string(i.param.name);
                         });

TEST(AnalogCaptionsCli, TywriteListsAndCountsThePairsItWrote) {
  REQUIRE_MEDIA_TOOLS();
  REQUIRE_CAPTURES();
  std::string dir = make_temp_dir("tywrite_caption_list");
  source_files src = case_source(CASES[0], dir);
  ASSERT_FALSE(src.m2v.empty()) << "ffmpeg could not extract the video";
  run_result r = run_program_at(
      {TYWRITE_PATH, "--analog-captions", "--caption-list", "pairs.txt", src.ts, "rec.ty"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<shown_picture> shown = pictures_shown(src);
  EXPECT_EQ(first_line_difference(listed(shown), lines_of(read_file(dir + "/pairs.txt"))), "");
  std::string counts = "cc_pairs_field1=";
  counts.append(std::to_string(pairs_of_field(shown, 1))).append("\ncc_pairs_field2=");
  counts.append(std::to_string(pairs_of_field(shown, 2))).append("\n");
  EXPECT_NE(r.out.find(counts), std::string::npos) << r.out;
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

TEST(AnalogCaptionsCli, MadeUpCaptionsCannotComeWithThem) {
  ty_write_options o;
  o.analog_captions = o.captions = true;
  std::string dir = make_temp_dir("tywrite_both_captions");
  std::string error;
  EXPECT_FALSE(ty_write(media_path("sd_ac3.ts"), dir + "/rec.ty", o, &error));
  EXPECT_EQ(error, "made-up and analog captions both fill the records");
  EXPECT_FALSE(file_exists(dir + "/rec.ty"));
  std::filesystem::remove_all(dir);
}

}  // namespace
