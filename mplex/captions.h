// The recording's caption pairs put into the pictures they belong to, as ATSC A/53 cc_data in
// each picture's user data, where players and editors read them (TY recordings of analog
// channels keep the line-21 captions only in caption records beside the video).
//
// Pairs go to pictures by time: a pair belongs to the picture whose display time lies within
// half a frame of its own. A picture takes its pairs when its first bytes are about to go out:
// by then the pairs of the pictures queued around it have arrived (they come in display order,
// the pictures in decoding order). A picture without a pair gets no user data; one with more
// pairs than one (a field 1 and a field 2 pair, or more) holds them all. A pair whose picture
// never goes out (one that a cut removed or that the input lost) goes to the next picture shown
// when that lies within one frame of it, and is dropped (counted) when none does. A picture
// whose video already carries captions (DirecTV recordings) keeps its own, and takes none.
#pragma once

#include <cstdint>
#include <vector>

#include "common/clock.h"
#include "parsers/captions.h"

namespace mux {

struct mux_stream;
struct au_slot;

struct queued_caption {
  scr_t time = 0;  // uncut display time on the video's clock
  caption_pair pair;
};

struct caption_state {
  std::vector<queued_caption> queue;  // in time order: the pairs no picture has taken yet
  uint64_t placed = 0;                // pairs put into pictures
  uint64_t dropped = 0;               // pairs no picture within a frame of them took
  std::vector<caption_pair> taken;    // the pairs of the picture being placed (reused)

  void reset() { *this = caption_state{}; }
};
extern caption_state captions;

// The caption sink of the elementary stream layer: queues one pair for the video stream
// `context`, timed on its clock (the shift of a jump followed applies).
void mux_caption_deliver(void* context, const caption_pair& pair, uint64_t ticks);
// Puts the pairs of its time into the picture of slot `a` (once), before its first byte goes out.
void place_captions(mux_stream& s, au_slot& a);
// At the end: the pairs no picture took are counted as dropped, and said in a warning.
void report_captions();

}  // namespace mux
