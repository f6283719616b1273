#include "demux_ts/ts_packet.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <utility>

#include "common/bytes.h"
#include "common/damage.h"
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

scr_t ts_packet_view::pcr() const {
  const uint8_t* field = bytes_ + TS_HEADER_LEN + 2;  // behind the length and the flags
  uint64_t base = (uint64_t{get32(field)} << 1) | (field[4] >> 7);
  uint64_t extension = ((field[4] & 1u) << 8) | field[5];
  return (base * TICKS_PER_PTS + extension) % SCR_MODULUS;
}

namespace {

constexpr uint16_t PID_WITHOUT_AC3_GUESS = 0x22;
constexpr uint32_t LAST_VIDEO_PES_CODE = 0x1EF;  // video stream ids 0xE0 to 0xEF
constexpr uint8_t LAST_VIDEO_STREAM_ID = 0xEF;
constexpr uint8_t LAST_MPA_STREAM_ID = 0xDF;
constexpr uint8_t EXTENDED_STREAM_ID = 0xFD;
constexpr uint32_t PES_FIXED_HEADER = 9;  // start code, id, length, two flag bytes, length

// The recording's time now: its clock since the first PCR of the tracks.
scr_t clock_time() {
  return ts_pkt.clock_known ? scr_sub(ts_pkt.latest_pcr, ts_pkt.first_pcr) : 0;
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
[[gnu::noinline]] continuity continuity_broken(const ts_packet_view& p, uint8_t expected) {
  log_printf("Warning: Continuity error for stream %x, packet %d\n", p.pid(), ts_pkt.packet_count);
  continuity c;
  c.missing = (p.cc() - expected) & CC_COUNTER;
  note_damage(damage_kind::continuity_errors, 1);
  note_damage(damage_kind::lost_packets, c.missing);
  return c;
}

// A null packet's continuity_counter is undefined (ISO/IEC 13818-1, 2.4.3.3): muxers write
// any value there, and checking it would report every null packet of a constant-rate stream.
inline continuity check_continuity(const ts_packet_view& p) {
  if (p.pid() == NULL_PID) return {};
  uint8_t& entry = ts_pkt.cc_table[p.pid()];
  uint8_t last = entry;
  entry = static_cast<uint8_t>(p.cc() | (p.has_payload() ? CC_HAD_PAYLOAD : 0));
  if (last == CC_NONE) return {};
  uint8_t counter = last & CC_COUNTER;
  uint8_t expected = p.has_payload() ? (counter + 1) & CC_COUNTER : counter;
  if (p.cc() == expected) return {};
  if (p.has_payload() && (last & CC_HAD_PAYLOAD) && p.cc() == counter) return {true, 0};
  return continuity_broken(p, expected);
}

// What was left out, for one packet and for more.
struct left_out_kind {
  const char* one;
  const char* more;
  damage_kind counted_as;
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

// Counts one packet left out; a second apart from the run before, it begins a run of its own.
void note_left_out(left_out_run& run, const left_out_kind& what) {
  scr_t now = clock_time();
  if (run.count > 0 && scr_diff(now, run.last) > static_cast<int64_t>(TICKS_PER_SECOND))
    report_left_out(run, what);
  if (run.count++ == 0) run.first = now;
  run.last = now;
  note_damage(what.counted_as, 1);
}

constexpr left_out_kind FLAGGED_PACKETS = {"packet flagged by the demodulator",
                                           "packets flagged by the demodulator",
                                           damage_kind::flagged_packets};
constexpr left_out_kind SCRAMBLED_PACKETS = {"scrambled packet", "scrambled packets",
                                             damage_kind::scrambled_packets};

void report_video_pid(uint16_t pid) {
  if (reporting())
    log_printf("Packet %d, video pid now %x (aud pid %x)\n", ts_pkt.packet_count, pid,
               ts_pkt.audio_track.pid);
}

// A track that starts afresh on `pid`: no clock of its own yet.
void start_track(pid_track& track, uint16_t pid) {
  track = pid_track{};
  track.pid = pid;
}

// The PID takeover of the video: the video track starts afresh on `pid`. Taking over from no
// video PID is reported here; taking over from another one is an exchange of the tracks, which
// the caller reports. Returns the track given up.
pid_track take_video_over(uint16_t pid) {
  pid_track given_up = ts_pkt.video_track;
  start_track(ts_pkt.video_track, pid);
  if (given_up.pid == 0) report_video_pid(pid);
  return given_up;
}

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

// Follows the PCR on its track; returns the clock difference to the track's last PCR. A PCR
// on a new PID names the video PID (memory variant), which waits for its first PES to be
// confirmed.
scr_t follow_pcr(const ts_variant& v, uint16_t pid, scr_t pcr) {
  pid_track* t = pcr_track(v, pid);
  if (!t) return 0;
  if (t->pid == 0) {
    take_video_over(pid);
    ts_pkt.video_unconfirmed = true;
  }
  if (!ts_pkt.clock_known) ts_pkt.first_pcr = pcr;
  ts_pkt.clock_known = true;
  ts_pkt.latest_pcr = pcr;
  t->first_pcr_seen = true;
  scr_t delta = 0;
  if (t->has_last_pcr) {
    delta = scr_sub(pcr, t->last_pcr);
    report_clock_jump(*t, pid, pcr, delta);
  }
  t->has_last_pcr = true;
  t->last_pcr = pcr;
  return delta;
}

void trace_adaptation(const ts_packet_view& p) {
  log_printf("Packet %d pid %x len %d", ts_pkt.packet_count, p.pid(), p.adaptation_length());
  log_printf(" Adaptation flags: %x ", p.adaptation_flags());
  log_printf("\n");
}

// The adaptation field: its length, the discontinuity warning, the trace and the PCR.
void read_adaptation(const ts_variant& v, const ts_packet_view& p) {
  if (!p.adaptation_length_valid())
    log_printf("Warning: Packet %d Adaplen invalid (%d)\n", ts_pkt.packet_count,
               p.written_adaptation_length());
  if (p.adaptation_length() == 0) return;
  uint8_t flags = p.adaptation_flags();
  if (v.reports_discontinuity && p.discontinuity())
    log_printf("Warning: Discontinuity flag set for stream %x, packet %d\n", p.pid(),
               ts_pkt.packet_count);
  bool trace = v.traces_adaptation && (debug(DBG_R) || (debug(DBG_r) && flags != 0));
  if (trace) trace_adaptation(p);
  if (!p.has_pcr()) return;
  scr_t pcr = p.pcr();
  scr_t delta = follow_pcr(v, p.pid(), pcr);
  if (trace)
    log_printf("PCR:%" PRIu64 " Delta:%" PRIu64 " Delta secs:%" PRIu64 "\n", pcr, delta,
               delta / TICKS_PER_SECOND);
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
void switch_audio_pid(const ts_variant& v, const ts_packet_view& p,
                      std::span<const uint8_t> payload) {
  uint16_t pid = p.pid();
  uint16_t video = ts_pkt.video_track.pid;
  if (pid <= LAST_RESERVED_PID || pid == NULL_PID || pid == video) return;
  if (video == 0) {
    bool audio = v.payload_decides ? audio_frame_kind(payload) != 0 : starts_audio_pes(payload);
    if (p.unit_start() && audio) ts_pkt.audio_missed = true;
    return;
  }
  if (pid == ts_pkt.audio_track.pid) {
    ts_pkt.audio_seen_at = ts_pkt.packets_seen;
    return;
  }
  if (ts_pkt.audio_fixed || !p.unit_start() || audio_pid_active() || !audio_candidate(pid)) return;
  if (!may_take_audio(v, payload)) return;
  ts_pkt.audio_seen_at = ts_pkt.packets_seen;
  // The frame header told the file variant the coding; the memory variant learns it later.
  ts_pkt.audio_known = v.payload_decides;
  if (reporting())
    log_printf("Packet %d, audio pid now %x (vid pid %x)\n", ts_pkt.packet_count, pid, video);
  ts_pkt.audio_track.pid = pid;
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

// A PID that a video PES start may make the video PID: neither reserved nor null, nor the
// audio's.
bool may_carry_video(uint16_t pid) {
  return pid > LAST_RESERVED_PID && pid != NULL_PID && !is_audio_pid(pid);
}

// Without a video PID fixed by the tables or the command line, the first PID that begins a
// video PES becomes the video PID, so that discovery starts at the video's first timestamp. In
// the memory variant a video PID that a PCR chose is confirmed by the first video PES it
// begins; until then the first other PID that begins one takes the video over, and the PID
// that the PCR came on becomes the audio PID when there is none: so a PCR on the audio PID
// loses nothing of the video, whose PID the audio switch would never take.
void follow_video_start(const ts_packet_view& p, std::span<const uint8_t> payload) {
  bool open = ts_pkt.video_unconfirmed || ts_pkt.video_track.pid == 0;
  if (ts_pkt.video_fixed || !open || !p.unit_start() || !starts_video_pes(payload)) return;
  if (is_video_pid(p.pid())) {
    ts_pkt.video_unconfirmed = false;
    return;
  }
  if (!may_carry_video(p.pid())) return;
  ts_pkt.video_unconfirmed = false;
  pid_track given_up = take_video_over(p.pid());
  if (given_up.pid == 0) return;
  if (ts_pkt.audio_track.pid == 0 && given_up.pid > LAST_RESERVED_PID)
    ts_pkt.audio_track = given_up;
  report_exchange();
}

// The audio start code on the video PID exchanges the tracks when the audio track carries a
// clock, or when only a PCR made that PID the video; in the latter case the video PID is
// then learned again, by a video start or the next PCR.
bool may_exchange() {
  return ts_pkt.audio_track.first_pcr_seen || ts_pkt.video_unconfirmed;
}

// Identifies the audio coding from the first PES start code of the payload.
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

// Memory variant: the coding of a new audio PID, and the exchange of the two tracks when the
// audio start code turns up on the PID that was taken for video.
void identify_tracks(const ts_packet_view& p, std::span<const uint8_t> payload) {
  uint16_t pid = p.pid();
  bool video_known = ts_pkt.video_track.pid != 0;
  if (pid > LAST_RESERVED_PID && video_known && is_audio_pid(pid) && !ts_pkt.audio_known) {
    identify_audio(pid, payload);
    if (ts_pkt.audio_known) report_audio_coding();
    return;
  }
  if (!may_exchange() || !is_video_pid(pid) || ts_pkt.audio_known) return;
  identify_audio(pid, payload);
  if (!ts_pkt.audio_known) return;
  std::swap(ts_pkt.video_track, ts_pkt.audio_track);
  report_exchange();
  report_audio_coding();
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
  std::memcpy(ts_pkt.scratch, payload.data(), payload.size());
  ts_pkt.scratch[3] = id;
  return {ts_pkt.scratch, payload.size()};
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

// Appends the video bytes of a payload of the video PID, behind its PES header if any.
void append_video(uint16_t pid, std::span<const uint8_t> payload, uint32_t headlen) {
  auto n = static_cast<uint32_t>(payload.size());
  if (debug(DBG_r)) log_printf("Writing video pid %x bytes %d\n", pid, n);
  video_append_bytes(payload.data() + headlen, n - headlen);
}

// Hands a payload of the video or the audio PID to the elementary stream layer; false when it
// was not taken (another PID, or its stream has not started yet).
bool deliver_payload(const ts_variant& v, uint16_t pid, bool unit_start,
                     std::span<const uint8_t> payload) {
  if (unit_start) payload = with_stream_id(payload, canonical_stream_id(v, pid));
  auto n = static_cast<uint32_t>(payload.size());
  if (is_video_pid(pid)) {
    if (!stream_started(vstream, unit_start)) return false;
    append_video(pid, payload, video_header_len(unit_start, payload));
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

// A packet handed over without its sync byte (a reader that resynchronises never hands over
// one) is passed over whole: the next packet is read where it stands.
void pass_over_bad_sync(const ts_packet_view& p) {
  note_damage(damage_kind::sync_losses, 1);
  if (debug(DBG_VERBOSE))
    log_printf("Warning: Transport stream packet sync byte malformed: %x, packet %d\n",
               p.sync_byte(), ts_pkt.packet_count);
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

packet_outcome parse_packet(const ts_variant& v, const ts_packet_view& p) {
  if (!p.has_sync()) {
    pass_over_bad_sync(p);
    return {};
  }
  ++ts_pkt.packets_seen;
  // A packet the demodulator could not correct: nothing of it is used, not even its header
  // (its PID may be wrong). The next packet of its PID shows the gap in its continuity counter.
  if (p.error()) {
    note_left_out(ts_pkt.flagged, FLAGGED_PACKETS);
    return {};
  }
  continuity cc = check_continuity(p);
  note_audio_loss(p.pid(), cc.missing * TS_PAYLOAD_LEN);
  if (p.has_adaptation()) read_adaptation(v, p);
  bool usable = p.has_payload() && !cc.repeated && p.scrambling() == 0;
  if (p.has_payload() && p.scrambling() != 0) leave_out_scrambled(p.pid(), p.payload_length());
  std::span<const uint8_t> payload;
  if (usable) payload = p.payload();
  follow_video_start(p, payload);
  switch_audio_pid(v, p, payload);
  if (v.identifies_audio) identify_tracks(p, payload);
  bool delivered =
      usable && deliverable(v, p.pid()) && deliver_payload(v, p.pid(), p.unit_start(), payload);
  if (delivered || (!usable && p.has_payload())) return {};
  return {true, payload};
}

void take_video_continuation(const ts_packet_view& p) {
  uint16_t pid = ts_pkt.video_track.pid;
  ++ts_pkt.packets_seen;
  ts_pkt.cc_table[pid] = static_cast<uint8_t>(p.cc() | CC_HAD_PAYLOAD);
  append_video(pid, p.payload(), 0);
}

packet_outcome scan_table_packet(const ts_packet_view& p) {
  if (p.error() || !p.has_payload() || p.payload().empty()) return {};
  return {true, p.payload()};
}

void take_program_tracks(uint16_t video, uint16_t audio, bool audio_known, bool audio_ac3,
                         std::span<const uint16_t> candidates) {
  if (ts_pkt.video_track.pid != video) start_track(ts_pkt.video_track, video);
  if (ts_pkt.audio_track.pid != audio) start_track(ts_pkt.audio_track, audio);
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

}  // namespace mux
