// The program tables: which PIDs a PAT or PMT section sets, that a damaged section (one that
// breaks the section rules or does not fit its packet) reads nothing outside the payload and
// sets nothing, and how the sections are put together from the packets of their PID.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/diag.h"
#include "demux_ts/psi.h"
#include "demux_ts/ts_packet.h"
#include "tests/demux_ts/ts_fixture.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

using bytes = std::vector<uint8_t>;

// Appends the low 16 bits of `v`, high byte first, as the tables store them. Callers merge the
// flag and reserved bits into the top of the value beforehand.
void put16(bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// One entry of the PMT's stream loop. An empty descriptor list is written as an ES_info_length of
// 0.
struct stream_entry {
  uint8_t type;
  uint16_t pid;
  bytes descriptors;
};

// Each descriptor here is a tag, a length and that many bytes. The length must match the bytes,
// since it is what leads a parser from one descriptor to the next.
const bytes AC3_REGISTRATION = {0x05, 0x04, 'A', 'C', '-', '3'};

const bytes AC3_DESCRIPTOR = {0x6A, 0x01, 0x00};
// Three letters of language and two further bytes make up the length of 5. Stream type 0x06 says
// no more than private data, so the tag is what tells teletext from AC-3 or DTS.
const bytes TELETEXT_DESCRIPTOR = {0x56, 0x05, 'i', 't', 'a', 0x09, 0x00};
const bytes DTS_DESCRIPTOR = {0x7B, 0x02, 0x00, 0x00};
// A language descriptor gives the stream no coding: the listing shows it as "eng" behind the name
// that the stream type supplies.
const bytes ENGLISH = {0x0A, 0x04, 'e', 'n', 'g', 0x00};

// A PMT payload: pointer field 0, then the section. `length_delta` and `program_info_len`
// (when not -1) falsify the lengths the section announces.
bytes pmt_payload(const std::vector<stream_entry>& entries, int length_delta = 0,
                  int program_info_len = -1, uint16_t program = 1, uint8_t version = 0) {
  // The loop is built first because section_length, which stands near the front of the section,
  // has to include its size.
  bytes loop;
  for (const stream_entry& e : entries) {
    loop.push_back(e.type);
    // A PID has 13 bits and a descriptor length 12; the bits above them, 0xE000 and 0xF000, are
    // reserved and written as ones. The parser has to mask them off.
    put16(loop, 0xE000 | e.pid);
    put16(loop, 0xF000 | e.descriptors.size());
    loop.insert(loop.end(), e.descriptors.begin(), e.descriptors.end());
  }
  bytes b = {0, 0x02};
  // section_length counts what follows it: 9 bytes up to and including program_info_length, the
  // loop, and 4 bytes of CRC. One stream without descriptors gives 9 + 5 + 4 = 18. A
  // `length_delta` changes the announced number alone, not the bytes that are written.
  put16(b, 0xB000 | (9 + loop.size() + 4 + length_delta));
  put16(b, program);
  // The version sits in bits 1 to 5, and the lowest bit marks the table as currently valid:
  // version 0 gives 0xC1, version 1 gives 0xC3.
  b.push_back(static_cast<uint8_t>(0xC1 | (version << 1)));
  b.insert(b.end(), {0, 0});
  put16(b, 0xE000 | 0x100);  // PCR_PID
  // No program descriptors are ever written, so any `program_info_len` above 0 claims bytes that
  // belong to the stream loop or lie behind it.
  put16(b, 0xF000 | (program_info_len < 0 ? 0 : program_info_len));
  b.insert(b.end(), loop.begin(), loop.end());
  b.insert(b.end(), {0xDE, 0xAD, 0xBE, 0xEF});  // CRC_32, never checked
  return b;
}

// Expected PIDs of 0 mean that nothing was set, which is what a damaged section must lead to.
// `audio_known` separates "MPEG audio" from "no audio found", since `audio_ac3` is false in both.
struct pmt_case {
  const char* name;
  bytes payload;
  bool unit_start;
  uint16_t video, audio;
  bool audio_ac3, audio_known;
  const char* message;  // under the verbose flag
};

// Returned by a function so that each debug flag setting runs over the same cases.
std::vector<pmt_case> pmt_cases() {
  // 33 bytes long: the pointer field, 3 bytes up to the length, 9 fixed bytes, a loop of 5 + 5 +
  // 6, and the CRC. The damaged variants below are made from it, so each differs from a valid
  // section in one respect.
  bytes whole = pmt_payload({{0x02, 0x100, {}}, {0x81, 0x101, AC3_REGISTRATION}});
  bytes cut = whole;
  cut.resize(20);  // the section does not fit this payload
  bytes pointer_past = whole;
  // 0xB7 is 183, far behind the end of a payload of 33 bytes.
  pointer_past[0] = 0xB7;
  bytes not_a_pmt = whole;
  not_a_pmt[1] = 0x40;  // a NIT on PID 0x10
  // A delta of -4 gives the ES_info_length case: the section announces 25 bytes instead of 29, so
  // its loop ends 4 bytes early and the AC-3 entry claims 6 descriptor bytes where 2 remain. The
  // two limits are crossed by 18 + 1021 = 1039, above 1021, and by 13 - 9 = 4, below 9.
  return {
      {"video and AC-3", whole, true, 0x100, 0x101, true, true,
       "TS set video,audio pid: 100,101.  Audio is AC3\n"},
      {"video and MPEG audio (0x04)", pmt_payload({{0x02, 0x100, {}}, {0x04, 0x101, {}}}), true,
       0x100, 0x101, false, true, "TS set video,audio pid: 100,101.  Audio is MPEG\n"},
      {"MPEG-1 audio (0x03)", pmt_payload({{0x02, 0x100, {}}, {0x03, 0x101, {}}}), true, 0x100,
       0x101, false, true, "TS set video,audio pid: 100,101.  Audio is MPEG\n"},
      {"AC-3 as DVB carries it (0x06 with an AC-3 descriptor)",
       pmt_payload({{0x02, 0x100, {}}, {0x06, 0x101, AC3_DESCRIPTOR}}), true, 0x100, 0x101, true,
       true, "TS set video,audio pid: 100,101.  Audio is AC3\n"},
      {"AC-3 registered on private data",
       pmt_payload({{0x02, 0x100, {}}, {0x06, 0x101, AC3_REGISTRATION}}), true, 0x100, 0x101, true,
       true, "TS set video,audio pid: 100,101.  Audio is AC3\n"},
      {"teletext (0x06) is never the audio",
       pmt_payload({{0x06, 0x102, TELETEXT_DESCRIPTOR}, {0x02, 0x100, {}}, {0x04, 0x101, {}}}),
       true, 0x100, 0x101, false, true, "TS set video,audio pid: 100,101.  Audio is MPEG\n"},
      {"DTS (0x06 with a DTS descriptor) is passed over",
       pmt_payload({{0x02, 0x100, {}}, {0x06, 0x102, DTS_DESCRIPTOR}, {0x03, 0x101, ENGLISH}}),
       true, 0x100, 0x101, false, true, "TS set video,audio pid: 100,101.  Audio is MPEG\n"},
      {"the first entry of each kind wins",
       pmt_payload({{0x02, 0x100, {}}, {0x02, 0x200, {}}, {0x81, 0x101, {}}, {0x04, 0x201, {}}}),
       true, 0x100, 0x101, true, true, "TS set video,audio pid: 100,101.  Audio is AC3\n"},
      {"elementary PID 0 is no PID",
       pmt_payload({{0x02, 0, {}}, {0x02, 0x100, {}}, {0x81, 0x101, {}}}), true, 0x100, 0x101, true,
       true, "TS set video,audio pid: 100,101.  Audio is AC3\n"},
      {"a program without audio", pmt_payload({{0x02, 0x100, {}}}), true, 0x100, 0, false, false,
       "TS set video,audio pid: 100,0.  Audio is MPEG\n"},
      {"another table_id is no PMT", not_a_pmt, true, 0, 0, false, false, ""},
      {"a continuation is not a new section", whole, false, 0, 0, false, false, ""},
      {"section longer than its packet", cut, true, 0, 0, false, false, ""},
      {"section_length beyond the payload", pmt_payload({{0x02, 0x100, {}}}, 200), true, 0, 0,
       false, false, ""},
      {"program_info_length 0xFF in a short section",
       pmt_payload({{0x02, 0x100, {}}, {0x81, 0x101, {}}}, 0, 0xFF), true, 0, 0, false, false, ""},
      {"ES_info_length past the section",
       pmt_payload({{0x02, 0x100, {}}, {0x81, 0x101, AC3_REGISTRATION}}, -4), true, 0, 0, false,
       false, ""},
      {"section_length above 1021", pmt_payload({{0x02, 0x100, {}}}, 1021), true, 0, 0, false,
       false, ""},
      {"section_length below 9", pmt_payload({}, -9), true, 0, 0, false, false, ""},
      {"pointer field past the payload", pointer_past, true, 0, 0, false, false, ""},
      {"header cut by the payload end", bytes(whole.begin(), whole.begin() + 6), true, 0, 0, false,
       false, ""},
  };
}

class Psi : public ::testing::Test {
 protected:
  // ts_pkt and psi are globals shared by all the tests, so a program chosen by one would otherwise
  // still be chosen in the next.
  void SetUp() override {
    diag.reset();
    ts_pkt.reset();
    psi.reset();
  }
  void TearDown() override { diag.reset(); }
};

// Without a PAT, a whole PMT is a program of its own, chosen at once.
TEST_F(Psi, PmtChoosesOnlyFromAWholeSection) {
  // The second round switches on the table trace, which reads the section in order to print it, so
  // damaged sections have to be harmless on that path as well.
  for (uint32_t flags : {DBG_VERBOSE, DBG_VERBOSE | DBG_P}) {
    for (const pmt_case& c : pmt_cases()) {
      debug_flags_scope scoped_flags(flags);
      // Resetting for each case matters because a chosen program stays chosen, and the next case
      // would then be judged as an update of it.
      ts_pkt.reset();
      psi.reset();
      // An exactly sized heap copy: a read past the payload is caught by the sanitizer build.
      std::vector<uint8_t> payload = c.payload;
      stderr_capture err;
      parse_pmt(c.unit_start, payload);
      std::string text = err.text();
      std::string where = std::string(c.name) + (flags & DBG_P ? " (-dP)" : "");
      EXPECT_EQ(ts_pkt.video_track.pid, c.video) << where;
      EXPECT_EQ(ts_pkt.audio_track.pid, c.audio) << where;
      EXPECT_EQ(ts_pkt.audio_ac3, c.audio_ac3) << where;
      EXPECT_EQ(ts_pkt.audio_known, c.audio_known) << where;
      // The video PID counts as fixed exactly when a section supplied one, so a rejected section
      // leaves the choice open.
      EXPECT_EQ(ts_pkt.video_fixed, c.video != 0) << where;
      if (flags & DBG_P) {
        // The trace surrounds the message with the table's contents, so it is searched for and not
        // compared. Silence, an empty `message`, is checked in the other branch, where the text
        // must match as a whole.
        EXPECT_NE(text.find(c.message), std::string::npos) << where << ": " << text;
      } else {
        EXPECT_EQ(text, c.message) << where;
      }
    }
  }
}

TEST_F(Psi, PmtTablesUnderDebugFlagP) {
  debug_flags_scope scoped_flags(DBG_VERBOSE | DBG_P);
  stderr_capture err;
  parse_pmt(true, pmt_payload({{0x02, 0x100, {}}, {0x81, 0x101, AC3_REGISTRATION}}));
  // The first descriptor length belongs to the program and the others to the streams. The
  // registration descriptor is dumped in hex, and the chosen PIDs are printed last, after the
  // whole loop has been read.
  EXPECT_EQ(err.text(),
            "PMT pcr pid 100 Section header: Table version: 0 next: 1 prog 1 sec num: 0 last sec: "
            "0\n"
            "Descriptor len: 0\n"
            " PMT pid 100 type 2\n"
            "Descriptor len: 0\n"
            " PMT pid 101 type 81\n"
            "Descriptor len: 6\n"
            "05 04 41 43 2d 33 \n"
            "TS set video,audio pid: 100,101.  Audio is AC3\n");
}

// The same PMT again changes nothing; a new version of the chosen program's PMT, or one of
// the same version that lists other streams (recordings joined), moves its tracks with it.
TEST_F(Psi, ANewPmtMovesTheTracks) {
  debug_flags_scope scoped_flags(0);
  parse_pmt(true, pmt_payload({{0x02, 0x100, {}}, {0x81, 0x101, {}}}));
  // An identical repeat, as a broadcast sends it many times over, must leave the tracks as they
  // are.
  parse_pmt(true, pmt_payload({{0x02, 0x100, {}}, {0x81, 0x101, {}}}));
  EXPECT_EQ(ts_pkt.video_track.pid, 0x100);
  EXPECT_EQ(ts_pkt.audio_track.pid, 0x101);
  EXPECT_TRUE(ts_pkt.audio_ac3);
  // The version is still 0 but PID 0x101 turns from type 0x81 to 0x03, so a comparison of version
  // numbers alone would miss the change and go on treating the audio as AC-3.
  parse_pmt(true, pmt_payload({{0x02, 0x100, {}}, {0x03, 0x101, {}}}));
  EXPECT_EQ(ts_pkt.audio_track.pid, 0x101);
  EXPECT_FALSE(ts_pkt.audio_ac3) << "same version, other streams";
  // Program 1 again, now with version 1 and both PIDs new; the tracks have to follow although they
  // were already set.
  parse_pmt(true, pmt_payload({{0x02, 0x200, {}}, {0x04, 0x201, {}}}, 0, -1, 1, 1));
  EXPECT_EQ(ts_pkt.video_track.pid, 0x200);
  EXPECT_EQ(ts_pkt.audio_track.pid, 0x201);
  EXPECT_FALSE(ts_pkt.audio_ac3);
  EXPECT_TRUE(ts_pkt.audio_known);
}

// A PAT payload listing (program_number, PID) pairs.
bytes pat_payload(const std::vector<std::pair<uint16_t, uint16_t>>& programs, bool syntax = true,
                  int length_delta = 0) {
  bytes b = {0, 0x00};
  // 5 bytes from the transport_stream_id to the last section number, 4 per program and 4 of CRC:
  // one program gives 13. Without `syntax` the top bit, section_syntax_indicator, is 0.
  put16(b, (syntax ? 0xB000 : 0x3000) | (5 + 4 * programs.size() + 4 + length_delta));
  put16(b, 1);  // transport_stream_id
  b.insert(b.end(), {0xC1, 0, 0});
  for (auto [program, pid] : programs) {
    put16(b, program);
    put16(b, 0xE000 | pid);
  }
  b.insert(b.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  return b;
}

// `program_lines` counts the traced entries and `pmt_pids` the stored ones. They differ where an
// entry is read but not kept: program 0, a repeated program, or one beyond the table's capacity.
struct pat_case {
  const char* name;
  bytes payload;
  std::vector<uint16_t> pmt_pids;
  size_t program_lines;
};

TEST_F(Psi, PatNamesTheProgramMapPids) {
  // Two programs more than the table holds, so the entries past its end have to be dropped and not
  // written behind it.
  std::vector<std::pair<uint16_t, uint16_t>> many;
  for (uint16_t i = 1; i <= MAX_PROGRAMS + 2; ++i)
    many.push_back({i, static_cast<uint16_t>(0x1000 + i)});
  // The announced length becomes 15 instead of 13, and two bytes are added so that the section
  // still fits its payload. 15 - 5 - 4 leaves 6 bytes for programs: one whole entry, with the two
  // odd bytes ignored.
  bytes odd_length = pat_payload({{1, 0x1000}}, true, 2);
  odd_length.insert(odd_length.end(), {0xFF, 0xFF});
  std::vector<uint16_t> first_ones;
  for (uint16_t i = 1; i <= MAX_PROGRAMS; ++i)
    first_ones.push_back(static_cast<uint16_t>(0x1000 + i));
  const pat_case CASES[] = {
      {"one program", pat_payload({{1, 0x1000}}), {0x1000}, 1},
      {"the network PID of program 0 is not added",
       pat_payload({{0, 0x10}, {1, 0x1000}}),
       {0x1000},
       2},
      {"a program named twice is added once", pat_payload({{1, 0x1000}, {1, 0x1000}}), {0x1000}, 2},
      {"only the first programs", pat_payload(many), first_ones, MAX_PROGRAMS + 2},
      {"section_syntax_indicator 0", pat_payload({{1, 0x1000}}, false), {}, 0},
      {"section longer than its packet", pat_payload({{1, 0x1000}}, true, 300), {}, 0},
      {"section_length not a multiple of 4", odd_length, {0x1000}, 1},
  };
  for (const pat_case& c : CASES) {
    psi.reset();
    debug_flags_scope scoped_flags(DBG_VERBOSE | DBG_P);
    std::vector<uint8_t> payload = c.payload;
    stderr_capture err;
    parse_pat(true, payload);
    std::string text = err.text();
    std::vector<uint16_t> got;
    // program_count bounds the valid entries; what stands in the array beyond it is not part of
    // the result.
    for (uint32_t i = 0; i < psi.program_count; ++i) got.push_back(psi.programs[i].pmt_pid);
    EXPECT_EQ(got, c.pmt_pids) << c.name;
    EXPECT_EQ(count_of(text, "Program #: "), c.program_lines) << c.name << ":\n" << text;
    // rfind with position 0 tests for a prefix. The header line comes first in each case,
    // including those whose section is then rejected.
    EXPECT_EQ(text.rfind("Section header: len: ", 0), 0u) << c.name << ":\n" << text;
  }
}

// A multiplex of three programs: their PAT, then the PMTs in the order given.
struct choice_case {
  const char* name;
  std::vector<stream_entry> first, second, third;  // programs 1, 2, 3 (empty: no PMT read)
  // 0 stands for no --program option, which leaves the choice to the order of the PAT.
  uint32_t wanted_program;
  uint16_t video, audio;  // chosen; 0, 0 when the run ends
  const char* error;      // the fatal message, "" for none
};

// Each set of streams uses PIDs from its own range, 0x100, 0x200 and so on, so the chosen PIDs
// tell which program won.
const std::vector<stream_entry> MPEG2_AC3 = {{0x02, 0x100, {}}, {0x81, 0x101, ENGLISH}};
const std::vector<stream_entry> MPEG2_MP2 = {{0x02, 0x200, {}}, {0x04, 0x201, {}}};
const std::vector<stream_entry> AVC_MP2 = {{0x1B, 0x300, {}}, {0x04, 0x301, {}}};
const std::vector<stream_entry> HEVC = {{0x24, 0x400, {}}};
const std::vector<stream_entry> MPEG2_DTS = {{0x02, 0x500, {}}, {0x06, 0x501, DTS_DESCRIPTOR}};
const std::vector<stream_entry> LATM = {{0x11, 0x600, {}}};
const std::vector<stream_entry> MPEG2_AAC = {{0x02, 0x700, {}}, {0x0F, 0x701, {}}};

TEST_F(Psi, OneProgramIsChosenFromTheTables) {
  const choice_case CASES[] = {
      {"the first program of the PAT", MPEG2_AC3, MPEG2_MP2, {}, 0, 0x100, 0x101, ""},
      {"programs without MPEG-2 video are passed over", AVC_MP2, HEVC, MPEG2_MP2, 0, 0x200, 0x201,
       ""},
      {"--program picks another one", MPEG2_AC3, MPEG2_MP2, {}, 2, 0x200, 0x201, ""},
      {"--program of a program the PAT does not name",
       MPEG2_AC3,
       {},
       {},
       9,
       0,
       0,
       "error: program 9 is not in the program association table\n"},
      {"--program whose PMT never came",
       MPEG2_AC3,
       {},
       {},
       2,
       0,
       0,
       "error: no program map table of program 2 was found\n"},
      {"only H.264 and HEVC",
       AVC_MP2,
       HEVC,
       {},
       0,
       0,
       0,
       "error: the video of program 1 is H.264 (AVC); only MPEG-2 video can be converted\n"},
      {"HEVC chosen with --program",
       MPEG2_AC3,
       HEVC,
       {},
       2,
       0,
       0,
       "error: the video of program 2 is HEVC; only MPEG-2 video can be converted\n"},
      {"audio only DTS",
       MPEG2_DTS,
       MPEG2_AC3,
       {},
       0,
       0,
       0,
       "error: the audio of program 1 is DTS; only AC-3 and MPEG audio can be "
       "converted\n"},
      {"audio only AAC",
       MPEG2_AAC,
       {},
       {},
       0,
       0,
       0,
       "error: the audio of program 1 is AAC; only AC-3 and MPEG audio can be "
       "converted\n"},
      {"no video at all",
       LATM,
       {},
       {},
       0,
       0,
       0,
       "error: program 1 has no video, only LATM AAC audio; only MPEG-2 video can be converted\n"},
  };
  for (const choice_case& c : CASES) {
    ts_pkt.reset();
    psi.reset();
    debug_flags_scope scoped_flags(0);
    psi.wanted_program = c.wanted_program;
    exit_trap trap;
    stderr_capture err;
    int status = 0;
    try {
      parse_pat(true, pat_payload({{1, 0x1001}, {2, 0x1002}, {3, 0x1003}}));
      const std::vector<stream_entry>* tables[] = {&c.first, &c.second, &c.third};
      for (uint16_t i = 0; i < 3; ++i)
        if (!tables[i]->empty())
          parse_pmt(true, pmt_payload(*tables[i], 0, -1, static_cast<uint16_t>(i + 1)));
      choose_program_now();
    } catch (const program_exit_request& e) {
      status = e.status;
    }
    EXPECT_EQ(err.text(), c.error) << c.name;
    EXPECT_EQ(status, c.error[0] ? 1 : 0) << c.name;
    EXPECT_EQ(ts_pkt.video_track.pid, c.video) << c.name;
    EXPECT_EQ(ts_pkt.audio_track.pid, c.audio) << c.name;
  }
}

// The first program decides only once its PMT is read, whatever order the PMTs come in.
TEST_F(Psi, TheChoiceWaitsForTheFirstProgramsPmt) {
  debug_flags_scope scoped_flags(0);
  parse_pat(true, pat_payload({{1, 0x1001}, {2, 0x1002}}));
  parse_pmt(true, pmt_payload(MPEG2_MP2, 0, -1, 2));
  // -1 means no program is chosen yet. Program 2 could be converted, but the choice must not
  // depend on which PMT happens to arrive first.
  EXPECT_EQ(psi.chosen, -1);
  EXPECT_EQ(ts_pkt.video_track.pid, 0);
  parse_pmt(true, pmt_payload(MPEG2_AC3, 0, -1, 1));
  // `chosen` is an index into the program table and not a program number: program 1 is entry 0
  // because the PAT names it first.
  EXPECT_EQ(psi.chosen, 0);
  EXPECT_EQ(ts_pkt.video_track.pid, 0x100);
  EXPECT_EQ(ts_pkt.audio_track.pid, 0x101);
}

TEST_F(Psi, ListingNamesEveryStream) {
  debug_flags_scope scoped_flags(0);
  // Set before any table is read, since a complete PMT could otherwise lead to a choice at once.
  psi.listing = true;
  parse_pat(true, pat_payload({{1, 0x1001}, {2, 0x1002}}));
  parse_pmt(true, pmt_payload({{0x02, 0x100, {}},
                               {0x81, 0x101, ENGLISH},
                               {0x06, 0x102, TELETEXT_DESCRIPTOR},
                               {0x06, 0x103, DTS_DESCRIPTOR}},
                              0, -1, 1));
  EXPECT_EQ(ts_pkt.video_track.pid, 0) << "a listing chooses nothing";
  // The listing goes to stdout, unlike the diagnostics, which the other tests capture from stderr.
  testing::internal::CaptureStdout();
  print_programs();
  // Streams appear in PMT order, and private data is named by its descriptor. Program 2 is known
  // from the PAT alone, so it is still listed, with a note that its PMT is absent.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "program 1, PMT pid 0x1001, PCR pid 0x100\n"
            "  pid 0x100  type 0x02  MPEG-2 video\n"
            "  pid 0x101  type 0x81  AC-3  eng\n"
            "  pid 0x102  type 0x06  teletext\n"
            "  pid 0x103  type 0x06  DTS\n"
            "program 2, PMT pid 0x1002: no program map table found\n");
}

// A caption_service_descriptor in a video stream's loop names its services: a line-21 one by
// its field, a DTVCC one by its number; one cut short names those it holds, and on a stream
// that is no video it says nothing.
TEST_F(Psi, ListingNamesTheCaptionServicesOfTheVideo) {
  const bytes TWO_SERVICES = {0x86, 0x0D, 0xE2, 'e', 'n',  'g',  0x3E, 0x3F,
                              0xFF, 's',  'p',  'a', 0xC3, 0x3F, 0xFF};
  const bytes CUT_SHORT = {0x86, 0x0A, 0xE2, 'f', 'r', 'e', 0x3F, 0x3F, 0xFF, 'd', 'e', 'u'};
  struct caption_case {
    const char* name;
    uint8_t stream_type;
    bytes descriptors;
    const char* line;
  };
  const caption_case CASES[] = {
      {"two_services", 0x02, TWO_SERVICES,
       "  pid 0x100  type 0x02  MPEG-2 video  captions eng (608 field 1), spa (708 service 3)\n"},
      {"cut_short", 0x02, CUT_SHORT,
       "  pid 0x100  type 0x02  MPEG-2 video  captions fre (608 field 2)\n"},
      {"on_audio", 0x81, TWO_SERVICES, "  pid 0x100  type 0x81  AC-3\n"},
  };
  debug_flags_scope scoped_flags(0);
  for (const caption_case& c : CASES) {
    psi.reset();
    psi.listing = true;
    parse_pat(true, pat_payload({{1, 0x1001}}));
    parse_pmt(true, pmt_payload({{c.stream_type, 0x100, c.descriptors}}, 0, -1, 1));
    testing::internal::CaptureStdout();
    print_programs();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("program 1, PMT pid 0x1001, PCR pid 0x100\n") + c.line)
        << c.name;
  }
}

