// Every damage option against the undamaged recording of the same stream: the damaged file must
// differ by exactly what the option describes, and carry everything else unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/ty_writer/tests/ty_scan.h"
#include "tests/tools/ty_writer/tests/writer_fixture.h"

namespace {

constexpr const char* TS = "hd_ac3.ts";  // six chunks of records, seven GOPs
constexpr uint64_t SECOND = 1000000000;
// The explicit length is required: the literal starts with a zero byte, and a string built from
// the pointer alone would be empty. A find for an empty string would match everywhere.
const std::string SEQ_END("\0\0\1\xB7", 4);
const std::string SEQ_HEADER("\0\0\1\xB3", 4);

// `apply` sets one option and `check` compares the outcome with the undamaged recording. The
// lambdas in the table capture nothing, which is what lets them convert to these plain function
// pointers. `name` also becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
struct damage_case {
  const char* name;
  void (*apply)(ty_write_options&);
  void (*check)(const recording& clean, const recording& hurt, const char* name);
};

// GoogleTest finds this by argument type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const damage_case& c, std::ostream* os) {
  *os << c.name;
}

// Written on first use and then shared by all cases that run in the process, so the checks take it
// as const and change only copies.
const recording& clean_recording() {
  static recording r = write_scanned(TS, ty_write_options());
  return r;
}

std::vector<std::string> chunk_bytes(const recording& r) {
  std::vector<std::string> out;
  for (const scan_chunk& c : r.chunks) out.push_back(c.bytes);
  return out;
}

// A failed ASSERT leaves only this helper, not the test that called it. The count is compared
// first so that the loop cannot index past the end of `got`.
void expect_chunks(const std::vector<std::string>& want, const recording& hurt, const char* name) {
  std::vector<std::string> got = chunk_bytes(hurt);
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t n = 0; n < want.size(); ++n)
    EXPECT_EQ(first_difference(want[n], got[n]), "") << name << " chunk " << n;
  // The chunks alone say nothing about stray bytes after them; the file size does.
  EXPECT_EQ(hurt.bytes.size(), want.size() * TY_CHUNK) << name;
}

// Compares what a reader gets out of the chunks and not the chunks themselves, for damage that
// changes the layout but must leave both streams intact.
void expect_same_streams(const recording& clean, const recording& hurt, const char* name) {
  EXPECT_EQ(first_difference(scan_video_es(clean.chunks), scan_video_es(hurt.chunks)), "")
      << name << ": video";
  EXPECT_EQ(scan_audio_packets(clean.chunks), scan_audio_packets(hurt.chunks)) << name;
}

// Same bytes, but the record times of chunks from `from` on moved by `delta`.
void check_time_jump(const recording& clean, const recording& hurt, const char* name, size_t from,
                     int64_t delta) {
  ASSERT_EQ(clean.chunks.size(), hurt.chunks.size()) << name;
  for (size_t n = 0; n < clean.chunks.size(); ++n) {
    const std::vector<scan_record>& a = clean.chunks[n].records;
    const std::vector<scan_record>& b = hurt.chunks[n].records;
    ASSERT_EQ(a.size(), b.size()) << name << " chunk " << n;
    for (size_t i = 0; i < a.size(); ++i) {
      // A negative delta works through unsigned wrap-around: uint64_t(-5000000000) added to the
      // time gives the time less 5 s. Chunks in front of `from` must keep their times exactly.
      EXPECT_EQ(b[i].time, a[i].time + uint64_t(n >= from ? delta : 0))
          << name << " chunk " << n << " record " << i;
      EXPECT_EQ(b[i].payload, a[i].payload) << name << " chunk " << n << " record " << i;
    }
  }
}

// Each packet is passed on its own to keep the packet boundaries; given the whole list,
// pes_payloads returns one joined string.
std::vector<std::string> audio_payloads(const std::vector<std::string>& packets) {
  std::vector<std::string> out;
  for (const std::string& p : packets) out.push_back(pes_payloads({p}));
  return out;
}

