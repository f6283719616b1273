// Video elementary stream assembly: the first sequence header, then one delivery per picture
// with the headers in front of it, cleaned of PES headers, padding and sequence end codes.
// Also the start-code-to-start-code unit finder that the audio path shares.
#pragma once

#include <cstdint>

#include "demux/es_stream.h"

constexpr uint32_t VIDEO_PES_CODE = 0x1E0;
// find_unit's code for audio packets of either coding (AC-3 0xBD, MPEG audio 0xC0).
constexpr uint32_t ANY_AUDIO_PES_CODE = 0;
constexpr int PARSE_REJECTED = 0;    // a PES header at the unit start was rejected
constexpr int PARSE_NONE = 1;        // no start code found
constexpr int PARSE_INCOMPLETE = 2;  // no following start code in the buffer yet
constexpr int PARSE_OK = 3;          // a complete unit

struct video_es_state {
  uint32_t scan_pos = 0;       // last start code examined while the first sequence header is sought
  bool seq_seen = false;       // a sequence header was parsed in this run (survives discovery)
  bool dropping = false;       // discarding the rest of a picture whose PES header was bad
  bool variable_rate = false;  // the sequence header names no rate: the level's highest is used
  // Where the search for the end of the pending unit goes on, so no byte is examined twice.
  uint32_t resume_unit = NOT_RESUMING;
  uint32_t resume_from = 0;
  uint32_t resume_at = 0;

  static constexpr uint32_t NOT_RESUMING = 0xFFFFFFFF;
  void reset() { *this = video_es_state{}; }
  void forget_search() { resume_unit = NOT_RESUMING; }
};
extern video_es_state video_es;

// Finds the unit that starts at the first start code (video: from pos; audio: the first
// occurrence of `code` from offset 0) and ends at the next one. Returns PARSE_*; sets pos,
// the unit length, the PES header and packet lengths (0 when none) and nextfrm.
int find_unit(es_stream& stream, uint32_t code, uint16_t* headlen_out, uint32_t& pos,
              uint32_t* len_out, uint16_t* peslen_out);

// Runs after every append to vstream: seeks the first sequence header, then cuts pictures.
void video_process();
// At the end of the input: cuts what is left and delivers the last picture, with the sequence
// end code that closes the recording.
void video_flush();
