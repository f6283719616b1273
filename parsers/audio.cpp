#include "parsers/audio.h"

#include <algorithm>

#include "common/bytes.h"
#include "common/diag.h"
#include "parsers/bits.h"

namespace mux {

namespace {

constexpr uint32_t AC3_RATE_BYTE = 4;  // fscod (top 2 bits), frmsizecod (low 6)
constexpr uint32_t MPA_RATE_BYTE = 2;  // bitrate_index, sampling_frequency, padding_bit
constexpr uint32_t AC3_FSCOD_44K = 1;
constexpr uint32_t AC3_PADDING_BYTES = 2;  // the extra word of odd frmsizecod at 44.1 kHz
constexpr uint32_t MPA_BITRATE_FORBIDDEN = 15;
constexpr uint32_t MPA_FREQ_RESERVED = 3;
constexpr size_t LOST_SYNC_DUMP_BYTES = 96;

constexpr const char* RATE_OUT_OF_BOUNDS = "Rate out of bounds";
constexpr const char* FREQ_OUT_OF_BOUNDS = "Freq. out of bounds";
constexpr const char* BITRATE_INDEX_OUT_OF_BOUNDS = "Bitrate index out of bounds";
constexpr const char* INCOMPLETE_HEADER = "Incomplete header";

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

// Layer II frame: 144 x bit rate / sampling rate bytes, plus one when the padding bit is set.
int32_t mpa_frame_bytes(uint32_t kbps, uint32_t rate, uint32_t padding) {
  return static_cast<int32_t>(kbps * 144000 / rate + padding);
}

stream_info audio_info(int32_t framesize, uint32_t rate, int32_t kbps) {
  stream_info info;
  info.framesize = framesize;
  info.rate = rate;
  info.framerate = rate;
  info.bitrate = kbps;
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
  stream_info next =
      audio_info(ac3_frame_bytes(kbps, fscod, frmsizecod), AC3_SAMPLE_RATES[fscod], kbps);
  if (next.framesize != info.framesize && info.framesize != 0 && debug(DBG_a))
    log_printf("Audio frame size now %d was %d\n", next.framesize, info.framesize);
  info = next;
  if (!quiet && reporting())
    log_printf("AC3 audio at %dkHz, %d kbps, %d bytes/sync frame\n",
               static_cast<int>(info.rate / 1000), info.bitrate, info.framesize);
  return true;
}

bool parse_mpa_header(std::span<const uint8_t> buf, uint32_t pos, stream_info& info,
                      const char** reason, bool quiet) {
  if (!bytes_in(buf, pos, MPA_HEADER_BYTES)) return refuse(reason, INCOMPLETE_HEADER);
  uint32_t b = buf[pos + MPA_RATE_BYTE];
  uint32_t bitrate_index = b >> 4;
  uint32_t sampling_frequency = (b >> 2) & 3;
  uint32_t padding = (b >> 1) & 1;
  // Free format has no frame size to cut by, and the other two codes are not legal at all.
  if (bitrate_index == 0 || bitrate_index == MPA_BITRATE_FORBIDDEN)
    return refuse(reason, BITRATE_INDEX_OUT_OF_BOUNDS);
  if (sampling_frequency == MPA_FREQ_RESERVED) return refuse(reason, FREQ_OUT_OF_BOUNDS);

  int32_t kbps = MPA_BITRATES[bitrate_index];
  uint32_t rate = MPA_SAMPLE_RATES[sampling_frequency];
  stream_info next = audio_info(mpa_frame_bytes(kbps, rate, padding), rate, kbps);
  if (next.framesize != info.framesize && debug(DBG_a))
    log_printf("Frame size now %d was %d bitrate %d kbps rate %d Hz\n", next.framesize,
               info.framesize, kbps, static_cast<int>(rate));
  info = next;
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

}  // namespace mux
