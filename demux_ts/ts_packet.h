// The transport stream packet layer (ISO/IEC 13818-1): reads each packet from its 188 bytes
// through a packet view, checks continuity, follows the PCR, chooses the video and audio PIDs
// and hands their payloads to the elementary stream layer.
//
// The readers frame the packets and hand them over one by one: packetmux's reader from the
// input file (resynchronising after a lost sync byte, reading the program tables from what the
// packets leave over), chunkmux's from the transport chunks of TY recordings. Each parses them
// by a `ts_variant` of its own, a few rules of the steps in which the two differ: chunkmux's
// identifies the audio from its PES start code and exchanges video and audio PIDs that were
// taken the wrong way round.
#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "common/clock.h"
#include "demux/es_stream.h"

namespace mux {

constexpr uint32_t MPEG_TS_LEN = 188;         // bytes
constexpr uint32_t TS_HEADER_LEN = 4;         // bytes
constexpr uint32_t TS_PAYLOAD_LEN = 184;      // bytes behind the header
constexpr uint32_t MAX_ADAPTATION_LEN = 183;  // bytes behind adaptation_field_length
constexpr uint32_t PCR_FIELD_BYTES = 6;
constexpr uint8_t TS_SYNC_BYTE = 0x47;
constexpr uint16_t PAT_PID = 0;
constexpr uint16_t CAT_PID = 1;
constexpr uint16_t PMT_PID = 0x10;  // where a PMT is always looked for
constexpr uint16_t LAST_RESERVED_PID = 0x10;
constexpr uint16_t NULL_PID = 0x1FFF;
constexpr uint32_t PID_COUNT = 8192;
constexpr uint8_t CC_NONE = 0xFF;         // no continuity counter seen on the PID yet
constexpr uint8_t CC_COUNTER = 0x0F;      // a cc_table entry: the counter,
constexpr uint8_t CC_HAD_PAYLOAD = 0x10;  // and whether that packet carried a payload
// Packets without one on the audio PID after which another PID may take the audio over.
constexpr uint32_t AUDIO_PID_SILENCE = 2000;
constexpr uint32_t MAX_AUDIO_CANDIDATES = 8;

// The clock and the PID of the video or the audio.
struct pid_track {
  uint16_t pid = 0;  // 0: not known yet; matches no packet
  bool has_last_pcr = false;
  scr_t last_pcr = 0;
  bool first_pcr_seen = false;
};

// Packets left out together: how many, and the times of the recording's clock they span.
struct left_out_run {
  uint32_t count = 0;
  scr_t first = 0;
  scr_t last = 0;
};

// The packet layer's state, one per run.
struct ts_packet_state {
  uint32_t packet_count = 0;  // packets the reader is done with; numbers them in every message
  bool audio_known = false;   // the coding on the current audio PID is identified
  bool audio_ac3 = false;     // that coding is AC-3 (only the wording of messages)
  pid_track video_track;
  pid_track audio_track;
  uint8_t cc_table[PID_COUNT];      // last continuity_counter per PID (and whether it had a
                                    // payload), CC_NONE for none
  uint8_t scratch[TS_PAYLOAD_LEN];  // a payload whose PES stream id is rewritten
  bool video_unconfirmed = false;   // the video PID came from a PCR and began no video PES yet
  uint32_t packets_seen = 0;        // packets parsed by either variant, discovery included (not
                                    // those of the table scan)
  uint32_t audio_seen_at = 0;       // packets_seen at the last packet of the audio PID
  bool audio_missed = false;        // an audio PES began before the video PID was known
  bool video_fixed = false;         // the tables or the command line set the video PID
  bool audio_fixed = false;         // the tables or the command line set the audio PID
  // PIDs of the chosen program that may still become the audio (the tables name none).
  uint16_t audio_candidates[MAX_AUDIO_CANDIDATES] = {};
  uint32_t audio_candidate_count = 0;
  left_out_run flagged;      // packets the demodulator flagged (transport_error_indicator)
  left_out_run scrambled;    // scrambled packets of the chosen streams
  bool clock_known = false;  // the tracks' clock: its first PCR and its latest
  scr_t first_pcr = 0;
  scr_t latest_pcr = 0;

