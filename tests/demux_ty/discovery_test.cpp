// Stream discovery on writer recordings: the stream reports, the offset, the data rate and
// the remux hint; the ways discovery fails; and the replay of the cached chunks.
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/diag.h"
#include "demux/es_stream.h"
#include "demux_ty/ty_driver.h"
#include "demux_ty/ty_record.h"
#include "tests/demux_ty/ty_fixture.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

// Leaves the recording at `out` and also returns its bytes. A failed writer is reported without
// ending the test, so the caller goes on with whatever was read.
std::string write_recording(const std::string& ts, const std::string& out,
                            std::vector<std::string> options = {}) {
  std::vector<std::string> args = {TYWRITE_PATH};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {media_path(ts), out});
  run_result w = run_program_at(args);
  EXPECT_EQ(w.status, 0) << w.err;
  std::string bytes = read_file(out);
  return bytes;
}

// Each line is searched for by itself anywhere in the error output, so the order isn't checked.
// Text that holds the temporary directory's path is split around it.
struct discovery_case {
  const char* ts;
  std::vector<const char*> lines;
};

// The numbers of a case depend on each other. For sd_ac3.ts the rate is 8000 + 384 = 8384, and the
// -r value is one and a half times that, 12576. The -itsoffset value equals two frame periods less
// the audio offset: 0.0667 + 0.040 = 0.1067 s there, and 0.080 - 0.030 = 0.0500 s for pal_mp2.ts.
// Change them together.
const discovery_case CASES[] = {
    {"sd_ac3.ts",
     {"Video frame size is 720x480  Frame rate 29.970030\n",
      "Video bit rate is 8000000 bits/sec., 8000 Kbit/sec.\n",
      "AC3 audio at 48kHz, 384 kbps, 1536 bytes/sync frame\n",
      "Audio timestamp offset: -40.000000 ms\n", "Reported datarate 8384 Kbit/sec. (8000+384)\n",
      "Proceed with remuxer:\n\tmplex -f 8 -O -40ms -r 12576 AUDIO.ac3 VIDEO.m2v -o ",
      "/o.remux.mpg\nOR\n\tffmpeg -i VIDEO.m2v -itsoffset 0.1067 -f ac3 -i AUDIO.ac3 -map 0:v:0 "
      "-map 1:a:0 -c copy -f vob ",
      "/o.vob\n"}},
    {"hd_ac3.ts",
     {"Video frame size is 1920x1080  - high definition. Frame rate 29.970030\n",
      "Video bit rate is 18000000 bits/sec., 18000 Kbit/sec.\n",
      "Audio timestamp offset: -20.000000 ms\n", "Reported datarate 18384 Kbit/sec. (18000+384)\n",
      "-r 27576 "}},
    {"pal_mp2.ts",
     {"Video frame size is 720x576  Frame rate 25.000000\n",
      "MPEG audio at 48kHz, 192 kbps, 576 bytes/sync frame\n",
      "Audio timestamp offset: 30.000000 ms\n", "Reported datarate 7192 Kbit/sec. (7000+192)\n",
      "ffmpeg -i VIDEO.m2v -itsoffset 0.0500 -i AUDIO.mp2 -map 0:v:0 -map 1:a:0 -c copy -f vob "}},
    {"sd_ac3_44k.ts",
     {"AC3 audio at 44kHz, 192 kbps, 834 bytes/sync frame\n",
      "Audio timestamp offset: -60.000000 ms\n"}},
    {"sd_mp2.ts", {"Audio timestamp offset: 20.000000 ms\n", "-r 12288 "}},
};

TEST(Discovery, ReportsStreamsOffsetRateAndHint) {
  std::string dir = make_temp_dir("discovery");
  for (const discovery_case& c : CASES) {
    write_recording(c.ts, dir + "/rec.ty");
    run_result r = run_program_at({CHUNKMUX_PATH, "-y", "-dr", dir + "/rec.ty", dir + "/o.mpg"});
    EXPECT_EQ(r.status, 0) << c.ts;
    for (const char* line : c.lines)
      EXPECT_NE(r.err.find(line), std::string::npos) << c.ts << ": " << line;
  }
}

// The recording with every audio record turned into a record of no known type.
std::string without_audio(std::string rec) {
  for (size_t chunk = 0; chunk + CHUNK_SIZE <= rec.size(); chunk += CHUNK_SIZE) {
    auto* c = reinterpret_cast<uint8_t*>(rec.data() + chunk);
    // A master chunk isn't laid out as a count followed by record headers, so patching it as such
    // would damage it.
    if (get32(c) == MASTER_CHUNK_MAGIC) continue;
    // Headers of 16 bytes start at offset 4 with the type in their fourth byte, so record 2 has
    // its type at 4 + 32 + 3 = 39. Only that byte changes; sizes and payloads stay, which leaves
    // the video records readable.
    uint32_t count = c[0];
    for (uint32_t i = 0; i < count; ++i)
      if (c[4 + 16 * i + 3] == 0xC0) c[4 + 16 * i + 3] = 0x03;
  }
  return rec;
}

