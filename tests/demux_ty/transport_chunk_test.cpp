// Chunks of transport payload on hand-built layouts: the block list and its fragments, where
// the list ends and with how many packets, the bounds that make a chunk unparsable, the PID
// table, and what a chunk leaves in tstream for the next one.
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/diag.h"
#include "demux/es_stream.h"
#include "demux_ty/chunk_scan.h"
#include "demux_ty/transport_chunk.h"
#include "demux_ty/ty_driver.h"
#include "demux_ty/ty_record.h"
#include "tests/demux_ty/transport_fixture.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

constexpr uint32_t KIND_PAYLOAD = 1;
constexpr uint32_t KIND_TABLE = 2;
// Comes to 204 bytes, so a second block placed right behind the first starts at offset 204.
constexpr uint32_t ONE_PACKET_BLOCK = 8 + 8 + 188;  // block word, one descriptor, the packet

// The PID differs for every index used here, up to 599, so a packet in the wrong place shows. The
// fill alone would not do, because it is cut to 8 bits and repeats after 256 packets.
packet_bytes packet_n(uint32_t i) {
  return filled_packet(static_cast<uint16_t>(0x200 + i), static_cast<uint8_t>(0x10 + i));
}

// One payload block at `at` holding packet i right behind its single descriptor.
void one_packet_block(transport_chunk& c, uint32_t at, uint32_t i) {
  // Descriptor offsets count from the start of the block, not of the chunk. The 8-byte block word
  // and one 8-byte descriptor put the data at 16.
  c.block(at, KIND_PAYLOAD, ONE_PACKET_BLOCK, {{16, 188}}).put(at + 16, packet_n(i));
}

// One chunk and the state its parse must leave. Packet count and stream bytes are given separately
// because an incomplete last packet stays in the stream without being counted.
struct layout_case {
  const char* name;
  chunk_bytes chunk;
  uint16_t packets;             // rec_count after the parse
  std::vector<uint8_t> stream;  // tstream after the parse
  const char* printed;
};

chunk_bytes three_fragments() {
  // Descriptors in packet order, the data in another order inside the block.
  transport_chunk c;
  // The three descriptors end at 8 + 3 * 8 = 32, where packet 3 lies; packet 0 follows at 220 and
  // packets 1 and 2 share the fragment at 408. The four packets end at 32 + 752 = 784, the block's
  // length. Copying in data order instead of descriptor order would put packet 3 first.
  c.block(0, KIND_PAYLOAD, 784, {{220, 188}, {408, 376}, {32, 188}})
      .put(32, packet_n(3))
      .put(220, packet_n(0))
      .put(408, joined({packet_n(1), packet_n(2)}))
      .block_word(784, 0, 100, 0);
  return c.bytes;
}

// A good one-packet block comes first, so the result shows whether the way the list ends keeps
// that packet or discards it. The second block word stands at 204: a length of CHUNK_SIZE - 204
// reaches the chunk's end exactly, and 4 more runs past it.
chunk_bytes ended_by(uint32_t kind, uint32_t length) {
  transport_chunk c;
  one_packet_block(c, 0, 0);
  c.block_word(ONE_PACKET_BLOCK, kind, length, 0);
  return c.bytes;
}

// The length and the descriptors are written as given, even where they contradict the data at 16.
// With a fragment of offset 16 and size 0xFFFFFFF4, the 32-bit sum is 4, which would pass as lying
// inside a block of 204 bytes.
chunk_bytes single_block(uint32_t length, const std::vector<fragment>& fragments) {
  transport_chunk c;
  c.block(0, KIND_PAYLOAD, length, fragments).put(16, packet_n(0));
  return c.bytes;
}

