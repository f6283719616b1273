#include "demux_ts/psi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/diag.h"
#include "demux_ts/ts_packet.h"
#include "parsers/stream_info.h"

namespace mux {

psi_state psi;

namespace {

constexpr uint32_t MIN_PAT_SECTION = 5;
constexpr uint32_t MIN_PMT_SECTION = 9;
constexpr uint32_t PAT_ENTRY_BYTES = 4;
constexpr uint32_t CRC_BYTES = 4;
constexpr uint32_t STREAM_ENTRY_BYTES = 5;
constexpr uint32_t PAT_TABLE_ID = 0x00;
constexpr uint32_t PMT_TABLE_ID = 0x02;
constexpr uint8_t STREAM_TYPE_PRIVATE_PES = 0x06;
constexpr uint8_t LAST_MPA_STREAM_ID = 0xDF;  // the 32nd MPEG audio stream id
constexpr int32_t CHOICE_WAIT = -1;           // a PMT that decides is still to come
constexpr int32_t CHOICE_NO_PMT = -2;         // no table names the PIDs to take
constexpr uint32_t DESCRIPTOR_HEAD = 2;       // tag and length
constexpr uint32_t CRC_POLYNOMIAL = 0x04C11DB7;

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

// What a stream_type says by itself.
struct type_entry {
  uint8_t type;
  es_kind kind;
  const char* codec;
};

constexpr type_entry STREAM_TYPES[] = {
    {0x01, es_kind::other_video, "MPEG-1 video"},
    {0x02, es_kind::mpeg2_video, "MPEG-2 video"},
    {0x03, es_kind::mpeg_audio, "MPEG-1 audio"},
    {0x04, es_kind::mpeg_audio, "MPEG-2 audio"},
    {0x05, es_kind::data, "private sections"},
    {0x06, es_kind::data, "private data"},
    {0x0B, es_kind::data, "DSM-CC"},
    {0x0F, es_kind::other_audio, "AAC"},
    {0x10, es_kind::other_video, "MPEG-4 part 2"},
    {0x11, es_kind::other_audio, "LATM AAC"},
    {0x1B, es_kind::other_video, "H.264 (AVC)"},
    {0x24, es_kind::other_video, "HEVC"},
    {0x42, es_kind::other_video, "AVS"},
    {0x81, es_kind::ac3, "AC-3"},
    {0x86, es_kind::data, "SCTE-35"},
    {0x87, es_kind::other_audio, "E-AC-3"},
    {0xEA, es_kind::other_video, "VC-1"},
};

// What a descriptor says of a private data stream (stream_type 0x06), by its tag.
constexpr type_entry PRIVATE_DESCRIPTORS[] = {
    {0x45, es_kind::data, "VBI data"},      {0x56, es_kind::data, "teletext"},
    {0x59, es_kind::data, "DVB subtitles"}, {0x6A, es_kind::ac3, "AC-3"},
    {0x7A, es_kind::other_audio, "E-AC-3"}, {0x7B, es_kind::other_audio, "DTS"},
    {0x7C, es_kind::other_audio, "AAC"},
};

// What a registration descriptor's format_identifier says of a private data stream.
struct registration_entry {
  const char* format;
  es_kind kind;
  const char* codec;
};
constexpr registration_entry REGISTRATIONS[] = {
    {"AC-3", es_kind::ac3, "AC-3"},         {"EAC3", es_kind::other_audio, "E-AC-3"},
    {"DTS1", es_kind::other_audio, "DTS"},  {"DTS2", es_kind::other_audio, "DTS"},
    {"DTS3", es_kind::other_audio, "DTS"},  {"Opus", es_kind::other_audio, "Opus"},
    {"HEVC", es_kind::other_video, "HEVC"}, {"BSSD", es_kind::other_audio, "SMPTE 302M"},
};

constexpr uint8_t REGISTRATION_TAG = 0x05;
constexpr uint8_t LANGUAGE_TAG = 0x0A;
constexpr uint8_t CAPTION_SERVICE_TAG = 0x86;  // ATSC A/65
constexpr uint32_t CAPTION_SERVICE_BYTES = 6;  // language, the service, reader flags
constexpr uint8_t SERVICE_COUNT_MASK = 0x1F;
constexpr uint8_t DIGITAL_CC = 0x80;
constexpr uint8_t CAPTION_SERVICE_NUMBER_MASK = 0x3F;
constexpr uint8_t LINE21_FIELD = 0x01;
constexpr uint8_t DTS_HD_EXTENSION_TAG = 0x7F;
constexpr uint8_t DTS_HD_EXTENSION = 0x0E;

program_stream stream_of_type(uint8_t type, uint16_t pid) {
  program_stream e;
  e.pid = pid;
  e.stream_type = type;
  e.codec = "unknown stream type";
  e.undescribed = true;
  for (const type_entry& t : STREAM_TYPES)
    if (t.type == type) {
      e.kind = t.kind;
      e.codec = t.codec;
      e.undescribed = type == STREAM_TYPE_PRIVATE_PES;
    }
  return e;
}

void name_private_stream(program_stream& e, es_kind kind, const char* codec) {
  if (e.stream_type != STREAM_TYPE_PRIVATE_PES) return;
  e.kind = kind;
  e.codec = codec;
  e.undescribed = false;
}

// An ISO 639 code of three bytes as the listing prints it: what is no printable text shows as ?.
void take_language(std::span<const uint8_t> code, char (&language)[4]) {
  for (uint32_t i = 0; i < 3; ++i) {
    uint8_t c = code[i];
    language[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
}

// The caption services of a video stream: number_of_services, then six bytes each.
void read_caption_services(std::span<const uint8_t> body, program_stream& e) {
  bool video = e.kind == es_kind::mpeg2_video || e.kind == es_kind::other_video;
  if (!video || body.empty()) return;
  e.captioned = true;
  uint32_t count = body[0] & SERVICE_COUNT_MASK;
  for (uint32_t i = 0; i < count && e.caption_count < MAX_LISTED_CAPTION_SERVICES; ++i) {
    uint32_t at = 1 + i * CAPTION_SERVICE_BYTES;
    if (at + CAPTION_SERVICE_BYTES > body.size()) return;
    caption_service& c = e.captions[e.caption_count++];
    take_language(body.subspan(at, 3), c.language);
    uint8_t service = body[at + 3];
    c.digital = (service & DIGITAL_CC) != 0;
    c.number = c.digital ? service & CAPTION_SERVICE_NUMBER_MASK : (service & LINE21_FIELD) + 1;
  }
}

// One descriptor of a stream entry: the language, the captions of a video stream, and the
// codec of a private data stream.
void read_descriptor(uint8_t tag, std::span<const uint8_t> body, program_stream& e) {
  if (tag == LANGUAGE_TAG && body.size() >= 3) return take_language(body, e.language);
  if (tag == CAPTION_SERVICE_TAG) return read_caption_services(body, e);
  if (tag == REGISTRATION_TAG && body.size() >= 4) {
    for (const registration_entry& r : REGISTRATIONS)
      if (std::memcmp(body.data(), r.format, 4) == 0) name_private_stream(e, r.kind, r.codec);
    return;
  }
  if (tag == DTS_HD_EXTENSION_TAG && !body.empty() && body[0] == DTS_HD_EXTENSION)
    return name_private_stream(e, es_kind::other_audio, "DTS-HD");
  for (const type_entry& t : PRIVATE_DESCRIPTORS)
    if (t.type == tag) name_private_stream(e, t.kind, t.codec);
}

// Debug flag P shows the descriptors as far as the payload holds them; those of a stream
// entry (`into`) are read for its language and codec.
void read_descriptors(section_cursor& s, uint32_t len, program_stream* into) {
  uint32_t shown = s.ok && len < s.remaining() ? len : (s.ok ? s.remaining() : 0);
  if (debug(DBG_P)) {
    log_printf("Descriptor len: %d\n", len);
    if (shown != 0) hex_dump(s.bytes.data() + s.pos, shown);
  }
  if (into && s.ok && len <= s.remaining()) {
    std::span<const uint8_t> loop = s.bytes.subspan(s.pos, len);
    for (uint32_t at = 0; at + DESCRIPTOR_HEAD <= loop.size();) {
      uint32_t body_len = loop[at + 1];
      if (at + DESCRIPTOR_HEAD + body_len > loop.size()) break;
      read_descriptor(loop[at], loop.subspan(at + DESCRIPTOR_HEAD, body_len), *into);
      at += DESCRIPTOR_HEAD + body_len;
    }
  }
  s.take(len);
}

// Reads the stream loop; false when the entries do not fill the section up to its CRC_32.
bool read_stream_loop(section_cursor& s, int32_t left, ts_program& p) {
  while (left > static_cast<int32_t>(CRC_BYTES) && s.ok) {
    auto type = static_cast<uint8_t>(s.u8());
    auto pid = static_cast<uint16_t>(s.u16() & 0x1FFF);
    uint32_t es_info_len = s.u16() & 0x0FFF;
    if (!s.ok) return false;
    left -= static_cast<int32_t>(STREAM_ENTRY_BYTES + es_info_len);
    if (debug(DBG_P)) log_printf(" PMT pid %x type %x\n", pid, type);
    program_stream e = stream_of_type(type, pid);
    read_descriptors(s, es_info_len, &e);
    if (pid != 0 && p.stream_count < MAX_PROGRAM_STREAMS) p.streams[p.stream_count++] = e;
  }
  return s.ok && left == static_cast<int32_t>(CRC_BYTES);
}

ts_program* program_numbered(uint32_t number) {
  for (uint32_t i = 0; i < psi.program_count; ++i)
    if (psi.programs[i].number == number) return &psi.programs[i];
  return nullptr;
}

ts_program* add_program(uint32_t number, uint16_t pmt_pid) {
  if (ts_program* known = program_numbered(number)) return known;
  if (psi.program_count == MAX_PROGRAMS) return nullptr;
  ts_program& p = psi.programs[psi.program_count++];
  p = ts_program{};
  p.number = static_cast<uint16_t>(number);
  p.pmt_pid = pmt_pid;
  return &p;
}

const program_stream* first_of(const ts_program& p, es_kind kind) {
  for (uint32_t i = 0; i < p.stream_count; ++i)
    if (p.streams[i].kind == kind) return &p.streams[i];
  return nullptr;
}

const program_stream* stream_on(const ts_program& p, uint16_t pid) {
  for (uint32_t i = 0; i < p.stream_count; ++i)
    if (p.streams[i].pid == pid) return &p.streams[i];
  return nullptr;
}

const program_stream* first_audio(const ts_program& p) {
  for (uint32_t i = 0; i < p.stream_count; ++i)
    if (p.streams[i].kind == es_kind::ac3 || p.streams[i].kind == es_kind::mpeg_audio)
      return &p.streams[i];
  return nullptr;
}

[[noreturn]] void video_codec_error(const ts_program& p, const char* codec) {
  fatal("the video of program %u is %s; only MPEG-2 video can be converted", p.number, codec);
}

[[noreturn]] void audio_codec_error(const ts_program& p, const char* codec) {
  fatal("the audio of program %u is %s; only AC-3 and MPEG audio can be converted", p.number,
        codec);
}

// No program has MPEG-2 video: the message names what the first programs carry instead.
[[noreturn]] void no_program_error() {
  if (psi.video_dropped) fatal("no program of the transport stream has AC-3 or MPEG audio");
  for (uint32_t i = 0; i < psi.program_count; ++i)
    if (const program_stream* v = first_of(psi.programs[i], es_kind::other_video))
      video_codec_error(psi.programs[i], v->codec);
  for (uint32_t i = 0; i < psi.program_count; ++i)
    if (const program_stream* a = first_of(psi.programs[i], es_kind::other_audio))
      fatal("program %u has no video, only %s audio; only MPEG-2 video can be converted",
            psi.programs[i].number, a->codec);
  for (uint32_t i = 0; i < psi.program_count; ++i)
    if (first_audio(psi.programs[i]))
      fatal("no program of the transport stream has MPEG-2 video (-V converts the audio alone)");
  fatal("no program of the transport stream has MPEG-2 video");
}

// The program of --program; CHOICE_WAIT while its PMT may still come.
int32_t asked_program(bool final) {
  for (uint32_t i = 0; i < psi.program_count; ++i) {
    const ts_program& p = psi.programs[i];
    if (p.number != psi.wanted_program) continue;
    if (p.pmt_read) return static_cast<int32_t>(i);
    if (!final) return CHOICE_WAIT;
    fatal("no program map table of program %u was found", p.number);
  }
  if (!final && psi.pats_read == 0) return CHOICE_WAIT;
  fatal("program %u is not in the program association table", psi.wanted_program);
}

// The first program that lists the PID asked for, or whose MPEG-2 video can be converted;
// programs of the PAT are taken in its order, and a PMT that has not come yet decides unless
// the choice is final.
int32_t first_program(bool final) {
  uint16_t asked = psi.wanted_video != 0 ? psi.wanted_video : psi.wanted_audio;
  for (uint32_t i = 0; i < psi.program_count; ++i) {
    const ts_program& p = psi.programs[i];
    if (!p.pmt_read) {
      if (!final) return CHOICE_WAIT;
      continue;
    }
    bool fits = asked != 0          ? stream_on(p, asked) != nullptr
                : psi.video_dropped ? first_audio(p) != nullptr
                                    : first_of(p, es_kind::mpeg2_video) != nullptr;
    if (fits) return static_cast<int32_t>(i);
  }
  // More PMTs may come until the PAT's programs are all read or the tables' scan ends.
  if (!final && !(psi.pats_read > 0 && all_pmts_read())) return CHOICE_WAIT;
  // Damaged or missing PMTs leave the choice to the payloads, as in a stream without tables.
  bool any_read = false;
  for (uint32_t i = 0; i < psi.program_count; ++i) any_read |= psi.programs[i].pmt_read;
  if (asked != 0 || !any_read) return CHOICE_NO_PMT;
  no_program_error();
}

uint16_t video_of(const ts_program& p) {
  if (psi.wanted_video != 0) {
    const program_stream* e = stream_on(p, psi.wanted_video);
    if (e && e->kind == es_kind::other_video) video_codec_error(p, e->codec);
    return psi.wanted_video;
  }
  if (const program_stream* e = first_of(p, es_kind::mpeg2_video)) return e->pid;
  if (psi.video_dropped) return 0;
  if (const program_stream* e = first_of(p, es_kind::other_video)) video_codec_error(p, e->codec);
  fatal("program %u has no video stream", p.number);
}

bool has_undescribed(const ts_program& p) {
  for (uint32_t i = 0; i < p.stream_count; ++i)
    if (p.streams[i].undescribed) return true;
  return false;
}

// The audio stream taken; null when the program has none that the tables name (the payloads
// of its undescribed streams may then show one) or the PID asked for is in no table.
const program_stream* audio_of(const ts_program& p) {
  const program_stream* e = psi.wanted_audio != 0 ? stream_on(p, psi.wanted_audio) : first_audio(p);
  bool usable = !e || e->kind == es_kind::ac3 || e->kind == es_kind::mpeg_audio || e->undescribed;
  if (psi.audio_dropped) return usable && e && !e->undescribed ? e : nullptr;
  if (psi.wanted_audio != 0 && !usable) audio_codec_error(p, e->codec);
  if (psi.wanted_audio == 0 && !e && !has_undescribed(p))
    if (const program_stream* other = first_of(p, es_kind::other_audio))
      audio_codec_error(p, other->codec);
  return e && !e->undescribed ? e : nullptr;
}

// The program's streams whose payloads may show the audio, when the tables name none.
uint32_t audio_candidates(const ts_program& p, uint16_t* pids) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < p.stream_count && n < MAX_AUDIO_CANDIDATES; ++i)
    if (p.streams[i].undescribed) pids[n++] = p.streams[i].pid;
  return n;
}

// A PMT that lists the audio PID both as MPEG audio and as AC-3 says nothing of its coding.
bool coding_disputed(const ts_program& p, const program_stream& audio) {
  for (uint32_t i = 0; i < p.stream_count; ++i) {
    const program_stream& e = p.streams[i];
    bool convertible = e.kind == es_kind::ac3 || e.kind == es_kind::mpeg_audio;
    if (e.pid == audio.pid && convertible && e.kind != audio.kind) return true;
  }
  return false;
}

void report_tracks(const char* coding) {
  if (!reporting()) return;
  log_printf("TS set video,audio pid: %x,%x.  Audio is ", ts_pkt.video_track.pid,
             ts_pkt.audio_track.pid);
  log_printf("%s\n", coding);
}

void report_known_tracks() {
  report_tracks(ts_pkt.audio_ac3 ? "AC3" : "MPEG");
}

void apply_program(int32_t index) {
  psi.chosen = index;
  const ts_program& p = psi.programs[index];
  uint16_t video = video_of(p);
  const program_stream* audio = audio_of(p);
  uint16_t audio_pid = psi.wanted_audio != 0 ? psi.wanted_audio : (audio ? audio->pid : 0);
  uint16_t candidates[MAX_AUDIO_CANDIDATES];
  uint32_t count = audio_pid != 0 ? 0 : audio_candidates(p, candidates);
  psi.coding_pending = audio && coding_disputed(p, *audio);
  take_program_tracks(video, audio_pid, audio && !psi.coding_pending,
                      audio && audio->kind == es_kind::ac3, {candidates, count});
  if (!psi.coding_pending) report_known_tracks();
}

void try_choice(bool final) {
  if (psi.listing || psi.chosen >= 0 || psi.settled || psi.program_count == 0) return;
  int32_t index = psi.wanted_program != 0 ? asked_program(final) : first_program(final);
  if (index >= 0) apply_program(index);
}

bool same_streams(const ts_program& a, const ts_program& b) {
  if (a.stream_count != b.stream_count) return false;
  for (uint32_t i = 0; i < a.stream_count; ++i)
    if (a.streams[i].pid != b.streams[i].pid ||
        a.streams[i].stream_type != b.streams[i].stream_type ||
        a.streams[i].kind != b.streams[i].kind)
      return false;
  return true;
}

// A new version of the chosen program's PMT moves its tracks with it; so does a PMT of the
// same version that lists other streams (recordings joined end to end).
void store_program(ts_program& p, const ts_program& read) {
  bool changed = p.pmt_read && (p.version != read.version || !same_streams(p, read));
  uint16_t pmt_pid = p.pmt_pid;
  p = read;
  p.pmt_pid = pmt_pid;
  p.pmt_read = true;
  if (changed && psi.chosen >= 0 && &psi.programs[psi.chosen] == &p) {
    if (reporting()) log_printf("Program %u: program map table version %u\n", p.number, p.version);
    apply_program(psi.chosen);
  }
}

}  // namespace

void parse_pat(bool unit_start, std::span<const uint8_t> payload) {
  section_cursor s{payload};
  if (!open_section(unit_start, s)) return;
  section_header h = read_section_header(s);
  if (!s.ok || h.table_id != PAT_TABLE_ID) return;
  if (debug(DBG_P))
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
    if (program != 0) add_program(program, pid);
    if (debug(DBG_P)) log_printf("Program #: %d Pid: %x\n", program, pid);
  }
  s.u32();  // CRC_32, checked by the assembler
  ++psi.pats_read;
  try_choice(false);
}

