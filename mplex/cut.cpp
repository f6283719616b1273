#include "mplex/cut.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/bytes.h"
#include "common/diag.h"
#include "common/settings.h"
#include "mplex/audio_au.h"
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

bool is_picture(uint8_t code) {
  return code >= TYPE_I && code <= TYPE_B;
}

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
  if (!is_picture(e.code)) return;
  scr_t shown_until = scr_add(e.pts, picture_duration(s));
  if (e.code == TYPE_I || cuts.gops.empty()) {
    gop_entry g;
    g.first_picture = serial;
    g.start_pts = g.display_begin = e.pts;
    g.display_end = shown_until;
    g.leading = e.code == TYPE_I ? static_cast<uint16_t>(s.temporal_reference) : 0;
    g.closed = g.leading == 0 || group_closed(e, bytes, count);
    cuts.gops.push_back(g);
  }
  gop_entry& g = cuts.gops.back();
  g.display_begin = earlier(g.display_begin, e.pts);
  g.display_end = later(g.display_end, shown_until);
  ++g.pictures;
}

// Cutting pass: the range the picture of `serial` belongs to, or none.
cut_range* range_of_picture(uint32_t serial) {
  while (cuts.video_range < cuts.ranges.size() &&
         serial >= cuts.ranges[cuts.video_range].end_picture)
    ++cuts.video_range;
  if (cuts.video_range == cuts.ranges.size()) return nullptr;
  cut_range& r = cuts.ranges[cuts.video_range];
  return serial >= r.first_picture ? &r : nullptr;
}

// Cutting pass: whether the unit of `serial` goes out. A range's first group, when open after a
// cut, loses the B pictures shown before its I picture: they refer to the group cut away.
bool picture_kept(const mux_stream& s, const au_slot& e, uint32_t serial) {
  cut_range* r = range_of_picture(serial);
  if (!r) return false;
  if (serial == r->first_picture) {
    cuts.in_leading = cuts.first_group = r->drop_leading;
    cuts.first_group_end =
        r->first_gop + 1 < cuts.gops.size() ? cuts.gops[r->first_gop + 1].first_picture : NO_SERIAL;
    return true;
  }
  if (serial >= cuts.first_group_end) cuts.first_group = false;
  if (!cuts.in_leading || !is_picture(e.code)) return true;
  if (e.code == TYPE_B && s.temporal_reference < r->leading) return false;
  cuts.in_leading = false;  // the first picture shown after the I picture
  return true;
}

void count_picture(const mux_stream& s, const au_slot& e, bool kept) {
  if (!is_picture(e.code)) return;
  if (kept) {
    ++cuts.ranges[cuts.video_range].pictures;
    return;
  }
  ++cuts.dropped_pictures;
  cuts.dropped_fields += picture_fields(s);
}

// The pictures of an open group whose leading pictures went are numbered from its I picture,
// and its header says it is closed now, so that a decoder expects nothing before it.
void close_first_group(au_slot& q, const cut_range& r) {
  if (q.picture_at != NOT_FOUND && uint64_t{q.picture_at} + TEMPORAL_REFERENCE_AT + 2 <= q.size) {
    uint8_t* at = q.data.data() + q.picture_at + TEMPORAL_REFERENCE_AT;
    uint32_t word = get16(at);
    uint32_t tr = word >> 6;
    if (tr >= r.leading) put16(at, ((tr - r.leading) << 6) | (word & 0x3F));
  }
  if (q.group_at != NOT_FOUND && uint64_t{q.group_at} + GROUP_FLAGS_AT < q.size) {
    uint8_t& flags = q.data[q.group_at + GROUP_FLAGS_AT];
    flags = static_cast<uint8_t>((flags | CLOSED_GOP) & ~BROKEN_LINK);
  }
}

// The range whose kept video shows the audio frame timed `pts` wholly, or none. A range that
// runs to the end of the recording keeps its audio to the end, as the uncut conversion does.
cut_range* range_of_frame(scr_t pts, scr_t duration) {
  auto after = std::upper_bound(cuts.ranges.begin(), cuts.ranges.end(), pts,
                                [](scr_t t, const cut_range& r) { return scr_lt(t, r.begin); });
  if (after == cuts.ranges.begin()) return nullptr;
  cut_range& r = *(after - 1);
  if (r.end_picture == NO_SERIAL) return &r;
  return scr_gt(scr_add(pts, duration), r.end) ? nullptr : &r;
}

}  // namespace

bool cut_video_unit(mux_stream& s, const uint8_t* bytes, uint32_t count, bool continuation) {
  if (cuts.pass == cut_pass::none) return true;
  if (continuation) return cuts.pass == cut_pass::index || cuts.unit_kept;
  const au_slot& e = s.open_slot();
  uint32_t serial = cuts.serial++;
  if (cuts.pass == cut_pass::index) {
    note_picture(s, e, bytes, count, serial);
    return true;
  }
  cuts.unit_kept = picture_kept(s, e, serial);
  count_picture(s, e, cuts.unit_kept);
  return cuts.unit_kept;
}

void cut_queued_picture(mux_stream& s, au_slot& q) {
  if (!cutting() || cuts.video_range >= cuts.ranges.size()) return;
  const cut_range& r = cuts.ranges[cuts.video_range];
  q.cut_shift = r.shift;
  q.cut_pending = true;
  if (cuts.first_group) close_first_group(q, r);
  // The first picture after a cut is decoded one picture before the range is shown: never
  // before the last picture of the range before it. (A continuation keeps its picture's serial.)
  if (cuts.serial - 1 == r.first_picture && r.first_gop > 0 && q.picture_at != NOT_FOUND)
    q.cut_dts = scr_sub(r.begin, picture_duration(s));
}

