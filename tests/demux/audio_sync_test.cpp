// Audio PES payloads through the elementary stream layer: frames that straddle packets,
// syncword skew repairs, junk, end pad and tossed packets.
#include <gtest/gtest.h>

#include <functional>

#include "common/diag.h"
#include "demux/audio.h"
#include "demux/es_stream.h"
#include "tests/demux/es_harness.h"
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

// All payloads but the last, which waits for a following start code.
bytes all_but_last(const payload_list& p) {
  bytes out;
  for (size_t i = 0; i + 1 < p.size(); ++i) out.insert(out.end(), p[i].begin(), p[i].end());
  return out;
}

// Where the first frame starts in payload i of an AC-3 48 kHz stream cut into equal sizes.
size_t frame_start_in(size_t i, size_t size, size_t frame) {
  return (frame - (i * size) % frame) % frame;
}

struct audio_case {
  const char* name;
  const char* es;
  uint8_t stream_id;
  uint32_t code;
  uint32_t flags;
  // Damaged payloads, and the bytes the deliveries must equal.
  std::function<payload_list(const bytes&)> damage;
  std::function<bytes(const bytes&)> expected;
  size_t pad_packet = 0, pad = 0;
  const char* message = "";
};

constexpr size_t AC3_FRAME = 1536;
constexpr size_t STRADDLE = 2000;

payload_list straddled(const bytes& es) {
  return cut(es, {STRADDLE});
}
bytes straddled_source(const bytes& es) {
  return all_but_last(straddled(es));
}

// Payload 5 of the straddled AC-3 stream with `edit` applied at its first frame start.
std::function<payload_list(const bytes&)> edit_at_frame(std::function<void(bytes&, size_t)> edit) {
  return [edit](const bytes& es) {
    payload_list p = straddled(es);
    edit(p[5], frame_start_in(5, STRADDLE, AC3_FRAME));
    return p;
  };
}

// The straddled source with the `n` bytes before payload 5's first frame replaced.
std::function<bytes(const bytes&)> replaced_before_frame(
    size_t n, std::function<bytes(const bytes&, size_t)> with) {
  return [n, with](const bytes& es) {
    bytes s = straddled_source(es);
    size_t r = 5 * STRADDLE + frame_start_in(5, STRADDLE, AC3_FRAME);
    bytes w = with(es, r);
    std::copy(w.begin(), w.end(), s.begin() + static_cast<long>(r - n));
    return s;
  };
}

const audio_case CASES[] = {
    {"frames straddle packets", "ac3_48k.ac3", 0xBD, AC3_PES_CODE, 0, straddled, straddled_source},
    {"packets smaller than a frame", "ac3_48k.ac3", 0xBD, AC3_PES_CODE, 0,
     [](const bytes& es) { return cut(es, {500}); },
     [](const bytes& es) { return all_but_last(cut(es, {500})); }},
    {"syncword 2 bytes early: inserted, not zeroed", "ac3_48k.ac3", 0xBD, AC3_PES_CODE, DBG_a,
     edit_at_frame([](bytes& p, size_t r) {
       p.erase(p.begin() + static_cast<long>(r - 2), p.begin() + static_cast<long>(r));
     }),
     replaced_before_frame(2,
                           [](const bytes&, size_t) {
                             return bytes{0x0B, 0x77};
                           }),
     0, 0, "audio syncword skew: Inserting 2 at pos "},
    {"syncword 100 bytes early: inserted, first two zeroed", "ac3_48k.ac3", 0xBD, AC3_PES_CODE,
     DBG_a, edit_at_frame([](bytes& p, size_t r) {
       p.erase(p.begin() + static_cast<long>(r - 100), p.begin() + static_cast<long>(r));
     }),
     replaced_before_frame(100,
                           [](const bytes& es, size_t r) {
                             bytes w(es.begin() + static_cast<long>(r),
                                     es.begin() + static_cast<long>(r + 100));
                             w[0] = w[1] = 0;
                             return w;
                           }),
     0, 0, "audio syncword skew: Inserting 100 at pos "},
    {"syncword 4 bytes late: deleted", "ac3_48k.ac3", 0xBD, AC3_PES_CODE, DBG_a,
     edit_at_frame([](bytes& p, size_t r) { p.insert(p.begin() + static_cast<long>(r), 4, 0x55); }),
     straddled_source, 0, 0, "audio syncword skew: Deleting 4 at pos "},
    {"junk before the first syncword", "ac3_48k.ac3", 0xBD, AC3_PES_CODE, 0,
     [](const bytes& es) {
       payload_list p = straddled(es);
       p[0].insert(p[0].begin(), 7, 0x55);
       return p;
     },
     straddled_source, 0, 0, "Obtained ac3 audio sync, offset 7. "},
    {"end pad behind a packet", "ac3_48k.ac3", 0xBD, AC3_PES_CODE, DBG_r, straddled,
     straddled_source, 3, 100, "Warning: PES payload had 100 bytes end pad.  "},
    {"frame start split off into the previous packet", "ac3_48k.ac3", 0xBD, AC3_PES_CODE, 0,
     [](const bytes& es) {
       return cut(es, {1539, 1533, 1537, 1535, 1538, 1534, 1536});
     },
     [](const bytes& es) {
       return all_but_last(cut(es, {1539, 1533, 1537, 1535, 1538, 1534, 1536}));
     }},
    {"MPEG frames straddle packets", "mp2_48k.mp2", 0xC0, MPEG_AUDIO_PES_CODE, 0, straddled,
     straddled_source},
    {"AC-3 44.1 kHz with padding words", "ac3_44k.ac3", 0xBD, AC3_PES_CODE, DBG_a, straddled,
     straddled_source},
};

