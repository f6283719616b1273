#include "demux/video.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "common/diag.h"
#include "common/start_code.h"
#include "demux/pes.h"
#include "parsers/video.h"

namespace mux {

video_es_state video_es;

namespace {

constexpr uint32_t OVERFLOW_LIMIT = 0x20000;  // bytes held before a partial delivery
constexpr uint32_t PES_LOOKBACK = 64;         // bytes before the first sequence header
constexpr uint32_t MAX_PADDING_ZEROS = 8;
constexpr uint32_t MAIN_LEVEL_KBPS = 15000;  // highest video rates of MPEG-2 main profile levels
constexpr uint32_t HIGH_LEVEL_KBPS = 80000;

std::span<const uint8_t> held(const es_stream& s) {
  return {s.buf, s.idx_end};
}

void check_start_code_invariant() {
  if (vstream.idx_end < 4) return;
  MUX_ASSERT((get32(vstream.buf) & 0xffffff00) == START_CODE_PREFIX);
}

// Drops the bytes before `keep_from` of the video buffer.
void squeeze_video_to(uint32_t keep_from) {
  vstream.nextfrm = keep_from;
  es_squeeze(vstream);
  vstream.finder.reset();
}

// Removes `count` bytes at `at` from the video buffer; nextfrm moves with the bytes behind.
void cut_video(uint32_t at, uint32_t count) {
  es_cut(vstream, at, count);
  vstream.finder.reset();
}

}  // namespace

namespace {

// Outcome of one search for the first sequence header: found, or where to keep the buffer from.
struct seq_search {
  bool found = false;
  uint32_t keep_from = 0;  // bytes before it are dropped while searching
};

// The video PES header just before the first sequence header carries the first picture's
// timestamps; a damaged one is reported and passed over.
void note_leading_pes(uint32_t s) {
  uint32_t from = s > PES_LOOKBACK ? s - PES_LOOKBACK : 0;
  uint32_t at = find_u32({vstream.buf, s}, VIDEO_PES_CODE, from, s);
  if (at == NOT_FOUND) return;
  if (parse_pes_header(vstream, vstream.buf + at, s - at, nullptr, nullptr) == pes_result::accepted)
    return;
  if (!debug(DBG_VERBOSE)) return;
  log_printf("Warning: Stream %s, PES frame before the sequence header didn't parse.  ",
             vstream.name);
  report_position();
}

// A variable-rate stream's header names no rate: the highest its level allows stands in for
// it (main level when the extension does not say), so that the mux rate fits the stream.
void take_variable_rate(uint32_t extension) {
  uint32_t kbps = level_max_kbps(held(vstream), extension);
  if (kbps == 0) kbps = video_parser.video_low_def ? MAIN_LEVEL_KBPS : HIGH_LEVEL_KBPS;
  if (!video_es.seq_seen && reporting())
    log_printf("Video bit rate is variable, at most %u Kbit/sec.\n", kbps);
  vstream.info.bitrate = static_cast<int32_t>(kbps);
  video_es.variable_rate = true;
}

// Takes the sequence header at s: its bit rate, the chunk gap limit, the leading PES header.
// False while the header or the byte after its extension start code is not all buffered.
// *passed_over is set for a header without a following extension.
bool take_sequence_header(uint32_t s, bool* passed_over) {
  // The byte after the extension start code must be buffered too: it names the extension.
  uint32_t pos = s + 4;
  std::span<const uint8_t> bytes(vstream.buf, vstream.idx_end - 1);
  int32_t value = parse_sequence_header(bytes, pos, vstream.info, video_es.seq_seen);
  if (value == SEQ_INCOMPLETE) return false;
  if (value == SEQ_NO_EXTENSION) {
    *passed_over = true;
    return false;
  }
  uint32_t val = get32(vstream.buf + pos);
  MUX_ASSERT(val == START_CODE_EXT);
  uint32_t v = extension_id(held(vstream), pos + 4) == SEQUENCE_EXTENSION_ID ? value : 0;
  if (v == VBR_BIT_RATE) {
    take_variable_rate(pos + 4);
  } else if (v != 0) {
    if (!video_es.seq_seen && reporting())
      log_printf("Video bit rate is %u bits/sec., %u Kbit/sec.\n", v * 400, v * 400 / 1000);
    vstream.info.bitrate = static_cast<int32_t>(v * 400 / 1000);
    video_es.variable_rate = false;
  }
  video_es.seq_seen = true;
  note_leading_pes(s);
  return true;
}

// Offset behind a video PES header at the start of the buffer, else 0.
uint32_t behind_leading_pes() {
  if (get32(vstream.buf) != VIDEO_PES_CODE) return 0;
  return 9 + vstream.buf[8];
}

// Where to keep the buffer from when the window held no start code: with none anywhere behind
// a leading PES header (scrambled or foreign data) only the last 3 bytes, which may begin one.
uint32_t keep_without_start_code(uint32_t start) {
  if (find_start_code(held(vstream), start, vstream.idx_end) != NOT_FOUND) return 0;
  return vstream.idx_end - 3;
}

void dump_sequence_search(uint32_t n, uint32_t from) {
  if (!debug(DBG_D)) return;
  log_printf("Video seq header: %d\n", n);
  hex_dump(vstream.buf + from, std::min<uint32_t>(96, vstream.idx_end - from));
}

// Locks on the sequence header found, which now begins the buffer.
void lock_on_sequence(uint32_t s) {
  squeeze_video_to(s);
  check_start_code_invariant();
  video_es.scan_pos = 0;
  vstream.locked = true;
}

// Walks the start codes in the search window up to the first usable sequence header.
seq_search first_sequence_header() {
  uint32_t n = vstream.idx_end - 3;
  if (n < 9) return {};
  uint32_t start = behind_leading_pes();
  int64_t m = int64_t{n} - 9 - (start ? start - 9 : 9);
  if (m <= 0) return {};
  uint64_t window_end = start + static_cast<uint64_t>(m);
  bool any_code = false;
  for (uint32_t at = start; at < window_end;) {
    uint32_t s = find_start_code(held(vstream), at, static_cast<uint32_t>(window_end));
    if (s == NOT_FOUND) break;
    any_code = true;
    if (vstream.buf[s + 3] == SEQUENCE_HEADER) {
      dump_sequence_search(n, at);
      bool passed_over = false;
      if (take_sequence_header(s, &passed_over)) {
        lock_on_sequence(s);
        return {.found = true};
      }
      if (!passed_over) return {.keep_from = s};  // not all buffered yet
    }
    video_es.scan_pos = s;
    at = s + 4;
  }
  if (!any_code) return {.keep_from = keep_without_start_code(start)};
  return {.keep_from = video_es.scan_pos};
}

// While searching, drops what lies before `keep_from`.
void trim_while_searching(uint32_t keep_from) {
  video_es.scan_pos = 0;
  if (keep_from == 0) return;
  squeeze_video_to(keep_from);
  check_start_code_invariant();
}

// Removes the PES header at p and the extra zeros of the start code behind it.
void strip_pes_header(uint32_t p, uint16_t headlen) {
  uint32_t zeros = 0;
  for (uint32_t i = p + headlen; i < vstream.idx_end && zeros < MAX_PADDING_ZEROS; ++i) {
    if (vstream.buf[i] != 0) break;
    ++zeros;
  }
  uint32_t amount = headlen;
  if (zeros >= 3 && zeros <= 5) {
    uint32_t k = zeros - 2;
    if (debug(DBG_p)) log_printf("Next start code has extra padding of: %d\n", k);
    amount += k;
  }
  if (debug(DBG_p)) log_printf("Stripping %d from video frame\n", amount);
  cut_video(p, amount);
}

void deliver_video(uint32_t count) {
  es_deliver(vstream, count, 0);
  vstream.finder.reset();
  check_start_code_invariant();
}

// The unit just found is the sequence end code behind the last picture of the input.
bool closes_recording(uint8_t code) {
  return vstream.at_end && vstream.in_picture && code == SEQUENCE_END &&
         vstream.nextfrm == vstream.idx_end;
}

// The remux hint needs the first picture's temporal_reference: it tells whether that picture
// is shown first.
void note_first_picture(uint32_t at) {
  if (video_es.first_temporal_reference >= 0 || at + 6 > vstream.idx_end) return;
  video_es.first_temporal_reference = get16(vstream.buf + at + 4) >> 6;
}

// A slice inside a picture that another slice follows is passed over by the search: the unit
// step would do nothing with it but move on. Not with the trace of units, whose lines it would
// leave out, nor above the partial delivery's limit, which the step checks after each unit.
bool slices_pass_over() {
  return vstream.in_picture && !video_es.dropping && vstream.idx_end <= OVERFLOW_LIMIT &&
         !debug(DBG_b);
}

// A picture, sequence or group start code, which ends the picture in front. Not the sequence
// end code, which at the end of the input stays with the last picture (closes_recording).
bool starts_next_picture(uint8_t code) {
  return code != SEQUENCE_END && is_picture_boundary(code);
}

// A record's leading start code, held alone at p, begins a picture, sequence or group: the
// picture in front is whole (the unit at p goes on in the bytes still to come).
bool ends_picture_alone(const found_unit& found) {
  uint32_t p = found.pos;
  if (found.result != PARSE_INCOMPLETE || !video_es.record_start_alone || !vstream.in_picture ||
      p == 0 || uint64_t{p} + START_CODE_BYTES != vstream.idx_end)
    return false;
  return starts_next_picture(vstream.buf[p + 3]);
}

// One unit of the assembly; false when more data is needed.
bool assembly_step() {
  if (slices_pass_over() && video_slices_passed_over()) return false;
  found_unit found = find_unit(vstream, VIDEO_PES_CODE, vstream.nextfrm);
  if (ends_picture_alone(found)) {
    vstream.in_picture = false;
    vstream.nextfrm = found.pos;
    deliver_video(found.pos);
    return false;
  }
  if (found.result == PARSE_REJECTED) {
    // The picture in progress has lost its timing: drop it and what follows up to the next
    // picture, sequence or group start.
    squeeze_video_to(vstream.nextfrm);
    check_start_code_invariant();
    vstream.in_picture = false;
    video_es.dropping = true;
    return true;
  }
  if (found.result != PARSE_OK) return false;
  uint32_t prepos = found.pos, len = found.len;
  uint8_t code = vstream.buf[prepos + 3];
  if (debug(DBG_b))
    log_printf("New frame code %x at %d size %d assembly buffer: %d\n", code, prepos,
               vstream.nextfrm - prepos, vstream.idx_end);
  if (found.headlen != 0) {
    strip_pes_header(prepos, found.headlen);
    return true;
  }
  MUX_ASSERT(prepos < vstream.nextfrm);
  if (video_es.dropping) {
    if (!is_picture_boundary(code)) {
      cut_video(prepos, len);
      return true;
    }
    video_es.dropping = false;
  }
  if (closes_recording(code)) {
    // The sequence end code that closes the recording stays with its last picture.
    vstream.in_picture = false;
    deliver_video(vstream.idx_end);
    return true;
  }
  uint32_t count = vstream.nextfrm;
  bool deliver = false;
  if (vstream.in_picture && is_picture_boundary(code)) {
    vstream.in_picture = false;
    vstream.nextfrm = prepos;
    if (prepos == 0) return true;
    count = prepos;
    deliver = true;
  } else if (!vstream.in_picture && code == PICTURE_START) {
    vstream.in_picture = true;
    note_first_picture(prepos);
    stamp_unit(vstream);
  } else if (!vstream.in_picture && code == SEQUENCE_END) {
    if (debug(DBG_r)) {
      log_printf("Have vid sequence end.  Stripping.  size %d.  ", len);
      report_position();
    }
    cut_video(prepos, len);
  }
  if (vstream.idx_end > OVERFLOW_LIMIT) {
    count = vstream.nextfrm;
    deliver = true;
  }
  if (deliver) deliver_video(count);
  return true;
}

// The held bytes end in an accepted video PES header without a packet length, the unit whose
// end the last search looked for: the strip waits for the start code behind it.
bool ends_in_open_pes_header() {
  uint32_t p = vstream.finder.unit;
  if (!vstream.locked || p == unit_finder_state::NOT_RESUMING) return false;
  if (uint64_t{p} + START_CODE_BYTES > vstream.idx_end || get32(vstream.buf + p) != VIDEO_PES_CODE)
    return false;
  pes_header h = peek_pes_header(vstream.buf + p, vstream.idx_end - p);
  return h.result == pes_result::accepted && h.peslen == 0 && p + h.headlen == vstream.idx_end;
}

// The bytes begin with a start code (no padding zeros before it) and hold more behind it.
bool begins_with_start_code(const uint8_t* bytes, uint32_t count) {
  return count > START_CODE_BYTES && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1;
}

// The start code the bytes begin with goes in alone first.
bool start_code_goes_alone(const uint8_t* bytes, uint32_t count) {
  if (!vstream.locked || !begins_with_start_code(bytes, count)) return false;
  return ends_in_open_pes_header() || starts_next_picture(bytes[3]);
}

}  // namespace

void video_append(const uint8_t* bytes, uint32_t count) {
  if (start_code_goes_alone(bytes, count)) {
    // The search finds the end of the unit in front in the start code alone: a header is
    // stripped, a picture delivered; the unit that the start code begins waits for more bytes,
    // as it would behind the whole.
    es_append(vstream, bytes, START_CODE_BYTES);
    video_es.record_start_alone = true;
    video_process();
    video_es.record_start_alone = false;
    bytes += START_CODE_BYTES;
    count -= START_CODE_BYTES;
  }
  video_append_bytes(bytes, count);
}

void video_append_bytes(const uint8_t* bytes, uint32_t count) {
  open_unit_extension extension = video_extend_open_unit(bytes, count);
  if (extension == open_unit_extension::refused) es_append(vstream, bytes, count);
  if (extension != open_unit_extension::still_open) video_process();
}

void video_process() {
  if (vstream.idx_end < 4) return;
  if (!vstream.locked) {
    seq_search search = first_sequence_header();
    if (!search.found) {
      trim_while_searching(search.keep_from);
      return;
    }
  } else if (video_unit_still_open(slices_pass_over())) {
    return;
  }
  while (assembly_step()) {
  }
}

void video_flush() {
  if (!vstream.locked) return;
  vstream.at_end = true;
  while (assembly_step()) {
  }
  if (vstream.in_picture && vstream.idx_end > 0) {
    vstream.in_picture = false;
    deliver_video(vstream.idx_end);
  }
  vstream.at_end = false;
}

}  // namespace mux
