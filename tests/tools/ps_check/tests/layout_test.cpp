// Sector layout: a correct file and its statistics, then each kind of damage to sectors, pack
// headers, packet lengths, padding and the end sector, and the layouts tolerant mode accepts.
#include <gtest/gtest.h>

#include <functional>

#include "tests/tools/ps_check/tests/ps_fixture.h"

namespace {

// The tests build a correct stream in memory, run the checker over it and compare the report with
// what the fixture recorded while writing. Two tables drive the rest. Each damage entry edits a
// fresh copy of the file and names the sector where the error must appear; each foreign layout is
// checked twice, and must give its named error in strict mode but pass in tolerant mode with
// unchanged elementary streams. Sectors count from 0 and equal the index into the fixture's
// packets.
size_t count_packets(const our_stream& s, uint8_t id, bool stamped_only) {
  size_t n = 0;
  for (const fixture_packet& p : s.packets)
    if (p.plan.stream_id == id && (!stamped_only || p.plan.pts != NO_TIME)) ++n;
  return n;
}

TEST(PsCheckLayout, CorrectFilePassesWithItsStatistics) {
  our_stream s = build_our_stream();
  ps_report r = check(s.file);
  ASSERT_TRUE(r.ok()) << error_text(r);
  // The fixture's packet list leaves out the end sector, which counts as a sector but not as a
  // pack.
  EXPECT_EQ(r.sectors, s.packets.size() + 1);
  EXPECT_EQ(r.packs, s.packets.size());
  EXPECT_TRUE(r.end_code);
  EXPECT_EQ(r.mux_rate, FIXTURE_MUX_RATE);
  EXPECT_EQ(r.first_scr, 0);
  EXPECT_EQ(r.shared_scr_packs, 0u);
  // Maps each padding packet size to the number of sectors that have it; sectors without a padding
  // packet are not entered.
  std::map<uint32_t, uint32_t> padding;
  for (const fixture_packet& p : s.packets)
    if (p.padding) ++padding[static_cast<uint32_t>(p.padding)];
  EXPECT_EQ(r.padding_sizes, padding);

  // Holds references into the report and the fixture, so both must outlive the table.
  struct expect {
    const ps_stream_stats& got;
    uint8_t id;
    const bytes& es;
    size_t units;
    int64_t first_pts;
    uint8_t scale;
    uint32_t buffer;
  };
  // The same defaults that build_our_stream() used above, so the expected counts follow when they
  // change.
  fixture_options o;
  // With the default first DTS of 9000 the first picture is shown one picture later, at 12003, and
  // the audio starts 40 ms after that DTS, at 12600. Buffer sizes are in units of 1024 bytes for
  // scale 1 and 128 bytes for scale 0: 232 * 1024 = 237568 and 400 * 128 = 51200.
  const expect streams[] = {{r.video, VIDEO_STREAM_ID, s.video_es, o.pictures,
                             o.first_dts + PICTURE_TICKS, 1, 232 * 1024},
                            {r.ac3, PRIVATE_STREAM_1, s.audio_es, o.frames, o.first_dts + 3600, 0,
                             FIXTURE_AUDIO_UNITS * 128}};
  for (const expect& e : streams) {
    SCOPED_TRACE(testing::Message() << "stream 0x" << std::hex << int{e.id});
    EXPECT_EQ(e.got.packets, count_packets(s, e.id, false));
    EXPECT_EQ(e.got.stamps.size(), count_packets(s, e.id, true));
    EXPECT_EQ(e.got.payload_bytes, e.es.size());
    EXPECT_TRUE(e.got.es == e.es) << "extracted " << e.got.es.size() << " bytes, packed "
                                  << e.es.size();
    EXPECT_EQ(e.got.access_units, e.units);
    EXPECT_EQ(e.got.first_pts, e.first_pts);
    // Fatal, because the lines below index the first entry.
    ASSERT_EQ(e.got.pstd.size(), 1u);
    EXPECT_EQ(e.got.pstd[0].sector, s.sector_of(e.id, 0));
    EXPECT_EQ(e.got.pstd[0].scale, e.scale);
    EXPECT_EQ(e.got.pstd[0].size, e.buffer);
    // Every byte arrives before the first unit decodes, so the peak is the whole stream.
    EXPECT_EQ(e.got.max_occupancy, e.es.size());
    EXPECT_EQ(e.got.buffer_at_peak, e.buffer);
    EXPECT_EQ(e.got.late_packets + e.got.overflows + e.got.underflows + e.got.stamp_mismatches, 0u);
  }
  // Compares addresses: audio() must hand out the report's own AC-3 statistics, not a copy.
  EXPECT_EQ(r.audio(), &r.ac3);
}

TEST(PsCheckLayout, MpegAudioFilePasses) {
  our_stream s = build_our_stream({.frames = 20, .mpeg_audio = true});
  ps_report r = check(s.file);
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(r.audio(), &r.mpeg_audio);
  EXPECT_EQ(r.ac3.packets, 0u);
  EXPECT_TRUE(r.mpeg_audio.es == s.audio_es);
  EXPECT_EQ(r.mpeg_audio.access_units, 20u);
  EXPECT_EQ(r.mpeg_audio.stamp_mismatches, 0u);
  ASSERT_EQ(r.mpeg_audio.pstd.size(), 1u);
  EXPECT_EQ(r.mpeg_audio.pstd[0].size, FIXTURE_AUDIO_UNITS * 128u);
}

// Packs sharing an SCR deliver their bytes in no time: in our layout an error (the bytes arrive at
// the mux rate), in another muxer's only measured.
TEST(PsCheckLayout, PacksSharingAnScrComeBeforeTheBytesBeforeThem) {
  // A step of 0 gives every pack the SCR of the first one.
  our_stream s = build_our_stream({.scr_step = 0});
  ps_report ours = check(s.file);
  // The first pack has no predecessor and cannot be early. The many early packs still add up to a
  // single error.
  EXPECT_EQ(ours.early_packs, s.packets.size() - 1);
  ASSERT_EQ(ours.error_count, 1u) << error_text(ours);
  EXPECT_NE(ours.errors[0].find("before the previous pack has arrived"), std::string::npos)
      << ours.errors[0];
  ps_report other = check_program_stream(s.file, {.tolerant = true});
  ASSERT_TRUE(other.ok()) << error_text(other);
  // Ten packs with one SCR would give 9 sharing packs, as the first has none before it to share
  // with, but a run of 10, which includes the first.
  EXPECT_EQ(other.shared_scr_packs, s.packets.size() - 1);
  EXPECT_EQ(other.longest_scr_run, s.packets.size());
  bool noted = false;
  for (const std::string& n : other.notes) noted |= n.find("share the SCR") != std::string::npos;
  EXPECT_TRUE(noted);
}

// Sector offsets of the pack and PES header fields.
constexpr size_t PES = 14;
// The start code prefix and the stream id take 4 bytes, which puts the 16-bit length at sector
// offset 18.
constexpr size_t PES_LENGTH = PES + 4;

// Changes the declared length and leaves the packet's bytes alone, so the two disagree. The
// big-endian field is handled as one number to carry between its bytes: 0x0800 with delta -1
// becomes 0x07FF.
void add_to_pes_length(bytes& f, size_t sector, int delta) {
  uint8_t* b = f.data() + sector * SECTOR_SIZE + PES_LENGTH;
  int v = (b[0] << 8 | b[1]) + delta;
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}
// With no padding packet the PES packet reaches the sector end, so a length that is off by one
// misses that end by one byte.
size_t full_sector(const our_stream& s) {
  return s.find(VIDEO_STREAM_ID, [](const fixture_packet& p) { return p.padding == 0; });
}
// Twenty bytes leave room to put a 12-byte packet in front and still close the sector with a
// padding packet, whose header alone takes 6.
size_t padded_sector(const our_stream& s) {
  return s.find(VIDEO_STREAM_ID, [](const fixture_packet& p) { return p.padding >= 20; });
}
uint8_t& at(bytes& f, size_t sector, size_t offset) {
  return f[sector * SECTOR_SIZE + offset];
}

// The function edits a copy of the file and can look up sectors in the intact fixture. Where the
// edit changes the file size, the sector number is computed afterwards.
struct damage_case {
  const char* name;
  std::function<size_t(bytes&, const our_stream&)> damage;  // returns the sector to be named
  const char* error;
};

const damage_case DAMAGE[] = {
    {"one byte missing: not a whole number of sectors",
     [](bytes& f, const our_stream&) {
       f.erase(f.begin() + 2 * SECTOR_SIZE + 100);
       // Of n sectors less one byte, n - 1 are whole, so the division gives the index of the
       // 2047-byte rest.
       return static_cast<size_t>(f.size() / SECTOR_SIZE);
     },
     "the file ends with 2047 bytes, not a whole 2048-byte sector"},
    {"one byte missing: the next sector has no pack header",
     [](bytes& f, const our_stream&) {
       f.erase(f.begin() + 2 * SECTOR_SIZE + 100);
       // Sector 2 keeps its pack header, as the cut lies behind it. All later bytes move up by
       // one, so sector 3 now starts with the second byte of its header.
       return size_t{3};
     },
     "no pack header"},
    {"end sector missing",
     [](bytes& f, const our_stream&) {
       f.erase(f.end() - SECTOR_SIZE, f.end());
       // The error is expected at the last sector that remains.
       return static_cast<size_t>(f.size() / SECTOR_SIZE - 1);
     },
     "no end sector"},
    {"a sector after the end sector",
     [](bytes& f, const our_stream&) {
       f.insert(f.end(), f.begin() + SECTOR_SIZE, f.begin() + 2 * SECTOR_SIZE);
       return static_cast<size_t>(f.size() / SECTOR_SIZE - 1);
     },
     "2048 bytes follow the program end code"},
    {"five bytes after the end sector",
     [](bytes& f, const our_stream&) {
       f.insert(f.end(), 5, 0);
       // The five bytes form a partial sector, whose index equals the number of whole sectors
       // before it.
       return static_cast<size_t>(f.size() / SECTOR_SIZE);
     },
     "5 bytes follow the program end code"},
    {"end code in the middle of the file",
     [](bytes& f, const our_stream&) {
       bytes e = end_sector();
       std::copy(e.begin(), e.end(), f.begin() + 3 * SECTOR_SIZE);
       // Sector 3 is itself a valid end sector; the error belongs to the first sector behind it.
       return size_t{4};
     },
     "bytes follow the program end code"},
    {"non-zero byte after the end code",
     [](bytes& f, const our_stream&) {
       f.back() = 1;
       return static_cast<size_t>(f.size() / SECTOR_SIZE - 1);
     },
     "expected zeros after the end code"},
    {"pack start code damaged",
     [](bytes& f, const our_stream&) {
       // The last byte of the pack start code, 0xBA in a correct pack.
       at(f, 2, 3) = 0xBC;
       return size_t{2};
     },
     "no pack header"},
    {"MPEG-1 pack header",
     [](bytes& f, const our_stream&) {
       // The leading bits '0010' mark an MPEG-1 pack header, where MPEG-2 has '01'.
       at(f, 2, 4) = 0x21;
       return size_t{2};
     },
     "(an MPEG-1 pack header)"},
    {"SCR marker bit clear",
     [](bytes& f, const our_stream&) {
       // Bit 2 of this byte is a marker between two parts of the SCR base, so the SCR value itself
       // stays as it was.
       at(f, 2, 6) &= 0xFB;
       return size_t{2};
     },
     "SCR marker bit 2 is 0"},
    {"SCR extension 300",
     [](bytes& f, const our_stream&) {
       // The 9-bit extension is split: its top 2 bits end byte 8 and its low 7 bits lie above the
       // marker in byte 9. 2 * 128 + 0x2C = 300, one above the highest valid value.
       at(f, 2, 8) = static_cast<uint8_t>((at(f, 2, 8) & 0xFC) | 2);
       at(f, 2, 9) = 0x2C << 1 | 1;
       return size_t{2};
     },
     "SCR extension 300 is not below 300"},
    {"program_mux_rate marker bits clear",
     [](bytes& f, const our_stream&) {
       at(f, 2, 12) &= 0xFC;
       return size_t{2};
     },
     "program_mux_rate marker bits are not '11'"},
    {"program_mux_rate 0",
     [](bytes& f, const our_stream&) {
       at(f, 2, 10) = at(f, 2, 11) = 0;
       // The low two bits are the markers; they stay set so that the rate is the one thing wrong.
       at(f, 2, 12) = 3;
       return size_t{2};
     },
     "program_mux_rate is 0"},
    {"pack reserved bits clear",
     [](bytes& f, const our_stream&) {
       // The low three bits hold the pack stuffing length, which is 0 here, so the PES packet is
       // still found at offset 14.
       at(f, 2, 13) = 0x00;
       return size_t{2};
     },
     "pack header reserved bits are 0x00"},
    {"SCR decreasing",
     [](bytes& f, const our_stream& s) {
       // One 27 MHz tick below the SCR of the sector before is enough.
       set_scr(f, 3, s.packets[2].scr - 1);
       return size_t{3};
     },
     "is earlier than the previous pack's"},
    {"PES_packet_length one short in a full sector",
     [](bytes& f, const our_stream& s) {
       size_t k = full_sector(s);
       add_to_pes_length(f, k, -1);
       return static_cast<size_t>(k);
     },
     "1 bytes after the PES packet, too few for a padding packet"},
    {"PES_packet_length one past the sector end",
     [](bytes& f, const our_stream& s) {
       size_t k = full_sector(s);
       add_to_pes_length(f, k, 1);
       return static_cast<size_t>(k);
     },
     "runs 1 bytes past the sector end"},
    {"PES_packet_length 6 short: no padding packet behind it",
     [](bytes& f, const our_stream& s) {
       size_t k = full_sector(s);
       // Six bytes are just enough for a padding packet header, so this passes the size test of
       // the one-byte case and fails on the start code, as the bytes are payload.
       add_to_pes_length(f, k, -6);
       return static_cast<size_t>(k);
     },
     "expected a padding packet"},
    {"padding byte not 0xFF",
     [](bytes& f, const our_stream& s) {
       size_t k = padded_sector(s);
       // With 20 or more bytes of padding, of which 6 are header, the filling starts at least 14
       // bytes before the sector end, so this offset lies inside it.
       at(f, k, SECTOR_SIZE - 7) = 0x00;
       return static_cast<size_t>(k);
     },
     "padding byte is 0x00, expected 0xFF"},
    {"padding ends before the sector end",
     [](bytes& f, const our_stream& s) {
       size_t k = padded_sector(s);
       // The padding packet ends with the sector, so its start is counted back from there; byte 5
       // is the low byte of its length. A 20-byte packet has length 14, and 13 makes it end one
       // byte early.
       at(f, k, SECTOR_SIZE - s.packets[k].padding + 5) -= 1;
       return static_cast<size_t>(k);
     },
     "padding packet ends 1 bytes before the sector end"},
    {"padding runs past the sector end",
     [](bytes& f, const our_stream& s) {
       size_t k = padded_sector(s);
       at(f, k, SECTOR_SIZE - s.packets[k].padding + 5) += 1;
       return static_cast<size_t>(k);
     },
     "padding packet length"},
    {"stream id outside our format",
     [](bytes& f, const our_stream&) {
       // Still an id from MPEG's video range, so the checker must compare with the exact id and
       // not just the range.
       at(f, 2, PES + 3) = 0xE1;
       return size_t{2};
     },
     "stream id 0xE1 where the PES packet belongs"},
    {"padding packet where the PES packet belongs",
     [](bytes& f, const our_stream&) {
       at(f, 2, PES + 3) = PADDING_STREAM_ID;
       return size_t{2};
     },
     "padding packet where the PES packet belongs"},
};

TEST(PsCheckLayout, DamageIsFoundAndPlaced) {
  our_stream s = build_our_stream();
  for (const damage_case& c : DAMAGE) {
    // A fresh copy keeps one case's damage out of the next. Further errors are allowed, since one
    // damaged field can upset later checks.
    bytes f = s.file;
    size_t sector = c.damage(f, s);
    ps_report r = check(f);
    EXPECT_TRUE(error_at(r, sector, c.error)) << c.name;
  }
}

// Layouts of other muxers: rejected by name in our format, accepted when tolerant with the
// same elementary streams.
struct foreign_case {
  const char* name;
  std::function<bytes(const our_stream&)> make;
  // Must appear in strict mode; tolerant mode must report no error at all for the same bytes.
  const char* strict_error;
};

// The new sector must be exactly SECTOR_SIZE bytes long: a shorter one would leave old bytes
// behind it, a longer one would overwrite the next pack.
bytes with_sector(const our_stream& s, size_t k, const bytes& sector) {
  bytes f = s.file;
  std::copy(sector.begin(), sector.end(), f.begin() + static_cast<long>(k * SECTOR_SIZE));
  return f;
}

// The packet of sector k moved behind `before`, the sector completed with a padding packet.
bytes sector_with_first(const our_stream& s, size_t k, const bytes& before) {
  // Keeps the sector's SCR, so the arrival times stay those of the correct file.
  bytes sec = pack_header(s.packets[k].scr);
  append(sec, before);
  append(sec, pes_packet(s.packets[k].plan));
  // Must be at least 6, or the unsigned length below wraps. The callers ensure it with
  // padded_sector: 20 bytes of padding less a 12-byte system header leave 8.
  size_t left = SECTOR_SIZE - sec.size();
  // The length does not count the 6 header bytes: 8 bytes left give length 2, and the resize adds
  // those two as 0xFF.
  append(sec, {0, 0, 1, PADDING_STREAM_ID, static_cast<uint8_t>((left - 6) >> 8),
               static_cast<uint8_t>(left - 6)});
  sec.resize(SECTOR_SIZE, 0xFF);
  return sec;
}

const foreign_case FOREIGN[] = {
    {"system header after the pack header",
     [](const our_stream& s) {
       size_t k = padded_sector(s);
       // Twelve bytes in all, so the length field says 6.
       bytes sys = {0, 0, 1, 0xBB, 0, 6, 0x80, 0x01, 0x01, 0x04, 0xE1, 0xFF};
       return with_sector(s, k, sector_with_first(s, k, sys));
     },
     "system header (our format writes none)"},
    {"padding packet before the PES packet",
     [](const our_stream& s) {
       size_t k = padded_sector(s);
       bytes pad = {0, 0, 1, PADDING_STREAM_ID, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF};
       return with_sector(s, k, sector_with_first(s, k, pad));
     },
     "padding packet where the PES packet belongs"},
    {"no end sector",
     [](const our_stream& s) { return bytes(s.file.begin(), s.file.end() - SECTOR_SIZE); },
     "no end sector"},
};

TEST(PsCheckLayout, TolerantModeAcceptsOtherLayouts) {
  our_stream s = build_our_stream();
  for (const foreign_case& c : FOREIGN) {
    bytes f = c.make(s);
    ps_report strict = check(f);
    EXPECT_TRUE(has_error(strict, c.strict_error))
        << c.name << ": expected \"" << c.strict_error << "\", got:\n"
        << error_text(strict);
    ps_report tolerant = check(f, {.tolerant = true});
    EXPECT_TRUE(tolerant.ok()) << c.name << ":\n" << error_text(tolerant);
    // Compared with the source streams, so a packet skipped along with the foreign part would show
    // up here.
    EXPECT_TRUE(tolerant.video.es == s.video_es) << c.name;
    EXPECT_TRUE(tolerant.ac3.es == s.audio_es) << c.name;
  }
}

}  // namespace