// The payload of a table builder with the section's CRC_32 made right.
bytes with_crc(bytes payload) {
  std::span<uint8_t> section(payload.data() + 1, payload.size() - 1);
  uint32_t crc = section_crc(section.first(section.size() - 4));
  for (size_t i = 0; i < 4; ++i)
    section[section.size() - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return payload;
}

// A PMT section longer than one packet's payload is put together from the packets of its PID,
// whatever other packets come between them.
TEST_F(Psi, APmtSectionAcrossPackets) {
  std::vector<stream_entry> many = {{0x02, 0x100, {}}};
  for (uint16_t i = 0; i < 30; ++i)
    many.push_back({0x06, static_cast<uint16_t>(0x200 + i), TELETEXT_DESCRIPTOR});
  many.push_back({0x81, 0x101, ENGLISH});
  bytes section = with_crc(pmt_payload(many));
  ASSERT_GT(section.size(), 2 * TS_PAYLOAD_LEN);
  struct split_case {
    const char* name;
    bool lose_second;
    bool damaged;  // a byte of the last part changed
    uint16_t video, audio;
  };
  const split_case CASES[] = {{"whole", false, false, 0x100, 0x101},
                              {"a part lost", true, false, 0, 0},
                              {"a byte damaged: the CRC_32 fails", false, true, 0, 0}};
  for (const split_case& c : CASES) {
    debug_flags_scope scoped_flags(0);
    ts_pkt.reset();
    psi.reset();
    bytes sent = section;
    if (c.damaged) sent[sent.size() - 10] ^= 0x01;
    std::vector<bytes> parts;
    for (size_t at = 0; at < sent.size(); at += TS_PAYLOAD_LEN)
      parts.emplace_back(sent.begin() + at,
                         sent.begin() + std::min(sent.size(), at + TS_PAYLOAD_LEN));
    take_table_packet(0x1001, true, parts[0]);
    take_table_packet(0x1002, true, with_crc(pmt_payload({{0x1B, 0x300, {}}}, 0, -1, 2)));
    for (size_t i = 1; i < parts.size(); ++i)
      if (!(c.lose_second && i == 1)) take_table_packet(0x1001, false, parts[i]);
    EXPECT_EQ(ts_pkt.video_track.pid, c.video) << c.name;
    EXPECT_EQ(ts_pkt.audio_track.pid, c.audio) << c.name;
    EXPECT_EQ(psi.program_count, c.video != 0 ? 2u : 1u) << c.name << ": programs read";
  }
}

// The section of a table builder's payload (behind its pointer field of 0), its CRC_32 right.
bytes section_of(const bytes& payload) {
  bytes p = with_crc(payload);
  return {p.begin() + 1, p.end()};
}

struct table_payload {
  bool unit_start;
  bytes payload;
};

// The sections one after another in the payloads of one PID, as a multiplexer packs them: a
// payload in which a section begins starts with a pointer field to the first one there, and
// the last one is filled up with stuffing.
std::vector<table_payload> carried(const std::vector<bytes>& sections) {
  bytes stream;
  std::vector<size_t> starts;
  for (const bytes& section : sections) {
    starts.push_back(stream.size());
    stream.insert(stream.end(), section.begin(), section.end());
  }
  std::vector<table_payload> out;
  for (size_t at = 0; at < stream.size();) {
    auto next = std::lower_bound(starts.begin(), starts.end(), at);
    size_t start = next == starts.end() ? stream.size() : *next;  // of the next section
    table_payload p{start < std::min(stream.size(), at + TS_PAYLOAD_LEN - 1), {}};
    // Built in place: the pointer field, the section bytes, the stuffing behind them.
    p.payload.assign(TS_PAYLOAD_LEN, 0xFF);
    size_t head = p.unit_start ? 1 : 0;
    if (p.unit_start) p.payload[0] = static_cast<uint8_t>(start - at);
    size_t end = std::min(stream.size(), at + TS_PAYLOAD_LEN - head);
    if (!p.unit_start) end = std::min(end, start);
    std::copy(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(end),
              p.payload.begin() + static_cast<long>(head));
    out.push_back(p);
    at = end;
  }
  return out;
}

std::vector<table_payload> joined(std::vector<table_payload> a,
                                  const std::vector<table_payload>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

uint32_t pmts_read() {
  uint32_t n = 0;
  for (uint32_t i = 0; i < psi.program_count; ++i) n += psi.programs[i].pmt_read;
  return n;
}

struct assembly_case {
  const char* name;
  uint16_t pid;
  std::vector<table_payload> payloads;
  size_t packets;  // payloads, as the layout makes them
  uint32_t pats_read;
  uint32_t pmts_read;
  uint32_t programs;  // program_count afterwards
};

std::vector<assembly_case> assembly_cases() {
  std::vector<std::pair<uint16_t, uint16_t>> fifty;
  for (uint16_t i = 1; i <= 50; ++i) fifty.push_back({i, static_cast<uint16_t>(0x1000 + i)});
  bytes pat50 = section_of(pat_payload(fifty));
  bytes pat50_damaged = pat50;
  pat50_damaged[100] ^= 0x10;
  bytes pat1 = section_of(pat_payload({{7, 0x1007}}));
  std::vector<stream_entry> many = {{0x02, 0x300, {}}};
  for (uint16_t i = 0; i < 40; ++i) many.push_back({0x06, static_cast<uint16_t>(0x310 + i), {}});
  bytes pmt_long = section_of(pmt_payload(many, 0, -1, 3));  // ends in its second packet
  bytes pmt1 = section_of(pmt_payload(MPEG2_AC3, 0, -1, 1));
  bytes pmt2 = section_of(pmt_payload(MPEG2_MP2, 0, -1, 2));
  table_payload overlong{true, {0, 0x02, 0xBF, 0xFF}};  // section_length 4095
  overlong.payload.resize(TS_PAYLOAD_LEN, 0x55);
  table_payload pointer_past{true, carried({pmt1})[0].payload};
  pointer_past.payload[0] = 200;
  return {
      {"a PAT of 50 programs over two packets", PAT_PID, carried({pat50}), 2, 1, 0, MAX_PROGRAMS},
      {"a PAT whose second packet was lost: the next one is read", PAT_PID,
       joined({carried({pat50})[0]}, carried({pat1})), 2, 1, 0, 1},
      {"a PAT whose CRC_32 fails", PAT_PID, carried({pat50_damaged}), 2, 0, 0, 0},
      {"two PMT sections in one payload", 0x1001, carried({pmt1, pmt2}), 1, 0, 2, 2},
      {"a section ending before the one the pointer field points at", 0x1001,
       carried({pmt_long, pmt2}), 2, 0, 2, 2},
      {"a continuation without its beginning", 0x1001, {carried({pmt_long})[1]}, 1, 0, 0, 0},
      {"a section longer than any table loses its payload", 0x1001,
       joined({overlong}, carried({pmt1})), 2, 0, 1, 1},
      {"a pointer field past the payload", 0x1001, {pointer_past}, 1, 0, 0, 0},
  };
}

// Every table PID's sections are put together the one way, from the packets of their PID:
// across packets, several in one packet, and only whole ones whose CRC_32 holds are read.
TEST_F(Psi, SectionsAreAssembledByPid) {
  for (const assembly_case& c : assembly_cases()) {
    debug_flags_scope scoped_flags(0);
    ts_pkt.reset();
    psi.reset();
    ASSERT_EQ(c.payloads.size(), c.packets) << c.name;
    for (const table_payload& p : c.payloads) take_table_packet(c.pid, p.unit_start, p.payload);
    EXPECT_EQ(psi.pats_read, c.pats_read) << c.name;
    EXPECT_EQ(pmts_read(), c.pmts_read) << c.name;
    EXPECT_EQ(psi.program_count, c.programs) << c.name;
  }
}

// The CRC_32 is the tables' own: the check value of CRC-32/MPEG-2, and 0 over every section
// that ffmpeg wrote into the committed media.
TEST_F(Psi, SectionCrcIsTheTablesOwn) {
  const std::string CHECK = "123456789";
  EXPECT_EQ(section_crc({reinterpret_cast<const uint8_t*>(CHECK.data()), CHECK.size()}),
            0x0376E6E7u);
  std::string ts = read_media("sd_ac3.ts");
  size_t sections = 0;
  for (const ts_packet_info& p : index_packets(ts)) {
    if ((p.pid != PAT_PID && p.pid != FFMPEG_PMT_PID) || !p.unit_start) continue;
    auto payload = reinterpret_cast<const uint8_t*>(ts.data()) + p.payload;
    const uint8_t* section = payload + 1 + payload[0];
    size_t length = 3 + (((section[1] & 0x0F) << 8) | section[2]);
    EXPECT_EQ(section_crc({section, length}), 0u) << "section in the packet at " << p.offset;
    ++sections;
  }
  EXPECT_GT(sections, 2u);
}

// Private data that no descriptor names may be the audio (ffmpeg's M2TS mode writes MPEG audio
// so): its payload decides, and no PID outside the program may become the audio.
TEST_F(Psi, UndescribedPrivateDataIsLeftToItsPayload) {
  debug_flags_scope scoped_flags(0);
  // Three streams of type 0x06: two are named by their descriptors as teletext and DTS and are
  // ruled out, while PID 0x101 has no descriptor and stays possible.
  parse_pmt(true, pmt_payload({{0x02, 0x100, {}},
                               {0x06, 0x102, TELETEXT_DESCRIPTOR},
                               {0x06, 0x101, {}},
                               {0x06, 0x103, DTS_DESCRIPTOR}}));
  EXPECT_EQ(ts_pkt.video_track.pid, 0x100);
  EXPECT_EQ(ts_pkt.audio_track.pid, 0);
  // The audio is left open on purpose, so that the payload of a candidate PID can still settle it.
  EXPECT_FALSE(ts_pkt.audio_fixed);
  // An assertion that stops the test, because the next line reads the first candidate and needs it
  // to exist.
  ASSERT_EQ(ts_pkt.audio_candidate_count, 1u);
  EXPECT_EQ(ts_pkt.audio_candidates[0], 0x101);
}

}  // namespace
