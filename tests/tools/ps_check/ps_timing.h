// Access units of the extracted elementary streams, the time stamps that belong to them, the
// AC-3 sub-stream header checks and the decoder buffer measurement of the program stream checker.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tests/tools/ps_check/ps_check.h"

// One PES packet of a stream as the access-unit pass needs it.
struct ps_packet {
  uint32_t sector = 0;
  uint64_t offset = 0;       // file offset of the packet start code
  uint64_t es_offset = 0;    // where its payload lies in the stream's elementary stream
  uint32_t es_bytes = 0;     // payload bytes, sub-stream header excluded
  int64_t scr = 0;           // 27 MHz, its pack's SCR
  int64_t arrival = 0;       // 27 MHz, when its payload is in the decoder buffer
  int64_t pts = NO_TIME;     // 90 kHz
  int64_t dts = NO_TIME;     // 90 kHz
  uint32_t buffer_size = 0;  // bytes, the stream's P-STD size in effect (0: none sent yet)
  int32_t ac3_count = -1;    // AC-3 sub-stream header: frames that begin in the packet
  int32_t ac3_pointer = -1;  // AC-3 sub-stream header: first access unit pointer
};

// One access unit: a picture with the headers before it, or an audio frame.
struct es_unit {
  uint64_t start = 0;    // ES offset of its first byte
  uint64_t anchor = 0;   // ES offset that decides its packet: picture start code or syncword
  uint64_t bytes = 0;    // its share of the elementary stream, up to the next unit's start
  uint32_t ticks = 0;    // its duration in units of the stream's tick (fields or samples)
  int64_t decode = 0;    // 27 MHz decoding time
  bool stamped = false;  // the decoding time came from a PES header
};

// The access units of a stream and the clock of their durations.
struct es_units {
  std::vector<es_unit> units;
  uint64_t es_size = 0;
  uint64_t tick_num = 0;  // 27 MHz ticks per tick_den units of `ticks`
  uint64_t tick_den = 1;
  uint64_t sync_losses = 0;  // audio: places where the next frame did not follow
  // audio: [from, to) spans from the start of a frame whose successor did not follow to the
  // end of the frame where sync was regained; which frames begin there is a matter of
  // interpretation
  std::vector<std::pair<uint64_t, uint64_t>> damaged;
  bool last_truncated = false;  // audio: the last frame runs past the end of the stream
};

// Pictures of an MPEG-2 video elementary stream.
es_units find_video_units(const std::vector<uint8_t>& es);
// AC-3 frames (syncword 0x0B77, size from fscod and frmsizecod).
es_units find_ac3_units(const std::vector<uint8_t>& es);
// MPEG-1/2 Layer II frames (size 144000 x kbit/s / rate + padding).
es_units find_mpeg_audio_units(const std::vector<uint8_t>& es);

// Checks the AC-3 sub-stream header of each packet against the frames of the stream.
void check_ac3_headers(const std::vector<ps_packet>& packets, const es_units& units,
                       ps_report& report);

// Gives each unit the time stamp of the packet in which it begins, or a time derived from its
// neighbours; reports stamps of packets in which no unit begins.
void assign_decode_times(const std::vector<ps_packet>& packets, es_units& units, bool is_audio,
                         ps_report& report, ps_stream_stats& stats, bool strict);

// Runs the decoder buffer model: payloads enter at their arrival, units leave at their
// decoding time; fills the occupancy, overflow and underflow figures of `stats`.
void measure_buffer(const std::vector<ps_packet>& packets, const es_units& units, ps_report& report,
                    ps_stream_stats& stats, bool strict_buffer);
