/*
 * Reads and removes A/53 caption blocks in MPEG-2 video by plain byte search. A block runs from
 * its start code to the next one, and both the reader and the remover take its end from the same
 * helper. The last function supplies the broadcast to read, either the capture itself or a copy
 * with its audio re-encoded.
 */
#include "tests/support/caption_data.h"

#include "tests/support/generated_media.h"
#include "tests/support/test_support.h"

namespace {

// The explicit lengths are needed because the literals contain zero bytes, at which the string
// would otherwise end.
const std::string START_CODE("\0\0\1", 3);
const std::string CC_DATA("\0\0\1\xB2GA94\3", 9);  // start code, identifier, type code
constexpr size_t COUNT_AT = 9;                     // the cc_count byte, behind CC_DATA
constexpr size_t FIRST_CONSTRUCT = 11;             // behind em_data

size_t block_end(const std::string& es, size_t at) {
  // The search starts behind the block's own four-byte start code, which would otherwise be found
  // as its end.
  size_t next = es.find(START_CODE, at + 4);
  return next == std::string::npos ? es.size() : next;
}

std::vector<a53_pair> valid_pairs(const std::string& block) {
  std::vector<a53_pair> pairs;
  if (block.size() <= COUNT_AT) return pairs;
  size_t count = uint8_t(block[COUNT_AT]) & 0x1F;
  // Every construct uses up one of the count, even one that is skipped, and a construct cut off by
  // the end of the block is dropped.
  for (size_t at = FIRST_CONSTRUCT; count > 0 && at + 3 <= block.size(); at += 3, --count) {
    uint8_t flags = uint8_t(block[at]);
    bool valid = flags & 0x04;
    int type = flags & 0x03;
    // 0xFC is type 0, field 1, and 0xFD type 1, field 2; 0xFE and 0xFF are types 2 and 3, DTVCC
    // data, and give no pair.
    if (valid && type < 2)
      pairs.push_back({type + 1, {uint8_t(block[at + 1]), uint8_t(block[at + 2])}});
  }
  return pairs;
}

}  // namespace

std::vector<std::vector<a53_pair>> a53_pairs_by_picture(const std::string& m2v) {
  std::vector<std::vector<a53_pair>> pictures;
  for (size_t at = m2v.find(START_CODE); at != std::string::npos && at + 3 < m2v.size();
       at = m2v.find(START_CODE, at + 3)) {
    // Code 0 is a picture header and opens a new list; caption data found before the first one has
    // no picture to go to and is passed over.
    if (m2v[at + 3] == 0) pictures.emplace_back();
    if (m2v.compare(at, CC_DATA.size(), CC_DATA) != 0 || pictures.empty()) continue;
    for (const a53_pair& p : valid_pairs(m2v.substr(at, block_end(m2v, at) - at)))
      pictures.back().push_back(p);
  }
  return pictures;
}

std::string without_a53_captions(const std::string& m2v) {
  std::string out;
  size_t kept = 0;
  for (size_t at = m2v.find(CC_DATA); at != std::string::npos; at = m2v.find(CC_DATA, kept)) {
    // Copies what lies between the last removed block and this one; `kept` then moves to the end
    // of this block, where the next search begins.
    out.append(m2v, kept, at - kept);
    kept = block_end(m2v, at);
  }
  out.append(m2v, kept, std::string::npos);
  return out;
}

std::string captioned_broadcast(const std::string& audio) {
  std::string capture = capture_path("ccextractor_options_480i_mpeg2_ac3_cc.ts");
  // Any value other than "ac3" gives the MPEG audio version.
  if (audio == "ac3") return capture;
  return generated_media("captioned_broadcast_mp2.ts",
                         "/usr/bin/ffmpeg -nostdin -v error -y -i " + in_quotes(capture) +
                             " -map 0:v -map 0:a -c:v copy -c:a mp2 -f mpegts \"$OUT\"");
}
