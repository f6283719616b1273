#include "demux_ts/ts_driver.h"

#include <sys/types.h>

#include "demux/es_stream.h"
#include "demux/offset.h"
#include "demux_ts/bitsfetch.h"
#include "demux_ts/psi.h"
#include "frontend/bytes.h"
#include "frontend/diag.h"
#include "frontend/settings.h"

ts_driver_state ts_driver;

namespace {

constexpr uint32_t RESYNC_PACKETS = 3;  // sync bytes that must line up at a new boundary
constexpr uint16_t LAST_RESERVED_CODE = 0x0F;

bool file_at_end() {
  return fetch.at_end;
}

bool file_resync(uint64_t& skipped) {
  return fetch_resync(TS_SYNC_BYTE, MPEG_TS_LEN, RESYNC_PACKETS, skipped);
}

// Program tables go to the PSI readers; the other PIDs of no interest are only named.
void file_other_packet(uint16_t pid, bool unit_start, std::span<const uint8_t> payload) {
  uint32_t packet = ts_pkt.packet_count;
  if (pid == PAT_PID) {
    if (debug(DBG_r)) log_printf("Packet %d, Have PAT\n", packet);
    if (debug(DBG_P) && !payload.empty()) parse_pat(unit_start, payload);
  } else if (pid == CAT_PID) {
    if (debug(DBG_r)) log_printf("Packet %d, Have CAT\n", packet);
  } else if (pid == PMT_PID) {
    if (!payload.empty()) parse_pmt(unit_start, payload);
  } else if (pid == NULL_PID) {
    if (debug(DBG_R)) log_printf("Packet %d is NULL\n", packet);
  } else if (pid <= LAST_RESERVED_CODE) {
    if (debug(DBG_r)) log_printf("Packet %d is reserved code\n", packet);
  } else if (!payload.empty() && is_pmt_pid(pid)) {
    parse_pmt(unit_start, payload);
  }
}

off_t start_position(const settings& s) {
  return static_cast<off_t>(s.skip_count) * MPEG_TS_LEN;
}

// Back to the start position with the PIDs kept: the streams, the packet numbers and the
// continuity start afresh.
void rewind_to_start(const settings& s, const es_snapshot& before) {
  ts_pkt.packet_count = 0;
  seek_input(s.in_fd, start_position(s));
  es_restore(before);
  fetch_start(s.in_fd, start_position(s));
  ts_pkt.restart();
}

// Parses packets until the streams are known or a bound is reached. Audio that went by before
// the video PID was known (the video starting later than the audio) is read again once the
// PID is known, so that discovery takes the first timestamps the main pass will see.
discovery_end scan_for_streams(const settings& s, const es_snapshot& before) {
  uint64_t scanned = 0;
  while (parse_packet(TS_FILE_VARIANT) && !offsets.datarate_done) {
    if (ts_pkt.audio_missed && ts_pkt.video_track.pid != 0) {
      rewind_to_start(s, before);
      offsets.reset();  // nothing but the video's first timestamps
      ts_pkt.audio_missed = false;
      scanned = 0;
      continue;
    }
    if (discovery_time_spent()) return discovery_end::time_spent;
    scanned += MPEG_TS_LEN;
    if (scanned >= DISCOVERY_BYTES) return discovery_end::bytes_spent;
  }
  return discovery_end::input_ended;
}

}  // namespace

const ts_variant TS_FILE_VARIANT = {
    .get_bits = fetch_bits,
    .skip_bytes = fetch_skip,
    .take_bytes = fetch_take,
    .other_packet = file_other_packet,
    .at_end = file_at_end,
    .resync = file_resync,
    .take_consumes = true,
    .counts_packets = true,
    .traces_adaptation = true,
    .reports_discontinuity = false,
    .identifies_audio = false,
    .delivers_low_pids = false,
};

const container_reader TS_READER = {
    .init = ts_init_state,
    .skip_start = ts_skip_start,
    .sync_scan = ts_sync_scan,
    .refill = ts_refill,
    .position = ts_position,
};

void ts_init_state() {
  psi.reset();
  fetch.reset();
  ts_pkt.reset();
  ts_driver.reset();
}

void ts_skip_start(const settings& s) {
  seek_input(s.in_fd, start_position(s));
}

void ts_sync_scan(settings& s) {
  es_snapshot before = es_save();
  ts_driver.cfg = &s;
  fetch_start(s.in_fd, start_position(s));
  discovery_end end = scan_for_streams(s, before);
  if (!offsets.datarate_done) discovery_failed(end);
  // The main pass parses the same packets again, numbered from 0, each stream waiting for its
  // first unit start.
  rewind_to_start(s, before);
}

bool ts_refill(uint8_t* more) {
  if (!ts_driver.cfg) return false;  // no discovery, no main pass
  const settings& s = *ts_driver.cfg;
  if (s.process_count != 0 && ts_pkt.packet_count >= static_cast<uint32_t>(s.process_count))
    return false;
  while (parse_packet(TS_FILE_VARIANT)) {
    // Without a multiplexer to ask, every packet ends the call.
    if (!demux.demand || demux.demand()) {
      *more = 1;
      return true;
    }
  }
  ts_end_of_input();
  return false;
}

uint32_t ts_position() {
  return ts_pkt.packet_count;
}
