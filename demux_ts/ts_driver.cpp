#include "demux_ts/ts_driver.h"

#include <sys/types.h>

#include <cerrno>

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
    if (!payload.empty()) parse_pat(unit_start, payload);
  } else if (pid == CAT_PID) {
    if (debug(DBG_r)) log_printf("Packet %d, Have CAT\n", packet);
  } else if (pid == PMT_PID) {
    take_pmt_packet(pid, unit_start, payload);
  } else if (pid == NULL_PID) {
    if (debug(DBG_R)) log_printf("Packet %d is NULL\n", packet);
  } else if (pid <= LAST_RESERVED_CODE) {
    if (debug(DBG_r)) log_printf("Packet %d is reserved code\n", packet);
  } else if (is_pmt_pid(pid)) {
    take_pmt_packet(pid, unit_start, payload);
  }
}

off_t start_position(const settings& s) {
  return static_cast<off_t>(s.skip_count) * MPEG_TS_LEN;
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
    .payload_decides = true,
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

namespace {

// --list: the programs as the tables describe them, and nothing converted.
[[noreturn]] void list_programs() {
  if (psi.program_count == 0) {
    errno = 0;
    fatal("no program tables in the first %u packets", TABLE_SCAN_PACKETS);
  }
  print_programs();
  program_exit(exit_kind::status, 0);
}

bool tables_done() {
  return psi.listing ? all_pmts_read() : psi.chosen >= 0;
}

// Reads the program tables from the start position until they chose the program (or, for
// --list, until every program's PMT was read), then chooses with what they said. Nothing is
// delivered, nothing printed; the input is back at the start position afterwards.
void read_tables(const settings& s) {
  psi.wanted_program = s.program_number;
  psi.wanted_video = s.video_pid;
  psi.wanted_audio = s.audio_pid;
  psi.listing = s.list_programs;
  fix_tracks(s.video_pid, s.audio_pid);
  fetch_start(s.in_fd, start_position(s));
  for (uint32_t scanned = 0; scanned < TABLE_SCAN_PACKETS && !tables_done(); ++scanned)
    if (!parse_table_packet(TS_FILE_VARIANT)) break;
  if (psi.listing) list_programs();
  choose_program_now();
  ts_pkt.packet_count = 0;
  seek_input(s.in_fd, start_position(s));
}

}  // namespace

void ts_sync_scan(settings& s) {
  es_snapshot before = es_save();
  ts_driver.cfg = &s;
  read_tables(s);
  fetch_start(s.in_fd, start_position(s));
  uint32_t scanned = 0;
  while (parse_packet(TS_FILE_VARIANT) && !offsets.datarate_done)
    if (++scanned == DISCOVERY_PACKETS) break;
  if (!offsets.datarate_done) discovery_failed(scanned == DISCOVERY_PACKETS);
  // The main pass parses the same packets again, numbered from 0, each stream waiting for its
  // first unit start.
  ts_pkt.packet_count = 0;
  seek_input(s.in_fd, start_position(s));
  es_restore(before);
  fetch_start(s.in_fd, start_position(s));
  ts_pkt.restart();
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
