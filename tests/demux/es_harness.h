// Drives the elementary stream layer the way the container readers do and captures every
// delivery.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/settings.h"
#include "demux/container.h"
#include "tests/support/pes_source.h"

struct delivery {
  std::vector<uint8_t> bytes;
  uint64_t pts = 0;  // unit_pts at delivery
  uint64_t dts = 0;  // unit_dts at delivery
  uint32_t frames_before = 0;
  bool storage_offered = false;  // the storage went with the unit: fewer bytes were held behind it
};

class es_harness {
 public:
  // A fresh layer for TY (INPUT_TY) or transport (INPUT_TS) input, deliveries captured.
  explicit es_harness(mux::input_type_code input_type);
  ~es_harness();

  // TY style: the video bytes, PES headers included, appended in pieces of `piece` bytes.
  void feed_video_bytes(const std::vector<uint8_t>& bytes, size_t piece);
  // Transport style: the PES header parsed and stripped, the payload appended 184 at a time.
  void feed_video_pes(const pes_packet& pkt);
  // Audio PES bytes appended in pieces, each followed by audio_step until it asks no more.
  void feed_audio_bytes(const std::vector<uint8_t>& bytes, size_t piece, uint32_t code);
  // Transport style: one packet's audio payload; a unit start ends the PES packet before it.
  void feed_audio_payload(const uint8_t* payload, size_t n, bool unit_start);

  std::vector<delivery> video, audio;
  mux::settings cfg;
  mux::container_reader reader{};
};

// All delivered bytes one after another.
std::vector<uint8_t> joined(const std::vector<delivery>& deliveries);

// Every PES packet of `packets`, headers included, one after another.
std::vector<uint8_t> whole_packets(const std::vector<pes_packet>& packets);

// Offset of the first difference of two byte runs over the shorter length, or -1.
long first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// How the container hands the transport stream's payloads over.
enum class feed_style {
  ty,         // whole PES packets, video PES headers inside the video bytes
  transport,  // one 184-byte payload at a time, video PES headers parsed and stripped
};

struct ts_source {
  std::string path;
  uint32_t audio_code;  // 0x1BD or 0x1C0
  uint16_t video_pid = 0x100;
  uint16_t audio_pid = 0x101;
};

// Feeds the transport stream's video and audio in file order. With `until_discovered` it
// stops as soon as the layer knows both streams (datarate_done).
void feed_ts_file(es_harness& h, const ts_source& src, feed_style style, bool until_discovered);

// Discovery without deliveries, the restore, then the main pass with deliveries captured,
// as the programs run, with `discovery_flags` switched on during discovery only. Returns what
// discovery printed.
std::string run_discovery_and_main_pass(es_harness& h, const ts_source& src, feed_style style,
                                        uint32_t discovery_flags = 0);