// A last block of 24 bytes at the chunk's end claiming 0x20000001 descriptors: eight times
// that wraps to 8 in 32 bits, and the two descriptors that fit would pass, the third lying
// past the chunk.
chunk_bytes wrapping_count() {
  constexpr uint32_t LAST = CHUNK_SIZE - 24;
  transport_chunk c;
  // The first block stretches up to the last one, so that walking the list leads straight to the
  // block under test.
  c.block(0, KIND_PAYLOAD, LAST, {{16, 188}}).put(16, packet_n(0));
  c.block(LAST, KIND_PAYLOAD, 24, {{16, 8}, {16, 0}});
  // Must come after the call above, which writes a count of 2 along with the descriptors; this
  // replaces the count and leaves the descriptors in place.
  c.block_word(LAST, KIND_PAYLOAD, 24, 0x20000001);
  return c.bytes;
}

// A chunk reported as unparsable is expected to yield neither packets nor stream bytes, even when
// a good block comes before or after the bad one.
std::vector<layout_case> layout_cases() {
  std::vector<uint8_t> none;
  std::vector<uint8_t> p0 = packet_n(0);
  std::vector<uint8_t> p0_p1 = joined({packet_n(0), packet_n(1)});
  std::vector<uint8_t> head_of_packet_1 = packet_n(1);
  // Matches the case with 188 + 100 = 288 bytes of payload: 288 / 188 gives one counted packet,
  // and the other 100 bytes are still in the stream after the parse.
  head_of_packet_1.resize(100);
  return {
      {"three fragments of 188, 376 and 188 bytes give 4 packets in fragment order",
       three_fragments(), 4, joined({packet_n(0), packet_n(1), packet_n(2), packet_n(3)}), ""},
      {"an all-zero block word ends the list with the packets counted", ended_by(0, 0), 1, p0, ""},
      {"a block of another kind with a length ends it the same way", ended_by(0x7FF, 1000), 1, p0,
       ""},
      {"a payload block of length 0 ends the list without packets", ended_by(KIND_PAYLOAD, 0), 0,
       none, ""},
      {"a table block of length 0 ends the list without packets", ended_by(KIND_TABLE, 0), 0, none,
       ""},
      {"a list that runs to the chunk's end yields no packets and keeps none",
       ended_by(KIND_PAYLOAD, CHUNK_SIZE - ONE_PACKET_BLOCK), 0, none, ""},
      {"a block of 131072 bytes", single_block(CHUNK_SIZE, {{16, 188}}), 0, none,
       "Unparsable chunk: 0\n"},
      {"a block running past the chunk's end",
       ended_by(KIND_PAYLOAD, CHUNK_SIZE - ONE_PACKET_BLOCK + 4), 0, none, "Unparsable chunk: 0\n"},
      {"a block word cut by the chunk's end",
       [] {
         transport_chunk c;
         // The next block word would start 4 bytes before the chunk's end, but it takes 8 bytes,
         // so the list can neither go on nor count as ended.
         c.block(0, KIND_PAYLOAD, CHUNK_SIZE - 4, {{16, 188}}).put(16, packet_n(0));
         return c.bytes;
       }(),
       0, none, "Unparsable chunk: 0\n"},
      {"descriptors beyond the block, their size wrapping 32 bits", wrapping_count(), 0, none,
       "Unparsable chunk: 0\n"},
      {"a fragment outside its block", single_block(ONE_PACKET_BLOCK, {{16, 189}}), 0, none,
       "Unparsable chunk: 0\n"},
      {"a fragment starting past its block", single_block(ONE_PACKET_BLOCK, {{300, 0}}), 0, none,
       "Unparsable chunk: 0\n"},
      {"a fragment whose offset and size wrap 32 bits",
       single_block(ONE_PACKET_BLOCK, {{16, 0xFFFFFFF4}}), 0, none, "Unparsable chunk: 0\n"},
      {"a fragment at offset 0", single_block(ONE_PACKET_BLOCK, {{0, 188}}), 0, none,
       "Unparsable chunk: 0\n"},
      {"fragments of one block adding up past its length",
       single_block(8 + 16 + 188, {{24, 188}, {24, 188}}), 0, none, "Unparsable chunk: 0\n"},
      {"each payload block's own fragments are held against its length",
       [] {
         transport_chunk c;
         one_packet_block(c, 0, 0);
         // Together the two fragments make 376 bytes, more than the 204 of either block. A sum
         // carried over from the first block would refuse this valid chunk.
         one_packet_block(c, ONE_PACKET_BLOCK, 1);
         return c.bytes;
       }(),
       2, p0_p1, ""},
      {"a total that is not a multiple of 188 loses its incomplete packet",
       [] {
         transport_chunk c;
         // Packet 1 is written whole and runs 88 bytes past the block, which ends at 312. The next
         // block word is therefore made of its 0x11 fill: 0x11111111, a kind of 0x111 with a
         // length, which ends the list and keeps the count.
         c.block(0, KIND_PAYLOAD, 24 + 288, {{24, 188}, {212, 100}})
             .put(24, packet_n(0))
             .put(212, packet_n(1));
         return c.bytes;
       }(),
       1, joined({packet_n(0), head_of_packet_1}), ""},
      {"a payload block without descriptors adds nothing",
       [] {
         transport_chunk c;
         // The block is just its own 8-byte word, so the next one starts at offset 8 and the walk
         // still moves forward.
         c.block(0, KIND_PAYLOAD, 8, {});
         one_packet_block(c, 8, 0);
         return c.bytes;
       }(),
       1, p0, ""},
      {"a PID table block without a descriptor",
       [] {
         transport_chunk c;
         c.block(0, KIND_TABLE, 32, {});
         // This block is valid by itself; expecting no packets shows that the bad table in front
         // of it rejects the whole chunk.
         one_packet_block(c, 32, 0);
         return c.bytes;
       }(),
       0, none, "Unparsable chunk: 0\n"},
      {"a PID table larger than its block",
       [] {
         transport_chunk c;
         // The claimed 48 bytes exceed the block's 32, which makes the chunk unparsable. A claim
         // equal to the block's length passes, as the case about entries past the block shows.
         c.block(0, KIND_TABLE, 32, {{16, 48}});
         one_packet_block(c, 32, 0);
         return c.bytes;
       }(),
       0, none, "Unparsable chunk: 0\n"},
  };
}

