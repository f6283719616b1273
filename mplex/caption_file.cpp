/*
 * Gathers the line-21 caption pairs found in the user data of the pictures sent and writes them as
 * one SCC text file. Setup decides whether anything is gathered. Each picture then adds its pairs
 * with a time counted from the first picture taken, and the end call sorts them, turns the times
 * into frame time codes and writes the file. All steps share the one global state, so setup must
 * come before the first picture.
 */
#include "mplex/caption_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>

#include "common/diag.h"
#include "common/settings.h"
#include "parsers/user_data.h"

namespace mux {

caption_file_state caption_file;

namespace {

constexpr double NTSC_RATE = 30000.0 / 1001.0;  // frames per second of line-21 captions
// Narrow enough to tell 29.97 from 30: the first is numbered drop-frame, the second, 0.03 away, is
// not.
constexpr double RATE_TOLERANCE = 0.01;
// Drop-frame time codes skip frame numbers 0 and 1 of every minute but each tenth.
constexpr int64_t FRAMES_PER_TEN_MINUTES = 17982;
constexpr int64_t FRAMES_PER_DROPPING_MINUTE = 1798;
constexpr int64_t DROPPED_PER_MINUTE = 2;
constexpr const char* SCC_HEADER = "Scenarist_SCC V1.0\n\n";

bool is_null_pair(const caption_pair& p) {
  return p.data[0] == NULL_CAPTION_BYTE && p.data[1] == NULL_CAPTION_BYTE;
}

// Ticks one frame lasts; a stream without a known rate is taken as NTSC.
double frame_ticks(double framerate) {
  return static_cast<double>(TICKS_PER_SECOND) / (framerate > 0 ? framerate : NTSC_RATE);
}

bool is_ntsc_rate(double framerate) {
  return framerate <= 0 || std::fabs(framerate - NTSC_RATE) < RATE_TOLERANCE;
}

// The picture's presentation time from the first picture's: the clock wraps, the differences
// between pictures sent one after another do not.
int64_t picture_ticks(scr_t pts) {
  caption_file_state& c = caption_file;
  if (!c.have_picture) {
    c.have_picture = true;
    c.last_pts = pts;
    return 0;
  }
  // The difference is signed: a picture sent later but shown earlier moves the time back, and the
  // smallest time reached becomes the file's origin.
  c.last_ticks += scr_diff(pts, c.last_pts);
  c.last_pts = pts;
  c.earliest = std::min(c.earliest, c.last_ticks);
  return c.last_ticks;
}

// "HH:MM:SS;FF" of frame `frame`: drop-frame numbering on NTSC, else `rate` frames a second.
void append_time_code(std::string& text, int64_t frame, bool drop_frame, int64_t rate) {
  if (drop_frame) {
    int64_t tens = frame / FRAMES_PER_TEN_MINUTES;
    int64_t rest = frame % FRAMES_PER_TEN_MINUTES;
    frame += 9 * DROPPED_PER_MINUTE * tens;
    // The first minute of each ten keeps all 1800 numbers, the others have 1798. Frame 1799 stays
    // 00:00:59;29; frame 1800 gives (1800 - 2) / 1798 = 1, becomes 1802 and prints as 00:01:00;02.
    if (rest > DROPPED_PER_MINUTE)
      frame += DROPPED_PER_MINUTE * ((rest - DROPPED_PER_MINUTE) / FRAMES_PER_DROPPING_MINUTE);
  }
  int64_t seconds = frame / rate;
  char code[96];
  std::snprintf(code, sizeof code, "%02lld:%02lld:%02lld%c%02lld",
                static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                static_cast<long long>(seconds % 60), drop_frame ? ';' : ':',
                static_cast<long long>(frame % rate));
  text.append(code);
}

void append_pair(std::string& text, const timed_caption& cue) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02x%02x", cue.data[0], cue.data[1]);
  text.append(hex);
}

bool earlier_cue(const timed_caption& a, const timed_caption& b) {
  return a.ticks < b.ticks;
}

}  // namespace

void captions_setup(const settings& s, bool discards_packs) {
  caption_file_state& c = caption_file;
  // A report alone also needs the pictures read, for its count of pairs; cues are kept only when a
  // caption path is set.
  c.taking = !discards_packs && (!s.captions_path.empty() || !s.report_path.empty());
  c.path = s.captions_path;
  c.overwrite = s.overwrite;
}

void take_captions(const mux_stream& s, const au_slot& a) {
  caption_file_state& c = caption_file;
  if (!c.taking) return;
  int64_t shown = picture_ticks(a.pts);
  c.picture.clear();
  c.pairs += read_user_data_captions(a.au(), c.picture);
  if (c.path.empty()) return;
  double frame = frame_ticks(s.info.framerate);
  int64_t before = 0;  // field-1 pairs of the picture that come before this one
  for (const caption_pair& p : c.picture) {
    if (p.field != 1) continue;
    // The count advances for null pairs too, so a pair behind one null pair still lands one frame
    // after the picture.
    int64_t ticks = shown + std::llround(static_cast<double>(before++) * frame);
    if (!is_null_pair(p)) c.cues.push_back(timed_caption{ticks, {p.data[0], p.data[1]}});
  }
}

std::string scc_text(std::vector<timed_caption>& cues, int64_t origin, double framerate) {
  // Cues arrive in sending order; a stable sort keeps pairs of equal time in the order they came.
  std::stable_sort(cues.begin(), cues.end(), earlier_cue);
  bool drop_frame = is_ntsc_rate(framerate);
  // At least 1, because the time code divides by it.
  int64_t rate = drop_frame ? 30 : std::max<int64_t>(1, std::llround(framerate));
  double frame = frame_ticks(framerate);
  std::string text = SCC_HEADER;
  double next_at = 0;  // where the open line puts its next pair; no line is open at first
  bool line_open = false;
  for (const timed_caption& cue : cues) {
    double at = static_cast<double>(std::max<int64_t>(0, cue.ticks - origin));
    // After a line opened at frame 10 with one pair, a cue at 11.4 joins it, while one at 12 opens
    // a new line.
    if (line_open && at <= next_at + frame / 2) {
      text.push_back(' ');
    } else {
      if (line_open) text.append("\n\n");
      int64_t first_frame = std::llround(at / frame);
      append_time_code(text, first_frame, drop_frame, rate);
      text.push_back('\t');
      next_at = static_cast<double>(first_frame) * frame;
      line_open = true;
    }
    append_pair(text, cue);
    next_at += frame;
  }
  if (line_open) text.push_back('\n');
  return text;
}

void end_caption_file(bool run_failed) {
  caption_file_state& c = caption_file;
  if (!c.taking || c.path.empty() || c.written) return;
  std::string text = scc_text(c.cues, c.earliest, video_mux().info.framerate);
  int error = write_text_file(c.path, text, c.overwrite);
  c.written = error == 0;
  if (c.written) {
    if (reporting())
      log_printf("Captions: %zu pairs of field 1 written to %s\n", c.cues.size(), c.path.c_str());
    return;
  }
  // A run that has already failed gets only a warning here.
  if (!run_failed) fatal_system(error, "Can't write the caption file %s", c.path.c_str());
  log_printf("Warning: the caption file %s could not be written: %s\n", c.path.c_str(),
             std::strerror(error));
}

}  // namespace mux