void parse_pmt(bool unit_start, std::span<const uint8_t> payload) {
  section_cursor s{payload};
  if (!open_section(unit_start, s)) return;
  uint32_t start = s.pos;
  section_header h = read_section_header(s);
  auto pcr_pid = static_cast<uint16_t>(s.u16() & 0x1FFF);
  if (!s.ok || h.table_id != PMT_TABLE_ID) return;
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
  read_descriptors(s, program_info_len, nullptr);
  ts_program read;
  read.number = static_cast<uint16_t>(h.id);
  read.pcr_pid = pcr_pid;
  read.version = static_cast<uint8_t>(h.version);
  bool agrees = read_stream_loop(s, left, read);
  s.u32();  // CRC_32, checked by the assembler
  if (!whole || !agrees || h.current_next == 0) return;
  // A PMT of a program the PAT did not name (or without a PAT) is a program of its own.
  ts_program* p = add_program(h.id, 0);
  if (!p) return;
  store_program(*p, read);
  try_choice(false);
}

namespace {

constexpr uint8_t STUFFING_BYTE = 0xFF;  // fills a payload behind its last section

section_assembly* open_assembly(uint16_t pid) {
  for (section_assembly& a : psi.assemblies)
    if (a.open && a.pid == pid) return &a;
  return nullptr;
}

// The length the section will have once its header is in; until then, the header's.
uint32_t wanted_length(const section_assembly& a) {
  if (a.filled < SECTION_HEADER_LEN) return SECTION_HEADER_LEN;
  const uint8_t* section = a.bytes + 1;
  return SECTION_HEADER_LEN + (((section[1] & 0x0Fu) << 8) | section[2]);
}

// A whole section, read by its table when its CRC_32 holds.
void read_section(const section_assembly& a) {
  if (section_crc({a.bytes + 1, a.filled}) != 0) return;
  std::span<const uint8_t> payload(a.bytes, 1 + a.filled);
  if (a.pid == PAT_PID)
    parse_pat(true, payload);
  else
    parse_pmt(true, payload);
}

// Gathers what the open section still wants of `bytes`; returns how many it took. A section
// that is whole is closed and read; one longer than any program table can be is dropped, and
// it takes all the bytes, since where the next section begins is unknown.
size_t fill_section(section_assembly& a, std::span<const uint8_t> bytes) {
  size_t taken = 0;
  while (a.open) {
    uint32_t wanted = wanted_length(a);
    if (wanted > SECTION_HEADER_LEN + MAX_SECTION_LENGTH) {
      a.open = false;
      return bytes.size();
    }
    if (a.filled == wanted) {
      a.open = false;
      read_section(a);
      break;
    }
    if (taken == bytes.size()) break;
    size_t n = std::min<size_t>(wanted - a.filled, bytes.size() - taken);
    std::memcpy(a.bytes + 1 + a.filled, bytes.data() + taken, n);
    a.filled += static_cast<uint32_t>(n);
    taken += n;
  }
  return taken;
}

// A section that begins on `pid` at the start of `bytes`; returns the bytes it took. Without
// room for one more assembly the section and the rest of the bytes are lost.
size_t begin_section(uint16_t pid, std::span<const uint8_t> bytes) {
  for (section_assembly& a : psi.assemblies) {
    if (a.open) continue;
    a.pid = pid;
    a.open = true;
    a.filled = 0;
    a.bytes[0] = 0;
    return fill_section(a, bytes);
  }
  return bytes.size();
}

}  // namespace

