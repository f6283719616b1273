// The ATSC A/53 caption data of MPEG-2 video, read as a test reads it (its own reading, none of
// the writer's or the product's code), and the real broadcast that carries it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One CEA-608 pair of a valid cc_data construct: cc_type 0 is field 1, cc_type 1 field 2.
struct a53_pair {
  int field = 1;
  uint8_t data[2] = {};
};

// The pairs of fields 1 and 2 in the cc_data user data of each picture of the video elementary
// stream, in coded order (one entry a picture, empty when it has none).
std::vector<std::vector<a53_pair>> a53_pairs_by_picture(const std::string& m2v);

// The video without its cc_data user data, each block from its start code up to the next.
std::string without_a53_captions(const std::string& m2v);

// The real US broadcast with 608 captions in A/53 user data ("ac3": the capture as it is), or
// the same with its audio made MPEG audio for a stand-alone recorder ("mp2", made once with
// ffmpeg, the video copied); empty when ffmpeg failed.
std::string captioned_broadcast(const std::string& audio);
