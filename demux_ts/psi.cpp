#include "demux_ts/psi.h"

#include "demux_ts/ts_packet.h"
#include "frontend/bytes.h"
#include "frontend/diag.h"

psi_state psi;

namespace {

constexpr uint32_t MIN_PAT_SECTION = 5;
constexpr uint32_t MIN_PMT_SECTION = 9;
constexpr uint32_t PAT_ENTRY_BYTES = 4;
constexpr uint32_t CRC_BYTES = 4;
constexpr uint32_t STREAM_ENTRY_BYTES = 5;
constexpr uint8_t STREAM_TYPE_MPEG2_VIDEO = 0x02;
constexpr uint8_t STREAM_TYPE_MPEG_AUDIO = 0x04;
constexpr uint8_t STREAM_TYPE_AC3 = 0x81;

// Reads big-endian fields of one payload; a read past its end yields 0 and clears `ok`.
struct section_cursor {
  std::span<const uint8_t> bytes;
  uint32_t pos = 0;
  bool ok = true;

  uint32_t remaining() const { return static_cast<uint32_t>(bytes.size()) - pos; }
  bool take(uint32_t n) {
    if (!ok || n > remaining()) {
      ok = false;
      return false;
    }
    pos += n;
    return true;
  }
  uint32_t u8() { return take(1) ? bytes[pos - 1] : 0; }
  uint32_t u16() { return take(2) ? get16(bytes.data() + pos - 2) : 0; }
  uint32_t u32() { return take(4) ? get32(bytes.data() + pos - 4) : 0; }
};

struct section_header {
  uint32_t table_id = 0;
  bool syntax = false;  // section_syntax_indicator
  uint32_t length = 0;  // section_length: the bytes behind this field
  uint32_t id = 0;      // transport_stream_id or program_number
  uint32_t version = 0;
  uint32_t current_next = 0;
  uint32_t number = 0;
  uint32_t last_number = 0;
};

// A section begins only in a payload that has payload_unit_start_indicator set, behind the
// pointer field; false when the pointer field points past the payload.
bool open_section(bool unit_start, section_cursor& s) {
  if (!unit_start) return false;
  uint32_t pointer = s.u8();
  return s.ok && s.take(pointer);
}

section_header read_section_header(section_cursor& s) {
  section_header h;
  h.table_id = s.u8();
  uint32_t word = s.u16();
  h.syntax = word & 0x8000;
  h.length = word & 0x0FFF;
  h.id = s.u16();
  uint32_t flags = s.u8();
  h.version = (flags >> 1) & 0x1F;
  h.current_next = flags & 1;
  h.number = s.u8();
  h.last_number = s.u8();
  return h;
}

void add_pmt_pid(uint16_t pid) {
  if (is_pmt_pid(pid) || psi.pmt_count == MAX_PMT_PIDS) return;
  psi.pmt_pids[psi.pmt_count++] = pid;
}

// Descriptors are never interpreted; debug flag P shows them as far as the payload holds them.
void pass_descriptors(section_cursor& s, uint32_t len) {
  if (debug(DBG_P)) {
    log_printf("Descriptor len: %d\n", len);
    uint32_t shown = s.ok && len < s.remaining() ? len : (s.ok ? s.remaining() : 0);
    if (shown != 0) hex_dump(s.bytes.data() + s.pos, shown);
  }
  s.take(len);
}

// The first video and the first audio entry of a program map section.
struct pmt_choice {
  uint16_t video = 0;
  uint16_t audio = 0;
  bool audio_ac3 = false;

