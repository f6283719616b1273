// The closed captions of the output: the caption pairs in each picture's user data, read as the
// picture is sent, when its presentation time is final (its slot settled, a cut's shift applied,
// no jump left to retime it). They are counted for the run report and, with --captions, their
// field-1 pairs (CC1, CC2) go into a Scenarist SCC file, written when the run ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/record.h"
#include "mplex/mux_stream.h"
#include "parsers/captions.h"

namespace mux {

struct settings;

// One field-1 pair of the output and when it is shown.
struct timed_caption {
  int64_t ticks = 0;  // from the presentation of the first picture sent
  uint8_t data[2] = {};
};

constexpr uint8_t NULL_CAPTION_BYTE = 0x80;  // a pair of them: nothing to show, with parity

struct caption_file_state {
  bool taking = false;                // the pass sends its pictures, and the captions are asked for
  std::string path;                   // --captions: the SCC file; empty: none
  bool overwrite = false;             // -y: an existing file may be replaced
  uint64_t pairs = 0;                 // field-1 and field-2 pairs of the pictures sent
  std::vector<timed_caption> cues;    // the field-1 pairs sent, but for null pairs
  std::vector<caption_pair> picture;  // the pairs of the picture being read
  bool have_picture = false;          // a picture has been sent
  scr_t last_pts = 0;                 // the presentation time of the picture sent last
  int64_t last_ticks = 0;             // the same from the first picture's
  int64_t earliest = 0;               // the first shown of the pictures sent, from that one
  bool written = false;               // the SCC file has been written

  void reset() { reset_in_place(*this); }
};
extern caption_file_state caption_file;

// Whether the pass takes the captions of the pictures it sends (it writes its packs, and the
// run asks for a caption file or a report), and where the file goes.
void captions_setup(const settings& s, bool discards_packs);
// The video AU `a` begins to be sent: the caption pairs of its picture are taken, at its
// presentation time; the k-th field-1 pair of one picture is shown k frames after it.
void take_captions(const mux_stream& s, const au_slot& a);
// The SCC text of `cues` (sorted here by time) on the time codes of `framerate`: drop-frame at
// 29.97 Hz, non-drop at the others. Each run of pairs in consecutive frames is one line, from
// the time of its first pair, and runs are apart by a blank line; times count from `origin`.
std::string scc_text(std::vector<timed_caption>& cues, int64_t origin, double framerate);
// The run ends with output written: the SCC file is written when one is named, on the time
// codes of the video's frame rate. A file that cannot be written ends a whole run with an
// error; after an error or an interrupt (`run_failed`) it is a warning.
void end_caption_file(bool run_failed);

}  // namespace mux
