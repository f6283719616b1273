#include "mplex/captions.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "common/diag.h"
#include "mplex/mux_stream.h"
#include "mplex/unit_timing.h"
#include "parsers/user_data.h"

namespace mux {

caption_state captions;

namespace {

scr_t uncut_time(const au_slot& a) {
  return a.cut.pending ? a.pts : scr_add(a.pts, a.cut.shift);
}

bool earlier(scr_t a, scr_t b) {
  return scr_diff(a, b) < 0;
}

// Where the pictures still queued behind the head are shown: the earliest display start of
// them all (their pairs stay queued) and the earliest at or after `hi` (a pair between `hi` and
// it lies between pictures: the one going out now is the nearest still to go).
struct queued_starts {
  scr_t earliest;
  scr_t next;
};

queued_starts starts_of_queued(const mux_stream& s, scr_t lo, scr_t hi, scr_t frame) {
  queued_starts q{lo, scr_add(hi, frame)};
  const au_ring& r = s.ring;
  uint32_t i = r.au_read;
  for (uint32_t n = 0; n < r.aucnt; ++n, i = r.next_index(i)) {
    const au_slot& a = r.slot(i);
    if (a.fields == 0 || a.picture_at == NOT_FOUND || a.captions_placed) continue;
    scr_t start = scr_sub(uncut_time(a), unit_ticks(s, a) / 2);
    if (earlier(start, q.earliest)) q.earliest = start;
    if (!earlier(start, hi) && earlier(start, q.next)) q.next = start;
  }
  return q;
}

// Takes out of the queue the pairs of the picture shown from `lo` on, those just behind it
// that no picture still to go out is nearer to, and those of no picture still to go out: within
// a frame before it they are its own, farther off they are dropped.
std::vector<caption_pair>& take_pairs(scr_t lo, const queued_starts& queued, scr_t frame) {
  caption_state& c = captions;
  std::vector<caption_pair>& taken = c.taken;  // reused: no allocation per picture
  taken.clear();
  size_t kept = 0;
  size_t k = 0;
  for (; k < c.queue.size() && earlier(c.queue[k].time, queued.next); ++k) {
    const queued_caption& q = c.queue[k];
    bool orphan = earlier(q.time, queued.earliest);
    if (orphan && earlier(q.time, scr_sub(lo, frame)))
      ++c.dropped;
    else if (orphan || !earlier(q.time, lo))
      taken.push_back(q.pair);
    else
      c.queue[kept++] = q;  // an earlier picture's, still to go out
  }
  size_t moved = k - kept;
  if (moved > 0)
    std::move(c.queue.begin() + static_cast<long>(k), c.queue.end(),
              c.queue.begin() + static_cast<long>(kept));
  c.queue.resize(c.queue.size() - moved);
  return taken;
}

void make_room(au_slot& a, uint32_t at, uint32_t extra) {
  if (a.at + a.size + extra > a.data.size()) a.data.resize(a.at + a.size + extra);
  std::memmove(a.bytes() + at + extra, a.bytes() + at, a.size - at);
  a.size += extra;
}

void write_user_data(au_slot& a, std::span<const caption_pair> pairs) {
  uint32_t extra = 0;
  for (size_t i = 0; i < pairs.size(); i += MAX_CC_COUNT)
    extra += a53_user_data_bytes(
        static_cast<uint32_t>(std::min<size_t>(MAX_CC_COUNT, pairs.size() - i)));
  uint32_t at = first_slice_at(a.au(), a.picture_at + 4);
  make_room(a, at, extra);
  for (size_t i = 0; i < pairs.size(); i += MAX_CC_COUNT)
    at += write_a53_user_data(pairs.subspan(i, std::min<size_t>(MAX_CC_COUNT, pairs.size() - i)),
                              a.bytes() + at);
}

}  // namespace

void mux_caption_deliver(void* context, const caption_pair& pair, uint64_t ticks) {
  const mux_stream& s = *static_cast<const mux_stream*>(context);
  caption_state& c = captions;
  queued_caption q{scr_add(static_cast<scr_t>(ticks), s.timing.time_shift), pair};
  // They come in display order, nearly: one that comes early moves back to its place.
  size_t at = c.queue.size();
  c.queue.push_back(q);
  for (; at > 0 && earlier(q.time, c.queue[at - 1].time); --at) c.queue[at] = c.queue[at - 1];
  c.queue[at] = q;
}

void place_captions(mux_stream& s, au_slot& a) {
  if (a.captions_placed || !is_video(s) || a.fields == 0 || a.picture_at == NOT_FOUND) return;
  a.captions_placed = true;
  caption_state& c = captions;
  if (c.queue.empty()) return;
  scr_t frame = unit_ticks(s, a);
  scr_t lo = scr_sub(uncut_time(a), frame / 2);
  scr_t hi = scr_add(lo, frame);
  std::vector<caption_pair>& pairs = take_pairs(lo, starts_of_queued(s, lo, hi, frame), frame);
  if (pairs.empty()) return;
  if (carries_captions(a.au())) return;  // its own stay, none are added
  write_user_data(a, pairs);
  c.placed += pairs.size();
}

void report_captions() {
  caption_state& c = captions;
  c.dropped += c.queue.size();
  c.queue.clear();
  if (c.dropped > 0 && debug(DBG_VERBOSE))
    log_printf("Warning: %llu caption pair%s dropped: no picture shown within a frame of %s\n",
               static_cast<unsigned long long>(c.dropped), c.dropped == 1 ? "" : "s",
               c.dropped == 1 ? "its time" : "their time");
  if (c.placed > 0 && reporting())
    log_printf("Captions: %llu pairs put into the pictures\n",
               static_cast<unsigned long long>(c.placed));
}

}  // namespace mux