const damage_case CASES[] = {
    {"time_jump_forward_from_chunk_2",
     [](ty_write_options& o) {
       o.damage.time_jump_chunk = 2;
       o.damage.time_jump_seconds = 10;
     },
     [](const recording& clean, const recording& hurt, const char* name) {
       // The cast keeps the product signed, which matters for the backward jump below, where the
       // factor is -5.
       check_time_jump(clean, hurt, name, 2, 10 * int64_t(SECOND));
     }},
    {"time_jump_back_from_chunk_4",
     [](ty_write_options& o) {
       o.damage.time_jump_chunk = 4;
       o.damage.time_jump_seconds = -5;
     },
     [](const recording& clean, const recording& hurt, const char* name) {
       check_time_jump(clean, hurt, name, 4, -5 * int64_t(SECOND));
     }},
    {"chunks_1_and_3_dropped",
     [](ty_write_options& o) {
       // The numbers refer to chunks of the undamaged recording, so dropping chunk 1 does not
       // change which one is meant by 3.
       o.damage.drop_chunks = {1, 3};
     },
     [](const recording& clean, const recording& hurt, const char* name) {
       std::vector<std::string> c = chunk_bytes(clean);
       expect_chunks({c[0], c[2], c[4], c[5]}, hurt, name);
       EXPECT_EQ(hurt.summary.dropped_chunks, 2u) << name;
     }},
    {"zero_chunks_before_2_and_at_the_end",
     [](ty_write_options& o) {
       // Positions also count undamaged chunks: 2 puts the zeros in front of chunk 2, and 6, one
       // past the last of the six, puts them at the end.
       o.damage.zero_chunks = {2, 6};
     },
     [](const recording& clean, const recording& hurt, const char* name) {
       std::vector<std::string> c = chunk_bytes(clean);
       std::string z(TY_CHUNK, '\0');
       expect_chunks({c[0], c[1], z, c[2], c[3], c[4], c[5], z}, hurt, name);
     }},
    {"garbage_chunk_first", [](ty_write_options& o) { o.damage.garbage_chunks = {0}; },
     [](const recording& clean, const recording& hurt, const char* name) {
       ASSERT_EQ(hurt.chunks.size(), clean.chunks.size() + 1) << name;
       const scan_chunk& g = hurt.chunks[0];
       // The first two bytes read low byte first are 0x1000, the record count of 4096 expected on
       // the next line. The length argument keeps the leading zero byte in the string.
       EXPECT_EQ(g.bytes.substr(0, 4), std::string("\x00\x10\xFF\xFF", 4)) << name;
       EXPECT_TRUE(g.long_form && g.garbage && g.count == 0x1000) << name;
       for (size_t n = 0; n < clean.chunks.size(); ++n)
         EXPECT_EQ(hurt.chunks[n + 1].bytes, clean.chunks[n].bytes) << name << " chunk " << n;
     }},
    // The extra record claims more than the chunk holds; a reader that leaves it out and keeps
    // its payload offset reads everything else as before.
    {"record_running_past_the_chunk_end",
     [](ty_write_options& o) { o.damage.oversize_chunks = {1}; },
     [](const recording& clean, const recording& hurt, const char* name) {
       expect_same_streams(clean, hurt, name);
       for (size_t n = 0; n < hurt.chunks.size(); ++n) {
         const std::vector<scan_record>& recs = hurt.chunks[n].records;
         // `at` means something only when exactly one record does not fit, which is why the checks
         // on it below are skipped otherwise.
         size_t bad = 0, at = 0;
         for (size_t i = 0; i < recs.size(); ++i)
           if (!recs[i].fits) ++bad, at = i;
         EXPECT_EQ(bad, n == 1 ? 1u : 0u) << name << " chunk " << n;
         if (n != 1 || bad != 1) continue;
         // recs includes the extra record, so size - 1 is the number of real ones. With 8 real
         // records the table has 9 entries and the extra one sits at index 4.
         EXPECT_EQ(at, (recs.size() - 1) / 2) << name << ": in the middle of the table";
         EXPECT_EQ(recs[at].type, 0xE0) << name;
         EXPECT_GT(recs[at].offset + recs[at].size, TY_CHUNK) << name;
       }
     }},
    {"truncated_mid_chunk", [](ty_write_options& o) { o.damage.truncate_at = 300000; },
     [](const recording& clean, const recording& hurt, const char* name) {
       // A plain prefix is expected: cutting the file must not alter anything in front of the cut.
       EXPECT_EQ(hurt.bytes, clean.bytes.substr(0, 300000)) << name;
       EXPECT_EQ(hurt.summary.file_size, 300000u) << name;
     }},
    {"zero_padding_after_video_pes_headers", [](ty_write_options& o) { o.damage.pes_padding = 5; },
     [](const recording& clean, const recording& hurt, const char* name) {
       // The inserted bytes push later data along, so the position of chunk boundaries can differ.
       // The records are therefore compared after joining, not chunk by chunk.
       std::vector<scan_record> a = joined_records(clean.chunks);
       std::vector<scan_record> b = joined_records(hurt.chunks);
       ASSERT_EQ(a.size(), b.size()) << name;
       for (size_t i = 0; i < a.size(); ++i) {
         // Type 0xE0 with subtype 6 is the record that holds a video PES header. All other records
         // must come through without padding.
         bool header = a[i].type == 0xE0 && a[i].subtype == 6;
         std::string want = a[i].payload + (header ? std::string(5, '\0') : "");
         EXPECT_EQ(first_difference(want, b[i].payload), "") << name << " record " << i;
       }
     }},
    {"sequence_end_every_2_gops", [](ty_write_options& o) { o.damage.seq_end_every = 2; },
     [](const recording& clean, const recording& hurt, const char* name) {
       // In front of the sequence headers of GOPs 2, 4 and 6 (one sequence header per GOP).
       std::string want = scan_video_es(clean.chunks);
       std::vector<size_t> seq;
       for (size_t p = want.find(SEQ_HEADER); p != std::string::npos;
            p = want.find(SEQ_HEADER, p + 1))
         seq.push_back(p);
       ASSERT_EQ(seq.size(), 7u) << name;
       // Inserting from the back keeps the smaller offsets in `seq` valid. k takes the values 6, 4
       // and 2; GOP 0 is left out because no picture precedes it.
       for (size_t k = 6; k > 0; --k)
         if (k % 2 == 0) want.insert(seq[k], SEQ_END);
       EXPECT_EQ(first_difference(want, scan_video_es(hurt.chunks)), "") << name;
       EXPECT_EQ(hurt.summary.seq_ends, 3u) << name;
       for (const scan_record& r : joined_records(hurt.chunks)) {
         if (r.payload.find(SEQ_END) == std::string::npos) continue;
         // Looking from the end of the payload proves that the code is its last four bytes, and
         // the subtype range limits it to picture records, so it may not open the header record of
         // the next GOP.
         EXPECT_TRUE(r.type == 0xE0 && r.subtype >= 8 && r.subtype <= 0xB &&
                     r.payload.rfind(SEQ_END) == r.payload.size() - 4)
             << name << ": the code ends the picture before the GOP";
       }
     }},
    {"audio_frames_straddle_packets", [](ty_write_options& o) { o.damage.audio_shift = 100; },
     [](const recording& clean, const recording& hurt, const char* name) {
       std::vector<std::string> a = scan_audio_packets(clean.chunks);
       std::vector<std::string> b = scan_audio_packets(hurt.chunks);
       EXPECT_EQ(pes_payloads(a), pes_payloads(b)) << name << ": the audio bytes stay";
       ASSERT_EQ(b.size(), a.size() + 1) << name << ": the last bytes get a packet of their own";
       std::vector<std::string> pa = audio_payloads(a), pb = audio_payloads(b);
       for (size_t k = 0; k < b.size(); ++k) {
         // Each packet hands its last 100 bytes to the next one. With packets of 1536 bytes the
         // first shrinks to 1436, the middle ones stay at 1536 in size, and the additional last
         // one holds just 100. Packet 0 has nothing carried in, and the last has nothing of its
         // own.
         std::string carried = k ? pa[k - 1].substr(pa[k - 1].size() - 100) : "";
         std::string kept = k < a.size() ? pa[k].substr(0, pa[k].size() - 100) : "";
         EXPECT_EQ(pb[k], carried + kept) << name << " packet " << k;
         // The length is stored high byte first and counts what follows these first 6 bytes. The
         // casts stop a byte of 0x80 or more from being sign-extended.
         size_t length = uint8_t(b[k][4]) << 8 | uint8_t(b[k][5]);
         EXPECT_EQ(length, b[k].size() - 6) << name << " packet " << k << ": PES_packet_length";
         if (k < a.size()) {
           // The five bytes after the 9-byte fixed header hold the PTS. It stays as it was,
           // although the payload now opens with the tail of the previous packet.
           EXPECT_EQ(b[k].substr(9, 5), a[k].substr(9, 5)) << name << " packet " << k << ": PTS";
         }
       }
       // The top two bits of byte 7 are the PTS and DTS flags.
       EXPECT_EQ(uint8_t(b.back()[7]) >> 6, 0) << name << ": no PTS on the last bytes";
     }},
    {"limit_of_2_chunks", [](ty_write_options& o) { o.max_chunks = 2; },
     [](const recording& clean, const recording& hurt, const char* name) {
       std::vector<std::string> c = chunk_bytes(clean);
       expect_chunks({c[0], c[1]}, hurt, name);
     }},
    // Video stops in front of the first GOP one second or more after the first PTS (GOP 2,
    // after 13 + 15 pictures), audio in front of the first such packet (32 AC-3 frames of
    // 2880 ticks).
    {"limit_of_1_second", [](ty_write_options& o) { o.max_seconds = 1; },
     [](const recording& clean, const recording& hurt, const char* name) {
       std::string es = scan_video_es(clean.chunks);
       // The inner search starts at 1 to step over the header at the very start of the stream and
       // finds GOP 1; the outer one goes on from there to GOP 2.
       size_t gop2 = es.find(SEQ_HEADER, es.find(SEQ_HEADER, 1) + 1);
       EXPECT_EQ(first_difference(es.substr(0, gop2), scan_video_es(hurt.chunks)), "") << name;
       EXPECT_EQ(hurt.summary.pictures, 28u) << name;
       std::vector<std::string> a = scan_audio_packets(clean.chunks);
       // 31 * 2880 = 89280 ticks is still below the 90000 of one second and 32 * 2880 = 92160 is
       // not, so packets 0 to 31 remain.
       a.resize(32);
       EXPECT_EQ(scan_audio_packets(hurt.chunks), a) << name;
     }},
};

class Damage : public testing::TestWithParam<damage_case> {};

// The options start from their defaults and receive one change, so any difference from the clean
// recording comes from that change. An empty result stops the test before a check indexes into
// missing chunks.
TEST_P(Damage, ChangesOnlyWhatItNames) {
  const damage_case& c = GetParam();
  ty_write_options o;
  c.apply(o);
  recording hurt = write_scanned(TS, o);
  ASSERT_FALSE(hurt.bytes.empty()) << c.name;
  c.check(clean_recording(), hurt, c.name);
}

INSTANTIATE_TEST_SUITE_P(Options, Damage, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<damage_case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
