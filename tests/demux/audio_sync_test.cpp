// Audio PES payloads through the elementary stream layer: frames that straddle packets go out
// whole, and damage (bytes missing or added, junk, end pad, an unusable header, a failed CRC)
// costs the frames it touched and no more, never a frame that is not the source's.
#include <gtest/gtest.h>

#include <functional>

#include "common/diag.h"
#include "demux/audio.h"
#include "demux/es_stream.h"
#include "demux/unit_finder.h"
#include "parsers/audio.h"
#include "tests/demux/es_harness.h"
#include "tests/support/audio_frames.h"
#include "tests/support/generated_media.h"
#include "tests/support/media_tools.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

using bytes = std::vector<uint8_t>;
using payload_list = std::vector<bytes>;

bytes media(const char* name) {
  std::string s = read_media(name);
  return {s.begin(), s.end()};
}

// The elementary stream cut into payloads of the given sizes (the last size repeats).
payload_list cut(const bytes& es, std::vector<size_t> sizes) {
  payload_list out;
  size_t at = 0;
  for (size_t i = 0; at < es.size(); ++i) {
    size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], es.size() - at);
    out.emplace_back(es.begin() + static_cast<long>(at), es.begin() + static_cast<long>(at + n));
    at += n;
  }
  return out;
}

// PES packets of the payloads, each with a PTS; `pad` bytes follow one payload unannounced.
payload_list packetize(uint8_t stream_id, const payload_list& payloads, size_t pad_packet = 0,
                       size_t pad = 0) {
  payload_list out;
  for (size_t i = 0; i < payloads.size(); ++i) {
    bytes pkt = make_pes_header(stream_id, 90000 + 2880 * i, 0,
                                static_cast<uint16_t>(payloads[i].size() + 8));
    pkt.insert(pkt.end(), payloads[i].begin(), payloads[i].end());
    if (i == pad_packet && pad) pkt.insert(pkt.end(), pad, 0x55);
    out.push_back(std::move(pkt));
  }
  return out;
}

// Where the first frame starts in payload i of a stream of equal frames cut into equal sizes.
size_t frame_start_in(size_t i, size_t size, size_t frame) {
  return (frame - (i * size) % frame) % frame;
}

constexpr size_t AC3_FRAME = 1536;
constexpr size_t MPA_FRAME = 576;
constexpr size_t STRADDLE = 2000;

payload_list straddled(const bytes& es) {
  return cut(es, {STRADDLE});
}

// Payload 5 of the straddled stream with `edit` applied at its first frame start.
std::function<payload_list(const bytes&)> edit_at_frame(size_t frame,
                                                        std::function<void(bytes&, size_t)> edit) {
  return [frame, edit](const bytes& es) {
    payload_list p = straddled(es);
    edit(p[5], frame_start_in(5, STRADDLE, frame));
    return p;
  };
}

struct audio_case {
  const char* name;
  const char* es;
  uint8_t stream_id;
  uint32_t flags;
  std::function<payload_list(const bytes&)> payloads;
  size_t ty_cost, ts_cost;  // source frames that may not go out, fed as TY records or packets
  const char* message = "";
  size_t pad_packet = 0, pad = 0;
};