// Works in two stages: advance_chunk parses the block list and leaves the packets waiting in
// tstream, where they can be compared, and ty_transport_packets then consumes them. Checking after
// both would find the stream already emptied.
TEST(TransportChunk, BlockLayouts) {
  for (const layout_case& c : layout_cases()) {
    ty_fixture f(file_of({c.chunk}), INPUT_TY_TS);
    ty_transport_init();
    stderr_capture err;
    ASSERT_TRUE(advance_chunk(f.cfg.in_fd)) << c.name;
    std::string printed = err.text();
    EXPECT_EQ(printed, c.printed) << c.name;
    EXPECT_EQ(ty.rec_count, c.packets) << c.name;
    EXPECT_EQ(ty.rec_index, 0) << c.name;
    std::vector<uint8_t> stream(tstream.buf, tstream.buf + tstream.idx_end);
    EXPECT_EQ(stream.size(), c.stream.size()) << c.name;
    // Stops at the first differing byte and names its offset, which tells more than two full
    // dumps. The shorter size bounds the loop, since a size mismatch has been reported but has not
    // ended the case.
    for (size_t i = 0; i < std::min(stream.size(), c.stream.size()); ++i)
      if (stream[i] != c.stream[i]) {
        ADD_FAILURE() << c.name << ": tstream offset " << i << " expected " << int{c.stream[i]}
                      << " actual " << int{stream[i]};
        break;
      }
    // With no packets there is nothing to consume, so the second stage is left out.
    if (c.packets == 0) continue;
    stderr_capture run;
    EXPECT_EQ(ty_transport_packets(), 0) << c.name;
    EXPECT_EQ(run.text(), "") << c.name;
    EXPECT_EQ(ts_pkt.packet_count, c.packets) << c.name;
    EXPECT_EQ(ty.rec_index, c.packets) << c.name;
    // Holds for the 288-byte case as well: its 100 bytes of incomplete packet must not stay in
    // front of the next chunk's data.
    EXPECT_EQ(tstream.idx_end, 0u) << c.name << ": tstream emptied after the packets";
  }
}

