#include "demux_ts/ts_packet.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <utility>

#include "common/bytes.h"
#include "common/diag.h"
#include "common/start_code.h"
#include "common/time_range.h"
#include "demux/audio.h"
#include "demux/es_stream.h"
#include "demux/pes.h"
#include "demux/video.h"
#include "parsers/audio.h"

namespace mux {

ts_packet_state ts_pkt;

namespace {

constexpr uint32_t MAX_ADAPTATION_LEN = 183;  // bytes after the length byte
constexpr uint8_t DISCONTINUITY_FLAG = 0x80;
constexpr uint8_t PCR_FLAG = 0x10;
constexpr uint32_t PCR_FIELD_BYTES = 6;
constexpr uint8_t ADAPTATION_PRESENT = 2;  // adaptation_field_control bits
constexpr uint8_t PAYLOAD_PRESENT = 1;
constexpr uint16_t PID_WITHOUT_AC3_GUESS = 0x22;
constexpr uint32_t LAST_VIDEO_PES_CODE = 0x1EF;  // video stream ids 0xE0 to 0xEF
constexpr uint8_t LAST_VIDEO_STREAM_ID = 0xEF;
constexpr uint8_t LAST_MPA_STREAM_ID = 0xDF;
constexpr uint8_t EXTENDED_STREAM_ID = 0xFD;
constexpr uint32_t PES_FIXED_HEADER = 9;  // start code, id, length, two flag bytes, length
constexpr uint8_t CC_COUNTER = 0x0F;      // a cc_table entry: the counter,
constexpr uint8_t CC_HAD_PAYLOAD = 0x10;  // and whether that packet carried a payload

struct packet_header {
  bool error = false;       // transport_error_indicator: the demodulator could not correct it
  bool unit_start = false;  // payload_unit_start_indicator
  uint16_t pid = 0;
  uint8_t scrambling = 0;  // transport_scrambling_control: 0 in the clear
  uint8_t adaptation = 0;  // adaptation_field_control
  uint8_t cc = 0;          // continuity_counter

  bool has_payload() const { return adaptation & PAYLOAD_PRESENT; }
  bool has_adaptation() const { return adaptation & ADAPTATION_PRESENT; }
};

// The bit source of one packet: the variant's own.
struct variant_source {
  const ts_variant& v;
  uint32_t get_bits(uint32_t n) const { return v.get_bits(n); }
  void skip_bytes(uint32_t n) const { v.skip_bytes(n); }
  std::span<const uint8_t> take_bytes(uint8_t* scratch, uint32_t n) const {
    return v.take_bytes(scratch, n);
  }
  bool take_consumes() const { return v.take_consumes; }
};

// The bit source of a packet that the variant holds whole at a byte boundary: its bytes read
// in place, most significant bit first, without a call for each field.
struct in_place_source {
  const uint8_t* packet;
  uint32_t byte = 1;  // behind the sync byte
  uint32_t used = 0;  // bits of packet[byte] already read

