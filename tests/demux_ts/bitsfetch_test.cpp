// The buffered byte reader over the input file: block refills, peeks, skips and copies, the
// end of the input, and the search for the next packet boundary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "demux_ts/bitsfetch.h"
#include "tests/demux_ts/ts_fixture.h"

using namespace mux;

namespace {

// The bitsfetch state over a file holding `bytes`, closed again at the end of the test.
class fetch_file {
 public:
  explicit fetch_file(const std::string& bytes) {
    fd_ = open(scratch_file("fetch.bin", bytes).c_str(), O_RDONLY);
    // The reader state is one global, so it is cleared before each start and only one such object
    // can be in use at a time.
    fetch.reset();
    fetch_start(fd_, 0);
  }
  ~fetch_file() {
    close(fd_);
    fetch.reset();
  }

 private:
  int fd_ = -1;
};

std::string counting_bytes(size_t n) {
  std::string s(n, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats: 1, 8, 15 and
  // so on, with 253 at index 36 followed by 4. A reader that is off by a few bytes therefore shows
  // up.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 1);
  return s;
}

TEST(Bitsfetch, OnePacketFileEndsAtItsLastByte) {
  fetch_file f(make_packet(0x100, 0, false, "x"));
  EXPECT_EQ(fetch_byte(), 0x47u);
  EXPECT_EQ(fetch.block_len, TS_LEN);
  fetch_skip(TS_LEN - 2);
  EXPECT_FALSE(fetch.at_end);
  EXPECT_EQ(fetch_byte(), 0xFFu);  // the 188th byte
  EXPECT_FALSE(fetch.at_end);
  EXPECT_EQ(fetch_byte(), 0u);  // the 189th
  EXPECT_TRUE(fetch.at_end);
  uint8_t byte = 0;
  EXPECT_FALSE(fetch_peek(byte));
}

TEST(Bitsfetch, TheBlockBeginsOnAPageAndOutlivesAReset) {
  fetch_file f(make_packet(0x100, 0, false, "x"));
  const uint8_t* block = fetch.block.data();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % IO_PAGE_SIZE, 0u);
  EXPECT_EQ(fetch.block.size(), FETCH_BLOCK_SIZE);
  fetch.reset();
  EXPECT_EQ(fetch.block.data(), block) << "allocated once for every run";
}

TEST(Bitsfetch, NothingAskedReadsNothing) {
  fetch_file f("\x47");
  uint8_t scratch[1];
  EXPECT_EQ(fetch_copy(scratch, 0), 0u);
  EXPECT_TRUE(fetch_take(scratch, 0).empty());
  EXPECT_EQ(fetch.block_len, 0u) << "no block was read";
}

TEST(Bitsfetch, SkipToTheBlockEndRefillsAtOnce) {
  const size_t file_len = FETCH_BLOCK_SIZE + 488;
  fetch_file f(counting_bytes(file_len));
  fetch_byte();
  fetch_skip(FETCH_BLOCK_SIZE - 1);
  EXPECT_EQ(fetch.block_pos, 0u);
  EXPECT_EQ(fetch.block_len, file_len - FETCH_BLOCK_SIZE);
  EXPECT_EQ(fetch_byte(), static_cast<uint8_t>(FETCH_BLOCK_SIZE * 7 + 1));
}

// Started inside a page of the file (a packet cut by the start of the input, leading garbage),
// the first block ends at a page boundary: every later read starts on a page of the file as the
// block does on one of memory. The bytes read on as from the start.
TEST(Bitsfetch, AStartInsideAPageEndsTheFirstBlockAtAPageBoundary) {
  const std::string bytes = counting_bytes(3 * FETCH_BLOCK_SIZE);
  for (off_t start : {off_t{4}, off_t{100}, off_t{IO_PAGE_SIZE - 4}, off_t{IO_PAGE_SIZE + 188}}) {
    fetch_file f(bytes);
    fetch_start(fetch.fd, start);
    std::string got(2 * FETCH_BLOCK_SIZE, '\0');
    ASSERT_EQ(fetch_copy(reinterpret_cast<uint8_t*>(got.data()), 10), 10u) << start;
    EXPECT_EQ(fetch.block_len, FETCH_BLOCK_SIZE - start % IO_PAGE_SIZE) << start;
    uint32_t n = fetch_copy(reinterpret_cast<uint8_t*>(got.data()) + 10, FETCH_BLOCK_SIZE);
    EXPECT_EQ(n, FETCH_BLOCK_SIZE) << start;
    EXPECT_EQ(fetch.block_offset % off_t{IO_PAGE_SIZE}, 0) << start;
    EXPECT_EQ(fetch.block_len, FETCH_BLOCK_SIZE) << start;
    EXPECT_EQ(got.substr(0, FETCH_BLOCK_SIZE + 10),
              bytes.substr(static_cast<size_t>(start), FETCH_BLOCK_SIZE + 10))
        << start;
  }
}

// A peek at the end of a block reads the next one, and the reader stays on the byte it showed.
TEST(Bitsfetch, PeekAcrossABlockBoundaryStaysOnTheByte) {
  std::string bytes = counting_bytes(FETCH_BLOCK_SIZE + 8);
  fetch_file f(bytes);
  fetch_skip(FETCH_BLOCK_SIZE - 1);
  EXPECT_EQ(fetch_byte(), static_cast<uint8_t>(bytes[FETCH_BLOCK_SIZE - 1]));
  uint8_t byte = 0;
  ASSERT_TRUE(fetch_peek(byte));
  EXPECT_EQ(byte, static_cast<uint8_t>(bytes[FETCH_BLOCK_SIZE]));
  ASSERT_TRUE(fetch_peek(byte));
  EXPECT_EQ(byte, static_cast<uint8_t>(bytes[FETCH_BLOCK_SIZE])) << "the peek moved the reader";
  EXPECT_EQ(fetch_byte(), static_cast<uint8_t>(bytes[FETCH_BLOCK_SIZE]));
}

struct copy_case {
  const char* name;
  size_t file_len, skip, n;
  uint32_t copied;
};

// Starting 112 bytes before the block end, a copy of 184 takes 112 bytes from one block and 72
// from the next. Starting at 200 in a 300-byte file, only 100 of the 184 exist.
const copy_case COPY_CASES[] = {
    {"inside one block", FETCH_BLOCK_SIZE + 488, 10, 184, 184},
    {"across a block boundary", FETCH_BLOCK_SIZE + 488, FETCH_BLOCK_SIZE - 112, 184, 184},
    {"ending at the end of a block", FETCH_BLOCK_SIZE + 488, FETCH_BLOCK_SIZE - 184, 184, 184},
    {"cut by the end of the input", 300, 200, 184, 100},
    {"at the end of the input", 300, 300, 184, 0},
};

TEST(Bitsfetch, CopyReportsTheBytesReallyCopied) {
  for (const copy_case& c : COPY_CASES) {
    std::string bytes = counting_bytes(c.file_len);
    fetch_file f(bytes);
    fetch_skip(static_cast<uint32_t>(c.skip));
    // The filler reveals a write beyond the reported count, which the last check of the loop looks
    // for.
    std::string dst(c.n, '\xAA');
    uint32_t got = fetch_copy(reinterpret_cast<uint8_t*>(dst.data()), static_cast<uint32_t>(c.n));
    EXPECT_EQ(got, c.copied) << c.name;
    EXPECT_EQ(dst.substr(0, got), bytes.substr(c.skip, got)) << c.name;
    EXPECT_EQ(dst.substr(got), std::string(c.n - got, '\xAA')) << c.name << ": rest of dst";
  }
}

// The same cases taken: in place while the block holds the bytes, else through the scratch
// copy; the bytes and what follows them are the file's either way.
TEST(Bitsfetch, TakeGivesTheBytesInPlaceOrCopied) {
  for (const copy_case& c : COPY_CASES) {
    if (c.copied == 0) continue;  // nothing to take
    std::string bytes = counting_bytes(c.file_len);
    fetch_file f(bytes);
    fetch_skip(static_cast<uint32_t>(c.skip));
    uint8_t scratch[184];
    std::span<const uint8_t> got = fetch_take(scratch, static_cast<uint32_t>(c.n));
    ASSERT_EQ(got.size(), c.copied) << c.name;
    EXPECT_EQ(std::string(got.begin(), got.end()), bytes.substr(c.skip, got.size())) << c.name;
    EXPECT_EQ(got.data() == scratch, c.skip + c.n > FETCH_BLOCK_SIZE || c.file_len < c.skip + c.n)
        << c.name;
    if (c.skip + c.n < c.file_len) {
      EXPECT_EQ(fetch_byte(), static_cast<uint8_t>(bytes[c.skip + c.n])) << c.name;
    }
  }
}

struct resync_case {
  const char* name;
  std::string bytes;
  bool found;
  uint64_t skipped;
};

std::string packets(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += make_packet(0x100, static_cast<uint8_t>(i), false, "");
  return s;
}

TEST(Bitsfetch, ResyncFindsThreeSyncBytesInARow) {
  std::string stray_sync = std::string(50, '\0') + "\x47" + std::string(49, '\0');
  const resync_case CASES[] = {
      {"junk before three packets", std::string(100, '\x11') + packets(3), true, 100},
      {"a stray sync byte in the junk", stray_sync + packets(3), true, 100},
      {"packets across block boundaries", std::string(450, '\x11') + packets(4), true, 450},
      {"two sync bytes in a row are not enough", std::string(10, '\x11') + packets(2), false,
       10 + 2 * TS_LEN},
      {"already on a boundary", packets(3), true, 0},
  };
  for (const resync_case& c : CASES) {
    fetch_file f(c.bytes);
    uint64_t skipped = 0;
    EXPECT_EQ(fetch_resync(0x47, TS_LEN, 3, skipped), c.found) << c.name;
    EXPECT_EQ(skipped, c.skipped) << c.name;
    if (c.found) {
      EXPECT_EQ(fetch_byte(), 0x47u) << c.name << ": reader left on the sync byte";
    }
  }
}

struct period_case {
  const char* name;
  std::string bytes;
  uint32_t period;  // 0: none lines up
  uint64_t skipped;
};

std::string spaced_sync_bytes(size_t lead, size_t period, size_t count) {
  // The filler differs from the sync byte, so only the placed ones can match. The last sync byte
  // is followed by the rest of its period.
  std::string s(lead + period * count, '\x11');
  for (size_t i = 0; i < count; ++i) s[lead + i * period] = 0x47;
  return s;
}

// The periods are tried in their order at each offset; the first offset that lines up at any
// of them wins.
TEST(Bitsfetch, FindSyncTellsWhichPeriodLinesUp) {
  const uint32_t PERIODS[] = {188, 192, 204};
  std::string both = spaced_sync_bytes(20, 188, 5);
  for (size_t i = 0; i < 5; ++i) both[20 + i * 192] = 0x47;
  const period_case CASES[] = {
      {"188", spaced_sync_bytes(0, 188, 5), 188, 0},
      {"192 after junk", spaced_sync_bytes(50, 192, 5), 192, 50},
      {"204 after junk", spaced_sync_bytes(7, 204, 5), 204, 7},
      {"the first period of the list wins at one offset", both, 188, 20},
      {"190 is none of them", spaced_sync_bytes(3, 190, 5), 0, 3 + 190 * 5},
      {"four sync bytes are not enough", spaced_sync_bytes(0, 192, 4), 0, 192 * 4},
  };
  for (const period_case& c : CASES) {
    fetch_file f(c.bytes);
    uint64_t skipped = 0;
    EXPECT_EQ(fetch_find_sync(0x47, PERIODS, 5, skipped), c.period) << c.name;
    EXPECT_EQ(skipped, c.skipped) << c.name;
    if (c.period != 0) {
      EXPECT_EQ(fetch_byte(), 0x47u) << c.name << ": reader left on the sync byte";
    }
  }
}

// A pipe is read once: going back serves the bytes kept, going forward skips by reading, and
// once keeping stops the replay is released when the reader has gone past it.
class fetch_pipe {
 public:
  explicit fetch_pipe(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Everything is written before anyone reads, so the pipe must hold it all or the write would
    // block for good. The call returns the capacity really set, which is checked against the data.
    EXPECT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), static_cast<int>(bytes.size()));
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The reader sees the end of the input only once the write end is closed; otherwise its last
    // read would wait forever.
    close(fds[1]);
    fd_ = fds[0];
    fetch.reset();
    fetch_start(fd_, 0);
  }
  ~fetch_pipe() {
    close(fd_);
    fetch.reset();
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

std::string copied(uint32_t n) {
  std::string out(n, '\0');
  // Cutting the string to the count really copied makes a short read show up as a length mismatch
  // in the comparisons.
  out.resize(fetch_copy(reinterpret_cast<uint8_t*>(out.data()), n));
  return out;
}

TEST(Bitsfetch, APipeIsReplayedFromWhatWasKept) {
  const std::string bytes = counting_bytes(5 * FETCH_BLOCK_SIZE);  // within the pipe's buffer
  fetch_pipe p(bytes);
  EXPECT_TRUE(fetch.streamed);
  EXPECT_EQ(copied(5000), bytes.substr(0, 5000));
  // A pipe cannot seek, so returning to offset 100 works only because the bytes read so far were
  // kept.
  fetch_start(p.fd(), 100);
  EXPECT_EQ(copied(300), bytes.substr(100, 300)) << "back into the kept bytes";
  const uint32_t ahead = 3 * FETCH_BLOCK_SIZE;
  fetch_start(p.fd(), ahead);
  EXPECT_EQ(fetch.replay_offset, off_t{ahead}) << "skipped by reading, nothing before kept";
  EXPECT_EQ(copied(1000), bytes.substr(ahead, 1000));
  // This offset lies within the 1000 bytes just read and is served from what was kept. Keeping is
  // ended only after the step back, as these bytes are still needed.
  fetch_start(p.fd(), ahead + 500);
  fetch_stop_keeping();
  // Of five blocks, three and 500 bytes lie behind the reader, so this asks for exactly the rest.
  // Reaching the end in a copy sets at_end without a further read.
  EXPECT_EQ(copied(2 * FETCH_BLOCK_SIZE - 500), bytes.substr(ahead + 500))
      << "the kept bytes, then the pipe to its end";
  EXPECT_TRUE(fetch.at_end);
  EXPECT_TRUE(fetch.replay.empty()) << "released once passed";
}

}  // namespace