// One PID table and the tracks it must set. A PID of 0 means that no track was found, and the
// audio is expected to be known exactly when its PID is not 0.
struct table_case {
  const char* name;
  chunk_bytes chunk;
  uint16_t video_before;  // a video PID already known
  uint16_t video;
  uint16_t audio;
  bool ac3;
  const char* printed;
};

const std::vector<uint8_t> EMPTY = {0, 0xAA};

// The table stores a PID plus one: a stored 0x101 is expected to come out as PID 0x100. The value
// takes bytes 4 and 5, high byte first, behind the 0x1B in byte 3.
std::vector<uint8_t> short_video(uint16_t stored) {
  return {0, 0, 0, 0x1B, static_cast<uint8_t>(stored >> 8), static_cast<uint8_t>(stored)};
}

// The 1 in byte 1 sets this form apart from the short one. The kind fills bytes 2 to 5, which
// moves the stored PID to bytes 6 and 7.
std::vector<uint8_t> long_entry(uint32_t kind, uint16_t stored) {
  std::vector<uint8_t> e(8, 0);
  e[1] = 1;
  put32(e.data() + 2, kind);
  put16(e.data() + 6, stored);
  return e;
}

std::vector<uint8_t> ac3(uint16_t stored) {
  return long_entry(0x20000, stored);
}

std::vector<uint8_t> mpeg(uint16_t stored) {
  return long_entry(0x10000, stored);
}

// Several limits act together. Three entries taken end the table, so in the first four-entry case
// the MPEG entry behind AC-3 does not count. Empty entries are free: a size of 48 covers three
// entries, yet the AC-3 entry in the sixth slot is reached. A stored 0x2001 means 0x2000, one more
// than 13 bits hold.
std::vector<table_case> table_cases() {
  return {
      {"a long entry names MPEG audio on 0x11", table_chunk({{0, 1, 0, 1, 0, 0, 0, 0x12}}), 0, 0,
       0x11, false, "TY set video,audio pid: 0,11.  Audio is MPEG\n"},
      {"a short entry names video on 0x100", table_chunk({{0, 0, 0, 0x1B, 1, 1}}), 0, 0x100, 0,
       false, "TY set video,audio pid: 100,0.  Audio is MPEG\n"},
      {"video, video, AC-3, MPEG take the first video and the AC-3 PID",
       table_chunk({short_video(0x101), short_video(0x201), ac3(0x102), mpeg(0x104)}), 0, 0x100,
       0x101, true, "TY set video,audio pid: 100,101.  Audio is AC3\n"},
      {"three entries taken end the table",
       table_chunk({short_video(0x101), short_video(0x201), short_video(0x301), ac3(0x102)}), 0,
       0x100, 0, false, "TY set video,audio pid: 100,0.  Audio is MPEG\n"},
      {"empty entries use up neither the size nor the three taken",
       table_chunk({EMPTY, short_video(0x101), EMPTY, short_video(0x201), EMPTY, ac3(0x102)}, 48),
       0, 0x100, 0x101, true, "TY set video,audio pid: 100,101.  Audio is AC3\n"},
      {"only six entries are looked at",
       table_chunk({EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, short_video(0x101)}), 0, 0, 0, false,
       ""},
      {"a stored 0 or 1 names no PID but counts as taken",
       table_chunk({short_video(1), short_video(0), short_video(0x101), ac3(0x102)}), 0, 0x100, 0,
       false, "TY set video,audio pid: 100,0.  Audio is MPEG\n"},
      {"entries past the block are not read",
       [] {
         transport_chunk c;
         // The claimed 32 bytes do not exceed the block's length, so the chunk is accepted, but
         // from offset 16 they would reach 48. The entry at 16 lies inside the block and is empty;
         // the video entry at 32 lies outside and must not be used.
         c.block(0, KIND_TABLE, 32, {{16, 32}}).put(16, EMPTY).put(32, short_video(0x101));
         return c.bytes;
       }(),
       0, 0, 0, false, ""},
      {"a known video PID stays", table_chunk({short_video(0x101), ac3(0x102)}), 0x300, 0x300,
       0x101, true, "TY set video,audio pid: 300,101.  Audio is AC3\n"},
      {"a PID past 13 bits names none", table_chunk({short_video(0x2001), mpeg(0x2001)}), 0, 0, 0,
       false, ""},
      {"one PID is not taken for both tracks", table_chunk({short_video(0x101), ac3(0x101)}), 0,
       0x100, 0, false, "TY set video,audio pid: 100,0.  Audio is MPEG\n"},
  };
}