void apply_cut_times(au_slot& q) {
  if (!q.cut_pending) return;
  q.cut_pending = false;
  q.pts = scr_sub(q.pts, q.cut_shift);
  q.dts = scr_sub(q.cut_dts != SCR_UNSET ? q.cut_dts : q.dts, q.cut_shift);
}

scr_t output_time(const au_slot& q, scr_t uncut) {
  return q.cut_pending ? uncut : scr_sub(uncut, q.cut_shift);
}

audio_piece cut_audio_unit(const mux_stream& s, uint32_t len, uint32_t frame_at, scr_t pts,
                           scr_t before) {
  audio_piece piece{0, len, frame_at, pts, 0, frame_at != NO_FRAME};
  if (!cutting()) return piece;
  piece.shift = cuts.ranges[cuts.frame_range].shift;  // of the frame before
  if (frame_at == NO_FRAME) {
    if (!cuts.frame_kept) piece.to = 0;
    return piece;
  }
  cut_range* r = range_of_frame(pts, audio_duration(s, 1));
  bool tail_kept = frame_at > 0 && cuts.frame_kept;
  // The first frame after a cut does not follow on from the one before it: it must carry its
  // own time stamp, so it opens a packet.
  piece.opens_packet = r && !cuts.frame_kept;
  cuts.frame_kept = r != nullptr;
  if (r) {
    cuts.frame_range = static_cast<uint32_t>(r - cuts.ranges.data());
    ++r->frames;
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
  if (cutting() && cuts.frame_range < cuts.ranges.size() && cuts.ranges[cuts.frame_range].frames)
    --cuts.ranges[cuts.frame_range].frames;
}

namespace {

// Ticks from the origin to `t`.
int64_t from_origin(scr_t t) {
  return scr_diff(t, cuts.origin);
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
  scr_t end = cuts.origin;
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
  uint32_t first = first_group_of(asked.start);
  uint32_t last = last_group_of(asked.end, first);
  if (!cuts.ranges.empty() && first <= cuts.ranges.back().last_gop + 1) {
    cut_range& back = cuts.ranges.back();
    back.last_gop = std::max(back.last_gop, last);
    back.asked.end = asked.end;
    return;
  }
  cut_range r;
  r.asked = asked;
  r.first_gop = first;
  r.last_gop = last;
  cuts.ranges.push_back(r);
}

// Pictures, display times and the shift of each range, each following the one before.
void complete_range(cut_range& r, const cut_range* before) {
  const gop_entry& first = cuts.gops[r.first_gop];
  r.drop_leading = r.first_gop > 0 && !first.closed;
  r.leading = r.drop_leading ? first.leading : 0;
  r.begin = r.drop_leading ? first.start_pts : first.display_begin;
  r.end = first.display_end;
  for (uint32_t g = r.first_gop + 1; g <= r.last_gop; ++g)
    r.end = later(r.end, cuts.gops[g].display_end);
  r.first_picture = first.first_picture;
  r.end_picture =
      r.last_gop + 1 < cuts.gops.size() ? cuts.gops[r.last_gop + 1].first_picture : NO_SERIAL;
  scr_t gap = before ? scr_sub(r.begin, before->end) : scr_sub(r.begin, cuts.origin);
  if (scr_diff(gap, 0) < 0) gap = 0;
  r.shift = before ? scr_add(before->shift, gap) : gap;
}

}  // namespace

void plan_cuts(const settings& s) {
  errno = 0;  // its errors are about the ranges, never a system error left over
  if (cuts.gops.empty()) fatal("the recording has no picture to cut at");
  cuts.origin = cuts.gops[0].display_begin;
  int64_t length = recording_length();
  check_within("keep", s.keep_ranges, length);
  check_within("cut", s.cut_ranges, length);
  cuts.ranges.clear();
  for (const time_range& r : ranges_to_keep(s.keep_ranges, s.cut_ranges))
    if (r.start < length) add_range(r);
  if (cuts.ranges.empty()) fatal("the ranges asked leave nothing of the recording");
  for (size_t i = 0; i < cuts.ranges.size(); ++i)
    complete_range(cuts.ranges[i], i > 0 ? &cuts.ranges[i - 1] : nullptr);
}

void begin_cut_pass() {
  // The plan stays; every cursor and count starts again as a fresh record has them.
  cut_state next;
  next.pass = cut_pass::cut;
  next.gops = std::move(cuts.gops);
  next.ranges = std::move(cuts.ranges);
  next.origin = cuts.origin;
  cuts = std::move(next);
}

void report_cuts() {
  if (!cutting() || !reporting()) return;
  uint32_t pictures = 0, frames = 0;
  int64_t kept = 0;
  for (size_t i = 0; i < cuts.ranges.size(); ++i) {
    const cut_range& r = cuts.ranges[i];
    int64_t begin = from_origin(r.begin), end = from_origin(r.end);
    log_printf("Kept range %zu: asked %s-%s, kept %s-%s (%u pictures, %u audio frames)\n", i + 1,
               format_time(r.asked.start).c_str(), format_time(r.asked.end).c_str(),
               format_time(begin).c_str(), format_time(end).c_str(), r.pictures, r.frames);
    pictures += r.pictures;
    frames += r.frames;
    kept += end - begin;
  }
  log_printf("Kept in all: %zu range%s, %s of %s (%u pictures, %u audio frames)\n",
             cuts.ranges.size(), cuts.ranges.size() == 1 ? "" : "s", format_time(kept).c_str(),
             format_time(recording_length()).c_str(), pictures, frames);
}

}  // namespace mux
