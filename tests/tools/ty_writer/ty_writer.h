// Writes a TiVo recording (.ty, .ty+ or .tmf) from the video and audio of an MPEG-2 transport
// stream, optionally with the damage real recordings carry, for the tests of chunkmux.
//
// Record layout, per video PES packet: a PES HDR record (subtype 6) with the whole PES header,
// then the payload cut in front of every sequence header (00 00 01 B3), GOP header (B8) and
// picture start code (00): SEQ (7) from the sequence header up to the next GOP or picture start
// code (so with its extensions and user data), GOP (0xC) up to the picture, I/P/B picture
// (8/0xA/0xB by picture_coding_type) with its extensions and slices up to the next cut. Bytes
// in front of the first cut continue the record before as CONT (2). After every picture record
// comes a closed caption record (type 1), after every I picture record also an XDS record
// (type 2), each with a two-byte payload (a null pair 0x80 0x80). Each audio PES packet, header
// included, is one record of subtype 9 (AC-3, stream id 0xBD) or 3 (MPEG audio).
//
// Chunks are filled in order. A record has no size cap of its own; one that does not fit in
// the rest of the chunk continues in the next chunk (or chunks) as records of subtype 2, video
// or audio, when it is a picture, continuation or audio record and at least MIN_SPLIT_LEN bytes
// fit; other records (PES HDR, SEQ, GOP, captions) move on whole. The chunk header's
// sequence-header index names the first SEQ record that starts in the chunk.
//
// Layouts of real recorders, as options (ty_write_options):
// - standalone_audio (analog tuner units, MPEG audio): the audio is cut anew into packets of
//   SA_PACKET_LEN bytes, frames straddling them; each packet is a record of subtype 3 holding
//   only a 16-byte PES header (PTS at byte 9: of the first frame that starts in the packet, none
//   when no frame does) and a record of subtype 4 with the data, continued as subtype 2.
// - no_pes_records (Series 2): no PES HDR records; a 16-byte PES header with the PTS only opens
//   the first record of the packet's payload (SEQ, GOP, picture or CONT).
// - directv_ac3_padding: two zero bytes behind every AC-3 PES payload, counted by the packet's
//   PES_packet_length.
// - captions: per picture a caption and an XDS record without payload (bit 19 set), their
//   CEA-608 pair in the size field (first byte = the low nibble of byte 0 and the high nibble of
//   byte 1, second = the low nibble of byte 1 and the high nibble of byte 2); per I picture also
//   a thumbs up record (type 3) and a UK one (type 5), with payloads and subtype 0xE.
// - analog_captions (recordings of analog channels, whose line-21 captions the recorder keeps
//   apart from the video): the A/53 cc_data user data is cut out of the video (from its start
//   code up to the next start code; nothing else of the video changes), and each valid pair
//   of field 1 it held becomes a caption record, each of field 2 an XDS record, without
//   payload as with `captions` (bytes with their parity, subtype 0xE); the CC and XDS records
//   of the plain layout are left out. The pairs come in display order: the k-th picture record
//   in coded order is followed by the records of the picture shown k-th, since a recorder takes
//   line 21 off the pictures as they are shown, a frame's pairs a frame, while its encoder
//   puts the pictures out in coded order. The writer reads the source's captions ahead, in a
//   pass of its own (source_captions.h), to know those of the pictures coded later.
// - part_header (.ty, .tmf without masters): a part header chunk (0xF5467ABD, 2 at byte 4,
//   131072 at byte 8, zeros behind) in front of the first data chunk.
//
// Times: every record of a PES packet gets time_base_ns + T × 100000 / 9 ns, T being the
// packet's DTS when it has one, else its PTS (so video times rise in coded order); records of
// packets without a time stamp, captions and XDS carry the latest time of their stream. Analog
// captions carry the display time of their picture, its PTS mapped the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/tools/ty_writer/source_captions.h"
#include "tests/tools/ty_writer/ts_chunker.h"
#include "tests/tools/ty_writer/ts_pes.h"
#include "tests/tools/ty_writer/ty_file.h"

constexpr uint64_t DEFAULT_TIME_BASE_NS = 1104537600ULL * 1000000000;  // 2005-01-01 UTC
constexpr uint32_t SA_PACKET_LEN = 864;  // bytes of audio data per stand-alone packet

// One caption pair written, with the PTS (90 kHz) of its picture.
struct ty_caption_line {
  uint64_t pts = PTS_NONE;
  cc_pair pair;
};

