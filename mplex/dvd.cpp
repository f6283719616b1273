/*
 * Checks a recording against the limits of a DVD, builds the NAV pack that opens each video unit
 * and keeps the tally of the unit being sent. The check comes before output and stores the video's
 * format, which later sequence headers are compared with. While packs go out, the multiplexer asks
 * before each one whether a NAV pack is due; writing it judges the unit that ends and starts a new
 * count, to which each picture begun adds its fields. The last unit has no NAV pack after it, so
 * the end of the run judges it. All of this shares the global `dvd` state.
 */
#include "mplex/dvd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/bytes.h"
#include "common/diag.h"
#include "common/settings.h"
#include "mplex/mplex.h"
#include "mplex/pack_writer.h"
#include "mplex/schedule.h"
#include "mplex/std_model.h"
#include "parsers/video.h"

namespace mux {

// mplex_setup sets `on` before it prepares the streams, because the mux rate and the audio buffer
// size chosen there depend on it.
dvd_state dvd;

namespace {

constexpr uint32_t SYSTEM_HEADER_CODE = 0x000001BB;
constexpr uint8_t PCI_SUBSTREAM = 0x00;
constexpr uint8_t DSI_SUBSTREAM = 0x01;
constexpr uint32_t MAX_VIDEO_KBPS = 9800;
constexpr uint32_t MAX_VBV_VALUE = 112;  // 224 KiB in units of 16 kbit
constexpr uint32_t MAX_AC3_KBPS = 448;
constexpr uint32_t DVD_AUDIO_RATE = 48000;
// In fields, two a frame: 36 at 29.97 Hz and 30 at 25 Hz both last about 0.6 s.
constexpr uint32_t NTSC_GROUP_FIELDS = 36;
constexpr uint32_t PAL_GROUP_FIELDS = 30;
constexpr uint8_t RATE_CODE_25 = 3;
constexpr uint8_t RATE_CODE_29_97 = 4;

// One entry of the system header: a stream's decoder buffer bound.
struct buffer_bound {
  uint8_t stream_id;
  uint8_t scale;   // 1: units of 1024 bytes, 0: units of 128
  uint16_t units;  // 13 bits
};

// The bounds of a DVD's decoder: video 232 KiB, MPEG audio 4 KiB, private stream 1 58 KiB,
// private stream 2 (the NAV packets) 2 KiB.
constexpr uint8_t PRIVATE_STREAM_2 = 0xBF;
// Four entries of 3 bytes behind 12 fixed bytes make the 24 of DVD_SYSTEM_HEADER_SIZE. Another
// entry would run into the PCI packet at byte 38 unless the sizes and offsets change with it.
constexpr buffer_bound BOUNDS[] = {{VIDEO_STREAM_ID, 1, LOW_DEF_VIDEO_BUFSIZ / 1024},
                                   {MPA_STREAM_ID, 0, DVD_MPEG_AUDIO_BUFSIZ / 128},
                                   {AC3_STREAM_ID, 1, DVD_AC3_BUFSIZ / 1024},
                                   {PRIVATE_STREAM_2, 1, 2}};

// The system header (ISO/IEC 13818-1 2.5.3.5) with the DVD's values: rate_bound the DVD mux
// rate, one video stream, fixed 0, CSPS 0, both lock flags set.
void write_system_header(uint8_t* p, bool has_audio) {
  put32(p, SYSTEM_HEADER_CODE);
  put16(p + 4, DVD_SYSTEM_HEADER_SIZE - 6);
  // With a rate of 25200 this is 0x80C4E1, written below as the bytes 80 C4 E1.
  uint32_t rate_field = (1u << 23) | (DVD_MUX_RATE << 1) | 1;  // marker, rate_bound, marker
  p[6] = static_cast<uint8_t>(rate_field >> 16);
  p[7] = static_cast<uint8_t>(rate_field >> 8);
  p[8] = static_cast<uint8_t>(rate_field);
  p[9] = static_cast<uint8_t>((has_audio ? 1 : 0) << 2);  // audio_bound, fixed 0, CSPS 0
  p[10] = 0xE1;  // audio and video lock, marker, video_bound 1
  p[11] = 0xFF;  // packet_rate_restriction_flag and the reserved bits
  uint8_t* q = p + 12;
  for (const buffer_bound& b : BOUNDS) {
    q[0] = b.stream_id;
    // Two marker bits, the scale bit, then the 13-bit bound: 58 units of 1024 bytes give 0xE03A,
    // 32 units of 128 give 0xC020.
    put16(q + 1, 0xC000u | (uint32_t{b.scale} << 13) | b.units);
    q += 3;
  }
}

// A zero-filled private stream 2 packet of `length` bytes behind its length field.
void write_nav_packet(uint8_t* p, uint32_t length, uint8_t substream) {
  put32(p, 0x00000100u | PRIVATE_STREAM_2);
  put16(p + 4, length);
  p[6] = substream;
  // The length counts the substream byte too, hence one zero fewer.
  std::memset(p + 7, 0, length - 1);
}

// "error: --dvd: WHAT VALUE; a DVD takes WANTED", status 1.
[[noreturn]] void refuse(const char* what, const char* value, const char* wanted) {
  fatal("--dvd: %s %s; a DVD takes %s", what, value, wanted);
}

bool is_dvd_size(uint32_t width, uint32_t height) {
  bool full_height = height == 480 || height == 576;
  bool full = full_height && (width == 720 || width == 704 || width == 352);
  return full || (width == 352 && (height == 240 || height == 288));
}

const char* profile_name(uint8_t profile_level) {
  // This bit has to be tested first: with it set, the bits below no longer hold a plain profile
  // number.
  if (profile_level & 0x80) return "an extended profile (4:2:2 or multiview)";
  switch ((profile_level >> 4) & 7) {
    case 1:
      return "high profile";
    case 2:
      return "spatially scalable profile";
    case 3:
      return "SNR scalable profile";
    case 4:
      return "main profile";
    case 5:
      return "simple profile";
    default:
      return "a reserved profile";
  }
}

// Main or simple profile at main or low level: what a DVD player's decoder decodes.
bool decodes_at_main_level(uint8_t profile_level) {
  // For example 0x48 gives profile 4 and level 8 and passes, while 0x44 gives level 4 and is
  // refused.
  uint8_t profile = (profile_level >> 4) & 7;
  uint8_t level = profile_level & 0x0F;
  return !(profile_level & 0x80) && (profile == 4 || profile == 5) && (level == 8 || level == 10);
}

void check_video_frame(const video_parser_state& v) {
  char text[96];
  std::snprintf(text, sizeof text, "%ux%u", v.width, v.height);
  if (!is_dvd_size(v.width, v.height))
    refuse("the video is", text,
           "720, 704 or 352 pixels by 480 or 576 lines, or 352x240 or 352x288");
  // The size check above has left only 480, 240, 576 and 288 lines, so whatever is not 480 or 240
  // belongs to the 25 Hz system.
  bool lines_480 = v.height == 480 || v.height == 240;
  uint8_t wanted = lines_480 ? RATE_CODE_29_97 : RATE_CODE_25;
  if (v.frame_rate_code != wanted) {
    std::snprintf(text, sizeof text, "%s at %.3f Hz", lines_480 ? "480 lines" : "576 lines",
                  frame_rate_of_code(v.frame_rate_code));
    refuse("the video is", text, lines_480 ? "480 lines at 29.97 Hz" : "576 lines at 25 Hz");
  }
  if (v.aspect_code != 2 && v.aspect_code != 3) {
    std::snprintf(text, sizeof text, "%u", v.aspect_code);
    refuse("the video's aspect ratio code is", text, "2 (4:3) or 3 (16:9) only");
  }
  if (!decodes_at_main_level(v.profile_level)) {
    std::snprintf(text, sizeof text, "%s at %s", profile_name(v.profile_level),
                  level_name(v.profile_level));
    refuse("the video is MPEG-2", text, "main profile at main level");
  }
}

void warn_soft_video_limits(const video_parser_state& v) {
  // The declared value counts units of 400 bit/s: 24500 gives exactly 9800 and brings no warning.
  // VBR_BIT_RATE is a marker and not a rate, so it is left out of the comparison.
  uint64_t kbps = uint64_t{v.bit_rate_value} * 400 / 1000;
  if (v.bit_rate_value != VBR_BIT_RATE && kbps > MAX_VIDEO_KBPS)
    log_printf("Warning: --dvd: the video declares %.1f Mbit/s; a DVD's video has at most 9.8\n",
               static_cast<double>(kbps) / 1000);
  if (v.vbv_size_value > MAX_VBV_VALUE)
    log_printf("Warning: --dvd: the video's VBV buffer is %u KiB; a DVD's is at most 224 KiB\n",
               v.vbv_size_value * 2);
}

void check_audio(const stream_info& a) {
  char text[32];
  // A rate of 0 is let through and not refused.
  if (a.rate != 0 && a.rate != DVD_AUDIO_RATE) {
    std::snprintf(text, sizeof text, "%g kHz", a.rate / 1000.0);
    refuse("the audio is", text, "48 kHz only");
  }
  std::string codec = a.codec;
  if (codec == "mp1" || codec == "mp3")
    refuse("the audio is MPEG", codec == "mp1" ? "Layer I" : "Layer III",
           "MPEG-1 Layer II or AC-3 only");
  // The limit is cast to signed so that a negative bit rate does not compare as a huge one.
  if (codec == "ac3" && a.bitrate > static_cast<int32_t>(MAX_AC3_KBPS)) {
    std::snprintf(text, sizeof text, "%d kbit/s", a.bitrate);
    refuse("the AC-3 audio is", text, "at most 448 kbit/s");
  }
}

// Reads the parser's current frame rate, so the limit follows a change of format within the
// output.
uint32_t longest_group_fields() {
  return video_parser.frame_rate_code == RATE_CODE_25 ? PAL_GROUP_FIELDS : NTSC_GROUP_FIELDS;
}

// The unit that ends: a group longer than a DVD's is said the first time, and counted.
void judge_unit() {
  // A group of exactly the limit passes.
  if (dvd.unit_fields <= longest_group_fields()) return;
  if (dvd.long_groups++ == 0)
    log_printf(
        "Warning: --dvd: a group of pictures of %u fields %.1f s into the output; a DVD's has at "
        "most %u\n",
        dvd.unit_fields, seconds_since_first_pack(dvd.unit_start), longest_group_fields());
}

video_format format_of(const video_parser_state& v) {
  return {v.width, v.height, v.aspect_code, v.frame_rate_code};
}

}  // namespace

// mplex_setup calls this before it opens the output, so a refusal leaves no file behind. The soft
// limits come last: a refused recording gets no warnings.
void check_dvd_recording(const settings& s, const stream_info& audio) {
  if (!s.dvd) return;
  if (s.no_video) fatal("--dvd: a DVD title needs the video; -V leaves it out");
  check_video_frame(video_parser);
  dvd.format = format_of(video_parser);
  if (!s.no_audio) check_audio(audio);
  warn_soft_video_limits(video_parser);
}

bool nav_pack_due(mux_stream& s) {
  if (!dvd.on) return false;
  // The output's first pack gets one whichever stream sends it. After that `unit_has_video` keeps
  // the first group's opening video pack from getting a second NAV pack when audio went first.
  if (dvd.nav_packs == 0) return true;
  return is_video(s) && dvd.unit_has_video && next_pack_opens_group(s);
}

void write_nav_pack(uint8_t* sector, bool has_audio) {
  // Must come before the resets below, since judge_unit reads the old unit's fields and start. The
  // first NAV pack has no unit before it.
  if (dvd.nav_packs++ != 0) judge_unit();
  dvd.unit_has_video = false;
  dvd.unit_fields = 0;
  dvd.unit_start = sched.scr;
  write_pack_header(sector);
  write_system_header(sector + DVD_SYSTEM_HEADER_AT, has_audio);
  write_nav_packet(sector + DVD_PCI_AT, DVD_PCI_LENGTH, PCI_SUBSTREAM);
  // The PCI packet ends at 38 + 6 + 980 = 1024, where this one starts, and this one ends at 1024 +
  // 6 + 1018 = 2048. The sector buffer is not cleared beforehand, so the parts have to meet
  // without gaps.
  write_nav_packet(sector + DVD_DSI_AT, DVD_DSI_LENGTH, DSI_SUBSTREAM);
}

void note_dvd_sequence() {
  if (!dvd.on) return;
  video_format now = format_of(video_parser);
  if (now == dvd.format) return;
  // Later headers are compared with the latest format, not the first: a change to another format
  // and back counts as two, and repeated headers count nothing.
  dvd.format = now;
  if (dvd.format_changes++ == 0)
    log_printf(
        "Warning: --dvd: the video changes to %ux%u, aspect ratio code %u, %.3f Hz %.1f s into the "
        "output; a DVD title keeps the format it begins with\n",
        now.width, now.height, now.aspect_code, frame_rate_of_code(now.frame_rate_code),
        static_cast<double>(output_position()) / static_cast<double>(TICKS_PER_SECOND));
}

void note_unit_picture(const au_slot& a) {
  if (!dvd.on) return;
  dvd.unit_has_video = true;
  dvd.unit_fields += a.fields;
}

void end_dvd_units() {
  if (!dvd.on || dvd.nav_packs == 0) return;
  // Has to precede the totals, as it may raise `long_groups`. The totals for format changes and
  // long groups appear only above 1, because a single case was already reported where it happened.
  judge_unit();
  if (dvd.format_changes > 1)
    log_printf("Warning: --dvd: the video's format changes %u times\n", dvd.format_changes);
  if (dvd.long_groups > 1)
    log_printf("Warning: --dvd: %u groups of pictures are longer than a DVD's\n", dvd.long_groups);
  if (sched.fast_packs > 1)
    log_printf("Warning: --dvd: %u packs came faster than a DVD's mux rate\n", sched.fast_packs);
}

uint32_t audio_buffer_bytes(bool ac3, uint32_t kbps) {
  uint32_t bytes = kbps * 128;
  if (!dvd.on) return bytes;
  // AC-3 at 448 kbit/s needs 57344 bytes and keeps them, while 640 would give 81920 and is held to
  // 59392. MPEG audio gets 4096 bytes at whatever bit rate.
  return ac3 ? std::min(bytes, DVD_AC3_BUFSIZ) : DVD_MPEG_AUDIO_BUFSIZ;
}

}  // namespace mux
