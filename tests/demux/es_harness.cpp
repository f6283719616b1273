/*
 * Feeds video and audio into the demuxer's shared streams, vstream and astream, and records what
 * they hand out. The constructor resets the shared state and points both streams at one recording
 * callback, so a harness must exist before a test touches the streams. The feed methods append
 * bytes and run the processing that cuts units. On top of them, feed_ts_file takes a transport
 * stream apart, and run_discovery_and_main_pass feeds it twice, putting the saved stream state
 * back in between.
 */
#include "tests/demux/es_harness.h"

#include <algorithm>

#include "common/diag.h"
#include "demux/audio.h"
#include "demux/es_stream.h"
#include "demux/offset.h"
#include "demux/pes.h"
#include "demux/video.h"
#include "parsers/video.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

constexpr size_t TS_PAYLOAD = 184;

// The context must be the vector that the constructor set as deliver_ctx. The bytes are copied, so
// a recorded delivery does not depend on the unit's memory afterwards.
bool capture(void* context, const es_unit& unit) {
  auto* list = static_cast<std::vector<delivery>*>(context);
  list->push_back({{unit.bytes, unit.bytes + unit.count},
                   unit.pts,
                   unit.dts,
                   unit.frames_before,
                   unit.storage != nullptr});
  return true;
}

uint32_t fixed_position() {
  return 7;
}

}  // namespace

es_harness::es_harness(input_type_code input_type) {
  diag.reset();
  demux.reset();
  video_parser.reset();
  cfg.input_type = input_type;
  reader.position = fixed_position;
  reader.position_unit = input_type == INPUT_TS ? "Packet" : "Chunk";
  demux.cfg = &cfg;
  demux.reader = &reader;
  es_create_streams();
  vstream.deliver = capture;
  vstream.deliver_ctx = &video;
  astream.deliver = capture;
  astream.deliver_ctx = &audio;
}

// demux holds pointers to cfg and reader, so it is reset while these members still exist.
es_harness::~es_harness() {
  demux.reset();
}

// Processing runs after each piece, so units can be cut between pieces: 400 bytes at 184 go in as
// 184, 184 and 32. The piece size must be above zero or the loop never advances.
void es_harness::feed_video_bytes(const std::vector<uint8_t>& bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    size_t n = std::min(piece, bytes.size() - at);
    es_append(vstream, bytes.data() + at, static_cast<uint32_t>(n));
    video_process();
  }
}

void es_harness::feed_video_pes(const pes_packet& pkt) {
  uint16_t headlen = 0;
  parse_pes_header(vstream, pkt.bytes.data(), static_cast<uint32_t>(pkt.bytes.size()), &headlen,
                   nullptr);
  std::vector<uint8_t> payload(pkt.bytes.begin() + headlen, pkt.bytes.end());
  feed_video_bytes(payload, TS_PAYLOAD);
}

void es_harness::feed_audio_bytes(const std::vector<uint8_t>& bytes, size_t piece, uint32_t code) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    size_t n = std::min(piece, bytes.size() - at);
    es_append(astream, bytes.data() + at, static_cast<uint32_t>(n));
    while (audio_step(code)) {
    }
  }
}

void es_harness::feed_audio_payload(const uint8_t* payload, size_t n, bool unit_start) {
  // The packet in front is completed before the append, so the new packet's bytes cannot count
  // towards it.
  if (unit_start) audio_unit_complete();
  es_append(astream, payload, static_cast<uint32_t>(n));
}

std::vector<uint8_t> joined(const std::vector<delivery>& deliveries) {
  std::vector<uint8_t> out;
  for (const delivery& d : deliveries) out.insert(out.end(), d.bytes.begin(), d.bytes.end());
  return out;
}

std::vector<uint8_t> whole_packets(const std::vector<pes_packet>& packets) {
  std::vector<uint8_t> out;
  for (const pes_packet& p : packets) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}

// A result of -1 also comes when one run is the beginning of the other, as with {1, 2} and {1, 2,
// 3}, so compare the sizes as well.
long first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return -1;
}

