// Transport stream fixtures: the reader run in-process as packetmux runs it (discovery, then
// the main pass through the refill entry), an independent index of a stream's packets, small
// patches, and ffmpeg as a black-box remuxer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/audio_frames.h"

constexpr size_t TS_LEN = 188;
constexpr uint16_t VIDEO_PID = 0x100;  // where ffmpeg puts the streams of the test media
constexpr uint16_t AUDIO_PID = 0x101;
constexpr uint16_t FFMPEG_PMT_PID = 0x1000;
constexpr uint16_t SDT_PID = 0x11;

// One packet of a stream as the tests see it, read without the reader under test.
struct ts_packet_info {
  size_t offset = 0;  // of the sync byte in the file
  uint16_t pid = 0;
  bool unit_start = false;
  uint8_t adaptation = 0;  // adaptation_field_control
  uint8_t cc = 0;
  size_t payload = 0;  // offset of the payload in the file (offset + 188 when none)
  long pcr = -1;       // offset of the PCR field in the file, -1 when none
};

// Every whole packet of `ts`.
std::vector<ts_packet_info> index_packets(const std::string& ts);
// Indexes of the packets on `pid`.
std::vector<size_t> packets_on(const std::vector<ts_packet_info>& index, uint16_t pid);

// The PCR of the field at `at` in 27 MHz ticks, and its replacement.
uint64_t read_pcr_field(const std::string& ts, size_t at);
void write_pcr_field(std::string& ts, size_t at, uint64_t pcr);

// A packet with the given header and payload (padded with 0xFF); optional adaptation field.
std::string make_packet(uint16_t pid, uint8_t cc, bool unit_start, const std::string& payload,
                        int adaptation_len = -1);

// What one run of the reader left.
struct ts_run {
  int status = 0;  // the exit status when discovery or a fatal error ended the run, else 0
  std::string err;
  std::vector<uint8_t> video, audio;  // deliveries, one after another
  size_t video_units = 0, audio_units = 0;
  std::vector<uint8_t> video_held, audio_held;  // still in the assembly buffers at the end
  uint32_t packets = 0;                         // packet_count at the end of the main pass
  uint32_t refills = 0;                         // refill calls that returned true
};

// Expects the run's deliveries to be the elementary streams `m2v` and `audio` (committed media)
// that the transport stream `ts_path` carries, with nothing left in the buffers at the end.
void expect_elementary_streams(const ts_run& r, const std::string& ts_path, const char* m2v,
                               const char* audio, const std::string& label,
                               uint16_t audio_pid = AUDIO_PID);

// Runs discovery and the main pass over the file with packetmux's options; the multiplexer's
// demand is met after every `demand_every` packets.
ts_run run_reader(const std::string& path, const std::vector<std::string>& options = {},
                  uint32_t demand_every = 1);

// A directory for the files of one test binary.
std::string scratch_dir();
// Writes `bytes` into the scratch directory; returns the path.
std::string scratch_file(const std::string& name, const std::string& bytes);
std::vector<uint8_t> as_bytes(const std::string& s);

// Remuxes a committed transport stream with `-c copy` and the given muxer options into the
// scratch directory; returns the new file's path, empty when ffmpeg failed.
std::string remux(const std::string& media, const std::string& name,
                  const std::vector<std::string>& options);

// Occurrences of `text` in `in`.
size_t count_of(const std::string& in, const std::string& text);