  ts_packet_state() { reset(); }
  // All zero, no continuity counter seen, MPEG audio kind.
  void reset();
  // After stream discovery: continuity and the tracks' last clock references start afresh.
  void restart();
};
extern ts_packet_state ts_pkt;

// One transport packet: a view of its 188 bytes with the fields read from them. A last packet
// cut short by the end of the input holds fewer bytes; the rest of its 188 read as 0, and its
// payload ends where the input did.
class ts_packet_view {
 public:
  // `bytes`: 188 readable bytes, of which the first `held` are the packet's.
  explicit ts_packet_view(const uint8_t* bytes, uint32_t held = MPEG_TS_LEN)
      : bytes_(bytes), held_(held) {}

  uint8_t sync_byte() const { return bytes_[0]; }
  // The four header bytes, big-endian.
  uint32_t header() const { return get32(bytes_); }
  bool has_sync() const { return bytes_[0] == TS_SYNC_BYTE; }
  // transport_error_indicator: the demodulator could not correct the packet.
  bool error() const { return bytes_[1] & 0x80; }
  bool unit_start() const { return bytes_[1] & 0x40; }  // payload_unit_start_indicator
  uint16_t pid() const { return static_cast<uint16_t>(((bytes_[1] & 0x1F) << 8) | bytes_[2]); }
  // transport_scrambling_control: 0 in the clear.
  uint8_t scrambling() const { return bytes_[3] >> 6; }
  bool has_adaptation() const { return bytes_[3] & 0x20; }  // adaptation_field_control
  bool has_payload() const { return bytes_[3] & 0x10; }
  uint8_t cc() const { return bytes_[3] & 0x0F; }  // continuity_counter

  // adaptation_field_length as the packet writes it.
  uint8_t written_adaptation_length() const { return bytes_[4]; }
  // Whether that length can be one: at most the 183 bytes behind it.
  bool adaptation_length_valid() const { return bytes_[4] <= MAX_ADAPTATION_LEN; }
  // The adaptation field's length in use: 0 without one, and for a length that cannot be one.
  uint32_t adaptation_length() const {
    return has_adaptation() && adaptation_length_valid() ? bytes_[4] : 0;
  }
  // The adaptation field's flags byte (meaningful with a length above 0).
  uint8_t adaptation_flags() const { return bytes_[5]; }
  bool discontinuity() const { return adaptation_length() > 0 && (bytes_[5] & 0x80); }
  // A PCR field, with room for it in the adaptation field.
  bool has_pcr() const { return adaptation_length() > PCR_FIELD_BYTES && (bytes_[5] & 0x10); }
  // The PCR in 27 MHz ticks: the 33-bit base times 300 plus the 9-bit extension.
  scr_t pcr() const;

  // Where the payload begins, behind the header and the adaptation field, and its length to
  // the end of the packet.
  uint32_t payload_offset() const {
    return has_adaptation() ? TS_HEADER_LEN + 1 + adaptation_length() : TS_HEADER_LEN;
  }
  uint32_t payload_length() const { return MPEG_TS_LEN - payload_offset(); }
  // The payload's bytes that the packet holds.
  std::span<const uint8_t> payload() const {
    uint32_t at = payload_offset();
    return {bytes_ + at, held_ > at ? held_ - at : 0};
  }

