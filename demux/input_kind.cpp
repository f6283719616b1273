/*
 * Tells a transport stream, a program stream and a TY recording apart by fixed marks near the
 * start of the input, and words the fatal message for a kind the program cannot read. The tests
 * run from sync bytes through start codes and magic numbers to the loosest one, the plausibility
 * of a TY chunk's record headers, and the first match wins. Nothing is kept between calls.
 */
#include "demux/input_kind.h"

#include <cstring>

#include "common/bytes.h"
#include "common/diag.h"
#include "common/settings.h"

namespace mux {

namespace {

constexpr uint8_t SYNC_BYTE = 0x47;
constexpr uint32_t TS_LEN = 188;
constexpr uint32_t M2TS_LEN = 192;
constexpr uint32_t M2TS_CODE = 4;
constexpr uint32_t PACK_START_CODE = 0x000001BA;
constexpr uint32_t TY_MASTER_MAGIC = 0xF5467ABD;
constexpr uint32_t TAR_MAGIC_AT = 257;
constexpr char TAR_MAGIC[] = "ustar";
constexpr uint32_t TY_RECORD_LEN = 16;
constexpr uint8_t TY_VIDEO_TYPE = 0xE0;
constexpr uint8_t TY_AUDIO_TYPE = 0xC0;
constexpr uint8_t TY_LAST_SMALL_TYPE = 6;  // 1 to 6: closed captions, XDS and the like
constexpr uint32_t TY_RECORDS_LOOKED_AT = 8;

// Sync bytes at `first` and one packet on, as far as the head reaches (one at least).
bool sync_at(std::span<const uint8_t> head, uint32_t first, uint32_t period) {
  if (head.size() <= first || head[first] != SYNC_BYTE) return false;
  return head.size() <= first + period || head[first + period] == SYNC_BYTE;
}

bool is_record_type(uint8_t type) {
  return type == TY_VIDEO_TYPE || type == TY_AUDIO_TYPE ||
         (type >= 1 && type <= TY_LAST_SMALL_TYPE);
}

// A plain TY chunk: a short record count and index, then record headers of known types.
bool looks_like_ty_chunk(std::span<const uint8_t> head) {
  uint32_t count = head[0];
  if (count == 0 || head[3] & 0x80) return false;
  uint32_t looked_at = count < TY_RECORDS_LOOKED_AT ? count : TY_RECORDS_LOOKED_AT;
  // Eight records need 4 + 8 * 16 = 132 bytes; a head too short for the records to be checked is
  // no match.
  if (4 + looked_at * TY_RECORD_LEN > head.size()) return false;
  // The type is the fourth byte of a header, so the first two lie at offsets 7 and 23; one unknown
  // type rejects the chunk.
  for (uint32_t i = 0; i < looked_at; ++i)
    if (!is_record_type(head[4 + i * TY_RECORD_LEN + 3])) return false;
  return true;
}

bool looks_like_ty(std::span<const uint8_t> head) {
  if (head.size() >= 4 && get32(head.data()) == TY_MASTER_MAGIC) return true;
  // The magic is compared without its terminating zero, so 257 + 5 = 262 bytes suffice.
  if (head.size() >= TAR_MAGIC_AT + sizeof TAR_MAGIC - 1 &&
      std::memcmp(head.data() + TAR_MAGIC_AT, TAR_MAGIC, sizeof TAR_MAGIC - 1) == 0)
    return true;
  return looks_like_ty_chunk(head);
}

// Names the other program only when the input suits it; a kind that matches the run gets no hint.
const char* hint(input_kind found, bool ts_run) {
  switch (found) {
    case input_kind::empty:
      return " (it is empty)";
    case input_kind::program_stream:
      return " (it looks like an MPEG program stream)";
    case input_kind::ty_recording:
      return ts_run ? " (it looks like a TY recording: use chunkmux)" : "";
    case input_kind::transport_stream:
      return ts_run ? "" : " (it looks like a transport stream: use packetmux)";
    case input_kind::unknown:
      return "";
  }
  return "";
}

}  // namespace

input_kind sniff_input(std::span<const uint8_t> head) {
  if (head.empty()) return input_kind::empty;
  // Plain packets show sync bytes at 0 and 188, those with a 4-byte prefix at 4 and 196.
  if (sync_at(head, 0, TS_LEN) || sync_at(head, M2TS_CODE, M2TS_LEN))
    return input_kind::transport_stream;
  if (head.size() >= 4 && get32(head.data()) == PACK_START_CODE) return input_kind::program_stream;
  if (looks_like_ty(head)) return input_kind::ty_recording;
  return input_kind::unknown;
}

void refuse_input(const settings& s, input_kind found, input_kind expected) {
  bool ts_run = expected == input_kind::transport_stream;
  fatal("%s is not a %s%s", input_name(s), ts_run ? "transport stream" : "TY recording",
        hint(found, ts_run));
}

}  // namespace mux
