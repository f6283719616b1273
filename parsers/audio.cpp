#include "parsers/audio.h"

#include <algorithm>

#include "common/bytes.h"
#include "common/diag.h"
#include "parsers/bits.h"
#include "parsers/crc16.h"

namespace mux {

namespace {

constexpr uint32_t AC3_RATE_BYTE = 4;  // fscod (top 2 bits), frmsizecod (low 6)
constexpr uint32_t MPA_RATE_BYTE = 2;  // bitrate_index, sampling_frequency, padding_bit
constexpr uint32_t AC3_FSCOD_44K = 1;
constexpr uint32_t AC3_PADDING_BYTES = 2;  // the extra word of odd frmsizecod at 44.1 kHz
constexpr uint32_t MPA_BITRATE_FORBIDDEN = 15;
constexpr uint32_t MPA_FREQ_RESERVED = 3;
constexpr size_t LOST_SYNC_DUMP_BYTES = 96;
constexpr uint32_t AC3_SAMPLES = 1536;

constexpr const char* RATE_OUT_OF_BOUNDS = "Rate out of bounds";
constexpr const char* FREQ_OUT_OF_BOUNDS = "Freq. out of bounds";
constexpr const char* BITRATE_INDEX_OUT_OF_BOUNDS = "Bitrate index out of bounds";
constexpr const char* INCOMPLETE_HEADER = "Incomplete header";
constexpr const char* RESERVED_LAYER = "Reserved layer";

bool refuse(const char** reason, const char* text) {
  if (reason) *reason = text;
  return false;
}

// 2 x floor(kbps x 96000 / rate) bytes: the word count of A/52's frame size table. At 44.1 kHz
// the rate falls between two word counts and odd frmsizecod values carry the longer frame.
int32_t ac3_frame_bytes(uint32_t kbps, uint32_t fscod, uint32_t frmsizecod) {
  uint32_t size = 2 * (kbps * 96000 / AC3_SAMPLE_RATES[fscod]);
  if (fscod == AC3_FSCOD_44K && (frmsizecod & 1)) size += AC3_PADDING_BYTES;
  return static_cast<int32_t>(size);
}

// What an MPEG audio header's first three bytes say: its layer, its version and its rates.
struct mpa_fields {
  uint32_t layer;  // 1, 2 or 3
  bool lsf;        // MPEG-2's lower sampling frequencies (ID bit 0)
  uint32_t bitrate_index;
  uint32_t sampling_frequency;
  uint32_t padding;
};

mpa_fields read_mpa_fields(std::span<const uint8_t> buf, uint32_t pos) {
  uint32_t b1 = buf[pos + 1], b2 = buf[pos + MPA_RATE_BYTE];
  return {4 - ((b1 >> 1) & 3), !(b1 & 0x08), b2 >> 4, (b2 >> 2) & 3, (b2 >> 1) & 1};
}

// Bit rates in kbit/s by bitrate_index (ISO/IEC 11172-3 and 13818-3): MPEG-1 Layer I, II and III,
// then the lower sampling frequencies' Layer I and Layers II and III. 0 is free format; 15 is
// forbidden and has no entry.
constexpr int32_t MPA_BITRATES[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};

int32_t mpa_kbps(const mpa_fields& f) {
  const int32_t* table = f.lsf ? MPA_BITRATES[f.layer == 1 ? 3 : 4] : MPA_BITRATES[f.layer - 1];
  return table[f.bitrate_index];
}

uint32_t mpa_rate(const mpa_fields& f) {
  return MPA_SAMPLE_RATES[f.sampling_frequency] >> (f.lsf ? 1 : 0);
}

// Samples per channel in a frame: 384 in Layer I, 1152 in Layer II, 1152 in Layer III (576 at
// the lower sampling frequencies).
uint32_t mpa_samples(const mpa_fields& f) {
  if (f.layer == 1) return 384;
  return f.layer == 3 && f.lsf ? 576 : 1152;
}

// Layer I: 4-byte slots, 12 x bit rate / sampling rate of them; Layers II and III: bytes,
// samples / 8 x bit rate / sampling rate; the padding bit adds one slot.
int32_t mpa_frame_bytes(const mpa_fields& f) {
  uint32_t bits_per_second = static_cast<uint32_t>(mpa_kbps(f)) * 1000;
  if (f.layer == 1)
    return static_cast<int32_t>((12 * bits_per_second / mpa_rate(f) + f.padding) * 4);
  return static_cast<int32_t>(mpa_samples(f) / 8 * bits_per_second / mpa_rate(f) + f.padding);
}

stream_info audio_info(int32_t framesize, uint32_t rate, int32_t kbps, uint32_t samples) {
  stream_info info;
  info.framesize = framesize;
  info.rate = rate;
  info.framerate = rate;
  info.bitrate = kbps;
  info.frame_samples = samples;
  return info;
}

bool frame_starts_at(std::span<const uint8_t> buf, uint32_t pos, bool ac3) {
  uint16_t word = get16(buf.data() + pos);
  if (!ac3) return is_mpa_sync(word);
  if (!is_ac3_sync(word)) return false;
  // A syncword can occur inside frame data; only a usable header behind it counts.
  stream_info scratch;
  return parse_ac3_header(buf, pos, scratch, nullptr, true);
}

void report_lost_sync(std::span<const uint8_t> buf) {
  if (!debug(DBG_r)) return;
  log_printf("Audio frame lacks syncword\n");
  if (debug(DBG_D) && !buf.empty())
    hex_dump(buf.data(), std::min(buf.size(), LOST_SYNC_DUMP_BYTES));
}

}  // namespace

bool parse_ac3_header(std::span<const uint8_t> buf, uint32_t pos, stream_info& info,
                      const char** reason, bool quiet) {
  if (!bytes_in(buf, pos, AC3_HEADER_BYTES)) return refuse(reason, INCOMPLETE_HEADER);
  uint32_t b = buf[pos + AC3_RATE_BYTE];
  uint32_t frmsizecod = b & 0x3F;
  uint32_t fscod = b >> 6;
  uint32_t idx = frmsizecod >> 1;
  if (idx >= AC3_BITRATES.size()) return refuse(reason, RATE_OUT_OF_BOUNDS);
  if (fscod >= AC3_SAMPLE_RATES.size()) return refuse(reason, FREQ_OUT_OF_BOUNDS);

  int32_t kbps = AC3_BITRATES[idx];
  stream_info next = audio_info(ac3_frame_bytes(kbps, fscod, frmsizecod), AC3_SAMPLE_RATES[fscod],
                                kbps, AC3_SAMPLES);
  if (next.framesize != info.framesize && info.framesize != 0 && debug(DBG_a))
    log_printf("Audio frame size now %d was %d\n", next.framesize, info.framesize);
  info = next;
  info.codec = "ac3";
  if (!quiet && reporting())
    log_printf("AC3 audio at %dkHz, %d kbps, %d bytes/sync frame\n",
               static_cast<int>(info.rate / 1000), info.bitrate, info.framesize);
  return true;
}

bool parse_mpa_header(std::span<const uint8_t> buf, uint32_t pos, stream_info& info,
                      const char** reason, bool quiet) {
  if (!bytes_in(buf, pos, MPA_HEADER_BYTES)) return refuse(reason, INCOMPLETE_HEADER);
  mpa_fields f = read_mpa_fields(buf, pos);
  if (f.layer > 3) return refuse(reason, RESERVED_LAYER);
  // Free format has no frame size to cut by, and the other two codes are not legal at all.
  if (f.bitrate_index == 0 || f.bitrate_index == MPA_BITRATE_FORBIDDEN)
    return refuse(reason, BITRATE_INDEX_OUT_OF_BOUNDS);
  if (f.sampling_frequency == MPA_FREQ_RESERVED) return refuse(reason, FREQ_OUT_OF_BOUNDS);

  int32_t kbps = mpa_kbps(f);
  uint32_t rate = mpa_rate(f);
  stream_info next = audio_info(mpa_frame_bytes(f), rate, kbps, mpa_samples(f));
  if (next.framesize != info.framesize && debug(DBG_a))
    log_printf("Frame size now %d was %d bitrate %d kbps rate %d Hz\n", next.framesize,
               info.framesize, kbps, static_cast<int>(rate));
  info = next;
  constexpr const char* LAYER_CODECS[] = {"", "mp1", "mp2", "mp3"};
  info.codec = LAYER_CODECS[f.layer];
  if (!quiet && reporting())
    log_printf("MPEG audio at %dkHz, %d kbps, %d bytes/sync frame\n",
               static_cast<int>(info.rate / 1000), info.bitrate, info.framesize);
  return true;
}

int parse_audio_header(std::span<const uint8_t> buf, uint32_t pos, stream_info& info, bool quiet) {
  if (!bytes_in(buf, pos, SYNCWORD_BYTES)) return -1;
  uint16_t word = get16(buf.data() + pos);
  if (is_ac3_sync(word))
    return parse_ac3_header(buf, pos, info, nullptr, quiet) ? static_cast<int>(AC3_STREAM_ID) : -1;
  if (is_mpa_sync(word))
    return parse_mpa_header(buf, pos, info, nullptr, quiet) ? static_cast<int>(MPA_STREAM_ID) : -1;
  return -1;
}

int find_audio_sync(std::span<const uint8_t> buf, uint32_t last, uint32_t stream_id) {
  constexpr bool FALSE = false;  // callers pass only the two audio stream ids
  if (stream_id != AC3_STREAM_ID && stream_id != MPA_STREAM_ID) MUX_ASSERT(FALSE);
  bool ac3 = stream_id == AC3_STREAM_ID;
  uint32_t needed = ac3 ? AC3_HEADER_BYTES : SYNCWORD_BYTES;
  if (buf.size() >= needed) {
    uint64_t end = std::min<uint64_t>(last, buf.size() - needed);
    for (uint64_t i = 0; i <= end; ++i)
      if (frame_starts_at(buf, static_cast<uint32_t>(i), ac3)) return static_cast<int>(i);
  }
  report_lost_sync(buf);
  return -1;
}

namespace {

constexpr uint32_t MPA_CRC_AT = 4;     // the CRC word follows the 4-byte header
constexpr uint32_t MPA_MODE_BYTE = 3;  // mode (top 2 bits), mode_extension
constexpr uint32_t MPA_MONO = 3;
constexpr uint32_t MPA_JOINT_STEREO = 1;

// Bits of a frame read most significant first, and fed to a CRC-16 as they are read. Reading
// past the frame's end fails the frame.
struct crc_reader {
  std::span<const uint8_t> frame;
  uint64_t bit = 0;
  uint16_t crc = 0xFFFF;
  bool overrun = false;