TEST(AudioSync, StraddlingSkewJunkAndPad) {
  for (const audio_case& c : CASES) {
    bytes es = media(c.es);
    payload_list payloads = c.damage(es);
    payload_list packets = packetize(c.stream_id, payloads, c.pad_packet, c.pad);
    // Transport style: 184 bytes at a time; TY style: one whole packet per append.
    for (size_t piece : {size_t{184}, size_t{0}}) {
      es_harness h(piece ? INPUT_TS : INPUT_TY);
      debug_flags_scope scoped_flags(diag.debug_flags | c.flags);
      exit_trap trap;
      stderr_capture err;
      try {
        for (const bytes& pkt : packets)
          h.feed_audio_bytes(pkt, piece ? piece : pkt.size(), c.code);
      } catch (const program_exit_request&) {
        ADD_FAILURE() << c.name << ": the layer stopped the run:\n" << err.text();
        continue;
      }
      std::string text = err.text();
      bytes got = joined(h.audio), want = c.expected(es);
      EXPECT_EQ(got.size(), want.size()) << c.name << ", pieces of " << piece;
      EXPECT_EQ(first_difference(got, want), -1) << c.name << ", pieces of " << piece;
      EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ":\n" << text;
    }
  }
}

}  // namespace

namespace {

// The remainder after a packet whose frame header does not parse: kept for TY input, cleared
// for transport input; either way the packet is tossed with the header's reason.
TEST(AudioSync, TossedHeaderKeepsRemainderOnlyForTy) {
  bytes es = media("mp2_48k.mp2");
  payload_list payloads = straddled(es);
  size_t r = frame_start_in(5, STRADDLE, 576);
  payloads[5][r + 2] = static_cast<uint8_t>(0xF0 | (payloads[5][r + 2] & 0x0F));  // index 15
  payload_list packets = packetize(0xC0, payloads);
  for (input_type_code input : {INPUT_TY, INPUT_TS}) {
    es_harness h(input);
    stderr_capture err;
    for (size_t i = 0; i <= 5; ++i)
      h.feed_audio_bytes(packets[i], packets[i].size(), MPEG_AUDIO_PES_CODE);
    uint32_t before = astream.remainder;
    EXPECT_EQ(before, r);
    h.feed_audio_bytes({0, 0, 1, 0xC0}, 4, MPEG_AUDIO_PES_CODE);
    std::string text = err.text();
    EXPECT_EQ(h.audio.size(), 5u);
    EXPECT_EQ(astream.remainder, input == INPUT_TY ? before : 0u)
        << (input == INPUT_TY ? "TY" : "TS");
    EXPECT_NE(text.find("Warning: Tossing mpeg audio frame with Bitrate index out of bounds. "
                        "length 2014. "),
              std::string::npos)
        << text;
  }
}

// AC-3 frames of 768 bytes (192 kbit/s) then 1536 (384 kbit/s) in one packet: the walk over
// the frames counts each frame with its own size, so the next packet lines up.
TEST(AudioSync, FrameSizeChangeInsideAPacket) {
  bytes es = media("ac3_48k.ac3");
  bytes small(es.begin(), es.begin() + 768);
  small[4] = 0x14;  // frmsizecod 20: 192 kbit/s at 48 kHz
  bytes run = small;
  run.insert(run.end(), es.begin(), es.begin() + 3 * 1536);
  payload_list payloads = {bytes(run.begin(), run.begin() + 768 + 2 * 1536 + 200),
                           bytes(run.begin() + 768 + 2 * 1536 + 200, run.end()),
                           bytes(es.begin() + 3 * 1536, es.begin() + 4 * 1536)};
  payload_list packets = packetize(0xBD, payloads);
  es_harness h(INPUT_TY);
  debug_flags_scope scoped_flags(diag.debug_flags | DBG_a);
  stderr_capture err;
  for (const bytes& p : packets) h.feed_audio_bytes(p, p.size(), AC3_PES_CODE);
  std::string text = err.text();
  EXPECT_EQ(text.find("skew"), std::string::npos) << text;
  EXPECT_EQ(joined(h.audio), run);
}

}  // namespace