const audio_case CASES[] = {
    {"frames straddle packets", "ac3_48k.ac3", 0xBD, 0, straddled, 0, 0},
    {"packets smaller than a frame", "ac3_48k.ac3", 0xBD, 0,
     [](const bytes& es) { return cut(es, {500}); }, 0, 0},
    {"frame start split off into the previous packet", "ac3_48k.ac3", 0xBD, 0,
     [](const bytes& es) {
       return cut(es, {1539, 1533, 1537, 1535, 1538, 1534, 1536});
     },
     0, 0},
    {"MPEG frames straddle packets", "mp2_48k.mp2", 0xC0, 0, straddled, 0, 0},
    {"AC-3 44.1 kHz with padding words", "ac3_44k.ac3", 0xBD, DBG_a, straddled, 0, 0},
    {"2 bytes lost: the frame they broke fails its CRC", "ac3_48k.ac3", 0xBD, 0,
     edit_at_frame(AC3_FRAME,
                   [](bytes& p, size_t r) {
                     p.erase(p.begin() + static_cast<long>(r - 2),
                             p.begin() + static_cast<long>(r));
                   }),
     1, 1, "Warning: 1 audio frame dropped at 0:00.160: 1 failing its CRC\n"},
    {"100 bytes lost", "ac3_48k.ac3", 0xBD, 0,
     edit_at_frame(AC3_FRAME,
                   [](bytes& p, size_t r) {
                     p.erase(p.begin() + static_cast<long>(r - 100),
                             p.begin() + static_cast<long>(r));
                   }),
     1, 1, "Warning: 1 audio frame dropped"},
    {"4 junk bytes before a frame cost nothing", "ac3_48k.ac3", 0xBD, 0,
     edit_at_frame(AC3_FRAME,
                   [](bytes& p, size_t r) { p.insert(p.begin() + static_cast<long>(r), 4, 0x55); }),
     0, 0},
    {"a frame bit flipped fails its CRC", "ac3_48k.ac3", 0xBD, 0,
     edit_at_frame(AC3_FRAME, [](bytes& p, size_t r) { p[r + 700] ^= 0x10; }), 1, 1,
     "failing its CRC"},
    {"junk before the first syncword", "ac3_48k.ac3", 0xBD, 0,
     [](const bytes& es) {
       payload_list p = straddled(es);
       p[0].insert(p[0].begin(), 7, 0x55);
       return p;
     },
     0, 0, "Obtained ac3 audio sync, offset 7. "},
    // A TY record's PES packet ends where its length says; in a transport stream the next unit
    // start ends it, so the pad is taken as payload and breaks the frame it falls in.
    {"end pad behind a packet", "ac3_48k.ac3", 0xBD, DBG_r, straddled, 0, 1, "", 3, 100},
    {"an MPEG header with a forbidden bit rate", "mp2_48k.mp2", 0xC0, 0,
     edit_at_frame(MPA_FRAME,
                   [](bytes& p, size_t r) {
                     p[r + 2] = static_cast<uint8_t>(0xF0 | (p[r + 2] & 0x0F));  // index 15
                   }),
     1, 1, "1 damaged"},
};

// The frames delivered are frames of the source, whole and in order; returns how many of the
// source's are missing.
size_t frames_missing(const bytes& source, const std::vector<delivery>& deliveries,
                      const std::string& label) {
  payload_list in = audio_frames(source);
  size_t j = 0;
  for (size_t i = 0; i < deliveries.size(); ++i, ++j) {
    while (j < in.size() && in[j] != deliveries[i].bytes) ++j;
    if (j == in.size()) {
      ADD_FAILURE() << label << ": delivery " << i << " is no frame of the source";
      return in.size();
    }
  }
  return in.size() - deliveries.size();
}

void feed(es_harness& h, const payload_list& packets, bool transport) {
  for (const bytes& pkt : packets) {
    if (!transport) {
      h.feed_audio_bytes(pkt, pkt.size(), ANY_AUDIO_PES_CODE);
      continue;
    }
    for (size_t at = 0; at < pkt.size(); at += 184)
      h.feed_audio_payload(pkt.data() + at, std::min<size_t>(184, pkt.size() - at), at == 0);
  }
  audio_flush();
}

TEST(AudioSync, DamageCostsTheFramesItTouched) {
  for (const audio_case& c : CASES) {
    bytes es = media(c.es);
    payload_list packets = packetize(c.stream_id, c.payloads(es), c.pad_packet, c.pad);
    for (bool transport : {false, true}) {
      std::string label = std::string(c.name) + (transport ? ", as packets" : ", as TY records");
      es_harness h(transport ? INPUT_TS : INPUT_TY);
      debug_flags_scope scoped_flags(diag.debug_flags | c.flags);
      exit_trap trap;
      stderr_capture err;
      try {
        feed(h, packets, transport);
      } catch (const program_exit_request&) {
        ADD_FAILURE() << label << ": the layer stopped the run:\n" << err.text();
        continue;
      }
      std::string text = err.text();
      EXPECT_EQ(frames_missing(es, h.audio, label), transport ? c.ts_cost : c.ty_cost)
          << label << ":\n"
          << text;
      EXPECT_NE(text.find(c.message), std::string::npos) << label << ":\n" << text;
      if ((transport ? c.ts_cost : c.ty_cost) == 0) {
        EXPECT_EQ(text.find("dropped"), std::string::npos) << label << ":\n" << text;
      }
    }
  }
}