TEST(TransportChunk, PidTable) {
  for (const table_case& c : table_cases()) {
    ty_fixture f(file_of({c.chunk}), INPUT_TY_TS);
    ty_transport_init();
    // Set after ty_transport_init and before the parse, so the table meets a track that is already
    // chosen.
    ts_pkt.video_track.pid = c.video_before;
    stderr_capture err;
    ASSERT_TRUE(advance_chunk(f.cfg.in_fd)) << c.name;
    EXPECT_EQ(err.text(), c.printed) << c.name;
    EXPECT_EQ(ts_pkt.video_track.pid, c.video) << c.name;
    EXPECT_EQ(ts_pkt.audio_track.pid, c.audio) << c.name;
    EXPECT_EQ(ts_pkt.audio_known, c.audio != 0) << c.name;
    EXPECT_EQ(ts_pkt.audio_ac3, c.ac3) << c.name;
    // A table sets tracks but adds no packets, even when parsed without complaint.
    EXPECT_EQ(ty.rec_count, 0) << c.name;
  }
}

TEST(TransportChunk, TableWithMoreDescriptorsIsStillRead) {
  // The second descriptor overlaps the first entry; the table is read all the same.
  transport_chunk c;
  // The second descriptor lies at offset 16, where the first says the table starts. Its words 0x1B
  // and 0x01010000 are the bytes of a short video entry with a stored 0x101. Read as a fragment,
  // its size would be far beyond the block, so this also shows that it is not held against the
  // length.
  c.block(0, KIND_TABLE, 32, {{16, 16}, {0x1B, 0x01010000}});
  ty_fixture f(file_of({c.bytes}), INPUT_TY_TS);
  ty_transport_init();
  stderr_capture err;
  ASSERT_TRUE(advance_chunk(f.cfg.in_fd));
  EXPECT_EQ(err.text(), "TY set video,audio pid: 100,0.  Audio is MPEG\n");
  EXPECT_EQ(ts_pkt.video_track.pid, 0x100);
}

// 600 packets in one payload block, then a block word of `kind` and `length` behind it.
chunk_bytes many_packets_then(uint32_t kind, uint32_t length) {
  std::vector<packet_bytes> packets;
  for (uint32_t i = 0; i < 600; ++i) packets.push_back(packet_n(i));
  transport_chunk c;
  c.bytes = packets_chunk(packets);
  // The block ends at 8 + 4800 + 112800 = 117608, leaving 13464 bytes of the chunk for what the
  // new block word claims.
  c.block_word(8 + 8 * 600 + 188 * 600, kind, length, 0);
  return c.bytes;
}

