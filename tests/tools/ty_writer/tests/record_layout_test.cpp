// The records of a plain recording of every committed transport stream: they carry the source's
// video and audio byte for byte, are cut where the layout says, fill the chunks as the format
// lays them out, and carry times that follow the PES time stamps; both header forms hold the
// same records.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/tools/ty_writer/tests/ty_scan.h"
#include "tests/tools/ty_writer/tests/writer_fixture.h"

namespace {

struct stream_case {
  const char* name;
  const char* ts;
  const char* m2v;
  const char* audio;
  uint8_t audio_subtype;  // 9 AC-3, 3 MPEG audio
};

const stream_case STREAMS[] = {
    {"sd_ac3", "sd_ac3.ts", "sd.m2v", "ac3_48k.ac3", 9},
    {"hd_ac3", "hd_ac3.ts", "hd.m2v", "ac3_48k.ac3", 9},
    {"pal_mp2", "pal_mp2.ts", "pal.m2v", "mp2_48k.mp2", 3},
    {"sd_ac3_44k", "sd_ac3_44k.ts", "sd.m2v", "ac3_44k.ac3", 9},
    {"sd_mp2", "sd_mp2.ts", "sd.m2v", "mp2_48k.mp2", 3},
};

void PrintTo(const stream_case& c, std::ostream* os) {
  *os << c.name;
}

// Each stream is written once per header form.
const recording& recording_of(const stream_case& s, bool long_header) {
  static std::map<std::string, recording> cache;
  std::string key = std::string(s.ts) + (long_header ? "/long" : "/short");
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  ty_write_options o;
  o.long_header = long_header;
  return cache[key] = write_scanned(s.ts, o);
}

bool starts_with(const std::string& p, std::initializer_list<uint8_t> code) {
  size_t i = 0;
  for (uint8_t b : code)
    if (i >= p.size() || uint8_t(p[i++]) != b) return false;
  return true;
}

uint64_t timestamp_at(const std::string& p, size_t i) {
  auto b = [&](size_t k) { return uint64_t(uint8_t(p[i + k])); };
  return ((b(0) >> 1) & 7) << 30 | b(1) << 22 | (b(2) >> 1) << 15 | b(3) << 7 | b(4) >> 1;
}

// The record time the layout gives a PES packet: of its DTS when it has one, else its PTS.
bool pes_time(const std::string& pes, uint64_t* ns) {
  uint8_t flags = uint8_t(pes[7]) >> 6;
  if (!(flags & 2)) return false;
  uint64_t t = timestamp_at(pes, flags == 3 ? 14 : 9);
  *ns = DEFAULT_TIME_BASE_NS + t * 100000 / 9;
  return true;
}

class RecordLayout : public testing::TestWithParam<stream_case> {};

TEST_P(RecordLayout, CarriesTheSourceStreams) {
  const stream_case& s = GetParam();
  const recording& r = recording_of(s, false);
  EXPECT_EQ(first_difference(read_media(s.m2v), scan_video_es(r.chunks)), "")
      << s.name << ": video records against " << s.m2v;
  std::vector<std::string> packets = scan_audio_packets(r.chunks);
  EXPECT_EQ(first_difference(read_media(s.audio), pes_payloads(packets)), "")
      << s.name << ": audio records, less their own PES headers, against " << s.audio;
  EXPECT_EQ(packets.size(), r.summary.audio_packets) << s.name;
}

TEST_P(RecordLayout, FillsChunksAsTheFormatSays) {
  const stream_case& s = GetParam();
  const recording& r = recording_of(s, false);
  ASSERT_EQ(r.bytes.size() % TY_CHUNK, 0u) << s.name;
  ASSERT_EQ(r.chunks.size(), r.summary.chunks) << s.name;
  for (size_t n = 0; n < r.chunks.size(); ++n) {
    const scan_chunk& c = r.chunks[n];
    ASSERT_FALSE(c.master || c.garbage || c.long_form) << s.name << " chunk " << n;
    EXPECT_EQ(c.count, c.records.size()) << s.name << " chunk " << n;
    int32_t seq = -1;
    for (size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_TRUE(c.records[i].fits) << s.name << " chunk " << n << " record " << i;
      if (seq < 0 && c.records[i].type == 0xE0 && c.records[i].subtype == 7) seq = int32_t(i);
    }
    EXPECT_EQ(c.seq_index, seq) << s.name << " chunk " << n << ": sequence-header index";
    EXPECT_TRUE(c.zero_tail) << s.name << " chunk " << n << ": bytes behind offset "
                             << c.payload_end << " are not zero";
  }
}

// Video records start with the start code their subtype names; a picture record's subtype is
// its picture_coding_type; every picture record is followed by a closed caption record and
// every I picture record by an XDS record after that; continuation records open a chunk.
TEST_P(RecordLayout, CutsVideoAtStartCodes) {
  const stream_case& s = GetParam();
  const recording& r = recording_of(s, false);
  for (size_t n = 0; n < r.chunks.size(); ++n)
    for (size_t i = 1; i < r.chunks[n].records.size(); ++i)
      EXPECT_FALSE(r.chunks[n].records[i].subtype == 2 && r.chunks[n].records[i].type == 0xE0)
          << s.name << " chunk " << n << " record " << i << ": CONT inside a chunk";
  std::vector<scan_record> recs = joined_records(r.chunks);
  uint32_t pictures = 0, i_pictures = 0, cc = 0, xds = 0;
  for (size_t i = 0; i < recs.size(); ++i) {
    const scan_record& x = recs[i];
    const std::string& p = x.payload;
    std::string where = std::string(s.name) + " record " + std::to_string(i);
    if (x.type == 1) ++cc;
    if (x.type == 2) ++xds;
    if (x.type == 0xC0) {
      EXPECT_EQ(x.subtype, s.audio_subtype) << where;
      EXPECT_TRUE(starts_with(p, {0, 0, 1, uint8_t(s.audio_subtype == 9 ? 0xBD : 0xC0)})) << where;
    }
    if (x.type != 0xE0) continue;
    switch (x.subtype) {
      case 6:
        EXPECT_TRUE(starts_with(p, {0, 0, 1, 0xE0})) << where;
        EXPECT_EQ(p.size(), 9u + uint8_t(p[8])) << where << ": PES HDR is the whole header";
        break;
      case 7:
        EXPECT_TRUE(starts_with(p, {0, 0, 1, 0xB3})) << where;
        break;
      case 0xC:
        EXPECT_TRUE(starts_with(p, {0, 0, 1, 0xB8})) << where;
        break;
      case 8:
      case 0xA:
      case 0xB: {
        ++pictures;
        EXPECT_TRUE(starts_with(p, {0, 0, 1, 0x00})) << where;
        int coding_type = (uint8_t(p[5]) >> 3) & 7;
        EXPECT_EQ(x.subtype, coding_type == 1 ? 8 : coding_type == 2 ? 0xA : 0xB) << where;
        ASSERT_LT(i + 1, recs.size());
        EXPECT_EQ(recs[i + 1].type, 1) << where << ": caption record after the picture";
        if (x.subtype == 8) {
          ++i_pictures;
          ASSERT_LT(i + 2, recs.size());
          EXPECT_EQ(recs[i + 2].type, 2) << where << ": XDS record after the I picture";
        }
        break;
      }
      default:
        ADD_FAILURE() << where << ": video subtype " << int(x.subtype);
    }
  }
  EXPECT_EQ(pictures, r.summary.pictures) << s.name;
  EXPECT_EQ(cc, pictures) << s.name;
  EXPECT_EQ(xds, i_pictures) << s.name;
  EXPECT_EQ(xds, r.summary.xds_records) << s.name;
}

// A PES packet's records carry the time of its DTS (else PTS); records in between carry the
// latest time of their stream.
TEST_P(RecordLayout, TimesFollowTheTimeStamps) {
  const stream_case& s = GetParam();
  const recording& r = recording_of(s, false);
  uint64_t video_time = DEFAULT_TIME_BASE_NS;
  std::vector<scan_record> recs = joined_records(r.chunks);
  for (size_t i = 0; i < recs.size(); ++i) {
    const scan_record& x = recs[i];
    std::string where = std::string(s.name) + " record " + std::to_string(i);
    if (x.type == 0xC0) {
      uint64_t t;
      ASSERT_TRUE(pes_time(x.payload, &t)) << where;
      EXPECT_EQ(x.time, t) << where;
      continue;
    }
    if (x.type == 0xE0 && x.subtype == 6) pes_time(x.payload, &video_time);
    EXPECT_EQ(x.time, video_time) << where;
  }
}

// The long form (little-endian count and index, bit 7 of byte 3 set) holds the same records.
TEST_P(RecordLayout, HeaderFormsHoldTheSameRecords) {
  const stream_case& s = GetParam();
  const recording& a = recording_of(s, false);
  const recording& b = recording_of(s, true);
  ASSERT_EQ(a.chunks.size(), b.chunks.size()) << s.name;
  for (size_t n = 0; n < a.chunks.size(); ++n) {
    const scan_chunk& x = a.chunks[n];
    const scan_chunk& y = b.chunks[n];
    EXPECT_TRUE(y.long_form) << s.name << " chunk " << n;
    uint32_t index = y.seq_index < 0 ? 0xFFFF : 0x8000 | uint32_t(y.seq_index);
    EXPECT_EQ(y.bytes.substr(0, 4),
              std::string({char(y.count), char(y.count >> 8), char(index), char(index >> 8)}))
        << s.name << " chunk " << n;
    EXPECT_EQ(x.seq_index, y.seq_index) << s.name << " chunk " << n;
    EXPECT_EQ(x.bytes.substr(4), y.bytes.substr(4)) << s.name << " chunk " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(CommittedStreams, RecordLayout, testing::ValuesIn(STREAMS),
                         [](const testing::TestParamInfo<stream_case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
