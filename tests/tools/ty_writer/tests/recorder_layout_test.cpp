// The layouts of real recorders: each option lays the committed streams out as its recorder
// does, and the streams themselves still come through byte for byte (less what the layout adds
// around them).
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/tools/ty_writer/tests/ty_scan.h"
#include "tests/tools/ty_writer/tests/writer_fixture.h"

namespace {

constexpr uint32_t SHORT_HEADER = 16;  // bytes of the recorders' PTS-only PES header

uint8_t byte_at(const std::string& s, size_t i) {
  return static_cast<uint8_t>(s[i]);
}

// PES_packet_length counts only the bytes behind the field itself, so a whole packet is 6 bytes
// longer than the value returned here.
uint32_t packet_length(const std::string& pes) {
  return uint32_t(byte_at(pes, 4)) << 8 | byte_at(pes, 5);
}

// Returns -1 when the PTS flag is clear. Otherwise the 33 bits are put together from groups of 3,
// 8, 7, 8 and 7, with the marker bits between them shifted or masked out. Bytes 9 to 13 are read
// unchecked, so the caller must know that the header is long enough.
int64_t pts_of(const std::string& pes) {
  if (!(byte_at(pes, 7) & 0x80)) return -1;
  auto b = [&](size_t k) { return int64_t(byte_at(pes, 9 + k)); };
  return ((b(0) >> 1) & 7) << 30 | b(1) << 22 | (b(2) >> 1) << 15 | b(3) << 7 | b(4) >> 1;
}

// A header of 16 bytes: PTS only (or none), the rest stuffing, its length field counting
// `payload` bytes behind it.
void expect_short_header(const std::string& pes, uint8_t stream_id, size_t payload,
                         const std::string& where) {
  // A failed ASSERT leaves only this helper and the caller runs on, so the caller needs its own
  // size check before it reads the header.
  ASSERT_GE(pes.size(), SHORT_HEADER) << where;
  EXPECT_EQ(pes.substr(0, 4), std::string("\0\0\1", 3) + char(stream_id)) << where;
  EXPECT_EQ(byte_at(pes, 8), SHORT_HEADER - 9) << where;
  EXPECT_EQ(byte_at(pes, 7) & 0x7F, 0) << where << ": flags besides the PTS";
  // The field covers the 10 header bytes behind it and the data, which lies in the next record and
  // not in `pes`.
  EXPECT_EQ(packet_length(pes), SHORT_HEADER - 6 + payload) << where;
  // Stuffing starts behind the 9 fixed bytes, or behind the 5-byte PTS when there is one, which
  // leaves 7 or 2 bytes of 0xFF.
  for (size_t i = pts_of(pes) < 0 ? 9 : 14; i < SHORT_HEADER; ++i)
    EXPECT_EQ(byte_at(pes, i), 0xFF) << where << ": stuffing byte " << i;
}

TEST(RecorderLayout, StandaloneAudioCutsPacketsOfFixedSizeAcrossFrames) {
  ty_write_options o;
  o.standalone_audio = true;
  recording r = write_scanned("sd_mp2.ts", o);
  std::string source = read_media("mp2_48k.mp2");
  ASSERT_GT(source.size(), 4u);
  // The committed stream: MPEG-1 Layer II at 192 kbit/s, 48 kHz; frames of one size.
  const uint32_t frame_len = 144 * 192000 / 48000;
  // A frame of 576 bytes lasts 2160 ticks. The division leaves no remainder, so expected times can
  // be multiplied up from the first PTS without drift.
  const int64_t frame_ticks = 1152 * 90000 / 48000;
  std::vector<scan_record> recs = joined_records(r.chunks);
  std::string data;
  int64_t first_pts = -1;
  size_t packets = 0;
  for (size_t i = 0; i < recs.size(); ++i) {
    if (recs[i].type != 0xC0) continue;
    std::string where = "audio record " + std::to_string(i);
    ASSERT_EQ(recs[i].subtype, 3) << where;
    ASSERT_LT(i + 1, recs.size()) << where;
    const scan_record& body = recs[i + 1];
    ASSERT_EQ(body.type, 0xC0) << where;
    ASSERT_EQ(body.subtype, 4) << where << ": the data follows its header";
    ASSERT_EQ(recs[i].payload.size(), SHORT_HEADER) << where << ": the header alone";
    // Taken before the body is appended, this is the packet's offset in the elementary stream.
    uint64_t at = data.size();
    expect_short_header(recs[i].payload, 0xC0, body.payload.size(), where);
    bool last = at + body.payload.size() == source.size();
    EXPECT_TRUE(body.payload.size() == SA_PACKET_LEN || last) << where;
    // The PTS is the first frame's that starts in the packet.
    uint64_t frame = (at + frame_len - 1) / frame_len;
    // `frame` is the offset rounded up to a frame boundary: at offset 1000 it is 2, which starts
    // at byte 1152. A packet ending at or before that byte holds only the inside of a frame and
    // must have no PTS.
    bool starts = frame * frame_len < at + body.payload.size();
    int64_t pts = pts_of(recs[i].payload);
    if (first_pts < 0) first_pts = pts;
    EXPECT_EQ(pts, starts ? first_pts + int64_t(frame) * frame_ticks : -1) << where;
    data += body.payload;
    ++packets;
    // The body record has been checked with its header; without this step the loop would take it
    // for a header and fail on its subtype.
    ++i;
  }
  EXPECT_EQ(first_difference(source, data), "") << "audio data against mp2_48k.mp2";
  EXPECT_EQ(packets, r.summary.audio_packets);
  EXPECT_EQ(first_difference(read_media("sd.m2v"), scan_video_es(r.chunks)), "");
}

// The payload records of each video packet, the first opened by a PTS-only PES header.
TEST(RecorderLayout, NoPesRecordsOpenTheFirstVideoRecordWithTheHeader) {
  ty_write_options o;
  o.no_pes_records = true;
  recording r = write_scanned("hd_ac3.ts", o);
  std::string video;
  uint32_t headers = 0;
  for (const scan_record& x : joined_records(r.chunks)) {
    if (x.type != 0xE0) continue;
    ASSERT_NE(x.subtype, 6) << "a PES HDR record";
    // The explicit length keeps the NUL bytes of the literal. 0xE0 is a PES stream id and no start
    // code of the video layer, so a record without this prefix is video from its first byte.
    if (x.payload.compare(0, 4, std::string("\0\0\1\xE0", 4)) != 0) {
      video += x.payload;
      continue;
    }
    ++headers;
    std::string where = "video header " + std::to_string(headers);
    EXPECT_GE(pts_of(x.payload), 0) << where;
    // The fixed cut of SHORT_HEADER bytes below is right only while this length is 7.
    EXPECT_EQ(byte_at(x.payload, 8), SHORT_HEADER - 9) << where;
    EXPECT_EQ(byte_at(x.payload, 7), 0x80) << where << ": PTS only";
    video += x.payload.substr(SHORT_HEADER);
  }
  EXPECT_EQ(headers, r.summary.video_pes);
  EXPECT_EQ(first_difference(read_media("hd.m2v"), video), "");
}

TEST(RecorderLayout, DirectvAc3PaddingFollowsEveryPayload) {
  ty_write_options o;
  o.directv_ac3_padding = true;
  recording r = write_scanned("sd_ac3.ts", o);
  std::vector<std::string> packets = scan_audio_packets(r.chunks);
  ASSERT_EQ(packets.size(), r.summary.audio_packets);
  std::string audio;
  for (size_t i = 0; i < packets.size(); ++i) {
    const std::string& p = packets[i];
    // The 9 fixed header bytes and the 2 padding bytes are the least a packet can have; the reads
    // and subtractions below rely on them.
    ASSERT_GE(p.size(), 11u) << "packet " << i;
    EXPECT_EQ(p.substr(p.size() - 2), std::string(2, '\0')) << "packet " << i;
    // A length of 0 states no size and is let through; any other value has to include the padding.
    if (packet_length(p)) {
      EXPECT_EQ(packet_length(p) + 6, p.size()) << "packet " << i;
    }
    // The payload lies between the header and the padding: with 5 bytes of header data it starts
    // at byte 14 and is 16 bytes shorter than the packet.
    audio += p.substr(9 + byte_at(p, 8), p.size() - 2 - 9 - byte_at(p, 8));
  }
  EXPECT_EQ(first_difference(read_media("ac3_48k.ac3"), audio), "");
}

TEST(RecorderLayout, GopMarkerClearedInEveryGroupHeaderAndNothingElse) {
  ty_write_options o;
  o.damage.gop_marker_cleared = true;
  recording r = write_scanned("sd_ac3.ts", o);
  std::string want = read_media("sd.m2v");
  uint32_t groups = 0;
  for (size_t at = want.find(std::string("\0\0\1\xB8", 4)); at != std::string::npos;
       at = want.find(std::string("\0\0\1\xB8", 4), at + 4)) {
    // Bit 3 of the second byte behind the start code is the marker bit within the time code. It
    // must be set in the source, or the group would be counted below without having changed.
    ASSERT_TRUE(want[at + 5] & 0x08) << "the source's group header at " << at;
    want[at + 5] = char(want[at + 5] & ~0x08);
    ++groups;
  }
  EXPECT_GT(groups, 0u);
  EXPECT_EQ(groups, r.summary.gop_markers_cleared);
  EXPECT_EQ(first_difference(want, scan_video_es(r.chunks)), "");
}

TEST(RecorderLayout, CaptionsRideInTheSizeFieldsAndThumbsRecordsHavePayloads) {
  ty_write_options o;
  o.captions = true;
  recording r = write_scanned("pal_mp2.ts", o);
  std::string text[3];  // caption and XDS text, by record type
  uint32_t thumbs = 0;
  for (size_t n = 0; n < r.chunks.size(); ++n) {
    const scan_chunk& c = r.chunks[n];
    for (size_t i = 0; i < c.records.size(); ++i) {
      const scan_record& x = c.records[i];
      std::string where = "chunk " + std::to_string(n) + " record " + std::to_string(i);
      // Record headers of 16 bytes follow the 4-byte chunk header. The raw bytes are needed to see
      // the top bit of byte 0, which is set on records without a payload.
      std::string h = c.bytes.substr(4 + 16 * i, 16);
      EXPECT_TRUE(x.fits) << where << ": a header past the chunk's room moves the payloads";
      if (x.type == 3 || x.type == 5) {
        ++thumbs;
        EXPECT_EQ(x.subtype, 0xE) << where;
        EXPECT_GT(x.size, 0u) << where;
        EXPECT_FALSE(byte_at(h, 0) & 0x80) << where;
      }
      if (x.type != 1 && x.type != 2) continue;
      EXPECT_TRUE(byte_at(h, 0) & 0x80) << where << ": no payload";
      EXPECT_TRUE(x.pair_in_size) << where;
      EXPECT_EQ(x.size, 0u) << where;
      for (uint8_t b : x.pair) {
        // Bit 7 makes the number of ones odd: 'C' (0x43) has three and stays as it is, 'H' (0x48)
        // has two and becomes 0xC8. The mask below takes the bit off again.
        EXPECT_EQ(std::popcount(b) % 2, 1) << where << ": parity";
        text[x.type] += char(b & 0x7F);
      }
    }
  }
  EXPECT_EQ(text[1].substr(0, 18), "CHUNKMUX CAPTIONS ");
  EXPECT_EQ(text[2].substr(0, 14), "TY LAYOUT TEST");
  EXPECT_EQ(text[1].size(), 2 * r.summary.pictures);
  EXPECT_EQ(text[2].size(), 2 * r.summary.pictures);
  EXPECT_EQ(thumbs, r.summary.thumbs_records);
  // Without a single such record the checks on them in the loop would pass unrun.
  EXPECT_GT(thumbs, 0u);
  EXPECT_EQ(first_difference(read_media("pal.m2v"), scan_video_es(r.chunks)), "");
  EXPECT_EQ(first_difference(read_media("mp2_48k.mp2"), pes_payloads(scan_audio_packets(r.chunks))),
            "");
}

TEST(RecorderLayout, PartHeaderOpensThePlainRecording) {
  ty_write_options plain;
  ty_write_options o;
  o.part_header = true;
  recording a = write_scanned("sd_ac3.ts", plain);
  recording b = write_scanned("sd_ac3.ts", o);
  ASSERT_EQ(b.bytes.size(), a.bytes.size() + TY_CHUNK);
  std::string head = b.bytes.substr(0, TY_CHUNK);
  EXPECT_EQ(head.substr(0, 12), std::string("\xF5\x46\x7A\xBD\0\0\0\2\0\2\0\0", 12));
  EXPECT_EQ(head.find_first_not_of('\0', 12), std::string::npos) << "zeros behind the words";
  EXPECT_EQ(b.summary.master_chunks, 1u);
  // Behind the extra chunk the recording must equal the plain one byte for byte, so the option may
  // not shift times or record cuts.
  EXPECT_EQ(first_difference(a.bytes, b.bytes.substr(TY_CHUNK)), "");
}

}  // namespace
