// Chunk scanning on hand-built recordings: tar headers, master chunks and segments, junk and
// garbage chunks, short files, time continuity, and what -n counts.
#include <gtest/gtest.h>

#include <cstring>

#include "common/bytes.h"
#include "common/diag.h"
#include "demux/es_stream.h"
#include "demux_ty/chunk_scan.h"
#include "demux_ty/ty_driver.h"
#include "demux_ty/ty_record.h"
#include "tests/demux_ty/ty_fixture.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

constexpr uint64_t SECOND = 1000000000ULL;

// Runs discovery's unit of work over the whole file with `flags`; returns what it printed.
std::string scan_all(ty_fixture& f, uint32_t flags, uint32_t* chunks = nullptr) {
  // The flags are added to those already set, not put in their place.
  debug_flags_scope scoped_flags(diag.debug_flags | flags);
  stderr_capture err;
  // Counts the calls that returned true. Skipped chunks count as well: the segmented recording
  // gives 24 for its 24 chunks.
  uint32_t n = 0;
  while (scan_chunk(f.cfg.in_fd)) ++n;
  if (chunks) *chunks = n;
  return err.text();
}

// A tar header for `name` holding `size` bytes, GNU magic unless `posix`.
std::vector<uint8_t> tar_header(const char* name, uint32_t size, bool posix = false) {
  // The size is stored at offset 124 as eleven octal digits and a NUL, so 3000 becomes
  // 00000005670. The magic takes 8 bytes at offset 257. The POSIX literal is split because "\000"
  // in one piece would be a single NUL instead of a NUL and two zeros.
  std::vector<uint8_t> h(512, 0);
  std::memcpy(h.data(), name, std::strlen(name));
  std::snprintf(reinterpret_cast<char*>(h.data()) + 124, 12, "%011o", size);
  std::memcpy(h.data() + 257,
              posix ? "ustar\0"
                      "00"
                    : "ustar  ",
              8);
  return h;
}

// skip is the expected result of tar_skip_len: the bytes in front of the TY data, or -1 when there
// is nothing it can skip.
struct tar_case {
  const char* name;
  std::vector<std::pair<const char*, uint32_t>> members;  // name, size
  bool posix;
  int64_t skip;
};

// In the first case the skip is a header of 512 bytes, 3000 bytes of metadata padded to 3072, and
// the second header of 512, together 4096. When the first member is not showing.xml, only its own
// 512 bytes go.
TEST(TarSkip, WhereTheTyDataStarts) {
  const tar_case cases[] = {
      {"showing.xml of 3000 bytes, then the TY member",
       {{"showing.xml", 3000}, {"rec.ty", 999999}},
       false,
       4096},
      {"another first member loses only its header", {{"rec.ty", 999999}}, false, 512},
      {"POSIX magic is not recognised", {{"showing.xml", 3000}, {"rec.ty", 9}}, true, -1},
      {"empty member", {{"showing.xml", 0}}, false, -1},
      {"metadata larger than a chunk", {{"showing.xml", 200000}}, false, -1},
  };
  for (const tar_case& c : cases) {
    std::vector<uint8_t> chunk;
    for (auto [name, size] : c.members) {
      std::vector<uint8_t> h = tar_header(name, size, c.posix);
      chunk.insert(chunk.end(), h.begin(), h.end());
      // Only the metadata member gets a body, rounded up to whole 512-byte blocks. A size that a
      // chunk cannot hold gets none, since the header alone has to settle that case.
      if (std::strcmp(name, "showing.xml") == 0 && size < CHUNK_SIZE)
        chunk.resize(chunk.size() + (size + 511) / 512 * 512, 'x');
    }
    // tar_skip_len takes a bare pointer without a length, so the buffer is made a full chunk.
    chunk.resize(CHUNK_SIZE, 0);
    EXPECT_EQ(tar_skip_len(chunk.data()), c.skip) << c.name;
  }
  // A size field of blanks holds no octal digit, and the header is refused like the other unusable
  // ones.
  std::vector<uint8_t> no_digits = tar_header("showing.xml", 1);
  std::memset(no_digits.data() + 124, ' ', 12);
  no_digits.resize(CHUNK_SIZE, 0);
  EXPECT_EQ(tar_skip_len(no_digits.data()), -1);
}

