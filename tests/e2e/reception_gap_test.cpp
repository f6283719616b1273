// A reception gap in a long recording at a broadcast bit rate: transport packets lost from its
// middle, of every stream or of the video alone. The lost pictures and frames leave the
// timestamps jumping forward and the picture order counting from the wrong picture; the output
// must still keep the decoder buffers within what it announces, keep the SCR steps within the
// 0.7 s of ISO/IEC 13818-1, and hold every picture and audio frame the input still holds.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/generated_media.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"
#include "tests/tools/damage/input_damage.h"
#include "tests/tools/ps_check/ps_check.h"
#include "tests/tools/ps_check/ps_timing.h"

namespace {

constexpr int64_t MAX_SCR_STEP = 18900000;  // 27 MHz ticks: 0.7 s
constexpr uint16_t VIDEO_PID = 0x100;       // ffmpeg's PIDs in the generated media
// Audio frames a gap may cost beyond those it removes: the frame it cuts short.
constexpr size_t GAP_FRAME_COST = 1;
// Decoder complaints a gap may cause: the pictures of the group it hits, which lost their
// references, and the frame it cuts.
constexpr size_t GAP_COMPLAINT_LINES = 40;

enum class loss { all_pids, video_only };
enum class via { packetmux, chunkmux_records, chunkmux_transport };

struct gap_case {
  const char* name;
  const char* kind;  // long_media kind
  loss lost;
  size_t packets;  // the packets of the stretch from the middle on
  via program;
};

const gap_case CASES[] = {
    {"sd_ac3_600", "sd_ac3", loss::all_pids, 600, via::packetmux},
    {"sd_ac3_3000", "sd_ac3", loss::all_pids, 3000, via::packetmux},
    {"sd_ac3_video_600", "sd_ac3", loss::video_only, 600, via::packetmux},
    {"sd_ac3_600_ty", "sd_ac3", loss::all_pids, 600, via::chunkmux_records},
    {"sd_ac3_video_600_ty_transport", "sd_ac3", loss::video_only, 600, via::chunkmux_transport},
    {"sd_mp2_600", "sd_mp2", loss::all_pids, 600, via::packetmux},
    {"sd_mp2_3000", "sd_mp2", loss::all_pids, 3000, via::packetmux},
    {"sd_mp2_video_600_ty", "sd_mp2", loss::video_only, 600, via::chunkmux_records},
    {"hd_ac3_3000", "hd_ac3", loss::all_pids, 3000, via::packetmux},
    {"hd_ac3_3000_ty_transport", "hd_ac3", loss::all_pids, 3000, via::chunkmux_transport},
    {"hd_ac3_video_600", "hd_ac3", loss::video_only, 600, via::packetmux},
};

void PrintTo(const gap_case& c, std::ostream* os) {
  *os << c.name;
}

// The video packets of the stretch scrambled: the reader leaves their payload out.
void scramble_video(std::string& ts, size_t first, size_t count) {
  for (size_t i = first; i < first + count && (i + 1) * TS_PACKET_SIZE <= ts.size(); ++i) {
    uint8_t* p = reinterpret_cast<uint8_t*>(ts.data() + i * TS_PACKET_SIZE);
    if (((p[1] & 0x1F) << 8 | p[2]) == VIDEO_PID) p[3] |= 0x80;
  }
}

// The video packets of the stretch removed: the same elementary streams as scrambled ones
// leave, in a form ffmpeg reads as well.
void remove_video(std::string& ts, size_t first, size_t count) {
  std::string kept = ts.substr(0, first * TS_PACKET_SIZE);
  for (size_t i = first; i < ts.size() / TS_PACKET_SIZE; ++i) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(ts.data() + i * TS_PACKET_SIZE);
    if (i < first + count && ((p[1] & 0x1F) << 8 | p[2]) == VIDEO_PID) continue;
    kept.append(ts, i * TS_PACKET_SIZE, TS_PACKET_SIZE);
  }
  ts.swap(kept);
}