  uint32_t take(uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i, ++bit) {
      if (bit / 8 >= frame.size()) {
        overrun = true;
        return 0;
      }
      uint32_t b = (frame[bit / 8] >> (7 - bit % 8)) & 1;
      v = (v << 1) | b;
      bool top = crc & 0x8000;
      crc = static_cast<uint16_t>(crc << 1);
      if (top != static_cast<bool>(b)) crc ^= CRC16_POLY;
    }
    return v;
  }
};

// AC-3 sets both CRC words so that the CRC of what they cover comes to zero.
bool ac3_crc_ok(std::span<const uint8_t> frame) {
  size_t words = frame.size() / 2;
  size_t five_eighths = 2 * ((words >> 1) + (words >> 3));
  if (frame.size() < AC3_HEADER_BYTES || five_eighths > frame.size()) return false;
  return crc16(0, frame.subspan(2, five_eighths - 2)) == 0 &&
         crc16(0, frame.subspan(five_eighths)) == 0;
}

// Layer II bit allocation widths per subband (ISO/IEC 11172-3 table B.2, and the single table of
// 13818-3's lower sampling frequencies): the table follows the bit rate per channel.
struct layer2_table {
  uint32_t sblimit;
  uint8_t nbal[30];
};
constexpr layer2_table LAYER2_A = {
    27, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2}};