uint32_t section_crc(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t byte : bytes) {
    crc ^= uint32_t{byte} << 24;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x80000000) ? (crc << 1) ^ CRC_POLYNOMIAL : crc << 1;
  }
  return crc;
}

void take_table_packet(uint16_t pid, bool unit_start, std::span<const uint8_t> payload) {
  if (payload.empty()) return;
  section_assembly* open = open_assembly(pid);
  if (!unit_start) {
    if (open) fill_section(*open, payload);
    return;
  }
  // The bytes before the one the pointer field points at end the section begun before.
  uint32_t pointer = payload[0];
  std::span<const uint8_t> rest = payload.subspan(1);
  if (open) {
    fill_section(*open, rest.first(std::min<size_t>(pointer, rest.size())));
    open->open = false;
  }
  if (pointer > rest.size()) return;
  rest = rest.subspan(pointer);
  while (!rest.empty() && rest[0] != STUFFING_BYTE) rest = rest.subspan(begin_section(pid, rest));
}

bool is_pmt_pid(uint16_t pid) {
  for (uint32_t i = 0; i < psi.program_count; ++i)
    if (psi.programs[i].pmt_pid == pid) return true;
  return false;
}

void choose_program_now() {
  try_choice(true);
  psi.settled = true;
  // No PES packet named the coding while the tables were read: the frames will.
  if (psi.coding_pending) report_tracks("AC3 or MPEG, as its frames show");
  psi.coding_pending = false;
}

