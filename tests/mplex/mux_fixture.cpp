/*
 * Puts the multiplexer's shared streams into a known starting state and builds small synthetic
 * pictures and audio frames to feed them. The streams are not owned by the fixture: tests reach
 * the same ones through video_mux() and audio_mux(), so two fixtures alive at once would reset
 * each other's state. The unit builders touch no shared state.
 */
#include "tests/mplex/mux_fixture.h"

#include <algorithm>
#include <iterator>

#include "common/clock.h"
#include "common/diag.h"
#include "demux/offset.h"
#include "mplex/mplex.h"
#include "mplex/std_model.h"
#include "parsers/video.h"

using namespace mux;

stream_info sd_video_info() {
  stream_info i;
  i.framerate = 30000.0 / 1001.0;
  i.bitrate = 8000;
  return i;
}

stream_info ac3_384_info() {
  stream_info i;
  i.framesize = 1536;
  i.rate = 48000;
  i.framerate = 48000;
  i.bitrate = 384;
  return i;
}

// The order matters: the resets come first, and the stream information must be in place before
// mplex_prepare_streams sets the streams up from it.
mux_fixture::mux_fixture(bool low_def, stream_info video, stream_info audio) {
  diag.reset();
  demux.reset();
  video_parser.reset();
  mplex_reset();
  video_source.stream_id = 0xE0;
  audio_source.stream_id = 0xBD;
  video_source.unit_pts = audio_source.unit_pts = PTS_NONE;
  video_mux().info = video;
  audio_mux().info = audio;
  mplex_prepare_streams(low_def);
}

mux_fixture::~mux_fixture() {
  mplex_reset();
}

// The unit only points into `bytes`. Its DTS is whatever the source holds, as only the PTS is set
// here.
void mux_fixture::deliver(mux_stream& s, const std::vector<uint8_t>& bytes, uint64_t pts90) {
  es_stream& src = is_video(s) ? video_source : audio_source;
  src.unit_pts = pts90;
  es_unit unit{bytes.data(),
               static_cast<uint32_t>(bytes.size()),
               pts90,
               src.unit_dts,
               src.stream_id,
               s.info.bitrate,
               offsets.datarate_done};
  mux_deliver(&s, unit);
}

std::vector<uint8_t> picture_unit(uint32_t temporal_reference, uint8_t type, uint32_t body,
                                  uint8_t structure) {
  // Temporal reference in the top 10 bits, type in the next 3: reference 3 and type 2 give 192 +
  // 16 = 0x00D0. The type is not masked, so it must stay below 8.
  uint16_t word = static_cast<uint16_t>((temporal_reference << 6) | (type << 3));
  // Picture start, a picture coding extension (identifier 8, the structure given, flags clear), the
  // first slice's start code; built in place (GCC 12 at -O3 sees bounds trouble in inserts).
  const uint8_t head[] = {0,
                          0,
                          1,
                          0x00,
                          static_cast<uint8_t>(word >> 8),
                          static_cast<uint8_t>(word),
                          0xFF,
                          0xF8,
                          0,
                          0,
                          1,
                          0xB5,
                          0x8F,
                          0xFF,
                          static_cast<uint8_t>(0xF0 | structure),
                          0x00,
                          0x80,
                          0,
                          0,
                          1,
                          0x01};
  // 21 header bytes plus the body; the 0x55 filler cannot imitate a start code.
  std::vector<uint8_t> u(sizeof head + body, 0x55);
  std::copy(std::begin(head), std::end(head), u.begin());
  return u;
}

std::vector<uint8_t> ac3_frames(uint32_t count, uint8_t frmsizecod) {
  uint32_t kbps[] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                     192, 224, 256, 320, 384, 448, 512, 576, 640};
  // A frame lasts 32 ms at 48 kHz, hence 4 bytes per kbit/s: code 28 picks entry 14, 384 kbit/s,
  // 1536 bytes. Codes above 37 would read past the table.
  uint32_t size = 4 * kbps[frmsizecod >> 1];
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<uint8_t> f(size, static_cast<uint8_t>(0x10 + i));
    f[0] = 0x0B;
    f[1] = 0x77;
    f[4] = frmsizecod;  // fscod 0: 48 kHz
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

std::vector<uint8_t> mpeg_frames(uint32_t count) {
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < count; ++i) {
    // 24 ms at 192 kbit/s make 576 bytes; the filler differs from frame to frame.
    std::vector<uint8_t> f(576, static_cast<uint8_t>(0x20 + i));
    f[0] = 0xFF;
    f[1] = 0xFD;
    f[2] = 0xA4;  // 192 kbit/s, 48 kHz, no padding
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}