// Damage for tests. Chunk numbers count every chunk of the undamaged file from 0, master and
// junk chunks included.
struct ty_damage {
  int64_t time_jump_chunk = -1;           // from this chunk on, record times jump ...
  int64_t time_jump_seconds = 0;          // ... by this much (may be negative)
  std::vector<uint32_t> drop_chunks;      // left out of the file
  std::vector<uint32_t> zero_chunks;      // an all-zero chunk inserted before each
  std::vector<uint32_t> garbage_chunks;   // a chunk claiming 0x1000 records inserted before each
  std::vector<uint32_t> oversize_chunks;  // an extra record in the middle of the table whose
                                          // payload size runs past the end of the chunk
  uint64_t truncate_at = 0;               // the file ends after this many bytes (0: whole)
  uint32_t pes_padding = 0;    // zero bytes after every video PES header, in its PES HDR record
  uint32_t seq_end_every = 0;  // a sequence end code ends the video in front of every N-th GOP
  uint32_t audio_shift = 0;    // the last N bytes of every audio PES payload move to the next
  bool gop_marker_cleared = false;  // the marker bit of every GOP header's time code cleared
};

struct ty_write_options {
  ty_variant variant = ty_variant::ty;
  bool long_header = false;     // chunk header form with bit 7 of byte 3 set
  uint32_t segment_chunks = 8;  // .ty+: chunks per segment, master chunk included (at least 2)
  uint32_t junk_chunks = 0;     // .ty+: junk chunks between segments (repeats of the last chunk)
  bool tmf_masters = false;     // .tmf: master chunks and segments inside the archive too
  uint32_t xml_size = 3000;     // .tmf: bytes of showing.xml
  uint64_t time_base_ns = DEFAULT_TIME_BASE_NS;
  uint32_t max_seconds = 0;  // 0 no limit; video stops at the first GOP, audio at the first
                             // packet this far from their first PTS
  uint32_t max_chunks = 0;   // data chunks at most, 0 no limit
  // Layouts of real recorders (see the top of this file).
  bool standalone_audio = false;
  bool no_pes_records = false;
  bool directv_ac3_padding = false;
  bool captions = false;
  bool analog_captions = false;
  bool part_header = false;
  ty_damage damage;
  // Chunks of transport packets instead of TY records (ts_chunker.h); a .ty+ recording's
  // master chunks then announce transport payload. The record options and the record damage
  // do not apply; the chunk damage (drop, zero, garbage, truncate) does.
  ty_transport_options transport;
};

// What was written.
struct ty_write_summary {
  uint32_t chunks = 0;       // in the file, of every kind
  uint32_t data_chunks = 0;  // chunks of records built (dropped ones included)
  uint32_t master_chunks = 0;
  uint32_t junk_chunks = 0;
  uint32_t inserted_chunks = 0;  // zero and garbage chunks
  uint32_t dropped_chunks = 0;
  uint32_t video_records = 0;  // records in the data chunks built, by type
  uint32_t audio_records = 0;
  uint32_t cc_records = 0;
  uint32_t xds_records = 0;
  uint32_t oversize_records = 0;
  uint32_t thumbs_records = 0;   // types 3 and 5
  uint32_t cc_pairs_field1 = 0;  // analog captions: pairs written, by field
  uint32_t cc_pairs_field2 = 0;
  std::vector<ty_caption_line> caption_pairs;  // ... and each with its picture's PTS, in order
  uint32_t video_subtypes[16] = {};            // video records by subtype
  uint32_t audio_subtypes[16] = {};
  uint32_t video_pes = 0;  // PES packets written
  uint32_t pictures = 0;
  uint32_t audio_packets = 0;
  uint32_t seq_ends = 0;  // sequence end codes inserted
  uint32_t gop_markers_cleared = 0;
  uint64_t first_video_pts = PTS_NONE;
  uint64_t first_audio_pts = PTS_NONE;
  bool audio_ac3 = false;
  uint64_t ty_offset = 0;  // file offset of the first chunk
  uint64_t file_size = 0;
  uint32_t ts_packets = 0;  // transport payload: packets laid into the chunks
};

// Writes the recording; false with a message in `error` when it cannot.
bool ty_write(const std::string& ts_path, const std::string& out_path,
              const ty_write_options& options, std::string* error,
              ty_write_summary* summary = nullptr);
