// PES packet headers: their length, their PTS and DTS, and each stream's first timestamps.
#pragma once

#include <cstdint>

#include "demux/es_stream.h"

namespace mux {

constexpr uint32_t PES_HDR_FLAG_LEN = 3;  // flags 1, flags 2, header data length

enum class pes_result {
  rejected,  // neither the MPEG-2 nor the MPEG-1 form, or timestamps that do not fit
  accepted,
  incomplete,  // the header is not wholly in the bytes given
};

// What a PES header says, read without any side effect.
struct pes_header {
  pes_result result = pes_result::rejected;
  uint16_t headlen = 6;  // total header length from the start code
  uint16_t peslen = 0;   // the PES packet length field
  uint64_t pts = 0;      // PTS_NONE when the header carries none
  uint64_t dts = 0;      // 0 when the header carries none
  uint8_t hdl = 0;       // header data length (MPEG-2 form)
  bool bad_hdl = false;  // header data length too short for the timestamps
  bool with_dts = false;
  int32_t pstd_field = -1;  // the P-STD buffer field when present
};

// Reads the PES header at p (its start code), of which `avail` bytes are readable.
pes_header peek_pes_header(const uint8_t* p, uint32_t avail);

// Parses the PES header at p with its traces; accepted headers with a PTS update the stream's
// timestamps. headlen_out and peslen_out (0 when rejected) are optional and set unless the
// header is incomplete.
pes_result parse_pes_header(es_stream& stream, const uint8_t* p, uint32_t avail,
                            uint16_t* headlen_out, uint16_t* peslen_out);

// Keeps the first and the latest PTS and non-zero DTS of the stream, then updates the offset.
void note_timestamps(es_stream& stream, uint64_t pts, uint64_t dts);

}  // namespace mux