  void consider(uint32_t type, uint16_t pid) {
    if (pid == 0) return;
    if (type == STREAM_TYPE_MPEG2_VIDEO && video == 0) video = pid;
    if ((type == STREAM_TYPE_MPEG_AUDIO || type == STREAM_TYPE_AC3) && audio == 0) {
      audio = pid;
      audio_ac3 = type == STREAM_TYPE_AC3;
    }
  }
};

// Reads the stream loop; false when the entries do not fill the section up to its CRC_32.
bool read_stream_loop(section_cursor& s, int32_t left, pmt_choice& choice) {
  while (left > static_cast<int32_t>(CRC_BYTES) && s.ok) {
    uint32_t type = s.u8();
    auto pid = static_cast<uint16_t>(s.u16() & 0x1FFF);
    uint32_t es_info_len = s.u16() & 0x0FFF;
    if (!s.ok) return false;
    left -= static_cast<int32_t>(STREAM_ENTRY_BYTES + es_info_len);
    choice.consider(type, pid);
    if (debug(DBG_P)) log_printf(" PMT pid %x type %x\n", pid, type);
    pass_descriptors(s, es_info_len);
  }
  return s.ok && left == static_cast<int32_t>(CRC_BYTES);
}

// A known PID is never replaced: the first PMT entry of each kind wins.
void apply_choice(const pmt_choice& choice) {
  bool set = false;
  if (choice.video != 0 && ts_pkt.video_track.pid == 0) {
    ts_pkt.video_track.pid = choice.video;
    set = true;
  }
  if (choice.audio != 0 && ts_pkt.audio_track.pid == 0) {
    ts_pkt.audio_track.pid = choice.audio;
    ts_pkt.audio_ac3 = choice.audio_ac3;
    ts_pkt.audio_known = true;
    set = true;
  }
  if (set && debug(DBG_VERBOSE)) {
    log_printf("TS set video,audio pid: %x,%x.  Audio is ", ts_pkt.video_track.pid,
               ts_pkt.audio_track.pid);
    log_printf("%s\n", ts_pkt.audio_ac3 ? "AC3" : "MPEG");
  }
}

}  // namespace

void parse_pat(bool unit_start, std::span<const uint8_t> payload) {
  section_cursor s{payload};
  if (!open_section(unit_start, s)) return;
  section_header h = read_section_header(s);
  if (!s.ok) return;
  log_printf("Section header: len: %d Table version: %d streamid %x sec num: %d last sec: %d\n",
             h.length, h.version, h.id, h.number, h.last_number);
  if (!h.syntax || h.length < MIN_PAT_SECTION || h.length > MAX_SECTION_LENGTH) return;
  uint32_t rest = h.length - MIN_PAT_SECTION;  // the entries and CRC_32
  if (s.remaining() < rest) return;
  // Entries stop before the CRC_32, also in a section whose length is not a multiple of 4.
  uint32_t entries = rest > CRC_BYTES ? (rest - CRC_BYTES) / PAT_ENTRY_BYTES : 0;
  for (uint32_t i = 0; i < entries; ++i) {
    uint32_t program = s.u16();
    auto pid = static_cast<uint16_t>(s.u16() & 0x1FFF);
    if (program != 0) add_pmt_pid(pid);
    log_printf("Program #: %d Pid: %x\n", program, pid);
  }
  s.u32();  // CRC_32, not checked
}

void parse_pmt(bool unit_start, std::span<const uint8_t> payload) {
  section_cursor s{payload};
  if (!open_section(unit_start, s)) return;
  uint32_t start = s.pos;
  section_header h = read_section_header(s);
  auto pcr_pid = static_cast<uint16_t>(s.u16() & 0x1FFF);
  if (!s.ok) return;
  if (debug(DBG_P))
    log_printf(
        "PMT pcr pid %x Section header: Table version: %d next: %d prog %x sec num: %d last "
        "sec: %d\n",
        pcr_pid, h.version, h.current_next, h.id, h.number, h.last_number);
  if (h.length > MAX_SECTION_LENGTH) return;
  uint32_t program_info_len = s.u16() & 0x0FFF;
  if (!s.ok || h.length < MIN_PMT_SECTION) return;
  bool whole = s.bytes.size() - start >= 3 + h.length;
  // The stream loop and CRC_32; negative when program_info_length runs past the section.
  int32_t left = static_cast<int32_t>(h.length) - static_cast<int32_t>(MIN_PMT_SECTION) -
                 static_cast<int32_t>(program_info_len);
  pass_descriptors(s, program_info_len);
  pmt_choice choice;
  bool agrees = read_stream_loop(s, left, choice);
  s.u32();  // CRC_32, not checked
  if (whole && agrees) apply_choice(choice);
}

bool is_pmt_pid(uint16_t pid) {
  for (uint32_t i = 0; i < psi.pmt_count; ++i)
    if (psi.pmt_pids[i] == pid) return true;
  return false;
}
