// Video user data that carries captions, built for tests in the forms other than A/53 that
// recordings have (SCTE 20, the DVD's), and an elementary stream rewritten into one of them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "parsers/captions.h"

// One SCTE 20 construct: its field_number as written (0 is forbidden, 3 the repeated first
// field) and the two bytes as line 21 carries them.
struct scte20_construct {
  uint8_t field_number = 1;
  uint8_t data[2] = {};
};

// SCTE 20 user data from its start code: the type code, `flags` (the vbi_data_flag in its low
// bit), cc_count, the constructs (on line 21) and no video that is not sampled.
std::vector<uint8_t> scte20_user_data(const std::vector<scte20_construct>& constructs,
                                      uint8_t flags = 0x81);
// The DVD's user data from its start code: "CC" 0x01 0xF8, the byte that counts the triples,
// then `triples` (a field marker, 0xFF or 0xFE, and two bytes each) as they are.
std::vector<uint8_t> dvd_user_data(const std::vector<uint8_t>& triples);

// Where one user data block of an elementary stream lies: from its start code up to the next
// start code (or the end).
struct user_data_block {
  uint32_t at = 0;
  uint32_t end = 0;
};
std::vector<user_data_block> user_data_blocks(const std::vector<uint8_t>& es);

enum class caption_form { scte20, dvd };
// The user data of `pairs` in `form`.
std::vector<uint8_t> caption_user_data(caption_form form, std::span<const mux::caption_pair> pairs);
// The video elementary stream with each user data block that holds caption pairs replaced by
// one with the same pairs in `form`; everything else as it was.
std::vector<uint8_t> with_caption_form(const std::vector<uint8_t>& es, caption_form form);
