/*
 * Reads PES headers in two layers: a peek that only computes a pes_header from the bytes, and a
 * parse that adds traces and stream updates. The byte behind the packet length picks the MPEG-2 or
 * MPEG-1 reader; either starts from a header marked rejected and turns it to accepted only at its
 * end. An accepted PTS then goes into the stream's first and latest timestamps, which feed the
 * audio/video offset.
 */
#include "demux/pes.h"

#include "common/bytes.h"
#include "common/clock.h"
#include "common/diag.h"
#include "demux/offset.h"
#include "parsers/bits.h"

namespace mux {

namespace {

constexpr uint32_t PES_FIXED_BYTES = 6;      // start code, stream id, packet length
constexpr uint32_t MPEG2_HEADER_BYTES = 9;   // up to the header data length
constexpr uint32_t MPEG1_HEADER_BYTES = 11;  // fixed part and the PTS
constexpr uint32_t TIMESTAMP_BYTES = 5;
constexpr uint8_t PTS_ONLY = 2;  // PTS_DTS_flags
constexpr uint8_t PTS_AND_DTS = 3;
constexpr uint8_t PSTD_BUFFER_FLAG = 0x10;

pes_header incomplete() {
  return {.result = pes_result::incomplete};
}

// The extension flags byte stands right behind the timestamps, whatever else flags 2 says;
// false when it or its P-STD field is not in the bytes given.
bool read_extension(const uint8_t* p, uint32_t avail, uint32_t e, pes_header& h) {
  if (avail < e + 1) return false;
  if (!(p[e] & PSTD_BUFFER_FLAG)) return true;
  if (avail < e + 3) return false;
  h.pstd_field = get16(p + e + 1);
  return true;
}

pes_header peek_mpeg2(const uint8_t* p, uint32_t avail, pes_header h) {
  if (avail < MPEG2_HEADER_BYTES) return incomplete();
  uint8_t flags2 = p[7];
  h.hdl = p[8];
  h.headlen = static_cast<uint16_t>(MPEG2_HEADER_BYTES + h.hdl);
  if (avail < h.headlen) return incomplete();
  uint8_t pts_dts = flags2 >> 6;
  bool has_pts = pts_dts == PTS_ONLY || pts_dts == PTS_AND_DTS;
  h.with_dts = pts_dts == PTS_AND_DTS;
  uint32_t stamp_bytes = has_pts ? (h.with_dts ? 2 : 1) * TIMESTAMP_BYTES : 0;
  // With hdl 5 and both stamps, which take 10 bytes, the result stays rejected and pts stays
  // PTS_NONE, though headlen is already 14.
  if (h.hdl < stamp_bytes) {
    h.bad_hdl = true;
    return h;
  }
  if (has_pts) h.pts = get_timestamp(p + 9);
  if (h.with_dts) h.dts = get_timestamp(p + 14);
  if ((flags2 & 1) && !read_extension(p, avail, MPEG2_HEADER_BYTES + stamp_bytes, h))
    return incomplete();
  h.result = pes_result::accepted;
  return h;
}

// Only the form with a PTS alone right behind the packet length gets here, so the header is always
// 6 + 5 = 11 bytes.
pes_header peek_mpeg1(const uint8_t* p, uint32_t avail, pes_header h) {
  if (avail < MPEG1_HEADER_BYTES) return incomplete();
  h.headlen = MPEG1_HEADER_BYTES;
  h.pts = get_timestamp(p + PES_FIXED_BYTES);
  h.result = pes_result::accepted;
  return h;
}

void trace_header(const pes_header& h) {
  if (h.bad_hdl && debug(DBG_r)) log_printf("Warning: PES header data length invalid: %d\n", h.hdl);
  if (h.result == pes_result::accepted && h.pts != PTS_NONE && debug(DBG_t)) {
    print_u64("PTS: ", h.pts);
    if (h.with_dts) print_u64(" DTS: ", h.dts);
  }
  // Bits 0 to 12 are the size, bit 13 the scale: 0x60E8 gives 232 and 1.
  if (h.pstd_field >= 0 && debug(DBG_m))
    log_printf("Buflen now %d scale %d\n", h.pstd_field & 0x1FFF, (h.pstd_field >> 13) & 1);
  if (debug(DBG_t)) log_printf("PES len: %d\n", h.peslen);
}

}  // namespace

pes_header peek_pes_header(const uint8_t* p, uint32_t avail) {
  // The seventh byte picks the form, so it must be there before a header can be rejected.
  if (avail < PES_FIXED_BYTES + 1) return incomplete();
  pes_header h;
  h.peslen = get16(p + 4);
  h.pts = PTS_NONE;
  if ((p[6] & 0xC0) == 0x80) return peek_mpeg2(p, avail, h);
  if ((p[6] & 0xF0) == 0x20) return peek_mpeg1(p, avail, h);
  return h;
}

pes_result parse_pes_header(es_stream& stream, const uint8_t* p, uint32_t avail,
                            uint16_t* headlen_out, uint16_t* peslen_out) {
  pes_header h = peek_pes_header(p, avail);
  // Leaves before any trace, output or stream update, so a repeated call with more bytes reports
  // the header once.
  if (h.result == pes_result::incomplete) return h.result;
  trace_header(h);
  if (headlen_out) *headlen_out = h.headlen;
  bool accepted = h.result == pes_result::accepted;
  if (peslen_out) *peslen_out = accepted ? h.peslen : 0;
  if (accepted && h.pts != PTS_NONE) note_timestamps(stream, h.pts, h.dts);
  return h.result;
}

void note_timestamps(es_stream& stream, uint64_t pts, uint64_t dts) {
  // A dts of 0 stands for none, so the first DTS may come from a later header than the first PTS.
  if (!stream.dts_seen && dts != 0) {
    stream.dts_seen = true;
    stream.initial_dts = dts;
    if (debug(DBG_t)) {
      print_u64("First video DTS set to ", dts);
      log_printf("\n");
    }
  }
  if (!stream.pts_seen) {
    stream.initial_pts = pts;
    stream.pts_seen = true;
    if (debug(DBG_t)) {
      log_printf("First %s ", stream.name);
      print_u64("PTS set to ", pts);
      log_printf("\n");
    }
  }
  stream.last_pts = pts;
  if (dts != 0) stream.last_dts = dts;
  ++stream.stamps_read;
  stream.last_stamp = dts != 0 ? dts : pts;
  // Comes last, so that a first PTS stored above already counts.
  av_update();
}

}  // namespace mux
