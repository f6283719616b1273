#include "tests/tools/ty_writer/source_captions.h"

#include <cstring>
#include <memory>
#include <span>

namespace {

constexpr uint8_t PICTURE_START_CODE = 0x00;
constexpr uint8_t USER_DATA_START_CODE = 0xB2;
constexpr uint8_t ATSC_IDENTIFIER[4] = {'G', 'A', '9', '4'};
constexpr uint8_t CC_DATA_TYPE = 0x03;  // user_data_type_code of cc_data
constexpr uint32_t CC_DATA_AT = 9;      // bytes from the start code to the cc_count byte
constexpr uint32_t CONSTRUCTS_AT = 11;  // ... to the first construct, behind em_data
constexpr uint32_t CONSTRUCT_LEN = 3;   // bytes
constexpr uint8_t CC_VALID = 0x04;
constexpr uint8_t CC_TYPE_MASK = 0x03;
constexpr uint8_t B_PICTURE = 3;

bool start_code_at(std::span<const uint8_t> p, size_t i) {
  return i + 3 <= p.size() && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1;
}

// Where the next start code at or after `from` begins, or the end of the bytes.
size_t next_start_code(std::span<const uint8_t> p, size_t from) {
  while (from < p.size() && !start_code_at(p, from)) ++from;
  return from;
}

bool a53_cc_data_at(std::span<const uint8_t> p, size_t i) {
  return i + CC_DATA_AT <= p.size() && start_code_at(p, i) && p[i + 3] == USER_DATA_START_CODE &&
         std::memcmp(&p[i + 4], ATSC_IDENTIFIER, sizeof ATSC_IDENTIFIER) == 0 &&
         p[i + 8] == CC_DATA_TYPE;
}

uint8_t coding_type_of(std::span<const uint8_t> picture) {
  return picture.size() > 5 ? (picture[5] >> 3) & 7 : 1;
}

// The valid pairs of fields 1 and 2 of one cc_data block go to the latest picture.
void read_cc_data(source_captions& s, std::span<const uint8_t> block) {
  if (s.pictures.empty() || block.size() <= CC_DATA_AT) return;
  uint32_t count = block[CC_DATA_AT] & 0x1F;
  for (uint32_t k = 0; k < count; ++k) {
    size_t at = CONSTRUCTS_AT + CONSTRUCT_LEN * k;
    if (at + CONSTRUCT_LEN > block.size()) return;
    uint8_t flags = block[at];
    uint8_t cc_type = flags & CC_TYPE_MASK;
    if (!(flags & CC_VALID) || cc_type > 1) continue;
    s.pairs.push_back({uint8_t(cc_type + 1), {block[at + 1], block[at + 2]}});
    ++s.pictures.back().pair_count;
  }
}

void add_picture(source_captions& s, std::span<const uint8_t> picture, uint64_t pts) {
  cc_picture p;
  p.pts = pts;
  p.coding_type = coding_type_of(picture);
  p.first_pair = uint32_t(s.pairs.size());
  s.pictures.push_back(p);
}

// The pictures that start in one video payload, the packet's PTS going to the first.
void read_payload(source_captions& s, std::span<const uint8_t> payload, uint64_t pts) {
  for (size_t i = 0; i + 4 <= payload.size(); ++i) {
    if (!start_code_at(payload, i)) continue;
    if (payload[i + 3] == PICTURE_START_CODE) {
      add_picture(s, payload.subspan(i), pts);
      pts = PTS_NONE;
    } else if (a53_cc_data_at(payload, i)) {
      size_t end = next_start_code(payload, i + 4);
      read_cc_data(s, payload.subspan(i, end - i));
      i = end - 1;
    }
  }
}

void order_for_display(source_captions& s) {
  bool holding = false;
  uint32_t held = 0;  // the I or P picture shown next after the B pictures behind it
  for (uint32_t n = 0; n < s.pictures.size(); ++n) {
    if (s.pictures[n].coding_type == B_PICTURE) {
      s.shown.push_back(n);
      continue;
    }
    if (holding) s.shown.push_back(held);
    held = n;
    holding = true;
  }
  if (holding) s.shown.push_back(held);
  uint64_t before = PTS_NONE;
  for (uint32_t n : s.shown) {
    cc_picture& p = s.pictures[n];
    if (p.pts == PTS_NONE) p.pts = before;
    before = p.pts;
  }
}

}  // namespace

void source_captions::reset() {
  pictures.clear();
  pairs.clear();
  shown.clear();
}

bool source_captions_read(source_captions& s, const std::string& ts_path, std::string* error) {
  s.reset();
  auto ts = std::make_unique<ts_pes_reader>();
  if (!ts_pes_open(*ts, ts_path, error)) return false;
  pes_packet pkt;
  while (ts_pes_next(*ts, &pkt)) {
    pes_header h;
    if (pkt.kind != pes_kind::video || !read_pes_header(pkt.bytes, &h)) continue;
    read_payload(s, pkt.bytes.subspan(h.len), h.pts);
  }
  ts_pes_close(*ts);
  order_for_display(s);
  return true;
}

uint32_t cut_a53_captions(uint8_t* video, uint32_t len) {
  std::span<const uint8_t> p(video, len);
  uint32_t kept = 0;
  for (size_t i = 0; i < len;) {
    if (a53_cc_data_at(p, i)) {
      i = next_start_code(p, i + 4);
      continue;
    }
    video[kept++] = video[i++];
  }
  return kept;
}