struct damaged_input {
  std::string ts;         // what the program reads (or tywrite lays out)
  std::string reference;  // the same streams, readable by ffmpeg
};

damaged_input make_damaged(const gap_case& c, const std::string& source, const std::string& dir) {
  std::string ts = read_file(source);
  size_t middle = ts.size() / TS_PACKET_SIZE / 2;
  damaged_input d{dir + "/damaged.ts", dir + "/damaged.ts"};
  std::string reference;
  if (c.lost == loss::all_pids) {
    drop_units(ts, TS_PACKET_SIZE, middle, c.packets);
  } else {
    reference = ts;
    remove_video(reference, middle, c.packets);
    scramble_video(ts, middle, c.packets);
    d.reference = dir + "/reference.ts";
    write_file(d.reference, reference);
  }
  write_file(d.ts, ts);
  return d;
}

std::string program_input(const gap_case& c, const damaged_input& d, const std::string& dir) {
  if (c.program == via::packetmux) return d.ts;
  std::string ty = dir + "/damaged.ty";
  std::vector<std::string> args = {TYWRITE_PATH, "-q"};
  // TY records hold no transport packets, scrambled or not: they lose what the reference lost.
  bool transport = c.program == via::chunkmux_transport;
  if (transport) args.push_back("--transport");
  args.insert(args.end(), {transport ? d.ts : d.reference, ty});
  run_result w = run_program_at(args);
  EXPECT_EQ(w.status, 0) << w.err;
  return ty;
}

size_t line_count(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class ReceptionGap : public testing::TestWithParam<gap_case> {};

TEST_P(ReceptionGap, KeepsTheBuffersAndTheClockAndEveryUnitLeft) {
  REQUIRE_MEDIA_TOOLS();
  const gap_case& c = GetParam();
  SKIP_UNLESS_REPRESENTATIVE(std::string(c.name) == "sd_ac3_600");
  long_recording m = long_media(c.kind);
  ASSERT_FALSE(m.ts.empty()) << "ffmpeg could not make the " << c.kind << " media";
  std::string dir = make_temp_dir(c.name);
  damaged_input d = make_damaged(c, m.ts, dir);
  std::string in = program_input(c, d, dir);
  std::string out = dir + "/out.mpg";
  std::vector<std::string> args = {c.program == via::packetmux ? PACKETMUX_PATH : CHUNKMUX_PATH,
                                   "-y"};
  if (c.program == via::chunkmux_transport) args.push_back("-3");
  args.insert(args.end(), {in, out});
  run_result r = run_program_at(args);
  ASSERT_EQ(r.status, 0) << r.err;

  ps_report report = check_program_stream_strictly(out);
  EXPECT_TRUE(report.ok()) << c.name << ":\n" << format_report(report);
  EXPECT_LE(report.max_scr_gap, MAX_SCR_STEP) << c.name;
  ASSERT_NE(report.audio(), nullptr) << c.name;

  // Every picture the input still holds, and every frame but the one the gap cuts.
  bool ac3 = std::string(m.audio_format) == "ac3";
  es_units video_in = find_video_units(extract_stream(d.reference, "0:v", "mpeg2video"));
  std::vector<uint8_t> audio_es = extract_stream(d.reference, "0:a", m.audio_format);
  es_units audio_in = ac3 ? find_ac3_units(audio_es) : find_mpeg_audio_units(audio_es);
  EXPECT_EQ(report.video.access_units, video_in.units.size()) << c.name;
  EXPECT_GE(report.audio()->access_units + GAP_FRAME_COST, audio_in.units.size()) << c.name;

  // The consumers complain only about what the gap damaged.
  std::string complaints = probe(out).errors + decode_errors(out);
  EXPECT_LE(line_count(complaints), GAP_COMPLAINT_LINES) << c.name << ":\n" << complaints;
}

INSTANTIATE_TEST_SUITE_P(Gaps, ReceptionGap, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<gap_case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
