// TY-style video appends: a record that begins with the start code behind a PES header has the
// header cut away before its other bytes go in, with nothing moved; a record that begins a
// picture ends the one in front before its other bytes go in; and the units cut are the same as
// when the whole record goes in at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "demux/es_stream.h"
#include "demux/video.h"
#include "tests/demux/es_harness.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

constexpr uint16_t VIDEO_PID = 0x100;

// The records a TY recording holds of the video: each PES header alone, then its payload in
// records of up to `piece` bytes.
std::vector<std::vector<uint8_t>> ty_records(const std::vector<pes_packet>& packets, size_t piece) {
  std::vector<std::vector<uint8_t>> records;
  for (const pes_packet& p : packets) {
    auto payload = p.bytes.begin() + p.header_len;
    records.emplace_back(p.bytes.begin(), payload);
    for (auto at = payload; at < p.bytes.end();) {
      auto end = at + std::min<long>(static_cast<long>(piece), p.bytes.end() - at);
      records.emplace_back(at, end);
      at = end;
    }
  }
  return records;
}

void append_whole(const std::vector<uint8_t>& record) {
  es_append(vstream, record.data(), static_cast<uint32_t>(record.size()));
  video_process();
}

void append_by_video_append(const std::vector<uint8_t>& record) {
  video_append(record.data(), static_cast<uint32_t>(record.size()));
}

using append_fn = void (*)(const std::vector<uint8_t>&);

std::vector<delivery> pictures_of(const std::vector<std::vector<uint8_t>>& records,
                                  append_fn append) {
  es_harness h(INPUT_TY);
  for (const std::vector<uint8_t>& record : records) append(record);
  return h.video;
}

struct media_case {
  const char* ts;
  size_t piece;  // bytes of a payload record
};

const media_case MEDIA[] = {
    {"sd_ac3.ts", 4000},
    {"hd_ac3.ts", 65000},
    {"pal_mp2.ts", 1000},
};

TEST(VideoAppend, CutsTheSamePicturesAsTheWholeRecord) {
  for (const media_case& c : MEDIA) {
    auto records = ty_records(read_pes_packets(media_path(c.ts), VIDEO_PID), c.piece);
    std::vector<delivery> whole = pictures_of(records, append_whole);
    std::vector<delivery> by_video_append = pictures_of(records, append_by_video_append);
    ASSERT_GT(whole.size(), 10u) << c.ts;
    ASSERT_EQ(by_video_append.size(), whole.size()) << c.ts;
    auto offered = [](const std::vector<delivery>& d) {
      return std::count_if(d.begin(), d.end(), [](const delivery& u) { return u.storage_offered; });
    };
    // Each picture goes with only the next record's start code held behind it.
    EXPECT_EQ(offered(by_video_append), static_cast<long>(whole.size())) << c.ts;
    for (size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(first_difference(by_video_append[i].bytes, whole[i].bytes), -1)
          << c.ts << " picture " << i;
      EXPECT_EQ(by_video_append[i].bytes.size(), whole[i].bytes.size()) << c.ts << " picture " << i;
      EXPECT_EQ(by_video_append[i].pts, whole[i].pts) << c.ts << " picture " << i;
      EXPECT_EQ(by_video_append[i].dts, whole[i].dts) << c.ts << " picture " << i;
    }
  }
}

// A picture record longer than the picture held in front of its PES header: stripped after the
// whole record went in, the header would have the picture in front moved over it. The start code
// alone strips the header and ends the picture in front, which goes as it was held, with only
// that start code held behind it.
TEST(VideoAppend, TheHeaderGoesAndThePictureInFrontWithIt) {
  std::vector<pes_packet> packets = read_pes_packets(media_path("sd_ac3.ts"), VIDEO_PID);
  ASSERT_GE(packets.size(), 2u);
  es_harness h(INPUT_TY);
  append_by_video_append({packets[0].bytes.begin(), packets[0].bytes.end()});
  ASSERT_TRUE(vstream.locked);
  std::vector<uint8_t> front(vstream.buf, vstream.buf + vstream.idx_end);
  append_by_video_append(make_pes_header(0xE0, packets[1].pts, 0, 0));
  size_t delivered = h.video.size();
  std::vector<uint8_t> record(front.size() + 1000, 0x55);
  record[0] = record[1] = 0;
  record[2] = 1;
  record[3] = 0;  // a picture start code
  append_by_video_append(record);
  ASSERT_EQ(h.video.size(), delivered + 1);
  EXPECT_EQ(first_difference(h.video.back().bytes, front), -1);
  EXPECT_EQ(h.video.back().bytes.size(), front.size());
  EXPECT_TRUE(h.video.back().storage_offered);
  std::vector<uint8_t> held(vstream.buf, vstream.buf + vstream.idx_end);
  EXPECT_EQ(held, record);
}

}  // namespace
