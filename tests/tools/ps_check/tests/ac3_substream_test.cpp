// The AC-3 sub-stream header of private stream 1 packets: sub-stream number, count of frames that
// begin in the packet, and the first access unit pointer, checked against the frames of the
// reassembled stream.
#include <gtest/gtest.h>

#include <functional>

#include "tests/tools/ps_check/tests/ps_fixture.h"

namespace {

// Packets of at most this many audio bytes leave some packets without a frame start.
constexpr size_t SMALL_AUDIO = 500;

// Where no frame begins, the pointer is 0 or points past the payload to the next frame.
TEST(PsCheckAc3, CorrectHeadersPassForEveryPacketSize) {
  for (size_t payload : {size_t{2016}, size_t{1536}, size_t{1537}, size_t{1535}, SMALL_AUDIO}) {
    for (bool past : {false, true}) {
      our_stream s = build_our_stream({.audio_payload = payload, .pointer_past_payload = past});
      ps_report r = check(s.file);
      std::string name = "audio payloads of " + std::to_string(payload) +
                         (past ? ", pointer past the payload" : ", pointer 0") +
                         " where no frame begins";
      EXPECT_TRUE(r.ok()) << name << ":\n" << error_text(r);
      EXPECT_TRUE(r.ac3.es == s.audio_es) << name;
      EXPECT_EQ(r.ac3.access_units, s.frame_starts.size()) << name;
    }
  }
}

bool split_frame_then_start(const fixture_packet& p) {
  return p.plan.ac3_count > 0 && p.plan.ac3_pointer > 1;
}
bool no_frame_start(const fixture_packet& p) {
  return p.plan.ac3_count == 0;
}

struct ac3_case {
  const char* name;
  bool (*pick)(const fixture_packet&);
  std::function<void(pes_plan&)> edit;
  const char* error;
};

const ac3_case CASES[] = {
    {"count one too high", split_frame_then_start, [](pes_plan& p) { p.ac3_count += 1; },
     "AC-3 sub-stream header counts"},
    {"count 0 where a frame begins", split_frame_then_start, [](pes_plan& p) { p.ac3_count = 0; },
     "AC-3 sub-stream header counts 0 frames, 1 begin in the packet"},
    {"pointer one byte early", split_frame_then_start, [](pes_plan& p) { p.ac3_pointer -= 1; },
     "AC-3 first access unit pointer"},
    {"pointer 1 where no frame begins", no_frame_start, [](pes_plan& p) { p.ac3_pointer = 1; },
     "AC-3 first access unit pointer 1, expected 1037 or 0 (no frame begins)"},
    {"count 1 where no frame begins", no_frame_start, [](pes_plan& p) { p.ac3_count = 1; },
     "AC-3 sub-stream header counts 1 frames, 0 begin in the packet"},
};

TEST(PsCheckAc3, WrongHeadersAreFound) {
  for (const ac3_case& c : CASES) {
    our_stream s = build_our_stream({.audio_payload = SMALL_AUDIO});
    size_t k = s.find(PRIVATE_STREAM_1, c.pick);
    s.rebuild(k, c.edit);
    ps_report r = check(s.file);
    EXPECT_TRUE(error_at(r, k, c.error)) << c.name;
  }
}

TEST(PsCheckAc3, OtherSubStreamIsAnErrorInOurFormatAndSkippedWhenTolerant) {
  our_stream s = build_our_stream();
  size_t k = s.sector_of(PRIVATE_STREAM_1, 1);
  uint8_t* b = s.file.data() + k * SECTOR_SIZE;
  b[14 + 9 + b[14 + 8]] = 0x81;
  ps_report strict = check(s.file);
  EXPECT_TRUE(has_error(strict, "sub-stream 0x81, expected 0x80")) << error_text(strict);
  ps_report tolerant = check(s.file, {.tolerant = true});
  EXPECT_EQ(tolerant.ac3.packets + 1, strict.ac3.packets);
  EXPECT_EQ(tolerant.ac3.payload_bytes + s.packets[k].plan.payload.size(), s.audio_es.size());
}

}  // namespace