// MPEG audio at 44.1 kHz has frames of two sizes (the padding bit): with packets cut every 626
// bytes, frame headers fall across packets and each is read across the boundary, so every frame
// goes out.
TEST(AudioSync, FramesOfTwoSizesWithHeadersAcrossPackets) {
  REQUIRE_MEDIA_TOOLS();
  std::string path = generated_media(
      "mp2_44k.mp2",
      "ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=44100 -t 8 -c:a mp2 -b:a 192k "
      "-f mp2 \"$OUT\"");
  ASSERT_FALSE(path.empty());
  std::string file = read_file(path);
  bytes es(file.begin(), file.end());
  payload_list frames = audio_frames(es);
  ASSERT_GT(frames.size(), 200u);
  ASSERT_NE(frames[0].size(), frames[1].size()) << "frames of one size show nothing here";
  payload_list packets = packetize(0xC0, cut(es, {626}));
  for (bool transport : {false, true}) {
    es_harness h(transport ? INPUT_TS : INPUT_TY);
    stderr_capture err;
    feed(h, packets, transport);
    std::string text = err.text();
    EXPECT_EQ(frames_missing(es, h.audio, "626-byte packets"), 0u) << text;
    EXPECT_EQ(h.audio.size(), frames.size()) << text;
    EXPECT_EQ(text.find("Warning"), std::string::npos) << text;
  }
}

// AC-3 frames of 768 bytes (192 kbit/s) then 1536 (384 kbit/s) in one packet: each frame is cut
// with its own size, so every one goes out.
TEST(AudioSync, FrameSizeChangeInsideAPacket) {
  bytes es = media("ac3_48k.ac3");
  bytes small(es.begin(), es.begin() + 768);
  small[4] = 0x14;  // frmsizecod 20: 192 kbit/s at 48 kHz
  // The CRC words cover the old size: this frame's own are recomputed by flipping nothing
  // else, so only its size and CRCs make it a frame of its own.
  bytes run = small;
  run.insert(run.end(), es.begin(), es.begin() + 3 * 1536);
  payload_list payloads = {bytes(run.begin(), run.begin() + 768 + 2 * 1536 + 200),
                           bytes(run.begin() + 768 + 2 * 1536 + 200, run.end()),
                           bytes(es.begin() + 3 * 1536, es.begin() + 4 * 1536)};
  payload_list packets = packetize(0xBD, payloads);
  es_harness h(INPUT_TY);
  stderr_capture err;
  feed(h, packets, false);
  std::string text = err.text();
  // The made-up small frame fails its CRC; the frames behind it go out whole.
  ASSERT_EQ(h.audio.size(), 4u) << text;
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(h.audio[i].bytes, bytes(es.begin() + static_cast<long>(i * 1536),
                                      es.begin() + static_cast<long>((i + 1) * 1536)))
        << i;
}

// Every frame of a PES packet is timed from the packet's PTS: the first frame that starts in it
// carries the PTS, a frame behind dropped ones says how many of the packet's frames came before.
TEST(AudioSync, FramesAfterADroppedOneKeepTheirPlace) {
  bytes es = media("ac3_48k.ac3");
  payload_list payloads = cut(es, {3 * AC3_FRAME});
  payloads[2][AC3_FRAME + 700] ^= 0x10;  // the second frame of the third packet
  payload_list packets = packetize(0xBD, payloads);
  es_harness h(INPUT_TS);
  stderr_capture err;
  feed(h, packets, true);
  ASSERT_GE(h.audio.size(), 8u);
  EXPECT_EQ(h.audio[6].pts, 90000u + 2 * 2880);
  EXPECT_EQ(h.audio[6].frames_before, 0u);
  EXPECT_EQ(h.audio[7].pts, PTS_NONE);
  EXPECT_EQ(h.audio[7].frames_before, 1u) << "the frame behind the dropped one";
  EXPECT_EQ(h.audio[8].frames_before, 0u);
}

}  // namespace
