#include "mplex/cut.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "common/bytes.h"
#include "common/diag.h"
#include "common/settings.h"
#include "mplex/audio_au.h"
#include "mplex/dvd.h"
#include "mplex/mux_stream.h"
#include "mplex/video_au.h"

namespace mux {

cut_state cuts;

namespace {

constexpr uint32_t NO_SERIAL = 0xFFFFFFFF;
constexpr uint8_t CLOSED_GOP = 0x40;           // in the last byte of a group header
constexpr uint8_t BROKEN_LINK = 0x20;          // beside it
constexpr uint32_t GROUP_FLAGS_AT = 7;         // that byte, from the group start code
constexpr uint32_t TEMPORAL_REFERENCE_AT = 4;  // its 10 bits, from the picture start code

scr_t later(scr_t a, scr_t b) {
  return scr_gt(a, b) ? a : b;
}

scr_t earlier(scr_t a, scr_t b) {
  return scr_lt(a, b) ? a : b;
}

// The group header of the unit says its group is closed.
bool group_closed(const au_slot& e, const uint8_t* bytes, uint32_t count) {
  uint64_t flags_at = uint64_t{e.group_at} + GROUP_FLAGS_AT;
  return e.group_at != NOT_FOUND && flags_at < count && (bytes[flags_at] & CLOSED_GOP) != 0;
}

// Index pass: an I picture (or the very first picture) opens a group; every picture widens
// its group's display.
void note_picture(const mux_stream& s, const au_slot& e, const uint8_t* bytes, uint32_t count,
                  uint32_t serial) {
  if (!is_picture_type(e.code)) return;
  scr_t shown_until = scr_add(e.pts, picture_duration(s));
  if (e.code == TYPE_I || cuts.gops.empty()) {
    gop_entry g;
    g.first_picture = serial;
    g.start_pts = g.display_begin = e.pts;
    g.display_end = shown_until;
    g.leading = e.code == TYPE_I ? static_cast<uint16_t>(s.scan.temporal_reference) : 0;
    g.closed = g.leading == 0 || group_closed(e, bytes, count);
    cuts.gops.push_back(g);
  }
  gop_entry& g = cuts.gops.back();
  g.display_begin = earlier(g.display_begin, e.pts);
  g.display_end = later(g.display_end, shown_until);
  ++g.pictures;
}

// Cutting pass: the range the picture of `serial` belongs to, or none.
const cut_range* range_of_picture(uint32_t serial) {
  const std::vector<cut_range>& ranges = cuts.plan.ranges;
  cut_cursor& at = cuts.cursor;
  while (at.video_range < ranges.size() && serial >= ranges[at.video_range].end_picture)
    ++at.video_range;
  if (at.video_range == ranges.size()) return nullptr;
  const cut_range& r = ranges[at.video_range];
  return serial >= r.first_picture ? &r : nullptr;
}

// Cutting pass: whether the unit of `serial` goes out. A range's first group, when open after a
// cut, loses the B pictures shown before its I picture: they refer to the group cut away.
// While the leading pictures of an open group may follow its I picture: whether this is one
// (a B picture shown before the I picture), which goes. The first picture shown after the I
// picture ends them.
bool drops_as_leading(const mux_stream& s, const au_slot& e, uint16_t leading) {
  cut_cursor& at = cuts.cursor;
  if (!at.in_leading || !is_picture_type(e.code)) return false;
  if (e.code == TYPE_B && s.scan.temporal_reference < leading) return true;
  at.in_leading = false;
  return false;
}

bool picture_kept(const mux_stream& s, const au_slot& e, uint32_t serial) {
  const cut_range* r = range_of_picture(serial);
  if (!r) return false;
  cut_cursor& at = cuts.cursor;
  if (serial == r->first_picture) {
    at.in_leading = at.first_group = r->drop_leading;
    return true;
  }
  if (serial >= r->first_group_end) at.first_group = false;
  return !drops_as_leading(s, e, r->leading);
}

void count_picture(const mux_stream& s, const au_slot& e, bool kept) {
  if (!is_picture_type(e.code)) return;
  cut_cursor& at = cuts.cursor;
  if (kept) {
    if (at.video_range < at.kept.size()) ++at.kept[at.video_range].pictures;
    return;
  }
  ++at.dropped_pictures;
  at.dropped_fields += picture_fields(s);
}

// A kept unit takes its range's shift once it settles. The first picture after a cut is
// decoded one picture before the range is shown: never before the last picture of the range
// before it. (A continuation keeps its picture's serial.)
void mark_shift(const mux_stream& s, au_slot& e, const cut_range& r) {
  e.cut.shift = r.shift;
  e.cut.pending = true;
  if (cuts.cursor.serial - 1 == r.first_picture && r.first_gop > 0 && e.picture_at != NOT_FOUND)
    e.cut.dts = scr_sub(r.begin, picture_duration(s));
}

// The picture numbered from the I picture: the `leading` ones before it are gone.
void renumber_picture(std::span<uint8_t> unit, uint32_t picture_at, uint16_t leading) {
  if (picture_at == NOT_FOUND || uint64_t{picture_at} + TEMPORAL_REFERENCE_AT + 2 > unit.size())
    return;
  uint8_t* at = unit.data() + picture_at + TEMPORAL_REFERENCE_AT;
  uint32_t word = get16(at);
  uint32_t tr = word >> 6;
  if (tr >= leading) put16(at, ((tr - leading) << 6) | (word & 0x3F));
}

void mark_group_closed(std::span<uint8_t> unit, uint32_t group_at) {
  if (group_at == NOT_FOUND || uint64_t{group_at} + GROUP_FLAGS_AT >= unit.size()) return;
  uint8_t& flags = unit[group_at + GROUP_FLAGS_AT];
  flags = static_cast<uint8_t>((flags | CLOSED_GOP) & ~BROKEN_LINK);
}

// The pictures of an open group whose leading pictures went are numbered from its I picture,
// and its header says it is closed now, so that a decoder expects nothing before it. The unit
// goes out as a copy so changed.
video_piece closed_copy(const au_slot& e, const video_piece& unit, uint16_t leading) {
  if (e.picture_at == NOT_FOUND && e.group_at == NOT_FOUND) return unit;
  std::vector<uint8_t>& buffer = cuts.cursor.closed_unit;
  if (buffer.size() < unit.count) buffer.resize(unit.count);
  std::span<uint8_t> copy(buffer.data(), unit.count);
  std::memcpy(copy.data(), unit.bytes, unit.count);
  renumber_picture(copy, e.picture_at, leading);
  mark_group_closed(copy, e.group_at);
  return {true, copy.data(), unit.count};
}

// Cutting pass: a unit goes out when the plan keeps its picture; a continuation goes with it.
video_piece keep_by_plan(mux_stream& s, const video_piece& unit, bool continuation) {
  cut_cursor& at = cuts.cursor;
  au_slot& e = s.ring.open_slot();
  if (!continuation) {
    at.unit_kept = picture_kept(s, e, at.serial++);
    count_picture(s, e, at.unit_kept);
  }
  if (!at.unit_kept) return {false};
  if (at.video_range >= cuts.plan.ranges.size()) return unit;
  const cut_range& r = cuts.plan.ranges[at.video_range];
  mark_shift(s, e, r);
  return at.first_group ? closed_copy(e, unit, r.leading) : unit;
}

// Whether a unit of the recording's first group goes out, as the first group after a cut's does.
bool kept_in_opening_group(const mux_stream& s, const au_slot& e, const video_piece& unit) {
  cut_cursor& at = cuts.cursor;
  if (!at.group_seen) {
    if (!opens_group(e.group_at, {unit.bytes, unit.count}))
      return false;  // no decoder knows the sequence yet
    at.group_seen = true;
    at.leading = e.code == TYPE_I ? static_cast<uint16_t>(s.scan.temporal_reference) : 0;
    at.first_group = at.in_leading = at.leading > 0 && !group_closed(e, unit.bytes, unit.count);
    return true;
  }
  if (e.group_at != NOT_FOUND || e.code == TYPE_I) at.first_group = at.in_leading = false;
  return !at.first_group || !drops_as_leading(s, e, at.leading);
}

// --dvd without a cut: a DVD title begins with a group of pictures, and a closed one. The
// pictures before the recording's first group go; when that group is open, its leading pictures
// that refer to a picture before the recording go, and the rest of it goes out closed, as the
// first group after a cut does.
video_piece close_opening_group(mux_stream& s, const video_piece& unit, bool continuation) {
  cut_cursor& at = cuts.cursor;
  au_slot& e = s.ring.open_slot();
  if (continuation) return at.unit_kept ? unit : video_piece{false};
  at.unit_kept = kept_in_opening_group(s, e, unit);
  count_picture(s, e, at.unit_kept);
  if (!at.unit_kept) return {false};
  return at.first_group ? closed_copy(e, unit, at.leading) : unit;
}

// The range whose kept video shows the audio frame timed `pts` wholly, or none. A range that
// runs to the end of the recording keeps its audio to the end, as the uncut conversion does.
const cut_range* range_of_frame(scr_t pts, scr_t duration) {
  const std::vector<cut_range>& ranges = cuts.plan.ranges;
  auto after = std::upper_bound(ranges.begin(), ranges.end(), pts,
                                [](scr_t t, const cut_range& r) { return scr_lt(t, r.begin); });
  if (after == ranges.begin()) return nullptr;
  const cut_range& r = *(after - 1);
  if (r.end_picture == NO_SERIAL) return &r;
  return scr_gt(scr_add(pts, duration), r.end) ? nullptr : &r;
}

}  // namespace

video_piece cut_video_unit(mux_stream& s, const uint8_t* bytes, uint32_t count, bool continuation) {
  video_piece unit{true, bytes, count};
  if (cuts.pass.cuts_by_plan) return keep_by_plan(s, unit, continuation);
  if (cuts.pass.notes_groups && !continuation)
    note_picture(s, s.ring.open_slot(), bytes, count, cuts.cursor.serial++);
  if (dvd.on && cuts.pass == PLAIN_RUN) return close_opening_group(s, unit, continuation);
  return unit;
}

audio_piece cut_audio_unit(const mux_stream& s, uint32_t len, uint32_t frame_at, scr_t pts,
                           scr_t before) {
  audio_piece piece{0, len, frame_at, pts, 0, frame_at != NO_FRAME};
  if (!cuts.pass.cuts_by_plan) return piece;
  const std::vector<cut_range>& ranges = cuts.plan.ranges;
  cut_cursor& at = cuts.cursor;
  piece.shift = ranges[at.frame_range].shift;  // of the frame before
  if (frame_at == NO_FRAME) {
    if (!at.frame_kept) piece.to = 0;
    return piece;
  }
  const cut_range* r = range_of_frame(pts, audio_duration(s, 1));
  bool tail_kept = frame_at > 0 && at.frame_kept;
  // The first frame after a cut does not follow on from the one before it: it must carry its
  // own time stamp, so it opens a packet.
  piece.opens_packet = r && !at.frame_kept;
  at.frame_kept = r != nullptr;
  if (r) {
    at.frame_range = static_cast<uint32_t>(r - ranges.data());
    ++at.kept[at.frame_range].frames;
    piece.shift = r->shift;
    if (!tail_kept) {
      piece.from = frame_at;
      piece.frame_at = 0;
    }
  } else if (tail_kept) {
    piece.to = frame_at;  // the end of the frame before, which went out
    piece.frame_at = NO_FRAME;
    piece.pts = before;
    piece.new_frame = false;
  } else {
    piece.to = 0;
  }
  return piece;
}

void cut_frame_taken_back() {
  cut_cursor& at = cuts.cursor;
  if (cuts.pass.cuts_by_plan && at.frame_range < at.kept.size() && at.kept[at.frame_range].frames)
    --at.kept[at.frame_range].frames;
}

namespace {

// Ticks from the origin to `t`.
int64_t from_origin(scr_t t) {
  return scr_diff(t, cuts.plan.origin);
}

// The last group whose `when` lies at or before `at` (ticks from the origin); the first group
// when none does. The groups come in the order of their times.
template <typename When>
uint32_t last_group_by(int64_t at, When when) {
  uint32_t g = 0;
  for (uint32_t lo = 0, hi = static_cast<uint32_t>(cuts.gops.size()); lo < hi;) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (from_origin(when(cuts.gops[mid])) <= at) {
      g = mid;
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return g;
}

// A range starts at the group whose I picture is shown at or before its start.
uint32_t first_group_of(int64_t start) {
  return last_group_by(start, [](const gop_entry& g) { return g.start_pts; });
}

// A range ends with the last group shown before its end: an end inside a group keeps the whole
// group, the pictures shown before its I picture included, so that nothing asked for is lost.
uint32_t last_group_of(int64_t end, uint32_t first) {
  if (end == OPEN_END) return static_cast<uint32_t>(cuts.gops.size() - 1);
  uint32_t last = last_group_by(end - 1, [](const gop_entry& g) { return g.display_begin; });
  return std::max(last, first);
}

int64_t recording_length() {
  scr_t end = cuts.plan.origin;
  for (const gop_entry& g : cuts.gops) end = later(end, g.display_end);
  return from_origin(end);
}

[[noreturn]] void outside_recording(const char* option, const time_range& r, int64_t length) {
  fatal("--%s %s: the recording lasts %s, so that range lies outside it", option,
        text_or_null(r.text), format_time(length).c_str());
}

void check_within(const char* option, const std::vector<time_range>& asked, int64_t length) {
  for (const time_range& r : asked)
    if (r.start >= length) outside_recording(option, r, length);
}

// The groups a kept range of the command line becomes; ranges that meet in a group or in
// adjacent groups become one.
void add_range(const time_range& asked) {
  std::vector<cut_range>& ranges = cuts.plan.ranges;
  uint32_t first = first_group_of(asked.start);
  uint32_t last = last_group_of(asked.end, first);
  if (!ranges.empty() && first <= ranges.back().last_gop + 1) {
    cut_range& back = ranges.back();
    back.last_gop = std::max(back.last_gop, last);
    back.asked.end = asked.end;
    return;
  }
  cut_range r;
  r.asked = asked;
  r.first_gop = first;
  r.last_gop = last;
  ranges.push_back(r);
}

// Serial of the first picture of the group after `gop`, or NO_SERIAL after the last group.
uint32_t picture_after_group(uint32_t gop) {
  return gop + 1 < cuts.gops.size() ? cuts.gops[gop + 1].first_picture : NO_SERIAL;
}

// Pictures, display times and the shift of each range, each following the one before.
void complete_range(cut_range& r, const cut_range* before) {
  const gop_entry& first = cuts.gops[r.first_gop];
  // A DVD title begins with a closed group too.
  r.drop_leading = (r.first_gop > 0 || dvd.on) && !first.closed;
  r.leading = r.drop_leading ? first.leading : 0;
  r.begin = r.drop_leading ? first.start_pts : first.display_begin;
  r.end = first.display_end;
  for (uint32_t g = r.first_gop + 1; g <= r.last_gop; ++g)
    r.end = later(r.end, cuts.gops[g].display_end);
  r.first_picture = first.first_picture;
  r.first_group_end = picture_after_group(r.first_gop);
  r.end_picture = picture_after_group(r.last_gop);
  scr_t gap = before ? scr_sub(r.begin, before->end) : scr_sub(r.begin, cuts.plan.origin);
  if (scr_diff(gap, 0) < 0) gap = 0;
  r.shift = before ? scr_add(before->shift, gap) : gap;
}

// Ticks of [start, end) that no kept range covers: what the plan removes of them.
int64_t removed_of(int64_t start, int64_t end) {
  int64_t covered = 0;
  for (const cut_range& r : cuts.plan.ranges) {
    int64_t from = std::max(start, from_origin(r.begin));
    int64_t to = std::min(end, from_origin(r.end));
    if (to > from) covered += to - from;
  }
  return end - start - covered;
}

constexpr size_t MOST_BOUNDS_SHOWN = 8;

// The times where the groups of pictures around [start, end) begin, and where the last of them
// ends: "0:00.000-0:01.440-0:02.880".
std::string group_bounds(int64_t start, int64_t end) {
  std::string text;
  size_t shown = 0;
  uint32_t g = first_group_of(start);
  for (; g < cuts.gops.size() && shown < MOST_BOUNDS_SHOWN; ++g, ++shown) {
    const gop_entry& group = cuts.gops[g];
    int64_t at = from_origin(g == 0 ? group.display_begin : group.start_pts);
    if (!text.empty()) text.push_back('-');
    text.append(format_time(at));
    if (at >= end) return text;
  }
  if (g == cuts.gops.size()) {
    text.push_back('-');
    text.append(format_time(cuts.plan.length));
  }
  return text;
}

// A cut that removes nothing, or less than half of what it asks, because the kept ranges on
// either side round out to whole groups of pictures: said, with the groups' bounds.
void check_cut_removes(const time_range& asked) {
  int64_t end = asked.end == OPEN_END ? cuts.plan.length : std::min(asked.end, cuts.plan.length);
  int64_t removed = removed_of(asked.start, end);
  if (2 * removed >= end - asked.start) return;
  std::string range = format_time(asked.start) + "-" + format_time(asked.end);
  std::string what = removed <= 0 ? "removes nothing" : "removes only " + format_time(removed);
  std::string text = "--cut " + range + " " + what + ": the groups of pictures there run " +
                     group_bounds(asked.start, end) + "; cut at those times";
  log_printf("Warning: %s\n", text.c_str());
  cuts.plan.short_cuts.push_back(text);
}

}  // namespace

void plan_cuts(const settings& s) {
  if (cuts.gops.empty()) fatal("the recording has no picture to cut at");
  cut_plan& plan = cuts.plan;
  plan.origin = cuts.gops[0].display_begin;
  plan.length = recording_length();
  check_within("keep", s.keep_ranges, plan.length);
  check_within("cut", s.cut_ranges, plan.length);
  plan.ranges.clear();
  for (const time_range& r : ranges_to_keep(s.keep_ranges, s.cut_ranges))
    if (r.start < plan.length) add_range(r);
  if (plan.ranges.empty()) fatal("the ranges asked leave nothing of the recording");
  for (size_t i = 0; i < plan.ranges.size(); ++i)
    complete_range(plan.ranges[i], i > 0 ? &plan.ranges[i - 1] : nullptr);
  plan.short_cuts.clear();
  for (const time_range& r : s.cut_ranges) check_cut_removes(r);
}

void begin_pass(const pass_kind& kind) {
  cuts.pass = kind;
  cuts.cursor = cut_cursor{};
  cuts.cursor.kept.assign(cuts.plan.ranges.size(), range_tally{});
}

cut_away pictures_cut_away() {
  return {cuts.cursor.dropped_pictures, cuts.cursor.dropped_fields};
}

std::vector<kept_range> kept_ranges() {
  std::vector<kept_range> kept;
  if (!cuts.pass.cuts_by_plan) return kept;
  for (size_t i = 0; i < cuts.plan.ranges.size(); ++i) {
    const cut_range& r = cuts.plan.ranges[i];
    kept.push_back({r.asked, from_origin(r.begin), from_origin(r.end), cuts.cursor.kept[i]});
  }
  return kept;
}

void report_cuts() {
  if (!cuts.pass.cuts_by_plan || !reporting()) return;
  std::vector<kept_range> ranges = kept_ranges();
  uint32_t pictures = 0, frames = 0;
  int64_t kept = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const kept_range& r = ranges[i];
    log_printf("Kept range %zu: asked %s-%s, kept %s-%s (%u pictures, %u audio frames)\n", i + 1,
               format_time(r.asked.start).c_str(), format_time(r.asked.end).c_str(),
               format_time(r.begin).c_str(), format_time(r.end).c_str(), r.tally.pictures,
               r.tally.frames);
    pictures += r.tally.pictures;
    frames += r.tally.frames;
    kept += r.end - r.begin;
  }
  log_printf("Kept in all: %zu range%s, %s of %s (%u pictures, %u audio frames)\n", ranges.size(),
             ranges.size() == 1 ? "" : "s", format_time(kept).c_str(),
             format_time(cuts.plan.length).c_str(), pictures, frames);
}

}  // namespace mux
