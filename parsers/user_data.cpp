#include "parsers/user_data.h"

#include "common/bytes.h"
#include "common/start_code.h"
#include "parsers/video.h"

namespace mux {

namespace {

constexpr uint8_t USER_DATA_CODE = USER_DATA_START_CODE & 0xFF;

// ATSC A/53 cc_data: "GA94", the type code, the flags with cc_count, em_data, then the
// constructs of three bytes: marker bits, cc_valid and cc_type, the two bytes.
constexpr uint32_t A53_CONSTRUCTS_AT = 7;
constexpr uint32_t CONSTRUCT_BYTES = 3;
constexpr uint8_t PROCESS_CC_DATA_FLAG = 0x40;
constexpr uint8_t CC_COUNT_MASK = 0x1F;
constexpr uint8_t CC_VALID = 0x04;
constexpr uint8_t CC_TYPE_MASK = 0x03;
constexpr uint8_t NTSC_CC_FIELD_2 = 1;  // cc_type 0 is field 1; 2 and 3 are DTVCC

// SCTE 20: the type code, a byte whose low seven bits are the vbi_data_flag (set) and the
// zero bits before it, then bit fields: cc_count (5), and per construct cc_priority (2),
// field_number (2), line_offset (5), cc_data_1 and cc_data_2 (8 each, sent least significant
// bit first, as on line 21) and a marker bit. Video that is not sampled follows; it holds no
// captions.
constexpr uint8_t SCTE20_VBI_DATA = 0x01;
constexpr uint8_t SCTE20_FLAG_MASK = 0x7F;
constexpr uint64_t SCTE20_COUNT_AT = 16;  // bits
constexpr uint32_t SCTE20_COUNT_BITS = 5;
constexpr uint32_t SCTE20_CONSTRUCT_BITS = 26;
constexpr uint32_t SCTE20_FIELD_AT = 2;  // bits into a construct
constexpr uint32_t SCTE20_DATA_AT = 9;
constexpr uint32_t SCTE20_REPEATED_FIELD = 3;  // the first field again, of a 3:2 pulldown

// The DVD's group header user data: "CC", 0x01, 0xF8, a byte of flags and counts, then pairs
// of three bytes: the field marker and the two bytes.
constexpr uint32_t DVD_CAPTIONS = 0x434301F8;
constexpr uint32_t DVD_PAIRS_AT = 5;
constexpr uint8_t DVD_FIELD_1 = 0xFF;
constexpr uint8_t DVD_FIELD_2 = 0xFE;

void add_pair(std::vector<caption_pair>& out, uint8_t field, uint8_t first, uint8_t second) {
  out.push_back(caption_pair{field, {first, second}});
}

void read_a53(std::span<const uint8_t> body, std::vector<caption_pair>& out) {
  if (body.size() < A53_CONSTRUCTS_AT || (body[5] & PROCESS_CC_DATA_FLAG) == 0) return;
  uint32_t count = body[5] & CC_COUNT_MASK;
  for (uint32_t i = 0, at = A53_CONSTRUCTS_AT; i < count && at + CONSTRUCT_BYTES <= body.size();
       ++i, at += CONSTRUCT_BYTES) {
    uint8_t head = body[at];
    uint8_t type = head & CC_TYPE_MASK;
    if ((head & CC_VALID) == 0 || type > NTSC_CC_FIELD_2) continue;
    add_pair(out, static_cast<uint8_t>(type + 1), body[at + 1], body[at + 2]);
  }
}

// `count` bits (at most 8) from bit `at` of `bytes`, most significant first; the caller has
// made sure they lie inside.
uint8_t bits_at(std::span<const uint8_t> bytes, uint64_t at, uint32_t count) {
  uint32_t value = 0;
  for (uint64_t bit = at; bit < at + count; ++bit)
    value = (value << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
  return static_cast<uint8_t>(value);
}

uint8_t reversed(uint8_t byte) {
  uint8_t value = 0;
  for (int i = 0; i < 8; ++i) value = static_cast<uint8_t>(value | (((byte >> i) & 1) << (7 - i)));
  return value;
}

void read_scte20(std::span<const uint8_t> body, std::vector<caption_pair>& out) {
  uint64_t bits = uint64_t{body.size()} * 8;
  if (bits < SCTE20_COUNT_AT + SCTE20_COUNT_BITS) return;
  uint32_t count = bits_at(body, SCTE20_COUNT_AT, SCTE20_COUNT_BITS);
  uint64_t at = SCTE20_COUNT_AT + SCTE20_COUNT_BITS;
  for (uint32_t i = 0; i < count && at + SCTE20_CONSTRUCT_BITS <= bits;
       ++i, at += SCTE20_CONSTRUCT_BITS) {
    uint32_t field = bits_at(body, at + SCTE20_FIELD_AT, 2);
    if (field == 0) continue;  // forbidden
    uint8_t first = reversed(bits_at(body, at + SCTE20_DATA_AT, 8));
    uint8_t second = reversed(bits_at(body, at + SCTE20_DATA_AT + 8, 8));
    add_pair(out, field == SCTE20_REPEATED_FIELD ? 1 : static_cast<uint8_t>(field), first, second);
  }
}

void read_dvd(std::span<const uint8_t> body, std::vector<caption_pair>& out) {
  for (uint32_t at = DVD_PAIRS_AT; at + CONSTRUCT_BYTES <= body.size(); at += CONSTRUCT_BYTES) {
    uint8_t marker = body[at];
    if (marker != DVD_FIELD_1 && marker != DVD_FIELD_2) return;
    add_pair(out, marker == DVD_FIELD_1 ? 1 : 2, body[at + 1], body[at + 2]);
  }
}

// One user data block, the bytes behind its start code.
void read_block(std::span<const uint8_t> body, std::vector<caption_pair>& out) {
  switch (caption_form_of(body)) {
    case user_data_form::a53:
      return read_a53(body, out);
    case user_data_form::scte20:
      return read_scte20(body, out);
    case user_data_form::dvd:
      return read_dvd(body, out);
    case user_data_form::other:
      return;
  }
}

// Visits the body of every user data block among the headers in `bytes` from `from` on, up to
// the first slice; returns where that slice starts (bytes.size() when there is none).
template <typename Visit>
uint32_t walk_headers(std::span<const uint8_t> bytes, uint32_t from, Visit visit) {
  uint32_t end = static_cast<uint32_t>(bytes.size());
  uint32_t at = find_start_code(bytes, from, end);
  while (at != NOT_FOUND && at + 3 < end && !is_slice(bytes[at + 3])) {
    uint32_t next = find_start_code(bytes, at + 4, end);
    if (bytes[at + 3] == USER_DATA_CODE)
      visit(bytes.subspan(at + 4, (next == NOT_FOUND ? end : next) - (at + 4)));
    at = next;
  }
  return at != NOT_FOUND && at + 3 < end ? at : end;
}

}  // namespace

user_data_form caption_form_of(std::span<const uint8_t> body) {
  if (body.size() >= 5 && get32(body.data()) == ATSC_IDENTIFIER && body[4] == CC_DATA_TYPE)
    return user_data_form::a53;
  if (body.size() >= 4 && get32(body.data()) == DVD_CAPTIONS) return user_data_form::dvd;
  if (body.size() >= 2 && body[0] == CC_DATA_TYPE &&
      (body[1] & SCTE20_FLAG_MASK) == SCTE20_VBI_DATA)
    return user_data_form::scte20;
  return user_data_form::other;
}

size_t read_user_data_captions(std::span<const uint8_t> bytes, std::vector<caption_pair>& out) {
  size_t before = out.size();
  walk_headers(bytes, 0, [&out](std::span<const uint8_t> body) { read_block(body, out); });
  return out.size() - before;
}

bool carries_captions(std::span<const uint8_t> bytes) {
  bool found = false;
  walk_headers(bytes, 0, [&found](std::span<const uint8_t> body) {
    found = found || caption_form_of(body) != user_data_form::other;
  });
  return found;
}

uint32_t first_slice_at(std::span<const uint8_t> bytes, uint32_t from) {
  return walk_headers(bytes, from, [](std::span<const uint8_t>) {});
}

}  // namespace mux
