#include "demux/unit_finder.h"

#include <algorithm>

#include "common/bytes.h"
#include "common/diag.h"
#include "demux/pes.h"
#include "demux/video.h"

namespace mux {

namespace {

std::span<const uint8_t> held(const es_stream& s) {
  return {s.buf, s.idx_end};
}

// The first audio PES start code of either coding at or after `from`.
uint32_t find_audio_pes(const es_stream& s, uint32_t from) {
  for (uint32_t at = from;;) {
    uint32_t p = find_start_code(held(s), at, s.idx_end - 1);
    if (p == NOT_FOUND) return NOT_FOUND;
    uint8_t id = s.buf[p + 3];
    if (id == AC3_STREAM_ID || id == MPA_STREAM_ID) return p;
    at = p + 1;
  }
}

// The next start code at or after `from` by the unit finder's rule for `code`.
uint32_t next_unit_start(const es_stream& s, uint32_t code, uint32_t from) {
  if (code == ANY_AUDIO_PES_CODE) return find_audio_pes(s, from);
  if (code != VIDEO_PES_CODE) return find_u32(held(s), code, from, s.idx_end - 3);
  // The unit that the last one ended at starts right here: no search.
  if (uint64_t{from} + 3 < s.idx_end && s.buf[from] == 0 && s.buf[from + 1] == 0 &&
      s.buf[from + 2] == 1)
    return from;
  return find_start_code(held(s), from, s.idx_end - 1);
}

// The end of the video unit at p, resuming a search that stopped at the end of the data.
uint32_t find_video_unit_end(uint32_t p, uint32_t from) {
  uint32_t at = from;
  if (video_es.resume_unit == p && video_es.resume_from == from)
    at = std::max(from, video_es.resume_at);
  uint32_t q = next_unit_start(vstream, VIDEO_PES_CODE, at);
  if (q != NOT_FOUND) {
    video_es.forget_search();
    return q;
  }
  // Prefixes starting before idx_end - 3 have been examined in full.
  video_es.resume_unit = p;
  video_es.resume_from = from;
  video_es.resume_at = vstream.idx_end - 3;
  return NOT_FOUND;
}

// The unit at nextfrm is the one the last search left open: a start code other than a video
// PES header's, whose end has been looked for from right behind it.
bool open_unit_at_nextfrm() {
  uint32_t p = vstream.nextfrm;
  return video_es.resume_unit == p && video_es.resume_from == p + 4 &&
         uint64_t{p} + 3 < vstream.idx_end && get32(vstream.buf + p) >> 8 == 1 &&
         vstream.buf[p + 3] != VIDEO_STREAM_ID;
}

void warn_bad_pes(const es_stream& stream) {
  if (!debug(DBG_VERBOSE)) return;
  log_printf("Warning: Stream %s, PES frame didn't parse.  ", stream.name);
  report_position();
}

}  // namespace

bool video_unit_still_open() {
  if (vstream.at_end || !open_unit_at_nextfrm()) return false;
  uint32_t at = std::max(video_es.resume_from, video_es.resume_at);
  if (find_start_code(held(vstream), at, vstream.idx_end - 1) != NOT_FOUND) return false;
  video_es.resume_at = vstream.idx_end - 3;
  return true;
}

unit_search find_unit(es_stream& stream, uint32_t code, uint16_t* headlen_out, uint32_t& pos,
                      uint32_t* len_out, uint16_t* peslen_out) {
  bool video = code == VIDEO_PES_CODE;
  if (stream.idx_end < 4) return PARSE_NONE;
  uint32_t p = next_unit_start(stream, code, video ? pos : 0);
  pos = p;
  if (p == NOT_FOUND) return PARSE_NONE;
  uint16_t headlen = 0, peslen = 0;
  unit_search result = PARSE_OK;
  bool pes = !video || stream.buf[p + 3] == VIDEO_STREAM_ID;
  pes_header peek;
  if (pes) {
    peek = peek_pes_header(stream.buf + p, stream.idx_end - p);
    if (peek.result == pes_result::incomplete && stream.at_end) {
      // A header cut off by the end of the input begins nothing.
      stream.idx_end = p;
      return PARSE_NONE;
    }
    if (peek.result == pes_result::incomplete) return PARSE_INCOMPLETE;
    if (peek.result == pes_result::rejected) result = PARSE_REJECTED;
  }
  uint32_t length = result == PARSE_OK ? peek.peslen : 0;
  uint32_t from = p + 4;
  if (pes && length != 0) {
    from = p + length;
    if (uint64_t{p} + length >= stream.idx_end - 1) {
      // At the end of the input the packet, whole or cut off, is the last unit.
      if (!video && !stream.at_end) return PARSE_INCOMPLETE;
      from = stream.at_end ? stream.idx_end : p + 4;
    }
  }
  uint32_t q = video ? find_video_unit_end(p, from) : next_unit_start(stream, code, from);
  if (q == NOT_FOUND && !stream.at_end) return PARSE_INCOMPLETE;
  if (q == NOT_FOUND) q = stream.idx_end;  // the last unit of the input
  // A header that would reach past its unit is as unusable as one that does not parse.
  if (result == PARSE_OK && pes && peek.headlen > q - p) result = PARSE_REJECTED;
  if (pes && result == PARSE_OK) {
    parse_pes_header(stream, stream.buf + p, stream.idx_end - p, &headlen, &peslen);
  } else if (pes) {
    if (peek.result == pes_result::rejected)
      parse_pes_header(stream, stream.buf + p, stream.idx_end - p, nullptr, nullptr);
    warn_bad_pes(stream);
  }
  stream.nextfrm = q;
  if (len_out) *len_out = q - p;
  if (headlen_out) *headlen_out = headlen;
  if (peslen_out) *peslen_out = peslen;
  if (debug(DBG_b))
    log_printf("Found %s packet len %d offset %d PES %d\n", stream.name, q - p, p, headlen);
  return result;
}

}  // namespace mux
