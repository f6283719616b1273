#include "demux/audio.h"

#include <cstring>

#include "common/bytes.h"
#include "common/diag.h"
#include "common/settings.h"
#include "demux/offset.h"
#include "demux/video.h"
#include "parsers/audio.h"

namespace mux {

audio_es_state audio_state;

namespace {

// A packet dropped whole, as one whose PES header was rejected.
constexpr unit_search TOSSED = PARSE_REJECTED;
constexpr uint32_t OVERLAP_LIMIT = 4;  // bytes a false start code may cut off the last frame

// What packet processing found in the packet at the start of the audio buffer.
struct audio_packet {
  unit_search result = PARSE_NONE;
  uint32_t p = 0;        // unit start
  uint32_t unit = 0;     // unit length
  uint32_t headlen = 0;  // PES header plus any junk before the first frame
  uint32_t wanted = 0;   // payload bytes to deliver
};

struct audio_kind {
  bool ac3;
  const char* name;
  uint32_t stream_id;
};

audio_kind kind_of_id(uint8_t stream_id) {
  if (stream_id == AC3_STREAM_ID) return {true, "ac3", AC3_STREAM_ID};
  return {false, "mpeg", MPA_STREAM_ID};
}

// A packet of the other coding: the recording changes its audio coding here, and frame sync
// is found anew in the new coding.
void follow_coding(const audio_kind& k) {
  if (astream.stream_id == k.stream_id) return;
  if (astream.stream_id != 0 && reporting()) {
    log_printf("Audio coding changes to %s. ", k.name);
    report_position();
  }
  astream.stream_id = static_cast<uint8_t>(k.stream_id);
  astream.locked = false;
  astream.remainder = 0;
}

std::span<const uint8_t> held_from(uint32_t pos) {
  return {astream.buf + pos, astream.idx_end - pos};
}

// The kind's syncword at pos, with both bytes buffered.
bool syncword_at(const audio_kind& k, uint32_t pos) {
  if (uint64_t{pos} + 2 > astream.idx_end) return false;
  uint16_t word = get16(astream.buf + pos);
  return k.ac3 ? is_ac3_sync(word) : is_mpa_sync(word);
}

bool parse_header_at(const audio_kind& k, uint32_t pos, const char** reason, bool quiet) {
  std::span<const uint8_t> bytes(astream.buf, astream.idx_end);
  if (k.ac3) return parse_ac3_header(bytes, pos, astream.info, reason, quiet);
  return parse_mpa_header(bytes, pos, astream.info, reason, quiet);
}

bool headers_quiet() {
  return astream.locked || offsets.datarate_done;
}

void warn_toss(const char* format, const audio_kind& k, const char* reason, uint32_t unit) {
  if (!debug(DBG_VERBOSE)) return;
  if (reason)
    log_printf(format, k.name, reason, unit);
  else
    log_printf(format, k.name, unit);
  report_position();
}

void toss_missing_syncword(const audio_kind& k, uint32_t unit) {
  warn_toss("Warning: Tossing %s audio frame with missing syncword.  length %d. ", k, nullptr,
            unit);
}

// The frame start in the payload at `start`: where the previous frame's remainder puts it, or
// the first frame found from there on; NOT_FOUND when none.
uint32_t sync_check(const audio_kind& k, uint32_t start, uint32_t paybytes) {
  uint32_t r = astream.remainder;
  if (syncword_at(k, start + r) && (!k.ac3 || parse_header_at(k, start + r, nullptr, true)))
    return r;
  int found = find_audio_sync(held_from(start), paybytes, k.stream_id);
  if (found < 0) return NOT_FOUND;
  if (debug(DBG_a)) {
    log_printf("Recovered %s audio sync at %d instead of %d. ", k.name, found, r);
    report_position();
  }
  return static_cast<uint32_t>(found);
}

// Opens n bytes at `at`; bytes of the gap past the old end are zeroed, never stale.
bool insert_gap(uint32_t at, uint32_t n) {
  if (uint64_t{astream.idx_end} + n >= astream.bufsiz) return false;
  es_make_room(astream, n);
  uint32_t old_end = astream.idx_end;
  std::memmove(astream.buf + at + n, astream.buf + at, old_end - at);
  uint32_t gap_end = at + n;
  if (n > 2) std::memset(astream.buf + at, 0, 2);
  if (gap_end > old_end) std::memset(astream.buf + old_end, 0, gap_end - old_end);
  astream.idx_end += n;
  astream.nextfrm += n;
  return true;
}

void delete_bytes(uint32_t at, uint32_t n) {
  es_cut(astream, at, n);
}

// Moves the frame found at `found` to where the previous frame's remainder expects it.
// False when the bytes to insert do not fit in the buffer.
bool repair_skew(uint32_t start, uint32_t found, audio_packet& pkt, uint32_t& paybytes) {
  uint32_t r = astream.remainder;
  if (found < r) {
    uint32_t n = r - found;
    if (debug(DBG_a))
      log_printf("audio syncword skew: Inserting %d at pos %d\n", n, astream.sent_bytes);
    if (!insert_gap(start + found, n)) return false;
    pkt.unit += n;
    paybytes += n;
  } else {
    uint32_t n = found - r;
    if (debug(DBG_a))
      log_printf("audio syncword skew: Deleting %d at pos %d\n", n, astream.sent_bytes);
    delete_bytes(start + r, n);
    pkt.unit -= n;
    paybytes -= n;
  }
  return true;
}

// Checks that frames follow each other over `count` bytes from `first`; returns the bytes of
// the last frame that lie in the payload, or 0 when a frame boundary is not where it belongs.
uint32_t frames_check(const audio_kind& k, uint32_t first, uint32_t count) {
  uint32_t fs = static_cast<uint32_t>(astream.info.framesize);
  uint32_t frames = (count - 1) / fs;
  uint32_t lastaubytes = count - frames * fs;
  MUX_ASSERT(lastaubytes > 0);
  // The last frame's own header gives the size its remainder is counted against: with
  // padding, frame sizes differ by a byte or a word.
  uint32_t last_start = first + frames * fs;
  if (syncword_at(k, last_start)) {
    parse_header_at(k, last_start, nullptr, true);  // a header cut off keeps the size before
    return lastaubytes;
  }
  uint32_t pos = first, rest = count;
  while (rest > (fs = static_cast<uint32_t>(astream.info.framesize))) {
    pos += fs;
    if (!syncword_at(k, pos) || !parse_header_at(k, pos, nullptr, true)) return 0;
    rest -= fs;  // the frame stepped over, whatever size the next one has
  }
  return rest;
}

// The frame run of one packet: sync, repairs, frame sizes, how many bytes to deliver.
void process_frames(const audio_kind& k, audio_packet& pkt, uint32_t announced,
                    uint32_t predicted) {
  uint32_t start = pkt.p + pkt.headlen;
  uint32_t paybytes = pkt.unit - pkt.headlen;
  if (debug(DBG_r))
    log_printf("Pes len %d headlen %d paybytes %d\n", announced, pkt.headlen, paybytes);
  if (astream.locked && astream.remainder >= paybytes) {
    // The whole payload continues the frame begun before it.
    astream.remainder -= paybytes;
    pkt.wanted = paybytes;
    pkt.result = PARSE_OK;
    return;
  }
  uint32_t found = sync_check(k, start, paybytes);
  if (found == NOT_FOUND || found >= paybytes) return toss_missing_syncword(k, pkt.unit);
  if (astream.locked && found != astream.remainder) {
    if (!repair_skew(start, found, pkt, paybytes))
      return warn_toss("Warning: Tossing %s audio frame with %s. length %d. ", k,
                       "a skew repair that does not fit", pkt.unit);
    found = astream.remainder;
  }
  const char* reason = "unusable header";
  bool was_locked = astream.locked;
  if (!parse_header_at(k, start + found, &reason, headers_quiet()))
    return warn_toss("Warning: Tossing %s audio frame with %s. length %d. ", k, reason, pkt.unit);
  if (k.ac3 && !was_locked) audio_state.audio_is_ac3 = true;
  if (!was_locked && found != 0) {
    pkt.headlen += found;
    start += found;
    paybytes -= found;
    if (debug(DBG_VERBOSE)) {
      log_printf("Obtained %s audio sync, offset %d. ", k.name, found);
      report_position();
    }
    found = 0;
  }
  uint32_t fs = static_cast<uint32_t>(astream.info.framesize);
  pkt.wanted = fs;
  astream.locked = true;
  astream.remainder = 0;
  uint32_t tail = paybytes - found;
  if (tail < fs) astream.remainder = fs - tail;
  if (paybytes > fs + 4) {
    if (debug(DBG_r)) log_printf("Frame size %d payload %d total %d ", fs, paybytes, pkt.unit);
    uint32_t last = frames_check(k, start + found, tail);
    if (last == 0)
      return warn_toss(
          "Warning: Tossing %s audio frame with bad sync data at end of packet. length %d. ", k,
          nullptr, pkt.unit);
    astream.remainder = static_cast<uint32_t>(astream.info.framesize) - last;
    if (debug(DBG_r)) log_printf("Remainder: %d\n", astream.remainder);
    if (k.ac3 && astream.remainder > 0 && astream.remainder < OVERLAP_LIMIT && predicted != 0) {
      // A false start code inside the last frame ended the unit early.
      if (debug(DBG_a))
        log_printf("PES packet overlaps start code at %u by %d (predicted %d)\n",
                   astream.sent_bytes, astream.remainder, predicted);
      pkt.unit += astream.remainder;
      paybytes += astream.remainder;
      astream.remainder = 0;
    }
    pkt.wanted = paybytes;
  } else if (found != 0) {
    pkt.wanted = fs + found;
  }
  pkt.result = PARSE_OK;
}

// The packet at the start of the buffer, taken in the coding its own start code names.
audio_packet process_packet(uint32_t code, audio_kind& k) {
  audio_packet pkt;
  uint16_t headlen = 0, peslen = 0;
  pkt.result = find_unit(astream, code, &headlen, pkt.p, &pkt.unit, &peslen);
  if (pkt.result != PARSE_OK) return pkt;
  k = kind_of_id(astream.buf[pkt.p + 3]);
  follow_coding(k);
  pkt.headlen = headlen;
  uint32_t announced = (peslen + 6u) & 0xFFFF;
  uint32_t predicted = announced > pkt.unit ? announced - pkt.unit : 0;
  if (peslen != 0 && announced < pkt.unit) {
    if (debug(DBG_r)) {
      log_printf("Warning: PES payload had %d bytes end pad.  ", pkt.unit - announced);
      report_position();
    }
    pkt.unit = announced;
  }
  pkt.result = TOSSED;
  if (pkt.unit <= pkt.headlen) {
    warn_toss("Warning: Tossing %s audio frame with %s. length %d. ", k,
              "a PES header longer than its packet", pkt.unit);
    return pkt;
  }
  process_frames(k, pkt, announced, predicted);
  return pkt;
}

// Surplus bytes behind the last whole frame that begin with the kind's syncword are the first
// bytes of the next frame, whose rest opens the next packet.
bool surplus_starts_frame(const audio_kind& k, uint32_t at, uint32_t surplus) {
  uint8_t first = k.ac3 ? 0x0B : 0xFF;
  if (astream.buf[at] != first) return false;
  return surplus == 1 || syncword_at(k, at);
}

}  // namespace

bool audio_step(uint32_t code) {
  audio_kind k = kind_of_id(0);
  audio_packet pkt = process_packet(code, k);
  if (pkt.result == TOSSED) {
    if (demux.reader && demux.reader->tossed_audio_restarts_frames) astream.remainder = 0;
    es_squeeze(astream);
    return false;
  }
  if (pkt.result != PARSE_OK) {
    // With no start code of a packet in the buffer only its last bytes can begin one.
    bool none = code == ANY_AUDIO_PES_CODE ||
                find_start_code(held_from(0), 0, astream.idx_end) == NOT_FOUND;
    if (pkt.result == PARSE_NONE && astream.idx_end > 3 && none) {
      astream.nextfrm = astream.idx_end - 3;
      es_squeeze(astream);
    }
    return false;
  }
  uint32_t start = pkt.p + pkt.headlen;
  uint32_t length = pkt.unit - pkt.headlen;
  uint32_t surplus = 0;
  bool again = false;
  if (length > pkt.wanted && surplus_starts_frame(k, start + pkt.wanted, length - pkt.wanted)) {
    // Delivered with this packet, so the frame they begin is completed by the next one.
    astream.remainder = static_cast<uint32_t>(astream.info.framesize) - (length - pkt.wanted);
  } else if (length > pkt.wanted) {
    surplus = length - pkt.wanted;
    length = pkt.wanted;
    again = surplus > 2;
    if (again) astream.nextfrm -= surplus;
  }
  if (debug(DBG_p)) log_printf("Remain %d\n", surplus);
  stamp_unit(astream);
  es_deliver(astream, length, start);
  return again;
}

void audio_flush() {
  astream.at_end = true;
  while (astream.idx_end > 0) {
    uint32_t before = astream.idx_end;
    audio_step(ANY_AUDIO_PES_CODE);
    if (astream.idx_end >= before) break;
  }
  astream.at_end = false;
}

}  // namespace mux