void settle_audio_coding(uint16_t pid, bool unit_start, std::span<const uint8_t> payload) {
  if (!psi.coding_pending || !unit_start || !is_audio_pid(pid) || payload.size() < 4) return;
  if ((get32(payload.data()) >> 8) != 1) return;
  uint8_t id = payload[3];
  bool ac3 = id == AC3_STREAM_ID;
  if (!ac3 && (id < MPA_STREAM_ID || id > LAST_MPA_STREAM_ID)) return;
  ts_pkt.audio_known = true;
  ts_pkt.audio_ac3 = ac3;
  psi.coding_pending = false;
  report_known_tracks();
}

bool all_pmts_read() {
  if (psi.program_count == 0) return false;
  for (uint32_t i = 0; i < psi.program_count; ++i)
    if (!psi.programs[i].pmt_read) return false;
  return true;
}

namespace {

// "  captions eng (708 service 1), spa (608 field 1)": what the stream's descriptor names.
void print_caption_services(const program_stream& e) {
  std::printf("  captions");
  for (uint32_t i = 0; i < e.caption_count; ++i) {
    const caption_service& c = e.captions[i];
    std::printf("%s %s (%s %u)", i == 0 ? "" : ",", c.language,
                c.digital ? "708 service" : "608 field", c.number);
  }
}

}  // namespace

void print_programs() {
  for (uint32_t i = 0; i < psi.program_count; ++i) {
    const ts_program& p = psi.programs[i];
    std::printf("program %u", p.number);
    if (p.pmt_pid != 0) std::printf(", PMT pid 0x%x", p.pmt_pid);
    if (!p.pmt_read) {
      std::printf(": no program map table found\n");
      continue;
    }
    std::printf(", PCR pid 0x%x\n", p.pcr_pid);
    for (uint32_t j = 0; j < p.stream_count; ++j) {
      const program_stream& e = p.streams[j];
      std::printf("  pid 0x%x  type 0x%02x  %s", e.pid, e.stream_type, e.codec);
      if (e.language[0] != '\0') std::printf("  %s", e.language);
      if (e.captioned) print_caption_services(e);
      std::printf("\n");
    }
  }
  std::fflush(stdout);
}

}  // namespace mux
