#include "demux/unit_finder.h"

#include <algorithm>
#include <cstring>

#include "common/diag.h"
#include "common/start_code.h"
#include "demux/pes.h"
#include "parsers/video.h"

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

// A start code that the unit finder would take (one byte after it held) stands at p.
bool start_code_at(const es_stream& s, uint32_t p) {
  return uint64_t{p} + 3 < s.idx_end && (get32(s.buf + p) >> 8) == 1;
}

// The next start code at or after `from` by the unit finder's rule for `code`.
uint32_t next_unit_start(const es_stream& s, uint32_t code, uint32_t from) {
  if (code == ANY_AUDIO_PES_CODE) return find_audio_pes(s, from);
  if (code != VIDEO_PES_CODE) return find_u32(held(s), code, from, s.idx_end - 3);
  if (start_code_at(s, from)) return from;  // where the last unit ended: no search
  return find_start_code(held(s), from, s.idx_end - 1);
}

// Where to look for the end of the video unit at p from: behind what an earlier search that
// stopped at the end of the data has examined.
uint32_t resumed_search_start(const es_stream& s, uint32_t p, uint32_t from) {
  bool resuming = s.finder.unit == p && s.finder.from == from;
  return resuming ? std::max(from, s.finder.at) : from;
}

// The search for the end of the unit at p stopped at the end of the data: prefixes starting
// before idx_end - 3 have been examined in full.
void note_search_stopped(es_stream& s, uint32_t p, uint32_t from) {
  s.finder.unit = p;
  s.finder.from = from;
  s.finder.at = s.idx_end - 3;
}

// The end of the video unit at p, resuming a search that stopped at the end of the data.
uint32_t find_video_unit_end(es_stream& s, uint32_t p, uint32_t from) {
  uint32_t q = next_unit_start(s, VIDEO_PES_CODE, resumed_search_start(s, p, from));
  if (q != NOT_FOUND) {
    s.finder.reset();
    return q;
  }
  note_search_stopped(s, p, from);
  return NOT_FOUND;
}

// The unit at nextfrm is the one the last search left open: a start code other than a video
// PES header's, whose end has been looked for from right behind it.
bool open_unit_at_nextfrm(const es_stream& s) {
  uint32_t p = s.nextfrm;
  return s.finder.unit == p && s.finder.from == p + 4 && start_code_at(s, p) &&
         s.buf[p + 3] != VIDEO_STREAM_ID;
}

void warn_bad_pes(const es_stream& stream) {
  if (!debug(DBG_VERBOSE)) return;
  log_printf("Warning: Stream %s, PES frame didn't parse.  ", stream.name);
  report_position();
}

}  // namespace

namespace {

// The search for the end of the video unit at nextfrm, from `at`: true when none has come yet
// (the search stops at the end of the data), else it goes on at the start code found. With
// `pass_over_slices` a slice that another follows is passed over, nextfrm moving on to that one.
bool search_video_unit_end(uint32_t at, bool pass_over_slices) {
  uint32_t p = vstream.nextfrm;
  for (;;) {
    uint32_t end = find_start_code(held(vstream), at, vstream.idx_end - 1);
    if (end == NOT_FOUND) {
      note_search_stopped(vstream, p, p + 4);
      return true;
    }
    if (!pass_over_slices || !is_slice(vstream.buf[p + 3]) || !is_slice(vstream.buf[end + 3])) {
      // The search for the unit's end goes on there: it finds it at once.
      vstream.finder = {.unit = p, .from = p + 4, .at = end};
      return false;
    }
    // A slice that another follows: the unit step would only move nextfrm on.
    p = vstream.nextfrm = end;
    at = p + 4;
  }
}

}  // namespace

bool video_unit_still_open(bool pass_over_slices) {
  if (vstream.at_end || !open_unit_at_nextfrm(vstream)) return false;
  uint32_t p = vstream.nextfrm;
  return search_video_unit_end(resumed_search_start(vstream, p, p + 4), pass_over_slices);
}

bool video_slices_passed_over() {
  uint32_t p = vstream.nextfrm;
  if (vstream.at_end || vstream.finder.unit != unit_finder_state::NOT_RESUMING ||
      !start_code_at(vstream, p) || !is_slice(vstream.buf[p + 3]))
    return false;
  return search_video_unit_end(p + 4, true);
}