 private:
  const uint8_t* bytes_;
  uint32_t held_;
};

// How a reader has its packets parsed: the steps and messages in which packetmux's reader of
// the input file and chunkmux's reader of the transport chunks in TY recordings differ.
struct ts_variant {
  bool traces_adaptation;      // the adaptation field trace of debug flags R and r
  bool reports_discontinuity;  // the discontinuity_indicator warning
  bool identifies_audio;       // audio coding from the PES start code, track exchange
  bool delivers_low_pids;      // PIDs 0 to 16 may carry video or audio
  // Without tables the payloads alone name the tracks: a PID becomes video only with a video
  // PES and audio only with a frame header in its PES, and the PES stream ids of the chosen
  // tracks are made the ones the elementary stream layer looks for (0xE0, 0xBD, 0xC0). Else a
  // PCR names the video PID too, and an audio PES start code the audio PID.
  bool payload_decides;
};

// What a packet leaves to its reader: one that no track took (program tables, null and
// reserved PIDs, the PIDs not chosen), with its payload, empty when it carries none. A packet
// taken, flagged by the demodulator, without its sync byte, or whose payload is scrambled or
// repeated leaves nothing.
struct packet_outcome {
  bool other = false;
  std::span<const uint8_t> payload;
};

// Parses one packet for the conversion: continuity, the adaptation field and its PCR, the
// choice of the tracks, and the payloads of the video and the audio to the elementary stream
// layer. A packet without its sync byte is passed over with a warning. The reader counts the
// packet (packet_count) once it is done with it.
packet_outcome parse_packet(const ts_variant& v, const ts_packet_view& p);

// The table scan's reading of a packet: the payload of a packet that the demodulator did not
// flag, for the program tables. Nothing is checked, followed or delivered, nothing printed.
packet_outcome scan_table_packet(const ts_packet_view& p);

// The tracks of the program the tables chose (a PID of 0: none); a track whose PID changes
// starts afresh. Neither PID changes afterwards but by the tables, except that without an
// audio PID the first of `candidates` whose payload shows an audio frame becomes the audio.
void take_program_tracks(uint16_t video, uint16_t audio, bool audio_known, bool audio_ac3,
                         std::span<const uint16_t> candidates);
// The PIDs given on the command line (0: none), fixed from the start.
void fix_tracks(uint16_t video, uint16_t audio);

// At the end of the input: the units still held go out, and what was left out is reported.
void ts_end_of_input();

// The tracks as the PSI readers see them: a known PID matches only its own packets.
inline bool is_video_pid(uint16_t pid) {
  return ts_pkt.video_track.pid != 0 && pid == ts_pkt.video_track.pid;
}
inline bool is_audio_pid(uint16_t pid) {
  return ts_pkt.audio_track.pid != 0 && pid == ts_pkt.audio_track.pid;
}

// A PID whose payload may go to the elementary stream layer under the reader's rules.
inline bool deliverable(const ts_variant& v, uint16_t pid) {
  return pid != NULL_PID && (v.delivers_low_pids || pid > LAST_RESERVED_PID);
}

// Most packets only carry a picture on: the next packet of the video PID by its counter,
// without an adaptation field, in the clear, correct, without a unit start, in a stream that
// has started (and not where the tracks may still be exchanged). One compare of the header
// tells them; all that parse_packet does with one is note its counter and append its payload,
// and take_video_continuation does only that. packetmux's driver takes them so from its read
// block; one it must copy (across the block's end) goes to parse_packet, with the same result.
inline bool continues_video(const ts_variant& v, const ts_packet_view& p) {
  // The header such a packet has, in every bit but transport_priority: the sync byte, no error,
  // no unit start, the video PID, in the clear, payload only, the next counter.
  constexpr uint32_t HEADER_BITS = 0xFFDFFFFF;
  constexpr uint32_t PAYLOAD_ONLY = 0x10;
  uint16_t pid = ts_pkt.video_track.pid;
  uint8_t counter = ts_pkt.cc_table[pid];
  uint32_t expected = (uint32_t{TS_SYNC_BYTE} << 24) | (uint32_t{pid} << 8) | PAYLOAD_ONLY |
                      ((counter + 1u) & CC_COUNTER);
  return (p.header() & HEADER_BITS) == expected && pid != 0 && counter != CC_NONE &&
         deliverable(v, pid) && !v.identifies_audio && vstream.started;
}
void take_video_continuation(const ts_packet_view& p);

}  // namespace mux
