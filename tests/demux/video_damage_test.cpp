// Damaged video through the elementary stream layer, TY style (PES headers inside the video
// bytes): what is removed, what is kept, and what the layer says about it.
#include <gtest/gtest.h>

#include <functional>

#include "common/clock.h"
#include "common/diag.h"
#include "demux/es_stream.h"
#include "demux/video.h"
#include "tests/demux/es_harness.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

using packets = std::vector<pes_packet>;

packets sd_video() {
  return read_pes_packets(media_path("sd_ac3.ts"), 0x100);
}

std::vector<uint8_t> payload(const pes_packet& p) {
  return {p.bytes.begin() + p.header_len, p.bytes.end()};
}

// The source video with the pictures of the given packets left out.
std::vector<uint8_t> without_packets(const packets& pk, std::initializer_list<size_t> dropped) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < pk.size(); ++i) {
    if (std::find(dropped.begin(), dropped.end(), i) != dropped.end()) continue;
    std::vector<uint8_t> p = payload(pk[i]);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Offset of the first slice start code (01..AF) in a picture payload.
size_t first_slice(const std::vector<uint8_t>& b) {
  for (size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] >= 1 && b[i + 3] <= 0xAF) return i;
  return 0;
}

struct damage_case {
  const char* name;
  uint32_t flags;
  // Builds the damaged byte stream from the source packets.
  std::function<std::vector<uint8_t>(const packets&)> damage;
  // What the deliveries must equal (a prefix of it: the last picture stays buffered).
  std::function<std::vector<uint8_t>(const packets&)> expected;
  const char* message;  // must appear in the standard error
};

std::vector<uint8_t> stream_with(const packets& pk, size_t at,
                                 const std::function<void(std::vector<uint8_t>&)>& edit) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < pk.size(); ++i) {
    std::vector<uint8_t> b = pk[i].bytes;
    if (i == at) edit(b);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

std::vector<uint8_t> zeros_after_header(const packets& pk, size_t at, size_t n) {
  return stream_with(
      pk, at, [&](std::vector<uint8_t>& b) { b.insert(b.begin() + pk[at].header_len, n, 0); });
}

std::vector<uint8_t> source(const packets& pk) {
  return without_packets(pk, {});
}

const damage_case CASES[] = {
    {"one extra zero before a start code", DBG_p,
     [](const packets& pk) { return zeros_after_header(pk, 5, 1); }, source,
     "Next start code has extra padding of: 1\n"},
    {"three extra zeros", DBG_p, [](const packets& pk) { return zeros_after_header(pk, 5, 3); },
     source, "Next start code has extra padding of: 3\nStripping 17 from video frame\n"},
    {"four extra zeros are left as stuffing", DBG_p,
     [](const packets& pk) { return zeros_after_header(pk, 5, 4); },
     [](const packets& pk) {
       std::vector<uint8_t> s = source(pk);
       size_t at = 0;
       for (size_t i = 0; i < 5; ++i) at += pk[i].bytes.size() - pk[i].header_len;
       s.insert(s.begin() + static_cast<long>(at), 4, 0);
       return s;
     },
     "Stripping 14 from video frame\n"},
    {"sequence end codes between pictures", DBG_r,
     [](const packets& pk) {
       std::vector<uint8_t> out;
       for (size_t i = 0; i < pk.size(); ++i) {
         if (i % 15 == 14) out.insert(out.end(), {0, 0, 1, 0xB7});
         out.insert(out.end(), pk[i].bytes.begin(), pk[i].bytes.end());
       }
       return out;
     },
     source, "Have vid sequence end.  Stripping.  size 4.  Chunk 7\n"},
    {"rejected PES header between pictures drops the open picture", 0,
     [](const packets& pk) {
       return stream_with(pk, 10, [](std::vector<uint8_t>& b) { b[6] = 0x00; });
     },
     [](const packets& pk) { return without_packets(pk, {9}); },
     "Warning: Stream Video, PES frame didn't parse.  Chunk 7\n"},
    {"rejected PES header inside a picture drops that picture", 0,
     [](const packets& pk) {
       return stream_with(pk, 10, [&](std::vector<uint8_t>& b) {
         std::vector<uint8_t> body(b.begin() + pk[10].header_len, b.end());
         size_t cut = first_slice(body) + 4;
         cut += first_slice({body.begin() + static_cast<long>(cut), body.end()});
         std::vector<uint8_t> bad = {0, 0, 1, 0xE0, 0, 0, 0x00, 0, 0};
         b.insert(b.begin() + static_cast<long>(pk[10].header_len + cut), bad.begin(), bad.end());
       });
     },
     [](const packets& pk) { return without_packets(pk, {10}); },
     "Warning: Stream Video, PES frame didn't parse.  Chunk 7\n"},
    {"PES header longer than its unit is rejected", 0,
     [](const packets& pk) {
       return stream_with(pk, 10, [&](std::vector<uint8_t>& b) {
         // 00 00 01 E0 00 00 80 80 0A: ten header bytes claimed, a start code after nine.
         std::vector<uint8_t> bad = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 0x0A};
         b.insert(b.begin(), bad.begin(), bad.end());
       });
     },
     [](const packets& pk) { return without_packets(pk, {9}); },
     "Warning: Stream Video, PES frame didn't parse.  Chunk 7\n"},
};

TEST(VideoDamage, RemovedRepairedOrDroppedAsDesigned) {
  packets pk = sd_video();
  ASSERT_EQ(pk.size(), 90u);
  for (const damage_case& c : CASES) {
    for (size_t piece : {size_t{184}, size_t{100000}}) {
      es_harness h(INPUT_TY);
      debug_flags_scope scoped_flags(diag.debug_flags | c.flags);
      stderr_capture err;
      h.feed_video_bytes(c.damage(pk), piece);
      std::string text = err.text();
      std::vector<uint8_t> got = joined(h.video), want = c.expected(pk);
      ASSERT_LE(got.size(), want.size()) << c.name;
      EXPECT_GT(got.size() + 20000, want.size()) << c.name;  // only the last picture is held
      EXPECT_EQ(first_difference(got, want), -1) << c.name << ", pieces of " << piece;
      EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ":\n" << text;
    }
  }
}

// A picture's timestamps come from the PES header in front of it; one without PTS gets none.
TEST(VideoDamage, PictureWithoutPtsIsDeliveredWithout) {
  packets pk = sd_video();
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < 4; ++i) {
    std::vector<uint8_t> b = pk[i].bytes;
    if (i == 2) {
      std::vector<uint8_t> bare = make_pes_header(0xE0, 0, 0, 0);
      b.erase(b.begin(), b.begin() + pk[i].header_len);
      b.insert(b.begin(), bare.begin(), bare.end());
    }
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  es_harness h(INPUT_TY);
  h.feed_video_bytes(bytes, 184);
  ASSERT_EQ(h.video.size(), 3u);
  EXPECT_EQ(h.video[1].pts, pk[1].pts);
  EXPECT_EQ(h.video[2].pts, PTS_NONE);
  EXPECT_EQ(h.video[2].dts, pk[1].dts);  // the older DTS is reused
}

}  // namespace