constexpr layer2_table LAYER2_B = {
    30, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2}};
constexpr layer2_table LAYER2_C = {8, {4, 4, 3, 3, 3, 3, 3, 3}};
constexpr layer2_table LAYER2_D = {12, {4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}};
constexpr layer2_table LAYER2_LSF = {
    30, {4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}};

const layer2_table& layer2_table_of(const mpa_fields& f, uint32_t channels) {
  if (f.lsf) return LAYER2_LSF;
  int32_t per_channel = mpa_kbps(f) / static_cast<int32_t>(channels);
  uint32_t rate = mpa_rate(f);
  if (per_channel <= 48) return rate == 32000 ? LAYER2_D : LAYER2_C;
  if (per_channel <= 80 || rate == 48000) return LAYER2_A;
  return LAYER2_B;
}

// Layer I: the bit allocation; Layer II: the bit allocation and the scale factor selection of
// every allocated subband. Both share their allocation above the joint stereo bound.
void read_allocations(crc_reader& r, const mpa_fields& f, uint32_t channels, uint32_t mode,
                      uint32_t mode_extension) {
  bool layer1 = f.layer == 1;
  const layer2_table& t = layer2_table_of(f, channels);
  uint32_t sblimit = layer1 ? 32 : t.sblimit;
  uint32_t bound = mode == MPA_JOINT_STEREO ? 4 + 4 * mode_extension : sblimit;
  uint32_t allocated[2][32] = {};
  for (uint32_t sb = 0; sb < sblimit; ++sb) {
    uint32_t width = layer1 ? 4 : t.nbal[sb];
    for (uint32_t ch = 0; ch < channels; ++ch)
      allocated[ch][sb] = sb < bound || ch == 0 ? r.take(width) : allocated[0][sb];
  }
  if (layer1) return;
  for (uint32_t sb = 0; sb < sblimit; ++sb)
    for (uint32_t ch = 0; ch < channels; ++ch)
      if (allocated[ch][sb]) r.take(2);
}

