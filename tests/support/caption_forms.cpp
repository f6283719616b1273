/*
 * Builds caption user data in the SCTE 20 and DVD forms and rewrites a stream's caption blocks
 * into either. The rewriter lists the user data blocks, reads the pairs of each with the product's
 * own reader, and splices in a new block made from them. SCTE 20 is packed bit by bit, while the
 * DVD form is whole bytes.
 */
#include "tests/support/caption_forms.h"

#include <algorithm>

#include "common/start_code.h"
#include "parsers/bits.h"
#include "parsers/user_data.h"

namespace {

constexpr uint8_t USER_DATA_START[] = {0x00, 0x00, 0x01, 0xB2};

// The byte's bits in the order line 21 sends them: least significant first.
uint32_t line21_order(uint8_t byte) {
  uint32_t value = 0;
  // Bit i moves to bit 7 - i: 0x94, 10010100, becomes 00101001, 0x29.
  for (int i = 0; i < 8; ++i) value |= ((byte >> i) & 1u) << (7 - i);
  return value;
}

}  // namespace

std::vector<uint8_t> scte20_user_data(const std::vector<scte20_construct>& constructs,
                                      uint8_t flags) {
  constexpr size_t BITS_AT = 6;  // behind the start code, the type code and the flags
  // Five bits of cc_count, 26 for each construct (2 + 2 + 5 + 8 + 8 + 1) and four at the end,
  // rounded up to bytes: one construct makes 35 bits, so 5 bytes behind the first 6. The zero fill
  // supplies the padding bits.
  std::vector<uint8_t> b(BITS_AT + (5 + 26 * constructs.size() + 4 + 7) / 8, 0);
  std::copy(std::begin(USER_DATA_START), std::end(USER_DATA_START), b.begin());
  b[4] = mux::CC_DATA_TYPE;
  b[5] = flags;
  mux::bs cursor;
  // put_bits isn't handed the cursor, so this has to come before the first write.
  mux::bits_init(cursor, b.data() + BITS_AT);
  // A five-bit count holds at most 31 constructs.
  mux::put_bits(5, static_cast<uint32_t>(constructs.size()));
  for (const scte20_construct& c : constructs) {
    mux::put_bits(2, 0);  // cc_priority
    mux::put_bits(2, c.field_number);
    mux::put_bits(5, 11);  // line_offset: line 21
    mux::put_bits(8, line21_order(c.data[0]));
    mux::put_bits(8, line21_order(c.data[1]));
    mux::put_bits(1, 1);  // marker_bit
  }
  mux::put_bits(4, 0);  // non_real_time_video_count
  return b;
}

std::vector<uint8_t> dvd_user_data(const std::vector<uint8_t>& triples) {
  // Three triples give one two-field block and a flag for the odd one: 0x80 | 1 << 1 | 1 = 0x83.
  size_t count = triples.size() / 3;
  // Field 1 first, the blocks of a field-1 and a field-2 pair, and a flag for one pair more.
  uint8_t flags = static_cast<uint8_t>(0x80 | (((count / 2) & 0x1F) << 1) | (count & 1));
  std::vector<uint8_t> b = {0x00, 0x00, 0x01, 0xB2, 0x43, 0x43, 0x01, 0xF8, flags};
  for (uint8_t byte : triples) b.push_back(byte);
  return b;
}

std::vector<uint8_t> caption_user_data(caption_form form,
                                       std::span<const mux::caption_pair> pairs) {
  if (form == caption_form::scte20) {
    std::vector<scte20_construct> constructs;
    for (const mux::caption_pair& p : pairs)
      constructs.push_back(scte20_construct{p.field, {p.data[0], p.data[1]}});
    return scte20_user_data(constructs);
  }
  std::vector<uint8_t> triples;
  for (const mux::caption_pair& p : pairs) {
    // Any field other than 1 is marked as field 2.
    triples.push_back(p.field == 1 ? 0xFF : 0xFE);
    triples.push_back(p.data[0]);
    triples.push_back(p.data[1]);
  }
  return dvd_user_data(triples);
}

std::vector<user_data_block> user_data_blocks(const std::vector<uint8_t>& es) {
  std::vector<user_data_block> blocks;
  std::span<const uint8_t> all(es);
  uint32_t end = static_cast<uint32_t>(es.size());
  for (uint32_t at = mux::find_u32(all, mux::USER_DATA_START_CODE, 0, end); at != mux::NOT_FOUND;
       at = mux::find_u32(all, mux::USER_DATA_START_CODE, at + 4, end)) {
    // A block with no start code behind it runs to the end of the stream.
    uint32_t next = mux::find_start_code(all, at + 4, end);
    blocks.push_back({at, next == mux::NOT_FOUND ? end : next});
  }
  return blocks;
}

std::vector<uint8_t> with_caption_form(const std::vector<uint8_t>& es, caption_form form) {
  std::vector<uint8_t> out;
  out.reserve(es.size() + es.size() / 8);
  std::span<const uint8_t> all(es);
  uint32_t copied = 0;
  std::vector<mux::caption_pair> pairs;
  for (const user_data_block& b : user_data_blocks(es)) {
    // The reader appends to the list, so pairs of the previous block would otherwise be written
    // again.
    pairs.clear();
    // `copied` stays where it is for a block without captions, so that block goes out unchanged
    // with the next stretch copied.
    if (mux::read_user_data_captions(all.subspan(b.at, b.end - b.at), pairs) == 0) continue;
    out.insert(out.end(), es.begin() + copied, es.begin() + b.at);
    std::vector<uint8_t> block = caption_user_data(form, pairs);
    out.insert(out.end(), block.begin(), block.end());
    // With captions at 100 to 130, bytes 0 to 99 are copied, the new block follows, and copying
    // resumes at 130, whatever the new block's length.
    copied = b.end;
  }
  out.insert(out.end(), es.begin() + copied, es.end());
  return out;
}
