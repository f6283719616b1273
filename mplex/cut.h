// Cutting ranges out of a recording in one conversion: an index pass runs the conversion
// without writing and notes every group of pictures; the plan made from it says, for the
// cutting pass, which pictures and audio frames go out and by how much their times move, so
// that each kept range follows the one before as if recorded that way.
#pragma once

#include <cstdint>
#include <vector>

#include "common/clock.h"
#include "common/time_range.h"

namespace mux {

struct mux_stream;
struct au_slot;
struct settings;

enum class cut_pass {
  none,   // no ranges asked: nothing is cut
  index,  // the conversion runs without output and notes its groups of pictures
  cut,    // the conversion runs by the plan
};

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
  bool drop_leading = false;  // its first group is open and follows a cut
  uint16_t leading = 0;       // that group's leading pictures
  scr_t begin = 0;            // uncut display times of its first and after its last picture
  scr_t end = 0;
  scr_t shift = 0;        // taken off every time of the range
  uint32_t pictures = 0;  // what the cutting pass kept
  uint32_t frames = 0;
};

struct cut_state {
  cut_pass pass = cut_pass::none;
  std::vector<gop_entry> gops;
  std::vector<cut_range> ranges;
  scr_t origin = 0;              // display time of the uncut output's first picture
  uint32_t serial = 0;           // of the next video unit that is no continuation
  uint32_t video_range = 0;      // the range the latest video unit fell in or before
  bool unit_kept = true;         // the latest video unit went out
  bool in_leading = false;       // leading pictures of a range's first group may follow
  bool first_group = false;      // in the first group of a range whose leading ones go
  uint32_t first_group_end = 0;  // serial of the group after that one
  bool frame_kept = false;       // the latest audio frame went out
  uint32_t frame_range = 0;      // the range of the latest audio frame that went out
  uint32_t dropped_pictures = 0;
  uint32_t dropped_fields = 0;

  void reset() { *this = cut_state{}; }
};
extern cut_state cuts;

inline bool cutting() {
  return cuts.pass == cut_pass::cut;
}

// Index pass: notes the video unit just scanned into the open slot. Cutting pass: false when
// it is not to go out. No ranges: true.
bool cut_video_unit(mux_stream& s, const uint8_t* bytes, uint32_t count, bool continuation);
// Cutting pass: the picture just queued gets its range's shift, and the first group of a
// range after a cut is made to decode on its own.
void cut_queued_picture(mux_stream& s, au_slot& slot);
// A video slot's times are final: the shift of its range applies.
void apply_cut_times(au_slot& slot);
// The time `uncut` as the slot's times are held: less its range's shift once that applies.
scr_t output_time(const au_slot& slot, scr_t uncut);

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
// Which part of an audio AU of `len` bytes goes out: all of it unless cutting. `frame_at` is
// where a frame timed `pts` starts in it (NO_FRAME: none), `before` the time of the frame before.
audio_piece cut_audio_unit(const mux_stream& s, uint32_t len, uint32_t frame_at, scr_t pts,
                           scr_t before);

// The cutting pass begins: the plan stays, its counts and the cursors start again.
void begin_cut_pass();
// The last audio frame queued was taken back (cut off by the end of the input).
void cut_frame_taken_back();
// Makes the plan from the index and the ranges asked; ends the run with an error when a
// range lies outside the recording or nothing would be kept.
void plan_cuts(const settings& s);
// One line per kept range and the total (cutting pass, at the end).
void report_cuts();

}  // namespace mux