// A chunk that yields no packets keeps none for the next chunk: its bytes would be parsed
// against the next chunk's count and misalign every packet after them, and five such chunks
// would pile up past tstream's 524288 bytes.
TEST(TransportChunk, NothingCarriesOverIntoTheNextChunk) {
  constexpr uint32_t BLOCK_END = 8 + 8 * 600 + 188 * 600;
  struct carry_case {
    const char* name;
    chunk_bytes before;
    const char* printed;
  };
  // The first length ends exactly at the chunk's end and the last goes one byte further, which
  // separates a silent list without packets from an unparsable one.
  const carry_case cases[] = {
      {"a list running to the chunk's end", many_packets_then(KIND_PAYLOAD, CHUNK_SIZE - BLOCK_END),
       ""},
      {"a zero-length payload block", many_packets_then(KIND_PAYLOAD, 0), ""},
      {"an unparsable chunk", many_packets_then(KIND_PAYLOAD, CHUNK_SIZE - BLOCK_END + 1),
       "Unparsable chunk: 0\nUnparsable chunk: 1\nUnparsable chunk: 2\nUnparsable chunk: 3\n"
       "Unparsable chunk: 4\n"},
  };
  for (const carry_case& c : cases) {
    // Five is the smallest number that would overflow: four times 112800 payload bytes make 451200
    // and still fit in 524288, five times make 564000.
    std::vector<chunk_bytes> chunks(5, c.before);
    chunks.push_back(packets_chunk({packet_n(0), packet_n(1), packet_n(2)}));
    ty_fixture f(file_of(chunks), INPUT_TY_TS);
    ty_transport_init();
    // Has to be in place before the scan, so that a run which gives up arrives as an exception and
    // is reported under its case name instead of ending the test program.
    exit_trap trap;
    stderr_capture err;
    uint32_t scanned = 0;
    try {
      while (scan_chunk(f.cfg.in_fd)) ++scanned;
    } catch (const program_exit_request&) {
      ADD_FAILURE() << c.name << ": the run ended";
    }
    EXPECT_EQ(err.text(), c.printed) << c.name;
    // Chunks without packets, the unparsable ones included, still count as scanned; they must not
    // look like the end of the input.
    EXPECT_EQ(scanned, 6u) << c.name;
    // The three packets of the last chunk are the whole count, so none of the 600 in each earlier
    // chunk got through.
    EXPECT_EQ(ts_pkt.packet_count, 3u) << c.name;
    EXPECT_EQ(tstream.idx_end, 0u) << c.name;
  }
}

// The packet layer's memory variant through a chunk: a bad sync byte costs one packet, the
// discontinuity indicator is reported, null packets are passed over.
TEST(TransportChunk, MemoryVariantStepsThroughTheChunk) {
  packet_bytes bad = filled_packet(0x100, 0);
  bad[0] = 0x46;
  packet_bytes flagged = pcr_packet(0x100, 0, 27000000);
  // Sets the discontinuity bit next to the PCR flag. Both PCR packets may carry counter 0, because
  // a packet without payload does not advance the continuity counter.
  flagged[5] |= 0x80;
  ty_fixture f(file_of({packets_chunk({bad, flagged, filled_packet(0x1FFF, 0),
                                       filled_packet(0x1FFF, 0), pcr_packet(0x100, 0, 27000000)})}),
               INPUT_TY_TS);
  ty_transport_init();
  stderr_capture err;
  ASSERT_TRUE(scan_chunk(f.cfg.in_fd));
  EXPECT_EQ(err.text(),
            "Warning: Transport stream packet sync byte malformed: 46, packet 0\n"
            "Warning: Discontinuity flag set for stream 100, packet 1\n"
            "Packet 1, video pid now 100 (aud pid 0)\n");
  // The malformed packet and the two null packets are counted too, which is why the flagged packet
  // is reported as number 1.
  EXPECT_EQ(ts_pkt.packet_count, 5u);
  EXPECT_EQ(ts_pkt.video_track.pid, 0x100);
}

// -3 and a master chunk announcing transport payload both select it; the state is prepared
// once, so the packet count goes on across a later master chunk.
TEST(TransportChunk, MasterChunkAnnouncesTransportPayload) {
  struct master_case {
    const char* name;
    input_type_code input_type;
  };
  const master_case cases[] = {{"without -3", INPUT_TY}, {"with -3", INPUT_TY_TS}};
  for (const master_case& c : cases) {
    // The second master chunk stands between two pairs of packets: preparing the state again there
    // would restart the count and leave 2 instead of 4.
    ty_fixture f(file_of({master_chunk_of(2, true), packets_chunk({packet_n(0), packet_n(1)}),
                          master_chunk_of(2, true), packets_chunk({packet_n(2), packet_n(3)})}),
                 c.input_type);
    // With the type preset, the test prepares the state itself; in the other case that is left to
    // the first master chunk.
    if (c.input_type == INPUT_TY_TS) ty_transport_init();
    while (scan_chunk(f.cfg.in_fd)) {
    }
    EXPECT_EQ(f.cfg.input_type, INPUT_TY_TS) << c.name;
    EXPECT_EQ(ts_pkt.packet_count, 4u) << c.name;
  }
}

}  // namespace