namespace {

// A start code may begin in the last three held bytes with the bytes about to be appended
// behind them (at least four): the positions that a search stopped at the end of the data has
// not examined yet.
bool start_code_across_seam(const uint8_t* end, const uint8_t* bytes) {
  constexpr uint64_t PREFIX = 0x000001;
  constexpr uint64_t THREE_BYTES = 0xFFFFFF;
  uint64_t word = (uint64_t{get32(end - 4)} << 32) | get32(bytes);
  return ((word >> 32) & THREE_BYTES) == PREFIX || ((word >> 24) & THREE_BYTES) == PREFIX ||
         ((word >> 16) & THREE_BYTES) == PREFIX;
}

}  // namespace

open_unit_extension video_extend_open_unit(const uint8_t* bytes, uint32_t count) {
  es_stream& s = vstream;
  uint32_t p = s.nextfrm;
  if (count == 0 || s.finder.at != s.idx_end - 3 || !s.locked || s.at_end ||
      !open_unit_at_nextfrm(s) || uint64_t{s.window} + s.idx_end + count > s.bufsiz || debug(DBG_b))
    return open_unit_extension::refused;
  // The bytes are searched where they lie before they are copied: a search of the copy just
  // written has its loads wait for the copy's stores, which they straddle. Only a start code
  // that may cross the seam (or a few positions before the resumed search's start, which the
  // seam test also sees) needs the search of the held bytes, from where the resumed one goes on.
  uint32_t from = resumed_search_start(s, p, p + 4);
  uint32_t at = s.idx_end;
  bool across_seam = count < START_CODE_BYTES || start_code_across_seam(s.buf + at, bytes);
  uint32_t inside = across_seam ? NOT_FOUND : find_start_code({bytes, count}, 0, count - 1);
  std::memcpy(s.buf + at, bytes, count);
  s.idx_end += count;
  uint32_t q = across_seam           ? find_start_code(held(s), from, s.idx_end - 1)
               : inside == NOT_FOUND ? NOT_FOUND
                                     : at + inside;
  if (q != NOT_FOUND) {
    s.finder.at = q;
    return open_unit_extension::start_code_came;
  }
  note_search_stopped(s, p, p + 4);
  return open_unit_extension::still_open;
}

found_unit find_unit(es_stream& stream, uint32_t code, uint32_t from) {
  bool video = code == VIDEO_PES_CODE;
  if (stream.idx_end < 4) return {};
  uint32_t p = next_unit_start(stream, code, from);
  if (p == NOT_FOUND) return {};
  found_unit found{.result = PARSE_OK, .pos = p};
  bool pes = !video || stream.buf[p + 3] == VIDEO_STREAM_ID;
  pes_header peek;
  if (pes) {
    peek = peek_pes_header(stream.buf + p, stream.idx_end - p);
    if (peek.result == pes_result::incomplete && stream.at_end) {
      // A header cut off by the end of the input begins nothing.
      stream.idx_end = p;
      return {};
    }
    if (peek.result == pes_result::incomplete) return {.result = PARSE_INCOMPLETE, .pos = p};
    if (peek.result == pes_result::rejected) found.result = PARSE_REJECTED;
  }
  uint32_t length = found.result == PARSE_OK ? peek.peslen : 0;
  uint32_t end_from = p + 4;
  if (pes && length != 0) {
    end_from = p + length;
    if (uint64_t{p} + length >= stream.idx_end - 1) {
      // At the end of the input the packet, whole or cut off, is the last unit.
      if (!video && !stream.at_end) return {.result = PARSE_INCOMPLETE, .pos = p};
      end_from = stream.at_end ? stream.idx_end : p + 4;
    }
  }
  uint32_t q =
      video ? find_video_unit_end(stream, p, end_from) : next_unit_start(stream, code, end_from);
  if (q == NOT_FOUND && !stream.at_end) return {.result = PARSE_INCOMPLETE, .pos = p};
  if (q == NOT_FOUND) q = stream.idx_end;  // the last unit of the input
  // A header that would reach past its unit is as unusable as one that does not parse.
  if (found.result == PARSE_OK && pes && peek.headlen > q - p) found.result = PARSE_REJECTED;
  if (pes && found.result == PARSE_OK) {
    parse_pes_header(stream, stream.buf + p, stream.idx_end - p, &found.headlen, &found.peslen);
  } else if (pes) {
    if (peek.result == pes_result::rejected)
      parse_pes_header(stream, stream.buf + p, stream.idx_end - p, nullptr, nullptr);
    warn_bad_pes(stream);
  }
  stream.nextfrm = q;
  found.len = q - p;
  if (debug(DBG_b))
    log_printf("Found %s packet len %d offset %d PES %d\n", stream.name, q - p, p, found.headlen);
  return found;
}

}  // namespace mux
