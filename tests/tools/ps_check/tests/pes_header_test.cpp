// PES header syntax: time stamp fields, flags our format leaves clear, the P-STD extension,
// header data length and stuffing.
#include <gtest/gtest.h>

#include <functional>

#include "tests/tools/ps_check/tests/ps_fixture.h"

namespace {

// Byte 6 holds the leading '10' and the scrambling bits, and byte 7 (FLAGS + 1) says which
// optional fields follow.
constexpr size_t FLAGS = 14 + 6;  // sector offsets: PES header byte 6, 7 and 8
constexpr size_t HEADER_DATA_LENGTH = 14 + 8;
// The fields have a fixed order, so their offsets depend on those present. With both stamps the
// PTS is at FIELDS, the DTS at FIELDS + 5 and the extension at FIELDS + 10.
constexpr size_t FIELDS = 14 + 9;  // first optional field

// The fixture gives a DTS only to video packets in which a picture begins, and always with a PTS.
// A packet chosen here thus has ten bytes of stamps.
bool stamped_video(const fixture_packet& p) {
  return p.plan.dts != NO_TIME;
}
bool stamped_audio(const fixture_packet& p) {
  return p.plan.pts != NO_TIME;
}
// 40 bytes hold the 33 stuffing bytes of the largest case and leave 7, still enough for a padding
// packet. With less than 6 left over, make_sector would add stuffing of its own and change the
// count under test.
bool roomy_video(const fixture_packet& p) {
  return p.padding >= 40;
}

struct header_case {
  const char* name;
  // Damages the fixture and returns the sector the error must name.
  std::function<size_t(our_stream&)> damage;
  const char* error;
};

// Damage in place: `edit` gets the sector's bytes.
std::function<size_t(our_stream&)> edit_sector(bool (*pick)(const fixture_packet&), uint8_t id,
                                               std::function<void(uint8_t*)> edit) {
  // Captured by value, since the returned function runs long after this call has ended. The edit
  // touches finished bytes only: lengths and plan stay as they were, so exactly one field becomes
  // wrong.
  return [=](our_stream& s) {
    size_t k = s.find(id, pick);
    edit(s.file.data() + k * SECTOR_SIZE);
    return k;
  };
}
// Damage by rebuilding the sector from an edited description.
std::function<size_t(our_stream&)> rebuild_sector(bool (*pick)(const fixture_packet&), uint8_t id,
                                                  std::function<void(pes_plan&)> edit) {
  // Fits damage that adds or removes header fields. Without a PTS in the plan, for example,
  // pes_packet leaves out its five bytes and clears flag 0x80, which a byte edit could not do
  // without moving the rest.
  return [=](our_stream& s) {
    size_t k = s.find(id, pick);
    s.rebuild(k, edit);
    return k;
  };
}
// Only the first packet of each stream has this set in a freshly built fixture.
bool first_packet(const fixture_packet& p) {
  return p.plan.pstd;
}

// The byte edits rely on the field order. The DTS marker case changes the last of ten stamp bytes,
// and a header data length of 5 ends 5 bytes before those ten do. The extension cases write at
// FIELDS + 10 and + 11, so they need a first video packet that carries both stamps.
const header_case CASES[] = {
    {"DTS without PTS",
     rebuild_sector(stamped_video, VIDEO_STREAM_ID, [](pes_plan& p) { p.pts = NO_TIME; }),
     "DTS without PTS (PTS_DTS_flags '01' is forbidden)"},
    {"PTS marker bit clear",
     edit_sector(stamped_video, VIDEO_STREAM_ID, [](uint8_t* b) { b[FIELDS + 2] &= 0xFE; }),
     "PTS marker bit 2 is 0"},
    {"DTS marker bit clear",
     edit_sector(stamped_video, VIDEO_STREAM_ID, [](uint8_t* b) { b[FIELDS + 9] &= 0xFE; }),
     "DTS marker bit 3 is 0"},
    {"lone PTS with the prefix of a PTS followed by a DTS",
     edit_sector(stamped_audio, PRIVATE_STREAM_1,
                 [](uint8_t* b) { b[FIELDS] = static_cast<uint8_t>(0x30 | (b[FIELDS] & 0x0F)); }),
     "PTS prefix 0x3, expected 0x2"},
    {"header stuffing byte not 0xFF",
     [](our_stream& s) {
       size_t k = s.find(VIDEO_STREAM_ID, roomy_video);
       // The rebuild must come before the edit, because it writes the sector anew and the stuffing
       // does not exist until then.
       s.rebuild(k, [](pes_plan& p) { p.stuffing = 3; });
       uint8_t* b = s.file.data() + k * SECTOR_SIZE;
       // Stuffing closes the header data, so its last byte is found from the data length. With two
       // stamps and 3 stuffing bytes the length is 13 and the byte lies at sector offset 23 + 13 -
       // 1 = 35.
       b[FIELDS + b[HEADER_DATA_LENGTH] - 1] = 0x00;
       return k;
     },
     "PES header stuffing byte is 0x00, expected 0xFF"},
    {"33 stuffing bytes",
     rebuild_sector(roomy_video, VIDEO_STREAM_ID, [](pes_plan& p) { p.stuffing = 33; }),
     "33 stuffing bytes in the PES header, at most 32 are allowed"},
    {"ESCR flag set",
     edit_sector(stamped_video, VIDEO_STREAM_ID, [](uint8_t* b) { b[FLAGS + 1] |= 0x20; }),
     "ESCR_flag is set"},
    {"ES rate flag set",
     edit_sector(stamped_video, VIDEO_STREAM_ID, [](uint8_t* b) { b[FLAGS + 1] |= 0x10; }),
     "ES_rate_flag is set"},
    {"trick mode flag set",
     edit_sector(stamped_audio, PRIVATE_STREAM_1, [](uint8_t* b) { b[FLAGS + 1] |= 0x08; }),
     "DSM_trick_mode_flag is set"},
    {"copy info flag set",
     edit_sector(stamped_audio, PRIVATE_STREAM_1, [](uint8_t* b) { b[FLAGS + 1] |= 0x04; }),
     "additional_copy_info_flag is set"},
    {"CRC flag set",
     edit_sector(stamped_audio, PRIVATE_STREAM_1, [](uint8_t* b) { b[FLAGS + 1] |= 0x02; }),
     "PES_CRC_flag is set"},
    {"scrambled", edit_sector(stamped_video, VIDEO_STREAM_ID, [](uint8_t* b) { b[FLAGS] |= 0x10; }),
     "PES_scrambling_control is 1"},
    {"MPEG-1 PES header",
     edit_sector(stamped_video, VIDEO_STREAM_ID, [](uint8_t* b) { b[FLAGS] = 0x0F; }),
     "PES header does not begin with '10'"},
    {"header data length shorter than its fields",
     edit_sector(stamped_video, VIDEO_STREAM_ID, [](uint8_t* b) { b[HEADER_DATA_LENGTH] = 5; }),
     "PES_header_data_length ends 5 bytes before the fields its flags announce"},
    {"extension flags other than P-STD only",
     edit_sector(first_packet, VIDEO_STREAM_ID, [](uint8_t* b) { b[FIELDS + 10] = 0x10; }),
     "PES_extension flags 0x10, expected 0x1E"},
    {"P-STD field without its '01'",
     edit_sector(first_packet, VIDEO_STREAM_ID, [](uint8_t* b) { b[FIELDS + 11] &= 0x3F; }),
     "P-STD field does not begin with '01'"},
    {"video P-STD in 128-byte units",
     rebuild_sector(first_packet, VIDEO_STREAM_ID, [](pes_plan& p) { p.pstd_scale = 0; }),
     "P-STD_buffer_scale 0 for a video stream"},
    {"P-STD size 0",
     rebuild_sector(first_packet, PRIVATE_STREAM_1, [](pes_plan& p) { p.pstd_units = 0; }),
     "P-STD_buffer_size is 0"},
    {"first packet of a stream without P-STD",
     rebuild_sector(first_packet, PRIVATE_STREAM_1, [](pes_plan& p) { p.pstd = false; }),
     "the first packet of stream 0xBD carries no P-STD_buffer field"},
};

// The fixture is built again for each case, because the damage changes the stream itself, plans
// included.
TEST(PsCheckPesHeader, DamageIsFoundAndPlaced) {
  for (const header_case& c : CASES) {
    our_stream s = build_our_stream();
    size_t k = c.damage(s);
    std::string want = c.error;
    ps_report r = check(s.file);
    EXPECT_TRUE(error_at(r, k, want)) << c.name;
  }
}

// The fixture sends one P-STD field per stream, so a second one in a later video packet must
// appear as a second entry with its own sector and size. The packet found must not be the stream's
// first, or there would still be one entry.
TEST(PsCheckPesHeader, EveryPStdFieldIsRecordedAsSent) {
  our_stream s = build_our_stream();
  size_t k = s.find(VIDEO_STREAM_ID, roomy_video);
  s.rebuild(k, [](pes_plan& p) {
    // The three bytes of the extension come out of the padding, of which this packet has at least
    // 40. The scale stays at the video value 1, so the size is 1856 * 1024 = 1900544 bytes.
    p.pstd = true;
    p.pstd_units = 1856;
  });
  ps_report r = check(s.file);
  ASSERT_TRUE(r.ok()) << error_text(r);
  ASSERT_EQ(r.video.pstd.size(), 2u);
  EXPECT_EQ(r.video.pstd[1].sector, k);
  EXPECT_EQ(r.video.pstd[1].size, 1856u * 1024);
}

}  // namespace