  uint32_t get_bits(uint32_t n) {
    // The fields read lie in the header and the adaptation field's first 7 bytes, well before
    // the last 8 bytes of the packet: one 64-bit read holds any of them.
    MUX_ASSERT(byte + 8 <= MPEG_TS_LEN);
    uint64_t window = get64(packet + byte);
    uint32_t value = static_cast<uint32_t>((window << used) >> (64 - n));
    uint32_t total = used + n;
    byte += total / 8;
    used = total % 8;
    return value;
  }
  void skip_bytes(uint32_t n) { byte += n; }
  std::span<const uint8_t> take_bytes(uint8_t*, uint32_t n) {
    std::span<const uint8_t> bytes(packet + byte, n);
    byte += n;
    return bytes;
  }
  bool take_consumes() const { return true; }
};

template <typename Source>
packet_header read_header(Source& src) {
  // transport_error_indicator, payload_unit_start_indicator, transport_priority, PID,
  // transport_scrambling_control, adaptation_field_control, continuity_counter: one read.
  uint32_t word = src.get_bits(24);
  packet_header h;
  h.error = (word >> 23) & 1;
  h.unit_start = (word >> 22) & 1;
  h.pid = static_cast<uint16_t>((word >> 8) & 0x1FFF);
  h.scrambling = static_cast<uint8_t>((word >> 6) & 3);
  h.adaptation = static_cast<uint8_t>((word >> 4) & 3);
  h.cc = static_cast<uint8_t>(word & 0xF);
  return h;
}

// A packet whose first byte is not the sync byte. The memory variant passes over it; the file
// variant ends the input at its end and at the first packet (the driver starts on the first
// boundary it found, if any), and elsewhere looks for the next packet boundary rather than
// losing the rest of the recording to one damaged packet.
bool recover_sync(const ts_variant& v, uint32_t byte) {
  if (!v.resync) {
    if (debug(DBG_VERBOSE))
      log_printf("Warning: Transport stream packet sync byte malformed: %x, packet %d\n", byte,
                 ts_pkt.packet_count);
    v.skip_bytes(MPEG_TS_LEN - 1);
    return false;
  }
  if (v.at_end() || ts_pkt.packet_count == 0) return false;
  uint64_t skipped = 0;
  bool found = v.resync(skipped);
  ++skipped;  // the byte that stood where the sync byte belonged
  if (found)
    report_sync_lost(skipped);
  else
    log_printf("Warning: Transport stream sync lost at packet %d, no packet in the %" PRIu64
               " bytes to the end of the input\n",
               ts_pkt.packet_count, skipped);
  if (found) v.get_bits(8);
  return found;
}

// What the continuity counter says of a packet: the next one, a repeat of the one before
// (ISO/IEC 13818-1 lets a packet be sent twice; the second is passed over), or how many
// packets of the PID went missing before it.
struct continuity {
  bool repeated = false;
  uint32_t missing = 0;
};

// A counter that is neither the next nor a repeat: reported, with the packets it says went
// missing.
[[gnu::noinline]] continuity continuity_broken(const packet_header& h, uint8_t expected) {
  log_printf("Warning: Continuity error for stream %x, packet %d\n", h.pid, ts_pkt.packet_count);
  continuity c;
  c.missing = (h.cc - expected) & CC_COUNTER;
  return c;
}

// A null packet's continuity_counter is undefined (ISO/IEC 13818-1, 2.4.3.3): muxers write
// any value there, and checking it would report every null packet of a constant-rate stream.
inline continuity check_continuity(const packet_header& h) {
  if (h.pid == NULL_PID) return {};
  uint8_t& entry = ts_pkt.cc_table[h.pid];
  uint8_t last = entry;
  entry = static_cast<uint8_t>(h.cc | (h.has_payload() ? CC_HAD_PAYLOAD : 0));
  if (last == CC_NONE) return {};
  uint8_t counter = last & CC_COUNTER;
  uint8_t expected = h.has_payload() ? (counter + 1) & CC_COUNTER : counter;
  if (h.cc == expected) return {};
  if (h.has_payload() && (last & CC_HAD_PAYLOAD) && h.cc == counter) return {true, 0};
  return continuity_broken(h, expected);
}

// What was left out, for one packet and for more.
struct left_out_kind {
  const char* one;
  const char* more;
};

// Packets left out of a run of them (flagged by the demodulator, or scrambled): reported once
// the run has ended, with the times of the recording's clock it covered.
void report_left_out(left_out_run& run, const left_out_kind& what) {
  if (run.count == 0) return;
  if (debug(DBG_VERBOSE))
    log_printf("Warning: %u %s left out (%s-%s)\n", run.count,
               run.count == 1 ? what.one : what.more,
               format_time(static_cast<int64_t>(run.first)).c_str(),
               format_time(static_cast<int64_t>(run.last)).c_str());
  run = left_out_run{};
}

// The recording's time now: its clock since the first PCR of the tracks.
scr_t clock_time() {
  return ts_pkt.clock_known ? scr_sub(ts_pkt.latest_pcr, ts_pkt.first_pcr) : 0;
}

// Counts one packet left out; a second apart from the run before, it begins a run of its own.
void note_left_out(left_out_run& run, const left_out_kind& what) {
  scr_t now = clock_time();
  if (run.count > 0 && scr_diff(now, run.last) > static_cast<int64_t>(TICKS_PER_SECOND))
    report_left_out(run, what);
  if (run.count++ == 0) run.first = now;
  run.last = now;
}

constexpr left_out_kind FLAGGED_PACKETS = {"packet flagged by the demodulator",
                                           "packets flagged by the demodulator"};
constexpr left_out_kind SCRAMBLED_PACKETS = {"scrambled packet", "scrambled packets"};

// The track whose clock a PCR on `pid` is; null for a PID that can be neither (PID 0, a third
// PID once the video PID is known, any other PID when only a video PES names the video PID),
// whose PCR is read and otherwise ignored.
pid_track* pcr_track(const ts_variant& v, uint16_t pid) {
  if (is_video_pid(pid)) return &ts_pkt.video_track;
  if (is_audio_pid(pid)) return &ts_pkt.audio_track;
  if (ts_pkt.video_track.pid == 0 && pid != PAT_PID && !v.payload_decides)
    return &ts_pkt.video_track;
  return nullptr;
}

// The 33-bit base needs one bit more than a single read of the bit source gives.
template <typename Source>
scr_t read_pcr(Source& src) {
  uint64_t base = (uint64_t{src.get_bits(1)} << 32) | src.get_bits(32);
  src.get_bits(6);  // reserved
  uint64_t extension = src.get_bits(9);
  return (base * TICKS_PER_PTS + extension) % SCR_MODULUS;
}

void report_clock_jump(const pid_track& t, uint16_t pid, scr_t pcr, scr_t delta) {
  uint64_t seconds = delta / TICKS_PER_SECOND;
  if (seconds >= 1) {
    if (debug(DBG_VERBOSE))
      log_printf("Packet %d, stream %x Time warped by %u\n", ts_pkt.packet_count, pid,
                 static_cast<uint32_t>(seconds));
    return;
  }
  if (pcr >= t.last_pcr || !debug(DBG_VERBOSE)) return;
  if (pcr / TICKS_PER_SECOND > 1 || t.last_pcr <= SCR_HALF)
    log_printf("Warning: Timer warped backwards, packet %d, stream %x\n", ts_pkt.packet_count, pid);
  else
    log_printf("Warning: Timer wrapped, packet %d, stream %x\n", ts_pkt.packet_count, pid);
}

// Follows the PCR on its track; returns the clock difference to the track's last PCR.
scr_t follow_pcr(const ts_variant& v, uint16_t pid, scr_t pcr) {
  pid_track* t = pcr_track(v, pid);
  if (!t) return 0;
  if (!ts_pkt.clock_known) ts_pkt.first_pcr = pcr;
  ts_pkt.clock_known = true;
  ts_pkt.latest_pcr = pcr;
  t->first_pcr_seen = true;
  scr_t delta = 0;
  if (t->has_last_pcr) {
    delta = scr_sub(pcr, t->last_pcr);
    report_clock_jump(*t, pid, pcr, delta);
  }
  if (pid != t->pid && reporting())
    log_printf("Packet %d, video pid now %x (aud pid %x)\n", ts_pkt.packet_count, pid,
               ts_pkt.audio_track.pid);
  // Only the video track is taken while unknown; the memory variant waits for its first PES.
  if (t->pid == 0) ts_pkt.video_unconfirmed = true;
  t->has_last_pcr = true;
  t->last_pcr = pcr;
  t->pid = pid;
  return delta;
}

template <typename Source>
void parse_adaptation_field(const ts_variant& v, Source& src, const packet_header& h,
                            uint32_t len) {
  uint32_t flags = src.get_bits(8);
  if (v.reports_discontinuity && (flags & DISCONTINUITY_FLAG))
    log_printf("Warning: Discontinuity flag set for stream %x, packet %d\n", h.pid,
               ts_pkt.packet_count);
  bool trace = v.traces_adaptation && (debug(DBG_R) || (debug(DBG_r) && flags != 0));
  if (trace) {
    log_printf("Packet %d pid %x len %d", ts_pkt.packet_count, h.pid, len);
    log_printf(" Adaptation flags: %x ", flags);
    log_printf("\n");
  }
  uint32_t rest = len - 1;  // the flags byte is counted in the length
  if ((flags & PCR_FLAG) && len > PCR_FIELD_BYTES) {
    scr_t pcr = read_pcr(src);
    rest -= PCR_FIELD_BYTES;
    scr_t delta = follow_pcr(v, h.pid, pcr);
    if (trace)
      log_printf("PCR:%" PRIu64 " Delta:%" PRIu64 " Delta secs:%" PRIu64 "\n", pcr, delta,
                 delta / TICKS_PER_SECOND);
  }
  src.skip_bytes(rest);
}

// Reads the adaptation field; returns the payload length that it leaves.
template <typename Source>
uint32_t read_adaptation(const ts_variant& v, Source& src, const packet_header& h) {
  uint32_t len = src.get_bits(8);
  if (len > MAX_ADAPTATION_LEN) {
    log_printf("Warning: Packet %d Adaplen invalid (%d)\n", ts_pkt.packet_count, len);
    len = 0;
  }
  if (len != 0) parse_adaptation_field(v, src, h, len);
  return MAX_ADAPTATION_LEN - len;
}

bool starts_audio_pes(std::span<const uint8_t> payload) {
  if (payload.size() < 4) return false;
  uint32_t code = get32(payload.data());
  return code == AC3_PES_CODE || code == MPEG_AUDIO_PES_CODE;
}

bool starts_pes(std::span<const uint8_t> payload) {
  return payload.size() >= 4 && (get32(payload.data()) >> 8) == 1;
}

// Stream ids under which muxers carry AC-3 or MPEG audio: private stream 1, the 32 MPEG audio
// ids, and extended_stream_id.
bool is_audio_pes_id(uint8_t id) {
  return id == AC3_STREAM_ID || (id >= MPA_STREAM_ID && id <= LAST_MPA_STREAM_ID) ||
         id == EXTENDED_STREAM_ID;
}

// The kind of the first usable AC-3 or MPEG audio frame header behind the header of the
// audio PES that begins in the payload: AC3_STREAM_ID, MPA_STREAM_ID, or 0 for none.
uint32_t audio_frame_kind(std::span<const uint8_t> payload) {
  if (payload.size() < PES_FIXED_HEADER || !starts_pes(payload) || !is_audio_pes_id(payload[3]))
    return 0;
  bool mpeg2_header = (payload[6] & 0xC0) == 0x80;
  uint32_t from = mpeg2_header ? PES_FIXED_HEADER + payload[8] : PES_FIXED_HEADER - 3;
  // Private stream 1 and the extended stream id carry AC-3 (and DTS, whose bytes may look like
  // MPEG audio), the MPEG audio ids only MPEG audio.
  uint8_t id = payload[3];
  stream_info scratch;
  for (uint32_t at = from; at + SYNCWORD_BYTES <= payload.size(); ++at) {
    int kind = parse_audio_header(payload, at, scratch, true);
    if (kind == AC3_STREAM_ID && id != AC3_STREAM_ID && id != EXTENDED_STREAM_ID) continue;
    if (kind == MPA_STREAM_ID && (id == AC3_STREAM_ID || id == EXTENDED_STREAM_ID)) continue;
    if (kind > 0) return static_cast<uint32_t>(kind);
  }
  return 0;
}

// Whether the packet may make its PID the audio PID, as the variant judges a payload: the
// memory variant by the audio PES start code, the file variant by a frame header behind it,
// whose kind it then knows.
bool may_take_audio(const ts_variant& v, std::span<const uint8_t> payload) {
  if (!v.payload_decides) return starts_audio_pes(payload);
  uint32_t kind = audio_frame_kind(payload);
  if (kind == 0) return false;
  ts_pkt.audio_ac3 = kind == AC3_STREAM_ID;
  return true;
}

// A current audio PID that carried a packet this recently keeps the audio: a second audio
// track (another language, a description) must not be mixed into it.
bool audio_pid_active() {
  return ts_pkt.audio_track.pid != 0 &&
         ts_pkt.packets_seen - ts_pkt.audio_seen_at < AUDIO_PID_SILENCE;
}

// Without candidates from the tables any PID may become the audio.
bool audio_candidate(uint16_t pid) {
  if (ts_pkt.audio_candidate_count == 0) return true;
  for (uint32_t i = 0; i < ts_pkt.audio_candidate_count; ++i)
    if (ts_pkt.audio_candidates[i] == pid) return true;
  return false;
}

// A new PID becomes the audio PID only with a packet that begins an audio PES packet, so
// that the program tables and other services between the audio packets never become audio,
// and only once the current audio PID has gone silent.
// An audio PES that begins before the video PID is known is missed: nothing becomes audio yet.
void switch_audio_pid(const ts_variant& v, const packet_header& h,
                      std::span<const uint8_t> payload) {
  uint16_t video = ts_pkt.video_track.pid;
  if (h.pid <= LAST_RESERVED_PID || h.pid == NULL_PID || h.pid == video) return;
  if (video == 0) {
    bool audio = v.payload_decides ? audio_frame_kind(payload) != 0 : starts_audio_pes(payload);
    if (h.unit_start && audio) ts_pkt.audio_missed = true;
    return;
  }
  if (h.pid == ts_pkt.audio_track.pid) {
    ts_pkt.audio_seen_at = ts_pkt.packets_seen;
    return;
  }
  if (ts_pkt.audio_fixed || !h.unit_start || audio_pid_active() || !audio_candidate(h.pid)) return;
  if (!may_take_audio(v, payload)) return;
  ts_pkt.audio_seen_at = ts_pkt.packets_seen;
  // The frame header told the file variant the coding; the memory variant learns it later.
  ts_pkt.audio_known = v.payload_decides;
  if (reporting())
    log_printf("Packet %d, audio pid now %x (vid pid %x)\n", ts_pkt.packet_count, h.pid, video);
  ts_pkt.audio_track.pid = h.pid;
}

void report_audio_coding() {
  log_printf("Audio is now %s\n", ts_pkt.audio_ac3 ? "AC3" : "MPEG");
}

// The tracks were taken the wrong way round and are exchanged.
void report_exchange() {
  log_printf("Whoops, video pid now %x audio now %x, packet %d\n", ts_pkt.video_track.pid,
             ts_pkt.audio_track.pid, ts_pkt.packet_count);
}

bool starts_video_pes(std::span<const uint8_t> payload) {
  if (payload.size() < 4) return false;
  uint32_t code = get32(payload.data());
  return code >= VIDEO_PES_CODE && code <= LAST_VIDEO_PES_CODE;
}

// Memory variant: a video PID that a PCR chose is confirmed by the first video PES it begins.
// Until then the first other PID that begins one takes the video over, and the PID that the
// PCR came on becomes the audio PID when there is none: so a PCR on the audio PID loses
// nothing of the video, whose PID the audio switch would never take. A video PES before any
// PCR names the video PID as well, so that discovery starts at the video's first timestamp.
void follow_video_start(const packet_header& h, std::span<const uint8_t> payload) {
  bool open = ts_pkt.video_unconfirmed || ts_pkt.video_track.pid == 0;
  if (!open || !h.unit_start || !starts_video_pes(payload)) return;
  if (is_video_pid(h.pid)) {
    ts_pkt.video_unconfirmed = false;
    return;
  }
  if (h.pid <= LAST_RESERVED_PID || h.pid == NULL_PID || is_audio_pid(h.pid)) return;
  ts_pkt.video_unconfirmed = false;
  pid_track given_up = ts_pkt.video_track;
  ts_pkt.video_track = pid_track{};
  ts_pkt.video_track.pid = h.pid;
  if (given_up.pid == 0) {
    if (reporting())
      log_printf("Packet %d, video pid now %x (aud pid %x)\n", ts_pkt.packet_count, h.pid,
                 ts_pkt.audio_track.pid);
    return;
  }
  if (ts_pkt.audio_track.pid == 0 && given_up.pid > LAST_RESERVED_PID)
    ts_pkt.audio_track = given_up;
  report_exchange();
}

// The audio start code on the video PID exchanges the tracks when the audio track carries a
// clock, or when only a PCR made that PID the video; in the latter case the video PID is
// then learned again, by the video start above or the next PCR.
bool may_exchange() {
  return ts_pkt.audio_track.first_pcr_seen || ts_pkt.video_unconfirmed;
}

// Memory variant: the video PID confirmed or taken over by a video PES start, the coding of
// a new audio PID, and the exchange of the two tracks when the audio start code turns up on
// the PID that was taken for video.
void identify_tracks(const packet_header& h, std::span<const uint8_t> payload) {
  follow_video_start(h, payload);
  bool video_known = ts_pkt.video_track.pid != 0;
  if (h.pid > LAST_RESERVED_PID && video_known && is_audio_pid(h.pid) && !ts_pkt.audio_known) {
    identify_audio(h.pid, payload);
    if (ts_pkt.audio_known) report_audio_coding();
    return;
  }
  if (!may_exchange() || !is_video_pid(h.pid) || ts_pkt.audio_known) return;
  identify_audio(h.pid, payload);
  if (!ts_pkt.audio_known) return;
  std::swap(ts_pkt.video_track, ts_pkt.audio_track);
  report_exchange();
  report_audio_coding();
}

// File variant without tables: the first PID that begins a video PES becomes the video PID.
void take_video_pid(const ts_variant& v, const packet_header& h, std::span<const uint8_t> payload) {
  if (!v.payload_decides || ts_pkt.video_fixed || ts_pkt.video_track.pid != 0) return;
  if (!h.unit_start || !starts_video_pes(payload)) return;
  if (h.pid <= LAST_RESERVED_PID || h.pid == NULL_PID || is_audio_pid(h.pid)) return;
  ts_pkt.video_track = pid_track{};
  ts_pkt.video_track.pid = h.pid;
  if (reporting())
    log_printf("Packet %d, video pid now %x (aud pid %x)\n", ts_pkt.packet_count, h.pid,
               ts_pkt.audio_track.pid);
}

// The PES stream id that the elementary stream layer looks for on the PID's track, or 0 to
// leave the payload as it is: the video PES of any of the 16 video stream ids is taken as
// 0xE0, audio of a known coding as 0xBD (AC-3) or 0xC0 (MPEG audio).
uint8_t canonical_stream_id(const ts_variant& v, uint16_t pid) {
  if (!v.payload_decides) return 0;
  if (is_video_pid(pid)) return VIDEO_STREAM_ID;
  if (is_audio_pid(pid) && ts_pkt.audio_known)
    return static_cast<uint8_t>(ts_pkt.audio_ac3 ? AC3_STREAM_ID : MPA_STREAM_ID);
  return 0;
}

// The payload with the stream id of the PES it begins replaced by `id` (in `scratch`), when
// that PES is of the same kind under another id (a video id other than 0xE0, MPEG audio ids
// 0xC1 to 0xDF, the extended stream id).
std::span<const uint8_t> with_stream_id(std::span<const uint8_t> payload, uint8_t id) {
  if (id == 0 || !starts_pes(payload) || payload[3] == id) return payload;
  uint8_t old = payload[3];
  // Private stream 1 and the first MPEG audio id name their coding themselves: a stream whose
  // coding changes (recordings joined) keeps it.
  if (id != VIDEO_STREAM_ID && (old == AC3_STREAM_ID || old == MPA_STREAM_ID)) return payload;
  bool same_kind = id == VIDEO_STREAM_ID ? old >= VIDEO_STREAM_ID && old <= LAST_VIDEO_STREAM_ID
                                         : is_audio_pes_id(old);
  if (!same_kind) return payload;
  if (payload.data() != ts_pkt.scratch) std::memcpy(ts_pkt.scratch, payload.data(), payload.size());
  ts_pkt.scratch[3] = id;
  return {ts_pkt.scratch, payload.size()};
}

bool deliverable(const ts_variant& v, uint16_t pid) {
  return pid != NULL_PID && (v.delivers_low_pids || pid > LAST_RESERVED_PID);
}

// A payload that begins a video PES packet loses its header, when the whole header lies in
// this payload; a header cut by the packet end stays in the data for the video path to parse.
uint32_t video_header_len(bool unit_start, std::span<const uint8_t> payload) {
  if (!unit_start || payload.size() < 4 || get32(payload.data()) != VIDEO_PES_CODE) return 0;
  uint16_t headlen = 0;
  auto n = static_cast<uint32_t>(payload.size());
  if (parse_pes_header(vstream, payload.data(), n, &headlen, nullptr) == pes_result::incomplete)
    return 0;
  return headlen < n ? headlen : n;
}

// Without a start code of its own a stream takes nothing; the first one starts it.
bool stream_started(es_stream& stream, bool unit_start) {
  if (!stream.started && unit_start) stream.started = true;
  return stream.started;
}

}  // namespace

void ts_packet_state::reset() {
  packet_count = 0;
  audio_known = audio_ac3 = false;
  video_track = audio_track = pid_track{};
  std::memset(cc_table, CC_NONE, sizeof cc_table);
  std::memset(scratch, 0, sizeof scratch);
  video_unconfirmed = false;
  packets_seen = audio_seen_at = 0;
  video_fixed = audio_fixed = false;
  audio_candidate_count = 0;
  audio_missed = false;
  flagged = scrambled = left_out_run{};
  clock_known = false;
  first_pcr = latest_pcr = 0;
}

void ts_packet_state::restart() {
  std::memset(cc_table, CC_NONE, sizeof cc_table);
  audio_seen_at = packets_seen;          // the audio PID discovery chose starts the pass as active
  flagged = scrambled = left_out_run{};  // the main pass reports what it leaves out itself
  for (pid_track* t : {&video_track, &audio_track}) {
    t->has_last_pcr = false;
    t->last_pcr = 0;
  }
}

namespace {

// A packet the demodulator could not correct: nothing of it is used, not even its header
// (its PID may be wrong). The next packet of its PID shows the gap in its continuity counter.
template <typename Source>
void pass_flagged_packet(Source& src) {
  note_left_out(ts_pkt.flagged, FLAGGED_PACKETS);
  src.skip_bytes(TS_PAYLOAD_LEN);
}

// Missing payload of the audio PID: the frames it belonged to are dropped.
void note_audio_loss(uint16_t pid, uint32_t bytes) {
  if (bytes > 0 && is_audio_pid(pid) && astream.started) audio_note_loss(bytes);
}

// Enciphered payload is no data: its PID's stream misses it, as if it were lost.
void leave_out_scrambled(uint16_t pid, uint32_t paylen) {
  if (is_video_pid(pid) || is_audio_pid(pid)) {
    note_left_out(ts_pkt.scrambled, SCRAMBLED_PACKETS);
    demux.scrambled = true;
  }
  note_audio_loss(pid, paylen);
}

// The packet behind its sync byte, from `src`.
template <typename Source>
void parse_packet_body(const ts_variant& v, Source& src) {
  packet_header h = read_header(src);
  ++ts_pkt.packets_seen;
  if (h.error) {
    pass_flagged_packet(src);
    if (v.counts_packets) ++ts_pkt.packet_count;
    return;
  }
  uint32_t paylen = TS_PAYLOAD_LEN;
  continuity cc = check_continuity(h);
  note_audio_loss(h.pid, cc.missing * TS_PAYLOAD_LEN);
  if (h.has_adaptation()) paylen = read_adaptation(v, src, h);
  bool usable = h.has_payload() && !cc.repeated && h.scrambling == 0;
  if (h.has_payload() && h.scrambling != 0) leave_out_scrambled(h.pid, paylen);
  std::span<const uint8_t> payload;
  if (usable) payload = src.take_bytes(ts_pkt.scratch, paylen);
  take_video_pid(v, h, payload);
  switch_audio_pid(v, h, payload);
  if (v.identifies_audio) identify_tracks(h, payload);
  bool delivered =
      usable && deliverable(v, h.pid) && deliver_payload(v, h.pid, h.unit_start, payload);
  if (!delivered && v.other_packet && (usable || !h.has_payload()))
    v.other_packet(h.pid, h.unit_start, payload);
  if (!usable || !src.take_consumes()) src.skip_bytes(paylen);
  if (v.counts_packets) ++ts_pkt.packet_count;
}

}  // namespace

bool parse_packet(const ts_variant& v) {
  // Nearly every packet lies whole in the source's block: it is read in place.
  if (const uint8_t* whole = v.take_packet ? v.take_packet() : nullptr) {
    in_place_source src{whole};
    parse_packet_body(v, src);
    return true;
  }
  uint32_t sync = v.get_bits(8);
  if (sync != TS_SYNC_BYTE && !recover_sync(v, sync)) return !v.resync;
  variant_source src{v};
  parse_packet_body(v, src);
  return true;
}

bool parse_table_packet(const ts_variant& v) {
  if (v.get_bits(8) != TS_SYNC_BYTE) {
    uint64_t skipped = 0;
    // As in parse_packet: the input ends at a first packet without sync byte.
    if (v.at_end() || ts_pkt.packet_count == 0 || !v.resync || !v.resync(skipped)) return false;
    v.get_bits(8);
  }
  variant_source src{v};
  packet_header h = read_header(src);
  if (h.error) {
    // As in parse_packet: nothing of a packet the demodulator flagged is used.
    v.skip_bytes(TS_PAYLOAD_LEN);
    ++ts_pkt.packet_count;
    return true;
  }
  uint32_t paylen = TS_PAYLOAD_LEN;
  if (h.has_adaptation()) {
    uint32_t len = v.get_bits(8);
    if (len > MAX_ADAPTATION_LEN) len = 0;
    v.skip_bytes(len);
    paylen = MAX_ADAPTATION_LEN - len;
  }
  std::span<const uint8_t> payload;
  if (h.has_payload()) payload = v.take_bytes(ts_pkt.scratch, paylen);
  if (!payload.empty() && v.other_packet) v.other_packet(h.pid, h.unit_start, payload);
  if (!h.has_payload() || !v.take_consumes) v.skip_bytes(paylen);
  ++ts_pkt.packet_count;
  return true;
}

void report_sync_lost(uint64_t skipped) {
  log_printf("Warning: Transport stream sync lost at packet %d, skipped %" PRIu64 " bytes\n",
             ts_pkt.packet_count, skipped);
}

bool deliver_payload(const ts_variant& v, uint16_t pid, bool unit_start,
                     std::span<const uint8_t> payload) {
  if (unit_start) payload = with_stream_id(payload, canonical_stream_id(v, pid));
  auto n = static_cast<uint32_t>(payload.size());
  if (is_video_pid(pid)) {
    if (!stream_started(vstream, unit_start)) return false;
    uint32_t headlen = video_header_len(unit_start, payload);
    if (debug(DBG_r)) log_printf("Writing video pid %x bytes %d\n", pid, n);
    es_append(vstream, payload.data() + headlen, n - headlen);
    video_process();
    return true;
  }
  if (is_audio_pid(pid)) {
    if (!stream_started(astream, unit_start)) return false;
    // A unit start ends the PES packet before it, whatever its length field said.
    if (unit_start) audio_unit_complete();
    if (debug(DBG_r)) log_printf("Writing audio pid %x bytes %d\n", pid, n);
    es_append(astream, payload.data(), n);
    return true;
  }
  return false;
}

void take_program_tracks(uint16_t video, uint16_t audio, bool audio_known, bool audio_ac3,
                         std::span<const uint16_t> candidates) {
  if (ts_pkt.video_track.pid != video) {
    ts_pkt.video_track = pid_track{};
    ts_pkt.video_track.pid = video;
  }
  if (ts_pkt.audio_track.pid != audio) {
    ts_pkt.audio_track = pid_track{};
    ts_pkt.audio_track.pid = audio;
  }
  ts_pkt.audio_known = audio_known;
  ts_pkt.audio_ac3 = audio_known && audio_ac3;
  ts_pkt.video_fixed = true;
  ts_pkt.audio_fixed = audio != 0 || candidates.empty();
  ts_pkt.audio_candidate_count = 0;
  for (uint16_t pid : candidates.first(std::min<size_t>(candidates.size(), MAX_AUDIO_CANDIDATES)))
    ts_pkt.audio_candidates[ts_pkt.audio_candidate_count++] = pid;
  ts_pkt.video_unconfirmed = false;
}

void fix_tracks(uint16_t video, uint16_t audio) {
  if (video != 0) {
    ts_pkt.video_track.pid = video;
    ts_pkt.video_fixed = true;
  }
  if (audio != 0) {
    ts_pkt.audio_track.pid = audio;
    ts_pkt.audio_fixed = true;
  }
}

void ts_end_of_input() {
  es_end_of_input();
  report_left_out(ts_pkt.flagged, FLAGGED_PACKETS);
  report_left_out(ts_pkt.scrambled, SCRAMBLED_PACKETS);
}

void identify_audio(uint16_t pid, std::span<const uint8_t> payload) {
  auto n = static_cast<uint32_t>(payload.size());
  // The stream id must lie inside the payload too.
  uint32_t p = n < 4 ? NOT_FOUND : find_start_code(payload, 0, n - 1);
  uint32_t id = p == NOT_FOUND ? 0 : payload[p + 3];
  if (id == AC3_STREAM_ID || id == MPA_STREAM_ID) {
    ts_pkt.audio_ac3 = id == AC3_STREAM_ID;
    ts_pkt.audio_known = true;
    return;
  }
  if (pid != PID_WITHOUT_AC3_GUESS) ts_pkt.audio_ac3 = true;
}

}  // namespace mux
