// Decoding-time checks (late packets, PTS before DTS), the audio stamps against the frame
// durations, and the decoder buffer model: occupancy, overflow, underflow, arrival schedule.
#include <gtest/gtest.h>

#include <functional>

#include "tests/tools/ps_check/tests/ps_fixture.h"

namespace {

// Pack times and the decoder model count 27 MHz ticks, while PTS and DTS count 90 kHz ticks. Every
// crossing between the two below therefore multiplies or divides by 300.
constexpr int64_t SECOND = 27000000;  // 27 MHz ticks

// The P-STD condition leaves out the first packet of the stream, which carries those fields, so an
// edit lands on a later packet that has a neighbour in front of it.
bool stamped_video(const fixture_packet& p) {
  return p.plan.dts != NO_TIME && !p.plan.pstd;
}
bool stamped_audio(const fixture_packet& p) {
  return p.plan.pts != NO_TIME && !p.plan.pstd;
}

// `edit` receives the SCR of the chosen pack because lateness is relative to it. `late` is
// separate from `error`, since a case can fail without any packet being late.
struct late_case {
  const char* name;
  uint8_t stream_id;
  bool (*pick)(const fixture_packet&);
  std::function<void(pes_plan&, int64_t scr)> edit;
  const char* error;
  uint64_t late;  // late packets expected
};

// scr / 300 gives the SCR in 90 kHz ticks, rounded down, and 90 of those ticks make 1 ms. The last
// case moves only the PTS, so the DTS stays on time and no late packet is expected.
const late_case LATE[] = {
    {"audio PTS 1 ms before its pack's SCR", PRIVATE_STREAM_1, stamped_audio,
     [](pes_plan& p, int64_t scr) { p.pts = scr / 300 - 90; }, "ms before the pack's SCR", 1},
    {"video DTS 1 ms before its pack's SCR", VIDEO_STREAM_ID, stamped_video,
     [](pes_plan& p, int64_t scr) {
       // The PTS moves together with the DTS and stays one picture behind it. If it kept its old
       // value, the distance between the two stamps would change as well as the lateness.
       p.dts = scr / 300 - 90;
       p.pts = p.dts + PICTURE_TICKS;
     },
     "stream 0xE0: DTS", 1},
    {"PTS one tick before DTS", VIDEO_STREAM_ID, stamped_video,
     [](pes_plan& p, int64_t) { p.pts = p.dts - 1; }, "is earlier than DTS", 0},
};

// Each case starts from a fresh correct stream and damages one packet. Since `packets` has one
// entry per sector, the index k from find is also the sector number the error must name.
TEST(PsCheckTiming, LatePacketsAndPtsBeforeDts) {
  for (const late_case& c : LATE) {
    our_stream s = build_our_stream();
    size_t k = s.find(c.stream_id, c.pick);
    int64_t scr = s.packets[k].scr;
    s.rebuild(k, [&](pes_plan& p) { c.edit(p, scr); });
    ps_report r = check(s.file);
    EXPECT_TRUE(error_at(r, k, c.error)) << c.name;
    const ps_stream_stats& st = c.stream_id == VIDEO_STREAM_ID ? r.video : r.ac3;
    EXPECT_EQ(st.late_packets, c.late) << c.name;
    // The same damaged file is checked again with the timing errors switched off. The report must
    // then pass, yet the late packet must still be counted and measured.
    ps_report counted = check(s.file, {.check_timing = false});
    EXPECT_TRUE(counted.ok()) << c.name << " without timing checks:\n" << error_text(counted);
    const ps_stream_stats& cs = c.stream_id == VIDEO_STREAM_ID ? counted.video : counted.ac3;
    EXPECT_EQ(cs.late_packets, c.late) << c.name << " without timing checks";
    if (c.late) {
      // The rounding of scr / 300 shows up here: the lateness is 27000 ticks plus scr % 300. For
      // an SCR of 43886 the stamp is 146 - 90 = 56, and 43886 - 16800 = 27086.
      EXPECT_EQ(cs.max_late, scr - 300 * (scr / 300 - 90)) << c.name;
    }
  }
}

// Audio stamps that do not follow the frame durations: measured, never errors.
TEST(PsCheckTiming, AudioStampsOffTheFrameDurationsAreCounted) {
  // A packet that starts inside a split frame stamped with that frame's PTS instead of the PTS
  // of the first frame that begins in it: this stamp and the next one, measured from it.
  our_stream split = build_our_stream();
  // A pointer above 1 means that bytes of an earlier frame come before the first frame that begins
  // in the packet. Only in such a packet are the two candidate stamps different.
  size_t k = split.find(PRIVATE_STREAM_1, [](const fixture_packet& p) {
    return p.plan.pts != NO_TIME && p.plan.ac3_pointer > 1;
  });
  split.rebuild(k, [](pes_plan& p) { p.pts -= AC3_FRAME_TICKS; });
  ps_report r = check(split.file);
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(r.ac3.stamp_mismatches, 2u);
  // The stamp error is kept in 27 MHz ticks: 2880 * 300 = 864000, which is 32 ms.
  EXPECT_EQ(r.ac3.max_stamp_error, AC3_FRAME_TICKS * 300);
  bool noted = false;
  for (const std::string& n : r.notes)
    noted |= n.find("0xBD: 2 time stamps differ from the frame durations") != std::string::npos;
  EXPECT_TRUE(noted);

  // Frame durations rounded down by one 90 kHz tick: the drift grows past the tolerance of two
  // ticks from the fourth frame on.
  our_stream drift = build_our_stream();
  int64_t first = drift.packets[drift.sector_of(PRIVATE_STREAM_1, 0)].plan.pts;
  uint64_t late_frames = 0;
  int64_t worst = 0;
  for (size_t i = 0; i < drift.packets.size(); ++i) {
    const pes_plan& p = drift.packets[i].plan;
    if (p.stream_id != PRIVATE_STREAM_1 || p.pts == NO_TIME) continue;
    // The frame number comes from the stamp and not from a running count, because a payload of up
    // to 2016 bytes can begin two frames of 1536 bytes and carries a stamp for the first only.
    // rebuild changes the file but not `packets`, so p.pts is still the original value here.
    int64_t frame = (p.pts - first) / AC3_FRAME_TICKS;
    drift.rebuild(i, [&](pes_plan& q) { q.pts = first + frame * (AC3_FRAME_TICKS - 1); });
    // Frame n is stamped n ticks early: frame 2 is off by 2 and still tolerated, frame 3 is off by
    // 3 and counts.
    if (frame >= 3) ++late_frames;
    worst = std::max(worst, frame * 300);
  }
  r = check(drift.file);
  ASSERT_TRUE(r.ok()) << error_text(r);
  // Without this a fixture with too few stamped frames would make the two comparisons below pass
  // on zeros.
  EXPECT_GT(late_frames, 0u);
  EXPECT_EQ(r.ac3.stamp_mismatches, late_frames);
  EXPECT_EQ(r.ac3.max_stamp_error, worst);
}

// Pictures A (2000 bytes, packet 1) and B (3000 bytes: 2000 in packet 2, 1000 in packet 3);
// packs one second apart.
bytes picture(size_t n) {
  bytes p(n, 0x55);
  // 00 00 01 00 is the MPEG picture start code, so every buffer is one access unit. The 0x55
  // filler has no zero byte and cannot form a second start code. n must be at least 4.
  p[0] = p[1] = 0;
  p[2] = 1;
  p[3] = 0;
  return p;
}

bytes buffer_stream(int64_t dts_a, int64_t dts_b, uint16_t units) {
  bytes a = picture(2000), b = picture(3000);
  // Only a PTS is written, and it then serves as the decoding time too. The buffer size is
  // announced here alone, in the first packet of the stream.
  pes_plan p1{.pts = dts_a, .pstd = true, .pstd_units = units, .payload = a};
  pes_plan p2{.pts = dts_b, .payload = bytes(b.begin(), b.begin() + 2000)};
  // No stamp here: this packet only continues picture B, whose time was given where it began.
  pes_plan p3{.payload = bytes(b.begin() + 2000, b.end())};
  bytes f = make_sector(0, p1);
  append(f, make_sector(SECOND, p2));
  append(f, make_sector(2 * SECOND, p3));
  append(f, end_sector());
  return f;
}

struct buffer_case {
  const char* name;
  int64_t dts_a, dts_b;  // 90 kHz
  uint16_t units;        // announced buffer, 1024 bytes
  ps_check_options options;
  uint64_t max_occupancy, overflows, underflows;
  const char* error;  // "" when the file passes
  size_t error_sector;
};

// 45000, 135000 and 270000 ticks are 0.5, 1.5 and 3 s, against packs at 0, 1 and 2 s. With both
// pictures leaving at 3 s the peak is 2000 + 3000 = 5000 bytes, above 4 * 1024 = 4096. With B due
// at 1.5 s its last 1000 bytes come 500 ms late. At 1.26 MB/s the first pack needs about 1.6 ms,
// so a picture due at 1 ms is some 0.6 ms short unless the whole pack arrives at its SCR.
const buffer_case BUFFER[] = {
    {"everything decodes after the last arrival", 270000, 270000, 8, {}, 5000, 0, 0, "", 0},
    {"first picture leaves before the second arrives", 45000, 270000, 8, {}, 3000, 0, 0, "", 0},
    {"announced buffer below the peak: measured", 270000, 270000, 4, {}, 5000, 1, 0, "", 0},
    {"announced buffer below the peak: strict",
     270000,
     270000,
     4,
     {.strict_buffer = true},
     5000,
     1,
     0,
     "decoder buffer holds 5000 bytes, more than the 4096 announced",
     2},
    {"picture decodes before its last byte arrives: measured",
     45000,
     135000,
     8,
     {},
     2000,
     0,
     1,
     "",
     0},
    {"picture decodes before its last byte arrives: strict",
     45000,
     135000,
     8,
     {.strict_buffer = true},
     2000,
     0,
     1,
     "is complete only 500.",
     2},
    {"decoding 1 ms after the SCR: bytes arrive at the mux rate",
     90,
     270000,
     8,
     {.strict_buffer = true},
     3000,
     0,
     1,
     "is complete only 0.6",
     0},
    {"decoding 1 ms after the SCR: the whole pack arrives at its SCR",
     90,
     270000,
     8,
     {.strict_buffer = true, .arrival_at_scr = true},
     3000,
     0,
     0,
     "",
     0},
};

TEST(PsCheckBuffer, OccupancyOverflowAndUnderflow) {
  for (const buffer_case& c : BUFFER) {
    // The counters are compared before the error text, because without strict_buffer an overflow
    // or underflow is expected in the statistics while the report itself still passes.
    ps_report r = check(buffer_stream(c.dts_a, c.dts_b, c.units), c.options);
    EXPECT_EQ(r.video.access_units, 2u) << c.name;
    EXPECT_EQ(r.video.max_occupancy, c.max_occupancy) << c.name;
    EXPECT_EQ(r.video.buffer_at_peak, c.units * 1024u) << c.name;
    EXPECT_EQ(r.video.overflows, c.overflows) << c.name;
    EXPECT_EQ(r.video.underflows, c.underflows) << c.name;
    if (!*c.error) {
      EXPECT_TRUE(r.ok()) << c.name << ":\n" << error_text(r);
      continue;
    }
    EXPECT_TRUE(error_at(r, c.error_sector, c.error)) << c.name;
  }
}

}  // namespace
