#include "mplex/video_au.h"

#include <span>

#include "common/bytes.h"
#include "common/diag.h"
#include "common/start_code.h"
#include "mplex/dvd.h"
#include "mplex/std_model.h"
#include "mplex/unit_timing.h"

namespace mux {

namespace {

// Pictures a reference picture may be decoded ahead of its display, or a picture without a
// timestamp may be displayed after the one before: more comes from a damaged
// temporal_reference and is taken as one picture.
constexpr int32_t MAX_PICTURE_DISTANCE = 8;

void gop_warning(const char* what) {
  if (debug(DBG_VERBOSE)) log_printf("Warning: Video GOP malformed.  %s", what);
}

// The marker bit between the minutes and the seconds of a GOP header's time code, counted from
// the group start code.
constexpr uint32_t TIME_CODE_MARKER_AT = 5;
constexpr uint8_t TIME_CODE_MARKER = 0x08;

// Ticks `fields` fields last at the stream's frame rate (0 while no frame rate is known).
scr_t fields_ticks(const mux_stream& s, int64_t fields) {
  if (s.info.framerate <= 0) return 0;
  return static_cast<scr_t>(static_cast<double>(fields) * 27000000.0 * 0.5 / s.info.framerate);
}

bool is_field_picture(const mux_stream& s) {
  uint8_t structure = s.scan.flags.picture_structure;
  return structure == TOP_FIELD || structure == BOTTOM_FIELD;
}

// The two fields of a frame share its temporal_reference and are of opposite parity; a field
// that does not pair with the one waiting starts a frame of its own (its partner was lost).
bool is_second_field(const mux_stream& s) {
  const first_field_state& f = s.scan.first_field;
  return is_field_picture(s) && f.structure != 0 && f.structure != s.scan.flags.picture_structure &&
         f.temporal_reference == s.scan.temporal_reference;
}

// The second field is shown and decoded one field after the first and takes no place of its
// own in display order; a PTS its PES header gave it stays.
void stamp_second_field(mux_stream& s) {
  au_slot& e = s.ring.open_slot();
  first_field_state& first = s.scan.first_field;
  scr_t field = fields_ticks(s, 1);
  if (!e.has_pts) e.pts = scr_add(first.pts, field);
  scr_t dts = scr_add(first.dts, field);
  s.cur_pts = first.pts;  // later pictures count from the frame's time
  s.scan.field_count += 1;
  e.has_dts = is_reference(e.code);
  e.dts = dts;
  s.cur_dts = dts;
  first.structure = 0;
}

// A frame's fields: a field picture starts a frame of two fields, one of them its own.
uint32_t frame_fields(const mux_stream& s) {
  return is_field_picture(s) ? 2 : picture_fields(s);
}

void stamp(mux_stream& s) {
  if (is_second_field(s)) return stamp_second_field(s);
  au_slot& e = s.ring.open_slot();
  video_scan& v = s.scan;
  if (e.code == TYPE_I) v.group_start = s.frame_count;
  int32_t index = v.group_start + v.temporal_reference;
  int32_t gap = 0;
  if (!e.has_pts) {
    gap = v.have_display ? index - v.prev_display_index : 1;
    if (gap <= 0 || gap > MAX_PICTURE_DISTANCE) gap = 1;
  }
  uint32_t fields = frame_fields(s);
  v.field_count += picture_fields(s);
  v.prev_display_index = index;
  v.have_display = true;
  scr_t dts;
  if (is_reference(e.code)) {
    int32_t n = v.have_ref ? index - v.last_ref_index : v.temporal_reference + 1;
    if (n > MAX_PICTURE_DISTANCE || (v.have_ref && n < 0)) {
      if (debug(DBG_VERBOSE))
        log_printf(
            "Warning: temporal_reference order problem.  Value: %d group_start: %d last: %d\n",
            v.temporal_reference, v.group_start, v.last_ref_index);
    }
    if (n <= 0 || n > MAX_PICTURE_DISTANCE) n = 1;
    v.last_ref_index = index;
    v.have_ref = true;
    scr_t reorder = fields_ticks(s, int64_t{fields} * n);
    if (!e.has_pts) s.cur_pts = scr_add(s.cur_pts, fields_ticks(s, int64_t{fields} * gap));
    e.pts = s.cur_pts;  // extrapolated for a picture that came without one
    note_presentation(s, s.cur_pts);
    dts = scr_sub(s.cur_pts, reorder);
  } else {
    // A B picture is decoded when it is displayed: its bytes leave the buffer at its own PTS.
    // (Its PES packet still carries the PTS only.)
    dts = s.cur_pts;
  }
  e.has_dts = is_reference(e.code);
  e.dts = dts;
  s.cur_dts = dts;
  ++s.frame_count;
  v.first_field = {is_field_picture(s) ? v.flags.picture_structure : uint8_t{0},
                   v.temporal_reference, s.cur_pts, dts};
}

uint8_t previous_code(mux_stream& s) {
  return s.ring.newest().code;
}

void settle(mux_stream& s) {
  au_slot& e = s.ring.open_slot();
  e.parsed = true;
  if (e.code == NO_CODE) e.code = previous_code(s);
  for (uint32_t i = s.ring.au_settled; i != s.ring.au_write; i = s.ring.next_index(i)) {
    au_slot& q = s.ring.slot(i);
    if (!q.parsed) q.code = e.code;
    q.parsed = true;
    if (q.pts == 0) {
      q.pts = e.pts;
      q.dts = e.dts;
      q.code = e.code;
    }
    q.cut.apply(q.pts, q.dts);
  }
  s.ring.au_settled = s.ring.au_write;
}

void inherit(mux_stream& s) {
  au_slot& e = s.ring.open_slot();
  e.parsed = true;
  if (e.pts == 0 || e.code == NO_CODE) e.code = previous_code(s);
}

void sequence_header(mux_stream& s, std::span<const uint8_t> unit, uint32_t at) {
  uint32_t pos = at;
  int32_t value = parse_sequence_header(unit, pos, s.info, true);
  if (value == SEQ_NO_EXTENSION || value == SEQ_INCOMPLETE) return;
  note_dvd_sequence();
  uint32_t size = video_parser.video_low_def ? LOW_DEF_VIDEO_BUFSIZ : HIGH_DEF_VIDEO_BUFSIZ;
  if (set_buffer(s, size, 1)) s.buffer.pstd_sent = false;  // the decoder learns the new size
  update_delay(s, DBG_v);
}

void picture_start(mux_stream& s, std::span<const uint8_t> unit, uint32_t p) {
  video_scan& v = s.scan;
  if (v.state_machine != PARSE_PICT_START)
    gop_warning(v.state_machine == PARSE_SLICES_AND_HDR
                    ? "Back-to-back frame codes without slices\n"
                    : "Multiple picture start codes\n");
  v.state_machine = PARSE_CODING_EXT;
  v.in_picture = true;
  uint16_t word = p + 6 <= unit.size() ? get16(unit.data() + p + 4) : 0;
  v.temporal_reference = word >> 6;
  uint8_t type = (word >> 3) & 7;
  v.flags.repeat_first_field = 0;
  v.flags.top_field_first = 0;
  v.flags.picture_structure = FRAME_PICTURE;
  au_slot& e = s.ring.open_slot();
  e.code = type;
  if (e.picture_at == NOT_FOUND) e.picture_at = p;
  if (!is_picture_type(type) && debug(DBG_VERBOSE))
    log_printf("Warning: Unexpected video frame coding_type: %d\n", type);
  if (debug(DBG_r))
    log_printf("Vid frame type: %s Temporal: %d Num: %d\n", picture_type_name(type),
               v.temporal_reference, s.frame_count);
}

// The codes handled whether or not a picture is open.
void any_code(mux_stream& s, std::span<const uint8_t> unit, uint32_t p, uint8_t x) {
  if (x == PICTURE_START) return picture_start(s, unit, p);
  // No header may stand between the two fields of a frame: a first field before one is alone.
  if (x == SEQUENCE_HEADER || x == GROUP_START) s.scan.first_field.structure = 0;
  if (x == SEQUENCE_HEADER) {
    sequence_header(s, unit, p + 4);
    s.scan.state_machine = PARSE_PICT_START;
    return;
  }
  if (x == EXTENSION_START && extension_id(unit, p + 4) == SEQUENCE_EXTENSION_ID)
    parse_sequence_extension(s.scan.flags, unit, p + 4);
  if (x != GROUP_START) return;
  s.scan.state_machine = PARSE_PICT_START;
  if (s.ring.open_slot().group_at == NOT_FOUND) s.ring.open_slot().group_at = p;
}

void coding_extension(mux_stream& s, std::span<const uint8_t> unit, uint32_t p) {
  parse_picture_coding_extension(s.scan.flags, unit, p + 4);
  if (s.scan.state_machine != PARSE_CODING_EXT)
    gop_warning(s.scan.state_machine == PARSE_SLICES_AND_HDR
                    ? "Multiple picture coding extensions per frame\n"
                    : "Picture coding extension before picture start\n");
  stamp(s);
  settle(s);
  if (debug(DBG_t)) {
    log_printf("Stream: %s, time now ", s.name);
    print_scr("pts ", s.cur_pts);
    print_scr("dts ", s.cur_dts);
  }
  s.scan.state_machine = PARSE_SLICES_AND_HDR;
}

// A code inside an open picture; true when it closes the picture at a boundary after the
// unit's first byte.
bool code_in_picture(mux_stream& s, std::span<const uint8_t> unit, uint32_t p, uint8_t x) {
  if (x == SEQUENCE_HEADER || x == SEQUENCE_END || x == GROUP_START) {
    if (x == SEQUENCE_END && debug(DBG_r)) log_printf("Hit end of video stream flag\n");
    s.scan.flags.progressive_sequence = 0;
  } else if (x == EXTENSION_START) {
    uint8_t id = extension_id(unit, p + 4);
    if (id == SEQUENCE_EXTENSION_ID) parse_sequence_extension(s.scan.flags, unit, p + 4);
    if (id == PICTURE_CODING_EXTENSION_ID) coding_extension(s, unit, p);
    return false;
  } else if (x != PICTURE_START) {
    return false;
  }
  if (s.scan.state_machine != PARSE_SLICES_AND_HDR)
    gop_warning(s.scan.state_machine == PARSE_PICT_START
                    ? "Back-to-back frame codes without slices\n"
                    : "Expected picture coding extension\n");
  s.scan.in_picture = false;
  s.scan.state_machine = PARSE_PICT_START;
  if (p == 0) return false;
  if (debug(DBG_r)) log_printf("Done with au size %d\n", p);
  return true;
}

}  // namespace

void settle_at_end(mux_stream& s) {
  for (uint32_t i = s.ring.au_settled; i != s.ring.au_write; i = s.ring.next_index(i)) {
    au_slot& q = s.ring.slot(i);
    q.parsed = true;
    q.cut.apply(q.pts, q.dts);
  }
  s.ring.au_settled = s.ring.au_write;
}

void repair_time_code_marker(mux_stream& s, au_slot& q) {
  if (q.group_at == NOT_FOUND || uint64_t{q.group_at} + TIME_CODE_MARKER_AT >= q.size) return;
  uint8_t& b = q.bytes()[q.group_at + TIME_CODE_MARKER_AT];
  if (b & TIME_CODE_MARKER) return;
  b |= TIME_CODE_MARKER;
  ++s.scan.markers_set;
}

void report_time_code_markers(const mux_stream& s) {
  if (s.scan.markers_set == 0) return;
  log_printf("Warning: %u GOP headers lacked their time code marker bit; set again\n",
             s.scan.markers_set);
}

scr_t picture_duration(const mux_stream& s) {
  return fields_ticks(s, picture_fields(s));
}

uint32_t picture_fields(const mux_stream& s) {
  const picture_flags& f = s.scan.flags;
  if (f.progressive_sequence && f.repeat_first_field) return f.top_field_first ? 6 : 4;
  if (is_field_picture(s)) return 1;
  if (!f.progressive_sequence && f.repeat_first_field) return 3;
  return 2;
}

bool opens_group(uint32_t group_at, std::span<const uint8_t> unit) {
  return group_at != NOT_FOUND || begins_with_code(unit, SEQUENCE_HEADER);
}

void scan_video_unit(mux_stream& s, const uint8_t* bytes, uint32_t len) {
  std::span<const uint8_t> unit(bytes, len);
  if (debug(DBG_v) && !(len >= 3 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1))
    log_printf("Vid AU doesn't start with code.  Len: %d\n", len);
  bool boundary = false;
  for (uint32_t p = find_start_code(unit, 0, len); p != NOT_FOUND && p + 3 < len;
       p = find_start_code(unit, p + 4, len)) {
    uint8_t x = bytes[p + 3];
    // Slices end what a picture's headers say: the units come cut at every picture, sequence
    // and group start, and nothing after the first slice can change the picture's type, times
    // or fields (an extension there would be damage), so the slice data is not searched. Every
    // code reported therefore comes before the first slice.
    if (x != 0 && x < 0x80) break;
    if (debug(DBG_r)) log_printf("Vid code %x, offset %d slices %d\n", x, p + 4, 0);
    if (s.scan.in_picture && code_in_picture(s, unit, p, x)) {
      boundary = true;
      break;
    }
    if (x == EXTENSION_START && extension_id(unit, p + 4) == PICTURE_CODING_EXTENSION_ID) continue;
    any_code(s, unit, p, x);
  }
  if (s.scan.state_machine == PARSE_SLICES_AND_HDR) inherit(s);
  if (boundary || s.eof) settle(s);
}

}  // namespace mux