namespace {

struct pid_feed {
  std::vector<uint8_t> pes;  // the PES packet being gathered (TY style)
  // Payloads ahead of the PID's first unit start are dropped, as they belong to a packet whose
  // beginning was not seen.
  bool started = false;
};

bool discovered() {
  return offsets.datarate_done;
}

void deliver_whole_pes(es_harness& h, const ts_source& src, bool video, std::vector<uint8_t>& pes) {
  if (pes.empty()) return;
  if (video)
    h.feed_video_bytes(pes, pes.size());
  else
    h.feed_audio_bytes(pes, pes.size(), src.audio_code);
  pes.clear();
}

void feed_transport_payload(es_harness& h, bool video, bool unit_start, const uint8_t* payload,
                            size_t n) {
  if (!video) return h.feed_audio_payload(payload, n, unit_start);
  uint16_t headlen = 0;
  // The length test comes first because a short payload may not hold the four start code bytes.
  // Without a header headlen stays 0 and the whole payload is video.
  if (unit_start && n >= 4 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1 &&
      payload[3] == 0xE0)
    parse_pes_header(vstream, payload, static_cast<uint32_t>(n), &headlen, nullptr);
  if (headlen < n) h.feed_video_bytes({payload + headlen, payload + n}, n);
}

}  // namespace

void feed_ts_file(es_harness& h, const ts_source& src, feed_style style, bool until_discovered) {
  std::string ts = read_file(src.path);
  pid_feed feeds[2];
  // Steps by whole 188-byte packets from the start of the file; a shorter tail is ignored.
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    if (until_discovered && discovered()) return;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(ts.data()) + at;
    // The PID is 13 bits wide: bytes 0x41 0x00 give 0x100, and the 0x40 left out by the mask is
    // the unit start flag read below.
    uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    bool video = pid == src.video_pid;
    if ((!video && pid != src.audio_pid) || !(p[3] & 0x10)) continue;
    // An adaptation field takes its length byte plus that many more: a length of 7 puts the
    // payload at 12, leaving 176 bytes. A length of 183 gives 188, so there is no payload and the
    // packet is skipped.
    size_t offset = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
    if (offset >= 188) continue;
    bool unit_start = p[1] & 0x40;
    pid_feed& f = feeds[video ? 0 : 1];
    if (unit_start) f.started = true;
    if (!f.started) continue;
    if (style == feed_style::transport) {
      feed_transport_payload(h, video, unit_start, p + offset, 188 - offset);
      continue;
    }
    // A unit start shows that the packet gathered so far is whole, so it goes out before the new
    // one's first bytes are stored.
    if (unit_start) deliver_whole_pes(h, src, video, f.pes);
    f.pes.insert(f.pes.end(), p + offset, p + 188);
  }
  // The last PES packets complete at the end of the input.
  if (style == feed_style::ty && !(until_discovered && discovered())) {
    deliver_whole_pes(h, src, true, feeds[0].pes);
    deliver_whole_pes(h, src, false, feeds[1].pes);
  }
}

std::string run_discovery_and_main_pass(es_harness& h, const ts_source& src, feed_style style,
                                        uint32_t discovery_flags) {
  // Saved before anything is fed, so that the main pass can read the file again from this state.
  es_snapshot before = es_save();
  deliver_fn video_sink = vstream.deliver, audio_sink = astream.deliver;
  vstream.deliver = astream.deliver = nullptr;
  std::string printed;
  {
    debug_flags_scope scoped_flags(diag.debug_flags | discovery_flags);
    stderr_capture err;
    feed_ts_file(h, src, style, true);
    // The text has to be taken inside the block, while the capture exists. Leaving the block also
    // ends the extra debug flags before the main pass.
    printed = err.text();
  }
  es_restore(before);
  vstream.deliver = video_sink;
  astream.deliver = audio_sink;
  feed_ts_file(h, src, style, false);
  return printed;
}
