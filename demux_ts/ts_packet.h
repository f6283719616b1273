// The transport stream packet layer (ISO/IEC 13818-1): parses one packet per call from a bit
// source that stands on a packet boundary, checks continuity, follows the PCR, chooses the
// video and audio PIDs and hands their payloads to the elementary stream layer.
//
// One parse serves two variants, told apart by a `ts_variant` table: the file variant of
// packetmux (bits from the input file, program tables, resynchronisation after a lost sync
// byte) and the memory variant of chunkmux (packets that TY chunks carried, audio identified
// from its PES start code, video and audio PIDs exchanged when they were taken the wrong way
// round).
#pragma once

#include <cstdint>
#include <span>

#include "common/clock.h"

namespace mux {

constexpr uint32_t MPEG_TS_LEN = 188;     // bytes
constexpr uint32_t TS_PAYLOAD_LEN = 184;  // bytes behind the 4-byte header
constexpr uint8_t TS_SYNC_BYTE = 0x47;
constexpr uint16_t PAT_PID = 0;
constexpr uint16_t CAT_PID = 1;
constexpr uint16_t PMT_PID = 0x10;  // where a PMT is always looked for
constexpr uint16_t LAST_RESERVED_PID = 0x10;
constexpr uint16_t NULL_PID = 0x1FFF;
constexpr uint32_t PID_COUNT = 8192;
constexpr uint8_t CC_NONE = 0xFF;  // no continuity counter seen on the PID yet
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
  uint32_t packet_count = 0;  // packets parsed; numbers the packets in every message
  bool audio_known = false;   // the coding on the current audio PID is identified
  bool audio_ac3 = false;     // that coding is AC-3 (only the wording of messages)
  pid_track video_track;
  pid_track audio_track;
  uint8_t cc_table[PID_COUNT];      // last continuity_counter per PID (and whether it had a
                                    // payload), CC_NONE for none
  uint8_t scratch[TS_PAYLOAD_LEN];  // a payload the source does not hold in one piece
  bool video_unconfirmed = false;   // the video PID came from a PCR and began no video PES yet
  uint32_t packets_seen = 0;        // packets parsed by either variant, discovery included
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

// What differs between the two variants: the bit source and the steps only one of them takes.
struct ts_variant {
  uint32_t (*get_bits)(uint32_t n);  // the next n bits (1 to 32)
  void (*skip_bytes)(uint32_t n);    // passes over n bytes
  // The next n bytes: in place when the source holds them together, else copied into
  // `scratch`; fewer when the source has fewer.
  std::span<const uint8_t> (*take_bytes)(uint8_t* scratch, uint32_t n);
  // Packets not taken as video or audio (program tables, null and reserved PIDs); `payload`
  // is empty when the packet carries none. Null: such packets are only passed over.
  void (*other_packet)(uint16_t pid, bool unit_start, std::span<const uint8_t> payload);
  // A missing sync byte: true when the input has ended there.
  bool (*at_end)();
  // Moves to the next packet boundary found; false when the input ends first. Null: a packet
  // with a bad sync byte is passed over as a whole.
  bool (*resync)(uint64_t& skipped);
  // The next 188 bytes in place, passed over, when the source holds them whole at a byte
  // boundary and they begin with the sync byte; else null, and the source stays. Null: every
  // packet is read field by field.
  const uint8_t* (*take_packet)();
  bool take_consumes;          // take_bytes moves the source on (else the payload is skipped)
  bool counts_packets;         // parse_packet counts its packets (else its caller does)
  bool traces_adaptation;      // the adaptation field trace of debug flags R and r
  bool reports_discontinuity;  // the discontinuity_indicator warning
  bool identifies_audio;       // audio coding from the PES start code, track exchange
  bool delivers_low_pids;      // PIDs 0 to 16 may carry video or audio
  // Without tables a PID becomes video only with a video PES and audio only with a frame
  // header in its PES, and the PES stream ids of the chosen tracks are made the ones the
  // elementary stream layer looks for (0xE0, 0xBD, 0xC0). Else a PCR names the video PID.
  bool payload_decides;
};

// Parses the packet at the source's position; always consumes 188 bytes of it. False when the
// input ended (file variant: no sync byte at the start or at the end of the input).
bool parse_packet(const ts_variant& v);

// Parses the packet at the source's position for the program tables only: its payload goes to
// `other_packet`, nothing to the elementary stream layer, no message is printed. False when
// the input ended.
bool parse_table_packet(const ts_variant& v);

// The warning of a sync byte lost at the current packet, `skipped` bytes passed over to the
// next packet boundary.
void report_sync_lost(uint64_t skipped);

// Hands a payload of the video or the audio PID to the elementary stream layer; false when it
// was not taken (another PID, or its stream has not started yet).
bool deliver_payload(const ts_variant& v, uint16_t pid, bool unit_start,
                     std::span<const uint8_t> payload);

// The tracks of the program the tables chose (a PID of 0: none); a track whose PID changes
// starts afresh. Neither PID changes afterwards but by the tables, except that without an
// audio PID the first of `candidates` whose payload shows an audio frame becomes the audio.
void take_program_tracks(uint16_t video, uint16_t audio, bool audio_known, bool audio_ac3,
                         std::span<const uint16_t> candidates);
// The PIDs given on the command line (0: none), fixed from the start.
void fix_tracks(uint16_t video, uint16_t audio);

// At the end of the input: the units still held go out, and what was left out is reported.
void ts_end_of_input();

// Identifies the audio coding from the first PES start code of the payload.
void identify_audio(uint16_t pid, std::span<const uint8_t> payload);

// The tracks as the PSI readers see them: a known PID matches only its own packets.
inline bool is_video_pid(uint16_t pid) {
  return ts_pkt.video_track.pid != 0 && pid == ts_pkt.video_track.pid;
}
inline bool is_audio_pid(uint16_t pid) {
  return ts_pkt.audio_track.pid != 0 && pid == ts_pkt.audio_track.pid;
}

}  // namespace mux