// An archive: showing.xml of 3000 bytes, then a member of three chunks timed 1, 2 and 3 s.
std::vector<uint8_t> archive() {
  // The second header starts at 3584 and the TY data at 4096, so the chunks do not lie on
  // multiples of CHUNK_SIZE in the file.
  std::vector<uint8_t> file = tar_header("showing.xml", 3000);
  file.resize(file.size() + 3072, 'x');
  std::vector<uint8_t> member = tar_header("rec.ty", 3 * CHUNK_SIZE);
  file.insert(file.end(), member.begin(), member.end());
  for (uint64_t t : {1, 2, 3}) {
    chunk_bytes c = cc_chunk(t * SECOND);
    file.insert(file.end(), c.begin(), c.end());
  }
  return file;
}

// Chunk numbers count from the start of the TY data: the chunk at byte 4096 is chunk 0.
TEST(TarSkip, ArchiveChunksStartBehindTheHeaders) {
  std::vector<uint8_t> file = archive();
  ASSERT_EQ(file.size(), 4096 + 3 * CHUNK_SIZE);
  ty_fixture f(file);
  std::string text = scan_all(f, DBG_r | DBG_T);
  EXPECT_NE(text.find("Skipping tar data\n"), std::string::npos);
  for (const char* line : {"Chunk 0 Record 0 Type 0/1 2  Timestamp: 0:01 (1000000000)\n",
                           "Chunk 1 Record 0 Type 0/1 2  Timestamp: 0:02 (2000000000)\n",
                           "Chunk 2 Record 0 Type 0/1 2  Timestamp: 0:03 (3000000000)\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

// With two chunks skipped, the one timed 3 s is the first to be read and is printed as chunk 0, so
// numbering begins after the skip.
TEST(TarSkip, SkipCountsChunksOfTheTyData) {
  std::vector<uint8_t> file = archive();
  ty_fixture f(file);
  f.cfg.skip_count = 2;
  ty_skip_start(f.cfg);
  std::string text = scan_all(f, DBG_r | DBG_T);
  EXPECT_NE(text.find("Chunk 0 Record 0 Type 0/1 2  Timestamp: 0:03 (3000000000)\n"),
            std::string::npos)
      << text;
}

// Chunks 0-9 plain, a master at 10 announcing 8, chunks 11-19, a master at 20, chunks 21-23.
std::vector<chunk_bytes> segmented() {
  // Chunk i is timed i + 1 seconds, so the times keep rising by small steps across the masters.
  std::vector<chunk_bytes> chunks;
  for (uint32_t i = 0; i < 24; ++i)
    chunks.push_back(i == 10 || i == 20 ? master_chunk_of(8) : cc_chunk((i + 1) * SECOND));
  return chunks;
}

struct scan_case {
  const char* name;
  std::vector<chunk_bytes> chunks;
  std::vector<const char*> present;
  std::vector<const char*> absent;
  uint32_t chunk_count;
};

// The master at 10 announces 8 chunks, which reaches up to 18. Chunk 17 is still read, 18 is
// dropped as junk, and 19, between the segment and the next master, is dropped as expected junk. A
// claim of 0x1000 records is reported as garbage, but 0xFFFF passes silently as an empty chunk.
// Skipped chunks keep their numbers, so the chunk behind them is chunk 2.
TEST(ChunkScan, SegmentsJunkAndGarbage) {
  const scan_case cases[] = {
      {"segment of a master chunk",
       segmented(),
       {"Skipping junk payload chunk: 9\n", "Skipping master chunk.  Segment len: 8\n",
        "Chunk 11 Record 0", "Chunk 17 Record 0", "Skipping junk payload chunk: 18\n",
        "Skipping junk payload chunk: 19(expected)\n", "Chunk 21 Record 0"},
       {"Chunk 9 Record", "Chunk 18 Record", "Chunk 19 Record", "Keeping"},
       24},
      {"last chunk of the segment kept before the next master",
       [] {
         std::vector<chunk_bytes> c = segmented();
         // A master in place of chunk 18 ends the segment early. Chunk 17 now stands directly
         // before a master, as chunk 9 does, but it belongs to an announced segment and is kept.
         c[18] = master_chunk_of(8);
         return c;
       }(),
       {"Keeping payload chunk: 17\n", "Chunk 17 Record 0"},
       {"Skipping junk payload chunk: 17"},
       24},
      {"garbage chunk",
       {cc_chunk(SECOND), claiming_chunk(0x1000), cc_chunk(2 * SECOND)},
       {"Garbage chunk at 1: Claims 4096 TY records\n", "Chunk 2 Record 0"},
       {"Chunk 1 Record"},
       3},
      {"empty chunk",
       {cc_chunk(SECOND), claiming_chunk(0xFFFF), cc_chunk(2 * SECOND)},
       {"Chunk 2 Record 0"},
       {"Chunk 1 Record", "Garbage"},
       3},
      {"all-zero chunk",
       {cc_chunk(SECOND), chunk_bytes(CHUNK_SIZE, 0), cc_chunk(2 * SECOND)},
       {"Chunk 2 Record 0"},
       {"Chunk 1 Record"},
       3},
  };
  for (const scan_case& c : cases) {
    ty_fixture f(file_of(c.chunks));
    uint32_t n = 0;
    std::string text = scan_all(f, DBG_r, &n);
    EXPECT_EQ(n, c.chunk_count) << c.name;
    for (const char* s : c.present)
      EXPECT_NE(text.find(s), std::string::npos) << c.name << ": " << s;
    for (const char* s : c.absent)
      EXPECT_EQ(text.find(s), std::string::npos) << c.name << ": " << s;
  }
}

// A partial chunk at the end does not count: 2 * CHUNK_SIZE + 5000 bytes give 2, and 1000 bytes
// give 0.
TEST(ChunkScan, ShortFilesEndAfterTheirLastWholeChunk) {
  for (size_t bytes :
       {size_t{0}, size_t{1000}, size_t{CHUNK_SIZE}, size_t{2 * CHUNK_SIZE + 5000}}) {
    std::vector<uint8_t> file =
        file_of({cc_chunk(SECOND), cc_chunk(2 * SECOND), cc_chunk(3 * SECOND)});
    file.resize(bytes);
    ty_fixture f(file);
    uint32_t n = 0;
    scan_all(f, 0, &n);
    EXPECT_EQ(n, bytes / CHUNK_SIZE) << bytes;
  }
}

TEST(ChunkScan, RecordsThatDoNotFitAreNotUsed) {
  chunk_bytes c = records_chunk({{0xE0, 7, std::vector<uint8_t>(100, 0), SECOND}});
  // The record header starts at byte 4 and its size has 20 bits. These 16 are the upper ones; the
  // low four stay from the real size of 100 (0x64), which gives 0x7FFF4. The data would start at
  // byte 20, printed as hexadecimal 14.
  put16(c.data() + 4, 0x7FFF);  // size 0x7FFF4: far past the chunk, bit 19 clear
  ty_fixture f(file_of({c}));
  std::string text = scan_all(f, DBG_r);
  EXPECT_NE(text.find("Header 0 of 1 size 7fff4 at offset 14\n"), std::string::npos) << text;
  // Nothing of the oversized record may reach the video buffer.
  EXPECT_EQ(vstream.idx_end, 0u);
}

// Rejected chunks do not move the last valid time, so against 10 s the gaps grow to 7, 8 and 9 s.
// The first two are reported, the third is dropped without a message, and the fourth, at 20 s, is
// accepted as the new reference. Chunk 5 is then only 1 s away.
TEST(TimeContinuity, RejectTwiceWithWarningOnceSilentlyThenResync) {
  std::vector<chunk_bytes> chunks = {cc_chunk(10 * SECOND)};
  for (uint64_t t : {17, 18, 19, 20, 21}) chunks.push_back(cc_chunk(t * SECOND));
  ty_fixture f(file_of(chunks));
  // Set by hand, because without a limit a jump of any size passes, as
  // NoLimitBeforeTheFirstSequenceHeader shows.
  ty.chunk_gap_limit = 5 * SECOND;
  std::string text = scan_all(f, DBG_r | DBG_T);
  EXPECT_NE(text.find("Warning: Skipping chunk 1 due to timestamp discontinuity, delta: 0:07 "
                      "(7000000000)\n  Last valid chunk timestamp: 0:10 (10000000000)\n  This "
                      "chunk: 0:17 (17000000000)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Warning: Skipping chunk 2 due to timestamp discontinuity, delta: 0:08"),
            std::string::npos);
  EXPECT_EQ(text.find("Skipping chunk 3"), std::string::npos);
  EXPECT_NE(
      text.find("Warning: Attempting resync due to repeated time discontinuity, at chunk 4\n"),
      std::string::npos);
  for (const char* s : {"Chunk 1 Record", "Chunk 2 Record", "Chunk 3 Record"})
    EXPECT_EQ(text.find(s), std::string::npos) << s;
  for (const char* s : {"Chunk 4 Record", "Chunk 5 Record"})
    EXPECT_NE(text.find(s), std::string::npos) << s;
}

// Calls the time check directly with a high chunk number, so the file's content plays no part.
// Three chunks are refused and the fourth resyncs, as near the start, but the resync message is
// the only output.
TEST(TimeContinuity, ChunksPastTheFirstSegmentStillResync) {
  ty_fixture f(file_of({cc_chunk(SECOND)}));
  ty.chunk_gap_limit = 5 * SECOND;
  ty.last_chunk_time = SECOND;
  ty.chunk_no = 4100;
  stderr_capture err;
  EXPECT_FALSE(chunk_time_ok(100 * SECOND));
  EXPECT_FALSE(chunk_time_ok(101 * SECOND));
  EXPECT_FALSE(chunk_time_ok(102 * SECOND));
  EXPECT_TRUE(chunk_time_ok(103 * SECOND));
  EXPECT_TRUE(chunk_time_ok(104 * SECOND));
  EXPECT_EQ(err.text(),
            "Warning: Attempting resync due to repeated time discontinuity, at chunk 4100\n");
}

// The chunk gap limit is left as the fixture sets it up, and a jump of 999 s is accepted.
TEST(TimeContinuity, NoLimitBeforeTheFirstSequenceHeader) {
  ty_fixture f(file_of({cc_chunk(SECOND), cc_chunk(1000 * SECOND)}));
  std::string text = scan_all(f, DBG_r);
  EXPECT_NE(text.find("Chunk 1 Record 0"), std::string::npos);
}

// A limit of 10 covers chunks 0 to 9. Chunk 9 is junk, so 8 is the last one with records, and the
// search for the next usable chunk must stop before it touches the master at 10.
TEST(ProcessCount, ExactlyTheChunksCountedJunkAndMasterIncluded) {
  ty_fixture f(file_of(segmented()));
  f.cfg.process_count = 10;
  debug_flags_scope scoped_flags(diag.debug_flags | DBG_r);
  stderr_capture err;
  while (ty_refill()) {
  }
  EXPECT_EQ(ty.chunk_no, 10u);
  std::string text = err.text();
  EXPECT_NE(text.find("Chunk 8 Record 0"), std::string::npos);
  EXPECT_EQ(text.find("Chunk 10"), std::string::npos) << text;
  EXPECT_EQ(text.find("master"), std::string::npos) << text;

  // The text was taken before this second run, so only the final chunk number is checked here.
  // Chunks 9 and 10 use up part of the limit, which leaves chunk 11 as the last.
  ty_fixture g(file_of(segmented()));
  g.cfg.process_count = 12;  // chunk 9 is junk and 10 the master: the limit falls inside a step
  while (ty_refill()) {
  }
  EXPECT_EQ(ty.chunk_no, 12u);
}

}  // namespace