TEST(Discovery, FailsWithTheTwoMessages) {
  std::string dir = make_temp_dir("fail");
  std::string rec = without_audio(write_recording("hd_ac3.ts", dir + "/rec.ty"));
  // Appends nothing when the recording already has ten chunks or more.
  while (rec.size() < 10 * CHUNK_SIZE) {
    chunk_bytes cc = claiming_chunk(0xFFFF);  // an empty chunk: no records, no time
    rec.append(cc.begin(), cc.end());
  }
  write_file(dir + "/short.ty", rec);
  run_result r = run_program_at({CHUNKMUX_PATH, dir + "/short.ty", dir + "/a.mpg"});
  EXPECT_EQ(r.status, 1);
  // Compares everything after the "Source is" line, so an extra message fails too. Without that
  // line the search yields npos, adding 1 wraps to 0, and the whole output is compared.
  EXPECT_EQ(r.err.substr(r.err.find("\n", r.err.find("Source is")) + 1),
            "Video frame size is 1920x1080  - high definition. Frame rate 29.970030\n"
            "Video bit rate is 18000000 bits/sec., 18000 Kbit/sec.\n"
            "error: no audio stream found in the input (-A converts the video alone)\n");
  // A failed discovery must not leave an output file behind.
  EXPECT_FALSE(file_exists(dir + "/a.mpg"));

  std::vector<chunk_bytes> unknown;
  // Chunks without video or audio past the 64 MiB discovery reads.
  for (uint64_t i = 0; i < 520; ++i) unknown.push_back(cc_chunk((i + 1) * 1000000));
  std::vector<uint8_t> file = file_of(unknown);
  write_file(dir + "/unknown.ty", std::string(file.begin(), file.end()));
  run_result u = run_program_at({CHUNKMUX_PATH, dir + "/unknown.ty", dir + "/b.mpg"});
  EXPECT_EQ(u.status, 1);
  EXPECT_NE(u.err.find("Could not find sufficient stream information to demux.\nPerhaps the "
                       "content is scrambled.\n"),
            std::string::npos)
      << u.err;
}

struct captured {
  std::vector<uint8_t> video, audio;
  size_t video_units = 0, audio_units = 0;
};

// Where both callbacks store their units, as they ignore their context argument. It must be set
// before the first refill and is null outside a run.
captured* sink = nullptr;

bool capture_video(void*, const es_unit& unit) {
  sink->video.insert(sink->video.end(), unit.bytes, unit.bytes + unit.count);
  ++sink->video_units;
  return true;
}

bool capture_audio(void*, const es_unit& unit) {
  sink->audio.insert(sink->audio.end(), unit.bytes, unit.bytes + unit.count);
  ++sink->audio_units;
  return true;
}

// Deliveries of the whole recording, with discovery and replay first or in a single pass.
captured deliveries(const std::string& rec, bool discover) {
  std::string bytes = read_file(rec);
  ty_fixture f({bytes.begin(), bytes.end()});
  captured got;
  sink = &got;
  stderr_capture quiet;
  // Comes before the callbacks are set, so only units of the main pass are counted. With
  // discovery, that pass has to get the chunks already read from the cache.
  if (discover) ty_sync_scan(f.cfg);
  vstream.deliver = capture_video;
  astream.deliver = capture_audio;
  while (ty_refill()) {
  }
  // `got` is local to this call, so the pointer must not outlast it.
  sink = nullptr;
  return got;
}

// The single pass is the reference: a chunk lost in the replay would leave fewer units than it
// has, and a chunk handed over twice would leave more.
TEST(Discovery, ReplayHandsTheMainPassEveryChunkOnce) {
  std::string dir = make_temp_dir("replay");
  for (const char* variant : {"rec.ty", "rec.ty+"}) {
    std::string rec = dir + "/" + variant;
    write_recording("hd_ac3.ts", rec, {"--segment", "3", "--junk", "1"});
    captured replayed = deliveries(rec, true);
    captured single = deliveries(rec, false);
    // Keeps the comparisons below from passing on two empty or nearly empty results.
    EXPECT_GT(single.video_units, 80u) << variant;
    EXPECT_EQ(replayed.video_units, single.video_units) << variant;
    EXPECT_EQ(replayed.audio_units, single.audio_units) << variant;
    // Compared inside EXPECT_TRUE so that a mismatch prints the variant and not the contents of
    // two large byte vectors.
    EXPECT_TRUE(replayed.video == single.video) << variant;
    EXPECT_TRUE(replayed.audio == single.audio) << variant;
  }
}

}  // namespace
