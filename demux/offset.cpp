#include "demux/offset.h"

#include <string>

#include "common/clock.h"
#include "common/diag.h"
#include "common/interrupt.h"
#include "common/settings.h"
#include "demux/audio.h"
#include "demux/es_stream.h"
#include "demux/video.h"

namespace mux {

offset_state offsets;

namespace {

constexpr uint64_t ONE_SECOND = 90000;      // 90 kHz ticks
constexpr uint32_t HIGH_RATE_KBPS = 30000;  // from here on the hint names the top rate
// The mux rate the hint names from HIGH_RATE_KBPS on (kbit/s): one rate that holds any
// stream up to the top MPEG-2 level rather than 1.5 times a rate that may be misreported.
constexpr int32_t HIGH_RATE_MPLEX = 153701;

// A file name as a shell takes it: quoted when it holds anything but plain name characters.
std::string shell_word(const std::string& name) {
  bool plain = !name.empty() && name.find_first_not_of(
                                    "abcdefghijklmnopqrstuvwxyz"
                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                    "0123456789_-.,/+:@%") == std::string::npos;
  if (plain) return name;
  std::string quoted = "'";
  for (char c : name) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The -a or -v name, or a placeholder that says what belongs there.
std::string hint_name(const char* given, const char* placeholder) {
  return shell_word(given && *given ? given : placeholder);
}

// The output name without its extension, for the remultiplexed files; OUTPUT without one.
std::string output_base() {
  const char* out = demux.cfg ? demux.cfg->outfile : nullptr;
  if (!out || !*out) return "OUTPUT";
  std::string name = out;
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) name.resize(dot);
  return shell_word(name);
}

// Where ffmpeg's raw MPEG-2 video reader starts the video, after its first picture (ms). It
// times the pictures in coding order from 0, one frame period apart, and gives a presentation
// time to B pictures only (shown as they are decoded): the video starts at its first B
// picture. That is the next picture when the first one, an I picture, has B pictures to show
// before it (temporal_reference above 0); when it is shown first, a P picture comes between.
double ffmpeg_video_start_ms() {
  double framerate = vstream.info.framerate;
  if (framerate <= 0) return 0;
  int32_t pictures_before_b = video_es.first_temporal_reference > 0 ? 1 : 2;
  return pictures_before_b * 1000.0 / framerate;
}

void compute_offset() {
  // The difference is taken in whole ticks first: exact in a double, so 9000 ticks give
  // exactly 100 ms (through seconds it would come out as 99.99... and truncate to 99). It is
  // taken across a wrap of the 33-bit timestamps, which a recording may pass at any point.
  double ticks = static_cast<double>(pts_diff(vstream.initial_pts, astream.initial_pts));
  offsets.av_offset_ms = ticks / 90.0;
  if (debug(DBG_r)) log_printf("Audio timestamp offset: %f ms\n", offsets.av_offset_ms);
  offsets.offset_done = true;
}

// The earliest first timestamp of the two streams. Both have shown a first PTS (0 is a time
// like any other); a video DTS of 0 counts as none. Earlier is taken across a wrap.
uint64_t earliest_first_timestamp() {
  uint64_t base = vstream.initial_pts;
  if (vstream.initial_dts != 0 && pts_diff(vstream.initial_dts, base) < 0)
    base = vstream.initial_dts;
  if (pts_diff(astream.initial_pts, base) < 0) base = astream.initial_pts;
  return base;
}

// Adds the steps forward of the lone stream's timestamps: video timestamps go back and forth
// in decode order, and a damaged one far off is only taken as the new latest.
void note_lone_stream() {
  const es_stream& lone = vstream.pts_seen ? vstream : astream;
  if (lone.last_pts == PTS_NONE) return;
  int64_t step = pts_diff(lone.last_pts, offsets.lone_latest);
  if (offsets.lone_latest == 0 || step > static_cast<int64_t>(ONE_SECOND) ||
      step < -static_cast<int64_t>(ONE_SECOND)) {
    offsets.lone_latest = lone.last_pts;
  } else if (step > 0) {
    offsets.lone_run += static_cast<uint64_t>(step);
    offsets.lone_latest = lone.last_pts;
  }
}

// A stream with what the multiplexer needs of it: a bit rate, and for video a frame rate.
bool stream_complete(const es_stream& stream) {
  return stream.info.bitrate != 0 && (&stream != &vstream || stream.info.framerate != 0);
}

// The stream that did show up, when complete, can be converted alone.
// A line that says why discovery failed; the run report keeps it too.
void say_failure(const std::string& text) {
  log_printf("%s\n", text.c_str());
  note_failure(text.data(), text.size());
}

void report_missing_stream(bool video_found, discovery_end end) {
  const char* missing = video_found ? "audio" : "video";
  log_printf("error: no %s stream found %s%s\n", missing, discovery_bounds(end).c_str(),
             convert_alone_hint(video_found));
  std::string text = std::string("no ") + missing + " stream found " + discovery_bounds(end);
  note_failure(text.data(), text.size());
}

// -A or -V alone: the stream converted is the only one discovery waits for.
const es_stream* lone_stream_wanted() {
  const settings* s = demux.cfg;
  if (!s || s->no_audio == s->no_video) return nullptr;
  return s->no_audio ? &vstream : &astream;
}

// The one stream's first timestamp is the base; there is no offset to measure.
void single_stream_update(const es_stream& wanted) {
  if (!wanted.pts_seen) return;
  offsets.offset_done = true;
  bool video = &wanted == &vstream;
  if (wanted.info.bitrate == 0 || (video && wanted.info.framerate == 0) || offsets.datarate_done)
    return;
  uint64_t base = wanted.initial_pts;
  if (video && wanted.initial_dts != 0 && pts_diff(wanted.initial_dts, base) < 0)
    base = wanted.initial_dts;
  offsets.ts_base = pts_sub(base, ONE_SECOND);
  offsets.datarate_done = true;
  if (debug(DBG_r))
    log_printf("Reported datarate %u Kbit/sec. (%u+%u)\n", wanted.info.bitrate,
               video ? wanted.info.bitrate : 0, video ? 0 : wanted.info.bitrate);
}

}  // namespace

const char* convert_alone_hint(bool audio_missing) {
  if (!stream_complete(audio_missing ? vstream : astream)) return "";
  return audio_missing ? " (-A converts the video alone)" : " (-V converts the audio alone)";
}

std::string discovery_bounds(discovery_end end) {
  if (end == discovery_end::input_ended) return "in the input";
  if (end == discovery_end::time_spent)
    return "in the first " + std::to_string(DISCOVERY_SECONDS) + " s";
  return "in the first " + std::to_string(DISCOVERY_MIB) + " MB";
}

bool discovery_time_spent() {
  return !offsets.offset_done && offsets.lone_run >= uint64_t{DISCOVERY_SECONDS} * ONE_SECOND;
}

void av_update() {
  if (const es_stream* wanted = lone_stream_wanted()) return single_stream_update(*wanted);
  if (vstream.pts_seen != astream.pts_seen) note_lone_stream();
  if (!vstream.pts_seen || !astream.pts_seen) return;
  if (!offsets.offset_done) compute_offset();
  // A video frame rate is part of the stream information: it times every picture.
  if (vstream.info.bitrate == 0 || astream.info.bitrate == 0 || vstream.info.framerate == 0 ||
      offsets.datarate_done)
    return;
  offsets.ts_base = pts_sub(earliest_first_timestamp(), ONE_SECOND);
  offsets.datarate_done = true;
  if (!debug(DBG_r)) return;
  uint32_t total = static_cast<uint32_t>(vstream.info.bitrate + astream.info.bitrate);
  log_printf("Reported datarate %s%u Kbit/sec. (%u+%u)\n",
             video_es.variable_rate ? "variable, at most " : "", total, vstream.info.bitrate,
             astream.info.bitrate);
  print_remux_hint(total);
}

void print_remux_hint(uint32_t total_kbps) {
  int32_t rate =
      total_kbps < HIGH_RATE_KBPS ? static_cast<int32_t>(total_kbps * 1.5) : HIGH_RATE_MPLEX;
  double offset_ms = offsets.av_offset_ms;
  bool ac3 = audio_state.audio_is_ac3;
  std::string audio = hint_name(astream.es_name, ac3 ? "AUDIO.ac3" : "AUDIO.mp2");
  std::string video = hint_name(vstream.es_name, "VIDEO.m2v");
  std::string base = output_base();
  // A variable-rate stream gets mplex's variable bit rate option, with the rate as its bound.
  log_printf("Proceed with remuxer:\n\tmplex -f 8 %s-O %ldms -r %d %s %s -o %s.remux.mpg\n",
             video_es.variable_rate ? "-V " : "", static_cast<long>(offset_ms), rate, audio.c_str(),
             video.c_str(), base.c_str());
  // ffmpeg: the audio input is delayed by how much later than the video it starts (the
  // offset is the video's first time stamp less the audio's), and by the start that ffmpeg's
  // reader gives the video (+ 0.0 prints no "-0.0000").
  double delay_s = (ffmpeg_video_start_ms() - offset_ms) / 1000;
  log_printf(
      "OR\n\tffmpeg -i %s -itsoffset %.4f %s-i %s -map 0:v:0 -map 1:a:0 -c copy -f vob "
      "%s.vob\n",
      video.c_str(), delay_s + 0.0, ac3 ? "-f ac3 " : "", audio.c_str(), base.c_str());
}

void discovery_failed(discovery_end end) {
  // A signal cut the reading short: the run was asked to end, the recording is not short.
  if (int signal_number = interrupt_pending()) exit_interrupted_unwritten(signal_number);
  // A lone stream is reported missing its partner when the bounds ran out, or when the input
  // ended after it was complete; an input that ended sooner is too short.
  bool lone = vstream.pts_seen != astream.pts_seen && !lone_stream_wanted();
  if (lone && (end != discovery_end::input_ended ||
               stream_complete(vstream.pts_seen ? vstream : astream))) {
    report_missing_stream(vstream.pts_seen, end);
  } else if (end == discovery_end::input_ended && !demux.scrambled) {
    say_failure("Recording too short to determine a/v sync");
  } else {
    say_failure("Could not find sufficient stream information to demux.");
    log_printf("Perhaps the content is scrambled.\n");
  }
  program_exit(exit_kind::status, 1);
}

}  // namespace mux