// The side information of Layer III: 17 or 32 bytes in MPEG-1, 9 or 17 at the lower sampling
// frequencies, for one or two channels.
uint32_t layer3_side_info_bytes(const mpa_fields& f, uint32_t channels) {
  if (f.lsf) return channels == 1 ? 9 : 17;
  return channels == 1 ? 17 : 32;
}

bool mpa_crc_ok(std::span<const uint8_t> frame) {
  if (frame.size() < MPA_CRC_AT + 2) return false;
  if (frame[1] & 1) return true;  // protection_bit 1: no CRC
  mpa_fields f = read_mpa_fields(frame, 0);
  uint32_t mode = frame[MPA_MODE_BYTE] >> 6;
  uint32_t channels = mode == MPA_MONO ? 1 : 2;
  crc_reader r{frame.subspan(MPA_CRC_AT + 2)};
  r.crc = crc16(0xFFFF, frame.subspan(2, 2));
  if (f.layer == 3)
    r.take(8 * layer3_side_info_bytes(f, channels));
  else
    read_allocations(r, f, channels, mode, (frame[MPA_MODE_BYTE] >> 4) & 3);
  return !r.overrun && r.crc == get16(frame.data() + MPA_CRC_AT);
}

}  // namespace

bool audio_frame_crc_ok(std::span<const uint8_t> frame, bool ac3) {
  return ac3 ? ac3_crc_ok(frame) : mpa_crc_ok(frame);
}

}  // namespace mux
