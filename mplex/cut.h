// Cutting ranges out of a recording in one conversion: an index pass runs the conversion
// without writing and notes every group of pictures; the plan made from it says, for the
// cutting pass, which pictures and audio frames go out and by how much their times move, so
// that each kept range follows the one before as if recorded that way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/time_range.h"

namespace mux {

struct mux_stream;
struct settings;

// What one conversion of the input is: a plain run, or one of the two passes of a cut. The run
// sequence sets the diagnostics' silence and the multiplexer's discard from it.
struct pass_kind {
  bool silent_preamble = false;  // says nothing up to the multiplexing: the pass before said it
  bool silent_mux = false;       // says nothing while multiplexing: the pass after says it
  bool discards_packs = false;   // makes its packs and writes none
  bool notes_groups = false;     // notes every group of pictures for the plan
  bool cuts_by_plan = false;     // sends only what the plan keeps, its times moved

  bool operator==(const pass_kind&) const = default;
};
inline constexpr pass_kind PLAIN_RUN{};
inline constexpr pass_kind INDEX_PASS{
    .silent_mux = true, .discards_packs = true, .notes_groups = true};
inline constexpr pass_kind CUTTING_PASS{.silent_preamble = true, .cuts_by_plan = true};

// One group of pictures of the uncut conversion: an I picture and the pictures up to the next
// one, in decoding order (the first group may begin with another picture).
struct gop_entry {
  uint32_t first_picture = 0;  // serial of its first picture
  scr_t start_pts = 0;         // display time of its first picture (the I picture)
  scr_t display_begin = 0;     // earliest display time of its pictures
  scr_t display_end = 0;       // latest end of display of its pictures
  uint16_t leading = 0;        // pictures shown before the I picture: its temporal_reference
  bool closed = false;         // those need no picture of the group before
  uint32_t pictures = 0;
};

// One range of the output as the plan has it.
struct cut_range {
  time_range asked;        // ticks from the origin, as the command line made it
  uint32_t first_gop = 0;  // the groups kept: first_gop..last_gop
  uint32_t last_gop = 0;
  uint32_t first_picture = 0;  // serials first_picture up to, not including, end_picture
  uint32_t end_picture = 0;
  uint32_t first_group_end = 0;  // serial of the picture that opens its second group
  bool drop_leading = false;     // its first group is open and follows a cut
  uint16_t leading = 0;          // that group's leading pictures
  scr_t begin = 0;               // uncut display times of its first and after its last picture
  scr_t end = 0;
  scr_t shift = 0;  // taken off every time of the range
};

// The plan of a cut, made once from the index and read only by the cutting pass.
struct cut_plan {
  std::vector<cut_range> ranges;
  scr_t origin = 0;    // display time of the uncut output's first picture
  int64_t length = 0;  // ticks the uncut recording lasts
  // A --cut that the groups of pictures round away (it removes nothing, or less than half of
  // what it asks): the warning that said so.
  std::vector<std::string> short_cuts;
};

// What a pass kept of one range of the plan.
struct range_tally {
  uint32_t pictures = 0;
  uint32_t frames = 0;
};

// Where a pass is in the plan: starts again with every pass.
struct cut_cursor {
  uint32_t serial = 0;       // of the next video unit that is no continuation
  uint32_t video_range = 0;  // the range the latest video unit fell in or before
  bool unit_kept = true;     // the latest video unit went out
  bool in_leading = false;   // leading pictures of a range's first group may follow
  bool first_group = false;  // in the first group of a range whose leading ones go
  bool group_seen = false;   // --dvd without a cut: the recording's first group has begun
  uint16_t leading = 0;      // and these of its pictures lead it
  bool frame_kept = false;   // the latest audio frame went out
  uint32_t frame_range = 0;  // the range of the latest audio frame that went out
  uint32_t dropped_pictures = 0;
  uint32_t dropped_fields = 0;
  std::vector<range_tally> kept;     // one a range of the plan
  std::vector<uint8_t> closed_unit;  // a copy of a unit of a range's first group, closed
};

// The cut of a run, which lives across its passes: what the pass running is, the index and
// the plan made from it, and the pass's cursor.
struct cut_state {
  pass_kind pass = PLAIN_RUN;
  std::vector<gop_entry> gops;  // the index: noted by the index pass
  cut_plan plan;
  cut_cursor cursor;

  void reset() { *this = cut_state{}; }
};
extern cut_state cuts;

// What the cut does to one queued access unit.
struct slot_cut {
  bool opens_packet = false;  // audio after a cut: no frame before it shares its packet
  bool pending = false;       // video: `shift` (and `dts`) apply once its times are final
  scr_t shift = 0;
  scr_t dts = SCR_UNSET;  // video: set for the first picture after a cut, its decoding time

  // The slot's times are final: the shift of its range applies.
  void apply(scr_t& pts, scr_t& slot_dts) {
    if (!pending) return;
    pending = false;
    pts = scr_sub(pts, shift);
    slot_dts = scr_sub(dts != SCR_UNSET ? dts : slot_dts, shift);
  }
  // The time `uncut` as the slot's times are held: less the shift once that applies.
  scr_t held(scr_t uncut) const { return pending ? uncut : scr_sub(uncut, shift); }
};

// What of a video unit goes out: `count` bytes at `bytes` (its own, or a copy the cut changed),
// or nothing.
struct video_piece {
  bool kept = true;
  const uint8_t* bytes = nullptr;
  uint32_t count = 0;
};
// The cut's filter of video units, called with each unit scanned into the open slot before it
// is queued. The index pass notes the unit's group; the cutting pass keeps what the plan keeps,
// marks the open slot with its range's shift and closes the first group after a cut. Without
// a cut every unit goes out as it is.
video_piece cut_video_unit(mux_stream& s, const uint8_t* bytes, uint32_t count, bool continuation);

// What of an audio AU goes out: bytes [from, to) with the frame start and the shift given.
struct audio_piece {
  uint32_t from = 0;
  uint32_t to = 0;
  uint32_t frame_at = 0;
  scr_t pts = 0;
  scr_t shift = 0;
  bool new_frame = false;     // a frame starts in what goes out
  bool opens_packet = false;  // it follows a cut: its packet carries its own time stamp
};
// The cut's filter of audio AUs: which part of an AU of `len` bytes goes out (all of it unless
// cutting). `frame_at` is where a frame timed `pts` starts in it (NO_FRAME: none), `before`
// the time of the frame before.
audio_piece cut_audio_unit(const mux_stream& s, uint32_t len, uint32_t frame_at, scr_t pts,
                           scr_t before);
// The last audio frame that went out was taken back (cut off by the end of the input).
void cut_frame_taken_back();

// A pass begins: what it is, and its cursor at the start of the plan.
void begin_pass(const pass_kind& kind);
// Makes the plan from the index and the ranges asked; ends the run with an error when a
// range lies outside the recording or nothing would be kept.
void plan_cuts(const settings& s);

// The pictures (and their fields) the pass cut away, which the statistics leave out.
struct cut_away {
  uint32_t pictures = 0;
  uint32_t fields = 0;
};
cut_away pictures_cut_away();
// One range as the cutting pass kept it: as asked, as kept (ticks from the uncut output's
// first picture) and what went out of it.
struct kept_range {
  time_range asked;
  int64_t begin = 0;
  int64_t end = 0;
  range_tally tally;
};
// The kept ranges of the cutting pass so far; none without a cut.
std::vector<kept_range> kept_ranges();
// One line per kept range and the total (cutting pass, at the end).
void report_cuts();

}  // namespace mux
