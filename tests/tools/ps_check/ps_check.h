// Independent checker of the program streams our multiplexers write (ISO/IEC 13818-1 program
// stream: 2048-byte packs, one PES packet of video 0xE0, AC-3 0xBD or MPEG audio 0xC0 per pack,
// an optional padding packet, and an end sector holding the program end code).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

constexpr size_t SECTOR_SIZE = 2048;  // bytes
constexpr uint32_t PACK_START_CODE = 0x000001BA;
constexpr uint32_t SYSTEM_HEADER_CODE = 0x000001BB;
constexpr uint32_t PROGRAM_END_CODE = 0x000001B9;
constexpr uint8_t VIDEO_STREAM_ID = 0xE0;
constexpr uint8_t PRIVATE_STREAM_1 = 0xBD;  // AC-3 in sub-stream 0x80
constexpr uint8_t MPEG_AUDIO_STREAM_ID = 0xC0;
constexpr uint8_t PADDING_STREAM_ID = 0xBE;
constexpr uint8_t AC3_SUBSTREAM_ID = 0x80;
constexpr int64_t NO_TIME = -1;  // a time stamp that is absent

// What to check beyond the syntax.
struct ps_check_options {
  // Accept layouts other muxers write: system headers, several packets per pack, packets of any
  // size, no end sector, PES header fields our format never sets. The elementary stream
  // extraction and the per-packet checks stay the same.
  bool tolerant = false;
  // Late packets (time stamp before the pack's SCR) and PTS earlier than DTS are errors;
  // otherwise they are only counted.
  bool check_timing = true;
  // A decoder buffer that holds more than the announced P-STD size is an error; otherwise the
  // occupancy is only measured.
  bool strict_buffer = false;
  // Bytes enter the decoder buffer at their pack's SCR instead of the ISO/IEC 13818-1 byte
  // schedule (SCR + bytes after the SCR field / program_mux_rate).
  bool arrival_at_scr = false;
  // The DVD-Video layout: a NAV pack (the DVD's system header, a PCI and a DSI packet) first and
  // right before each pack that opens a group of pictures, which opens with it; the mux rate
  // 25200 in every pack; the program end code inside the last pack, behind its padding.
  bool dvd = false;
};

// One P-STD_buffer field as sent.
struct ps_pstd {
  uint32_t sector;
  uint8_t scale;  // 0: units of 128 bytes, 1: units of 1024 bytes
  uint32_t size;  // bytes
};

// The time stamps of one PES packet (90 kHz, NO_TIME when absent).
struct ps_stamp {
  uint32_t sector;
  int64_t pts;
  int64_t dts;
};

// What one stream of the file carried and how its decoder buffer fared.
struct ps_stream_stats {
  uint8_t stream_id = 0;
  uint64_t packets = 0;        // PES packets (one per pack in our format)
  uint64_t payload_bytes = 0;  // elementary stream bytes, sub-stream header excluded
  int64_t first_pts = NO_TIME, last_pts = NO_TIME;  // 90 kHz
  std::vector<ps_stamp> stamps;
  std::vector<ps_pstd> pstd;
  uint64_t access_units = 0;    // pictures or audio frames found in the elementary stream
  uint64_t late_packets = 0;    // decoding time stamp earlier than the pack's SCR
  int64_t max_late = 0;         // 27 MHz ticks, the worst of them
  uint64_t max_occupancy = 0;   // bytes, decoder buffer model
  uint32_t buffer_at_peak = 0;  // bytes, the P-STD size in effect at the peak (0: none sent)
  uint32_t peak_sector = 0;
  uint64_t overflows = 0;         // packets after which the buffer held more than announced
  uint64_t underflows = 0;        // access units not complete in the buffer at their decoding time
  uint64_t stamp_mismatches = 0;  // audio: stamps that disagree with the frame durations
  int64_t max_stamp_error = 0;    // 27 MHz ticks
  std::vector<uint8_t> es;        // the extracted elementary stream
};

// The outcome of one check.
struct ps_report {
  std::vector<std::string> errors;  // "sector N, byte B: ...", the first MAX_REPORTED_ERRORS
  uint64_t error_count = 0;         // all errors, including those not kept as text
  std::vector<std::string> notes;   // measurements and layout remarks, never failures
  uint32_t sectors = 0;             // whole 2048-byte sectors in the file
  uint32_t packs = 0;
  bool end_code = false;  // the end sector was found
  uint32_t mux_rate = 0;  // program_mux_rate of the first pack, 50 bytes/s units
  int64_t first_scr = NO_TIME, last_scr = NO_TIME;  // 27 MHz
  uint32_t shared_scr_packs = 0;                    // packs whose SCR equals the previous pack's
  uint32_t longest_scr_run = 0;                     // most packs in a row with one SCR
  int64_t max_scr_gap = 0;                          // 27 MHz, the largest SCR step between packs
  uint32_t padding_packs = 0;                       // packs that hold a padding packet alone
  uint32_t system_headers = 0;
  uint64_t early_packs = 0;   // packs that start before the previous one arrived at its rate
  uint32_t nav_packs = 0;     // DVD: NAV packs
  uint32_t group_starts = 0;  // DVD: video packets that open a group of pictures
  uint32_t groups_inside_packets = 0;          // DVD: group or sequence headers inside a packet
  std::map<uint32_t, uint32_t> padding_sizes;  // padding packet size in bytes -> count
  ps_stream_stats video, ac3, mpeg_audio;

  bool ok() const { return error_count == 0; }
  // The audio stream that carried packets (AC-3 first), or nullptr.
  const ps_stream_stats* audio() const;
};

constexpr size_t MAX_REPORTED_ERRORS = 500;

// Checks a whole program stream file and extracts its elementary streams.
ps_report check_program_stream(std::span<const uint8_t> file, const ps_check_options& options = {});

// Checks the program stream file at `path` (an empty file when it cannot be read).
ps_report check_program_stream_file(const std::string& path, const ps_check_options& options = {});
// The same with the decoder buffers checked strictly: an overflow, an underflow or an access
// unit complete after its decoding time is an error.
ps_report check_program_stream_strictly(const std::string& path);

// The report as text: summary, per-stream lines, notes, errors.
std::string format_report(const ps_report& report);

// Adds an error that names its place; the text is printf-style.
void report_error(ps_report& report, uint32_t sector, uint64_t offset, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Adds a note.
void report_note(ps_report& report, const char* format, ...) __attribute__((format(printf, 2, 3)));
// printf into a string.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
