#include "demux_ts/ts_driver.h"

#include <sys/types.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/damage.h"
#include "common/diag.h"
#include "common/interrupt.h"
#include "common/settings.h"
#include "demux/es_stream.h"
#include "demux/input_kind.h"
#include "demux/offset.h"
#include "demux/replay.h"
#include "demux_ts/bitsfetch.h"
#include "demux_ts/psi.h"

namespace mux {

ts_driver_state ts_driver;

namespace {

constexpr uint32_t RESYNC_PACKETS = 3;  // sync bytes that must line up at a new boundary
// Sync bytes that must line up to decide the packet size, which holds for the whole input.
constexpr uint32_t FRAMING_PACKETS = 5;
constexpr uint32_t PACKET_SIZES[] = {MPEG_TS_LEN, M2TS_PACKET_LEN, RS_PACKET_LEN};
constexpr uint16_t LAST_RESERVED_CODE = 0x0F;

// The warning of a sync byte lost at the current packet, `skipped` bytes passed over to the
// next packet boundary.
void report_sync_lost(uint64_t skipped) {
  log_printf("Warning: Transport stream sync lost at packet %d, skipped %" PRIu64 " bytes\n",
             ts_pkt.packet_count, skipped);
}

// A packet whose first byte is not the sync byte. At the first packet the input ends there (the
// driver starts on the first boundary it found, if any); elsewhere the reader moves to the
// next packet boundary rather than losing the rest of the recording to one damaged packet.
// `reports`: the loss is reported. False when the input ends first.
bool recover_sync(bool reports) {
  if (ts_pkt.packet_count == 0) return false;
  fetch_byte();  // the byte that stood where the sync byte belonged
  uint64_t skipped = 0;
  bool found = fetch_resync(TS_SYNC_BYTE, ts_driver.packet_size, RESYNC_PACKETS, skipped);
  ++skipped;
  if (!reports) return found;
  note_damage(damage_kind::sync_losses, 1);
  if (found)
    report_sync_lost(skipped);
  else
    log_printf("Warning: Transport stream sync lost at packet %d, no packet in the %" PRIu64
               " bytes to the end of the input\n",
               ts_pkt.packet_count, skipped);
  return found;
}

// The packet at the reader's packet boundary, passed over: in place while the read block holds
// it whole, else copied (a packet across the end of a block, or cut short by the end of the
// input, whose missing bytes read as 0). False when the input has ended.
bool next_packet(bool reports, ts_packet_view& packet) {
  uint8_t first = 0;
  if (!fetch_peek(first)) return false;
  if (first != TS_SYNC_BYTE && !recover_sync(reports)) return false;
  uint8_t* copy = ts_driver.packet_copy;
  std::span<const uint8_t> bytes = fetch_take(copy, MPEG_TS_LEN);
  if (bytes.size() < MPEG_TS_LEN) std::memset(copy + bytes.size(), 0, MPEG_TS_LEN - bytes.size());
  packet = ts_packet_view(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return true;
}

// Program tables go to the PSI readers; the other PIDs of no interest are only named.
void file_other_packet(uint16_t pid, bool unit_start, std::span<const uint8_t> payload) {
  uint32_t packet = ts_pkt.packet_count;
  settle_audio_coding(pid, unit_start, payload);
  if (pid == PAT_PID) {
    if (debug(DBG_r)) log_printf("Packet %d, Have PAT\n", packet);
    take_table_packet(pid, unit_start, payload);
  } else if (pid == CAT_PID) {
    if (debug(DBG_r)) log_printf("Packet %d, Have CAT\n", packet);
  } else if (pid == PMT_PID) {
    take_table_packet(pid, unit_start, payload);
  } else if (pid == NULL_PID) {
    if (debug(DBG_R)) log_printf("Packet %d is NULL\n", packet);
  } else if (pid <= LAST_RESERVED_CODE) {
    if (debug(DBG_r)) log_printf("Packet %d is reserved code\n", packet);
  } else if (is_pmt_pid(pid)) {
    take_table_packet(pid, unit_start, payload);
  }
}

// A packet that only carries a picture on is taken straight from the read block while the
// block holds it whole, passed over once taken; false, with nothing read, for any other.
bool read_video_continuation() {
  const uint8_t* at = fetch_in_block(MPEG_TS_LEN);
  if (!at) return false;
  ts_packet_view packet(at);
  if (!continues_video(TS_FILE_VARIANT, packet)) return false;
  take_video_continuation(packet);
  fetch_pass_in_block(MPEG_TS_LEN);
  return true;
}

// How a pass reads its packets: the conversion parses them all, the table scan only hands
// their payloads to the program tables.
enum class packet_pass { conversion, tables };

// Any packet the general way, what it leaves over handed to the tables; false when the input
// has ended. Out of line, so that the common packet's way is not burdened with what the general
// one keeps in registers.
[[gnu::noinline]] bool read_any_packet(bool converting) {
  ts_packet_view packet(ts_driver.packet_copy);
  if (!next_packet(converting, packet)) return false;
  packet_outcome left =
      converting ? parse_packet(TS_FILE_VARIANT, packet) : scan_table_packet(packet);
  if (left.other) file_other_packet(packet.pid(), packet.unit_start(), left.payload);
  return true;
}

// One packet of the pass, then the bytes up to the next sync byte: none in 188-byte packets,
// the next packet's time code in M2TS, the parity in 204-byte packets. False when the input has
// ended.
bool read_through(packet_pass pass) {
  bool converting = pass == packet_pass::conversion;
  if (!(converting && read_video_continuation()) && !read_any_packet(converting)) return false;
  ++ts_pkt.packet_count;
  if (ts_driver.packet_size != MPEG_TS_LEN) fetch_skip(ts_driver.packet_size - MPEG_TS_LEN);
  return true;
}

// Where packet n of an unbroken input of this packet size has its sync byte.
off_t sync_position(uint32_t packet_size, int32_t n) {
  off_t unit = static_cast<off_t>(n) * packet_size;
  return packet_size == M2TS_PACKET_LEN ? unit + M2TS_TIME_CODE_LEN : unit;
}

// Reads from `at` to the first offset where sync bytes line up at one of `sizes`, within the
// discovery bytes; 0 for none.
uint32_t find_sync_from(int fd, off_t at, std::span<const uint32_t> sizes, uint32_t count,
                        off_t& found) {
  fetch_start(fd, at);
  uint64_t skipped = 0;
  uint32_t size = fetch_find_sync(TS_SYNC_BYTE, sizes, count, skipped, DISCOVERY_BYTES);
  found = at + static_cast<off_t>(skipped);
  return size;
}

// An input without packet boundaries in its first bytes is no transport stream, unless it is
// one too short to show them (a few packets: discovery then says it is too short).
void refuse_unless_transport_stream(const settings& s) {
  uint8_t head[INPUT_HEAD_BYTES];
  size_t got = fetch_read_at(0, head, sizeof head);
  input_kind found = sniff_input({head, got});
  bool short_stream = found == input_kind::transport_stream && got < FRAMING_PACKETS * MPEG_TS_LEN;
  if (!short_stream) refuse_input(s, found, input_kind::transport_stream);
}

// The packet size comes from the first offset of the input where sync bytes line up. Packet
// skip_count then begins at the first boundary from its unbroken position on; the bytes in
// between (a packet cut by the start of the input, leading garbage) are a lost sync.
void locate_start(const settings& s) {
  ts_driver.located = true;
  off_t found = 0;
  uint32_t size = find_sync_from(s.in_fd, 0, PACKET_SIZES, FRAMING_PACKETS, found);
  if (size == 0) {  // no boundary anywhere: read as it is, so the first byte ends the input
    refuse_unless_transport_stream(s);
    ts_driver.start = sync_position(MPEG_TS_LEN, s.skip_count);
  } else {
    ts_driver.packet_size = size;
    off_t expected = sync_position(size, s.skip_count);
    off_t from = static_cast<off_t>(s.skip_count) * size;
    bool aligned = find_sync_from(s.in_fd, from, {&size, 1}, RESYNC_PACKETS, found) != 0;
    ts_driver.start = aligned ? found : expected;
    if (ts_driver.start > expected) report_sync_lost(ts_driver.start - expected);
  }
  fetch_start(s.in_fd, ts_driver.start);
}

// The sync byte of packet skip_count, once located.
off_t start_position(const settings&) {
  return ts_driver.start;
}

// Back to the start position with the PIDs kept: the streams, the packet numbers and the
// continuity start afresh.
void rewind_to_start(const settings& s, const es_snapshot& before) {
  ts_pkt.packet_count = 0;
  es_restore(before);
  fetch_start(s.in_fd, start_position(s));
  ts_pkt.restart();
}

// Parses packets until the streams are known or a bound is reached. Audio that went by before
// the video PID was known (the video starting later than the audio) is read again once the
// PID is known, so that discovery takes the first timestamps the main pass will see.
discovery_end scan_for_streams(const settings& s, const es_snapshot& before) {
  uint64_t scanned = 0;
  while (ts_read_packet() && !offsets.datarate_done) {
    if (ts_pkt.audio_missed && ts_pkt.video_track.pid != 0) {
      rewind_to_start(s, before);
      offsets.reset();  // nothing but the video's first timestamps
      ts_pkt.audio_missed = false;
      scanned = 0;
      continue;
    }
    if (discovery_time_spent()) return discovery_end::time_spent;
    scanned += ts_driver.packet_size;
    if (scanned >= DISCOVERY_BYTES) return discovery_end::bytes_spent;
  }
  return discovery_end::input_ended;
}

}  // namespace

const ts_variant TS_FILE_VARIANT = {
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
    .position_unit = "Packet",
    .facts = ts_facts,
};

void ts_init_state() {
  psi.reset();
  fetch.reset();
  ts_pkt.reset();
  ts_driver.reset();
}

void ts_skip_start(const settings& s) {
  locate_start(s);
}

bool ts_read_packet() {
  return read_through(packet_pass::conversion);
}

namespace {

// --list: the programs as the tables describe them, and nothing converted.
[[noreturn]] void list_programs() {
  if (psi.program_count == 0) {
    fatal("no program tables in the first %u packets", TABLE_SCAN_PACKETS);
  }
  print_programs();
  program_exit(exit_kind::status, 0);
}

bool tables_done() {
  return psi.listing ? all_pmts_read() : psi.chosen >= 0 && !psi.coding_pending;
}

// Reads the program tables from the start position until they chose the program (or, for
// --list, until every program's PMT was read), then chooses with what they said. Nothing is
// delivered, nothing printed; the input is back at the start position afterwards.
void read_tables(const settings& s) {
  psi.wanted_program = s.program_number;
  psi.wanted_video = s.video_pid;
  psi.wanted_audio = s.audio_pid;
  psi.listing = s.list_programs;
  psi.video_dropped = s.no_video && !s.no_audio;
  psi.audio_dropped = s.no_audio && !s.no_video;
  fix_tracks(s.video_pid, s.audio_pid);
  fetch_start(s.in_fd, start_position(s));
  for (uint32_t scanned = 0; scanned < TABLE_SCAN_PACKETS && !tables_done(); ++scanned)
    if (!read_through(packet_pass::tables)) break;
  if (psi.listing) list_programs();
  choose_program_now();
  ts_pkt.packet_count = 0;
}

constexpr uint32_t LISTED_PIDS = 12;  // PIDs named in the message of a track without packets

// A PID carried a packet in discovery when its continuity counter was seen (null packets aside).
bool carried_packets(uint16_t pid) {
  return ts_pkt.cc_table[pid] != CC_NONE;
}

// The PIDs that did carry packets, in hexadecimal and decimal, as the options take them.
std::string pids_with_packets() {
  std::string list;
  uint32_t count = 0;
  for (uint32_t pid = 0; pid < NULL_PID; ++pid) {
    if (!carried_packets(static_cast<uint16_t>(pid))) continue;
    if (++count > LISTED_PIDS) continue;
    char name[24];
    std::snprintf(name, sizeof name, "%s0x%x (%u)", list.empty() ? "" : ", ", pid, pid);
    list += name;
  }
  if (count > LISTED_PIDS) list += " and " + std::to_string(count - LISTED_PIDS) + " more";
  return count == 0 ? "no PID carries a packet" : "packets came on PIDs " + list;
}

// Where a track's PID came from: the command line (named as typed, in decimal first) or the
// chosen program's table.
std::string track_origin(const char* kind, uint16_t pid, bool asked) {
  char text[96];
  if (asked)
    std::snprintf(text, sizeof text, "the %s PID %u (0x%x) asked with --%s-pid", kind, pid, pid,
                  kind);
  else if (psi.chosen >= 0)
    std::snprintf(text, sizeof text, "the %s PID 0x%x (%u) of program %u", kind, pid, pid,
                  psi.programs[psi.chosen].number);
  else
    std::snprintf(text, sizeof text, "the %s PID 0x%x (%u)", kind, pid, pid);
  return text;
}

// A track whose PID the tables or the command line fixed but that carried no packet ends the
// run with a message that names the PID, rather than one that blames the recording's length.
void refuse_silent_track(const char* kind, const pid_track& t, bool fixed, uint16_t asked,
                         discovery_end end) {
  if (!fixed || t.pid == 0 || carried_packets(t.pid)) return;
  fatal("%s carries no packet %s; %s%s", track_origin(kind, t.pid, asked == t.pid).c_str(),
        discovery_bounds(end).c_str(), pids_with_packets().c_str(),
        convert_alone_hint(&t == &ts_pkt.audio_track));
}

void refuse_silent_tracks(const settings& s, discovery_end end) {
  if (interrupt_pending()) return;
  if (!s.no_video && !vstream.pts_seen)
    refuse_silent_track("video", ts_pkt.video_track, ts_pkt.video_fixed, s.video_pid, end);
  if (!s.no_audio && !astream.pts_seen)
    refuse_silent_track("audio", ts_pkt.audio_track, ts_pkt.audio_fixed, s.audio_pid, end);
}

}  // namespace

void ts_sync_scan(settings& s) {
  es_snapshot before = es_save();
  ts_driver.cfg = &s;
  if (!ts_driver.located) locate_start(s);
  read_tables(s);
  fetch_start(s.in_fd, start_position(s));
  discovery_end end = scan_for_streams(s, before);
  if (!offsets.datarate_done) {
    refuse_silent_tracks(s, end);
    discovery_failed(end);
  }
  // The main pass parses the same packets again, numbered from 0, each stream waiting for its
  // first unit start, and says nothing discovery said of them. (A rewind within discovery reads
  // the audio anew with the video PID known: what it says is new.)
  note_discovery_reach(ts_pkt.packet_count);
  rewind_to_start(s, before);
  fetch_stop_keeping();
}

bool ts_refill() {
  if (!ts_driver.cfg) return false;  // no discovery, no main pass
  const settings& s = *ts_driver.cfg;
  if (s.process_count != 0 && ts_pkt.packet_count >= static_cast<uint32_t>(s.process_count))
    return false;
  while (ts_read_packet()) {
    // Without a multiplexer to ask, every packet ends the call.
    if (!demux.demand || demux.demand()) return true;
  }
  ts_end_of_input();
  return false;
}

container_facts ts_facts() {
  container_facts f;
  f.kind = "TS";
  f.packet_size = ts_driver.packet_size;
  if (psi.chosen >= 0) f.program_number = psi.programs[psi.chosen].number;
  f.video_pid = ts_pkt.video_track.pid;
  f.audio_pid = ts_pkt.audio_track.pid;
  return f;
}

uint32_t ts_position() {
  return ts_pkt.packet_count;
}

}  // namespace mux
