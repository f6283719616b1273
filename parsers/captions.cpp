/*
 * Serialises caption pairs into one user data block through a single advancing pointer, with no
 * check of the room at `out`.
 */
#include "parsers/captions.h"

#include "common/bytes.h"

namespace mux {

namespace {

constexpr uint8_t PROCESS_CC_DATA = 0xC0;  // reserved bit set, process_cc_data_flag set
constexpr uint8_t EM_DATA = 0xFF;
constexpr uint8_t VALID_CONSTRUCT = 0xFC;  // marker bits, cc_valid; cc_type in the low bits
constexpr uint8_t MARKER_BITS = 0xFF;

}  // namespace

uint32_t write_a53_user_data(std::span<const caption_pair> pairs, uint8_t* out) {
  // Pairs past the 31st are dropped: a count of 32 would spill out of the five count bits into
  // 0x20.
  uint32_t count = static_cast<uint32_t>(pairs.size() < MAX_CC_COUNT ? pairs.size() : MAX_CC_COUNT);
  uint8_t* p = out;
  put32(p, USER_DATA_START_CODE);
  put32(p + 4, ATSC_IDENTIFIER);
  p += 8;
  *p++ = CC_DATA_TYPE;
  *p++ = static_cast<uint8_t>(PROCESS_CC_DATA | count);
  *p++ = EM_DATA;
  // Field 2 gives the head byte 0xFD, any other field value 0xFC.
  for (uint32_t i = 0; i < count; ++i) {
    *p++ = static_cast<uint8_t>(VALID_CONSTRUCT | (pairs[i].field == 2 ? 1 : 0));
    *p++ = pairs[i].data[0];
    *p++ = pairs[i].data[1];
  }
  *p++ = MARKER_BITS;
  // Two pairs give 8 + 3 + 6 + 1 = 18.
  return static_cast<uint32_t>(p - out);
}

}  // namespace mux
