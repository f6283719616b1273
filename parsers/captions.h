// Line-21 closed captions (CEA-608) as recordings carry them: byte pairs of field 1 (CC1, CC2,
// T1, T2) and field 2 (CC3, CC4, XDS), each byte with its parity bit, and the forms of MPEG-2
// video user data that hold them.
#pragma once

#include <cstdint>
#include <span>

namespace mux {

// One CEA-608 byte pair of one field.
struct caption_pair {
  uint8_t field = 1;  // 1 or 2
  uint8_t data[2] = {0x80, 0x80};
};

constexpr uint32_t USER_DATA_START_CODE = 0x000001B2;
constexpr uint32_t ATSC_IDENTIFIER = 0x47413934;  // "GA94": the user data is A/53's
constexpr uint8_t CC_DATA_TYPE = 0x03;            // user_data_type_code of cc_data (and SCTE 20)
constexpr uint32_t MAX_CC_COUNT = 31;             // caption constructs one A/53 cc_data can hold
// Bytes the A/53 user data of `count` pairs takes: start code, "GA94", type code, cc_count and
// em_data, three bytes a pair, the closing marker.
constexpr uint32_t a53_user_data_bytes(uint32_t count) {
  return 4 + 4 + 1 + 2 + 3 * count + 1;
}

// Writes ATSC A/53 cc_data user data for `pairs` (at most MAX_CC_COUNT) at `out`, which has
// a53_user_data_bytes(pairs.size()) bytes of room; returns the bytes written. Field 1 pairs are
// cc_type 0, field 2 pairs cc_type 1, all marked valid.
uint32_t write_a53_user_data(std::span<const caption_pair> pairs, uint8_t* out);

}  // namespace mux
