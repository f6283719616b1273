// The ATSC A/53 caption data in the user data of the source's pictures, for the recordings of
// analog channels: their recorders keep the line-21 captions in TY records, not in the video.
//
// A/53 cc_data user data: user_data_start_code 00 00 01 B2, "GA94", user_data_type_code 3, a
// byte with cc_count in its low 5 bits, em_data, cc_count constructs of 3 bytes (marker bits,
// cc_valid, cc_type in the low 2 bits; two data bytes), the marker byte 0xFF; the block reaches
// up to the next start code. A valid construct of cc_type 0 holds a pair of field 1, of
// cc_type 1 a pair of field 2; invalid constructs and DTVCC data (cc_type 2 and 3) hold none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/tools/ty_writer/ts_pes.h"

// One CEA-608 pair, each byte with its parity bit.
struct cc_pair {
  uint8_t field = 1;  // 1 or 2
  uint8_t data[2] = {};
};

// One picture of the source, in coded order.
struct cc_picture {
  uint64_t pts = PTS_NONE;  // display time (90 kHz)
  uint8_t coding_type = 1;  // picture_coding_type: 3 is a B picture
  uint32_t first_pair = 0;  // its pairs in source_captions::pairs
  uint32_t pair_count = 0;
};

struct source_captions {
  std::vector<cc_picture> pictures;  // coded order
  std::vector<cc_pair> pairs;        // each picture's in the order of its constructs
  std::vector<uint32_t> shown;       // the coded number of the picture shown k-th
  void reset();
};

// Reads the pictures of the stream's first video with their pairs, in a pass of its own, and
// orders them for display: a B picture is shown as it comes, an I or P picture when the next
// one comes (the last at the end). A picture's PTS is its packet's when it is the first picture
// of the packet; one without takes the PTS of the picture shown before it. A PES packet too
// large ends the reading (the writing pass says so); false when the stream cannot be opened.
bool source_captions_read(source_captions& s, const std::string& ts_path, std::string* error);

// Removes every A/53 cc_data block from the video bytes, in place; returns the bytes left.
uint32_t cut_a53_captions(uint8_t* video, uint32_t len);
