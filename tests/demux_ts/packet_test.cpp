// The packet layer over hand-built packets: continuity, adaptation fields and the PCR, the
// choice of the audio PID, the video PES header, and the input's sync byte. Every packet
// consumes 188 bytes whatever it holds, and "Packet %d" numbers the packets parsed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/diag.h"
#include "common/settings.h"
#include "demux/es_stream.h"
#include "demux_ts/bitsfetch.h"
#include "demux_ts/ts_driver.h"
#include "demux_ty/transport_chunk.h"
#include "parsers/video.h"
#include "tests/demux_ts/ts_fixture.h"
#include "tests/support/pes_source.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

// A packet whose adaptation field carries a PCR; with `payload` false it carries nothing else.
std::string pcr_packet(uint16_t pid, uint8_t cc, uint64_t pcr, bool payload = false,
                       const std::string& data = "") {
  // An adaptation length of 7 covers the flags byte and the six PCR bytes, leaving the rest for
  // `data`. A length of 183 fills the packet: 4 header bytes, 1 length byte and 183 make 188.
  std::string p = make_packet(pid, cc, false, data, payload ? 7 : 183);
  // Byte 3 is rewritten because the payload bit must be off: 0x20 announces an adaptation field
  // alone, and the low four bits keep the continuity counter.
  if (!payload) p[3] = static_cast<char>(0x20 | (cc & 0xF));
  // Byte 5 is the flags byte right behind the length byte. 0x10 is the PCR flag, so the PCR itself
  // starts at byte 6.
  p[5] = 0x10;
  write_pcr_field(p, 6, pcr);
  return p;
}

// Begins a PES packet or a table section. With the default -1 the payload follows the 4 header
// bytes directly; otherwise `adaptation_len` leaves 183 - adaptation_len bytes of payload.
std::string unit_start(uint16_t pid, uint8_t cc, const std::string& payload,
                       int adaptation_len = -1) {
  return make_packet(pid, cc, true, payload, adaptation_len);
}

// The explicit length is needed because the bytes contain zeros, at which a plain C string would
// end. The last byte is the PES header data length, 0, so whatever is appended starts at offset 9.
const std::string MPEG_AUDIO_PES = std::string("\0\0\1\xC0\0\0\x80\0\0", 9);

std::string pes_header_e0() {
  std::vector<uint8_t> h = make_pes_header(0xE0, 90000, 0, 0);
  return {h.begin(), h.end()};
}
// Pointer field 0, then a table_id of 2. The bytes do not begin with 00 00 01, so they cannot be
// taken for a PES start code.
const std::string TABLE_SECTION = std::string("\0\x02\xB0\x12", 4);

class PacketLayer : public ::testing::Test {
 protected:
  // demux.cfg points at cfg_, a member of this fixture that is destroyed right after TearDown, so
  // the reset belongs here and not in a later test.
  void TearDown() override {
    demux.reset();
    diag.reset();
    ts_init_state();
  }

  // Parses every packet of `bytes` as the main pass does, with the video PID fixed as
  // --video-pid fixes it (0: none); returns what was printed.
  std::string parse_all(const std::string& bytes, uint32_t flags = DBG_VERBOSE,
                        uint16_t video_pid = 0) {
    diag.reset();
    debug_flags_scope scoped_flags(flags);
    demux.reset();
    video_parser.reset();
    ts_init_state();
    es_create_streams();
    cfg_ = settings{};
    cfg_.input_type = INPUT_TS;
    demux.cfg = &cfg_;
    demux.reader = &TS_READER;
    fix_tracks(video_pid, 0);
    int fd = open(scratch_file("packets.ts", bytes).c_str(), O_RDONLY);
    fetch_start(fd, 0);
    stderr_capture err;
    for (size_t guard = 0; guard < bytes.size() && ts_read_packet(); ++guard) {
    }
    close(fd);
    return err.text();
  }

  // A member and not a local of parse_all, because demux.cfg still points to it after parse_all
  // returns.
  settings cfg_;
};

// The text is compared as a whole, so an empty `printed` demands silence and an unexpected extra
// warning fails the case.
struct text_case {
  const char* name;
  std::string bytes;
  uint32_t packets;     // parsed, as packet_count counts them
  const char* printed;  // everything printed, verbose flag only
};

TEST_F(PacketLayer, ContinuityCounters) {
  const text_case CASES[] = {
      {"the first packet of a PID is never reported",
       make_packet(0x100, 5, false, "") + make_packet(0x200, 9, false, ""), 2, ""},
      {"consecutive counters", make_packet(0x100, 15, false, "") + make_packet(0x100, 0, false, ""),
       2, ""},
      {"a counter skipped",
       make_packet(0x300, 1, false, "") + make_packet(0x100, 0, false, "") +
           make_packet(0x100, 2, false, ""),
       3, "Warning: Continuity error for stream 100, packet 2\n"},
      {"a repeated packet with payload is passed over, as ISO/IEC 13818-1 allows",
       make_packet(0x100, 3, false, "") + make_packet(0x100, 3, false, ""), 2, ""},
      {"a payload after a packet without one must advance the counter",
       pcr_packet(0x100, 3, 0) + make_packet(0x100, 3, false, ""), 2,
       "Warning: Continuity error for stream 100, packet 1\n"},
      {"a packet without payload keeps the counter",
       make_packet(0x100, 3, false, "") + pcr_packet(0x200, 3, 0) + pcr_packet(0x200, 3, 0), 3, ""},
      {"a packet without payload that advances it",
       make_packet(0x300, 3, false, "") + pcr_packet(0x300, 4, 0), 2,
       "Warning: Continuity error for stream 300, packet 1\n"},
      {"the null PID's counter is undefined",
       make_packet(NULL_PID, 0, false, "") + make_packet(NULL_PID, 0, false, ""), 2, ""},
  };
  for (const text_case& c : CASES) {
    std::string printed = parse_all(c.bytes);
    EXPECT_EQ(printed, c.printed) << c.name;
    EXPECT_EQ(ts_pkt.packet_count, c.packets) << c.name;
  }
}

// Malformed or unusual packets must still take exactly 188 bytes. Each is followed by an ordinary
// packet; if the parser skipped too much or too little, that packet would be misread and the count
// or the printed text would differ.
TEST_F(PacketLayer, OddPacketsStillConsumeTheirBytes) {
  std::string reserved_control = make_packet(0x100, 0, false, "");
  reserved_control[3] = 0x00;  // adaptation_field_control 0
  std::string long_adaptation = make_packet(0x100, 0, false, "", 183);
  // An adaptation field has at most 183 bytes in a packet, so a length of 200 reaches into the
  // next one. `next` and `after` carry counters 0 and 1 on one PID, so losing either would show in
  // the packet count.
  long_adaptation[4] = static_cast<char>(200);
  std::string next = make_packet(0x300, 0, false, "");
  std::string after = make_packet(0x300, 1, false, "");
  const text_case CASES[] = {
      {"adaptation_field_control 0", reserved_control + next, 2, ""},
      {"adaptation field length above 183", next + long_adaptation + after, 3,
       "Warning: Packet 1 Adaplen invalid (200)\n"},
      {"adaptation field of 183 bytes", make_packet(0x100, 0, true, "", 183) + next, 2, ""},
      {"PCR on PID 0 is no clock", pcr_packet(0, 0, 27000000) + next, 2, ""},
      {"PCR on a third PID once the video PID is known",
       pcr_packet(0x100, 0, 0) + pcr_packet(0x300, 0, 27000000 * 5) + pcr_packet(0x100, 0, 0), 3,
       ""},
  };
  for (const text_case& c : CASES) {
    std::string printed = parse_all(c.bytes, DBG_VERBOSE, 0x100);
    EXPECT_EQ(printed, c.printed) << c.name;
    EXPECT_EQ(ts_pkt.packet_count, c.packets) << c.name;
    EXPECT_NE(ts_pkt.video_track.pid, 0x300) << c.name << ": the next packet was misread";
  }
  // Looks at the state left by the last case in the table, where the video PID carries PCR 0 and
  // PID 0x300 carries five seconds. A case added behind it would change what this line checks.
  EXPECT_EQ(ts_pkt.video_track.last_pcr, 0u) << "PCR of the third PID kept";
}

struct pcr_case {
  const char* name;
  uint64_t first, second;  // 27 MHz
  const char* printed;
};

// A forward step of a full second or more is reported in whole seconds, and a smaller one is
// silent. A step back is measured forward round the wrap point: 300 ticks back is MOD - 300 ticks
// on, which is 95443 whole seconds. Crossing the wrap point by 0.01 + 0.5 seconds is under a
// second, so it is reported as a wrap and not as a warp.
TEST_F(PacketLayer, ClockJumps) {
  constexpr uint64_t S = 27000000;
  // The PCR base has 33 bits and counts in units of 300 ticks of the 27 MHz clock, so the whole
  // value wraps at 300 * 2^33, about 95443.7 seconds.
  constexpr uint64_t MOD = 300ULL << 33;
  const pcr_case CASES[] = {
      {"the same PCR", 5 * S, 5 * S, ""},
      {"less than a second on", 5 * S, 6 * S - 1, ""},
      {"a second on", 5 * S, 6 * S, "Packet 1, stream 100 Time warped by 1\n"},
      {"slightly back", 5 * S, 5 * S - 300, "Packet 1, stream 100 Time warped by 95443\n"},
      {"round the wrap point", MOD - S / 100, S / 2,
       "Warning: Timer wrapped, packet 1, stream 100\n"},
      {"a base of 2^32 and above", (1ULL << 32) * 300, (1ULL << 32) * 300 + 3 * S,
       "Packet 1, stream 100 Time warped by 3\n"},
  };
  for (const pcr_case& c : CASES) {
    std::string printed = parse_all(pcr_packet(0x100, 0, c.first) + pcr_packet(0x100, 0, c.second),
                                    DBG_VERBOSE, 0x100);
    EXPECT_EQ(printed, c.printed) << c.name;
    // The later PCR becomes the new reference even after a reported jump, so one break in the
    // clock is not reported again with each following packet.
    EXPECT_EQ(ts_pkt.video_track.last_pcr, c.second) << c.name;
  }
}

TEST_F(PacketLayer, AdaptationTraceUnderDebugFlagR) {
  // The PCR values are no multiples of 300, so the extension part has to be read as well: 27000005
  // is a base of 90000 and an extension of 5.
  std::string printed =
      parse_all(pcr_packet(0x100, 0, 27000000 + 5) + pcr_packet(0x100, 0, 27000000 + 305) +
                    make_packet(NULL_PID, 0, false, ""),
                DBG_R, 0x100);
  // The first PCR has no predecessor, so its delta is 0; the second gives 27000305 - 27000005 =
  // 300 ticks, which is 0 whole seconds. A null packet is named without any adaptation line.
  EXPECT_EQ(printed,
            "Packet 0 pid 100 len 183 Adaptation flags: 10 \n"
            "PCR:27000005 Delta:0 Delta secs:0\n"
            "Packet 1 pid 100 len 183 Adaptation flags: 10 \n"
            "PCR:27000305 Delta:300 Delta secs:0\n"
            "Packet 2 is NULL\n");
}

// A Layer II frame header (48 kHz, 192 kbit/s) and an AC-3 one (48 kHz, 384 kbit/s).
const std::string MP2_FRAME = std::string("\xFF\xFD\xA4\x00", 4) + std::string(20, '\x55');
// After the sync word and two CRC bytes comes 0x1C: its top two bits, 0, give 48 kHz and its low
// six bits, 28, give 384 kbit/s.
const std::string AC3_FRAME = std::string("\x0B\x77\x00\x00\x1C\x40", 6) + std::string(20, 0);
// Stream id 0xBD is private stream 1. The teletext case below puts its data behind this same
// header, so the id alone cannot tell AC-3 from teletext.
const std::string AC3_PES = std::string("\0\0\1\xBD\0\0\x80\0\0", 9);

// `audio_pid` is the PID expected after the parse; 0 means the packet must not have switched the
// audio.
struct switch_case {
  const char* name;
  std::string packet;  // after a packet of the video PID 0x100
  uint16_t audio_pid;
  const char* printed;
};

// Without tables a PID becomes audio only with an audio PES whose payload holds a usable AC-3
// or Layer II frame header, whatever the PES stream id.
TEST_F(PacketLayer, OnlyAnAudioFrameSwitchesTheAudioPid) {
  // The ninth byte, 3, announces three further header bytes, so the appended AC-3 frame starts at
  // offset 9 + 3 = 12.
  const std::string extended_pes = std::string("\0\0\1\xFD\0\0\x81\x01\x03\x01\x71\x55", 12);
  const switch_case CASES[] = {
      {"an MPEG audio PES with a Layer II frame", unit_start(0x101, 0, MPEG_AUDIO_PES + MP2_FRAME),
       0x101, "Packet 1, audio pid now 101 (vid pid 100)\n"},
      {"an AC-3 PES with an AC-3 frame", unit_start(0x1234, 0, AC3_PES + AC3_FRAME), 0x1234,
       "Packet 1, audio pid now 1234 (vid pid 100)\n"},
      {"AC-3 under extended_stream_id", unit_start(0x102, 0, extended_pes + AC3_FRAME), 0x102,
       "Packet 1, audio pid now 102 (vid pid 100)\n"},
      {"the frame behind bytes of the previous one",
       unit_start(0x101, 0, MPEG_AUDIO_PES + "xyz" + MP2_FRAME), 0x101,
       "Packet 1, audio pid now 101 (vid pid 100)\n"},
      {"an MPEG audio PES without a frame header", unit_start(0x101, 0, MPEG_AUDIO_PES), 0, ""},
      {"teletext in private stream 1",
       unit_start(0x101, 0, AC3_PES + std::string("\x10\x02\x2C", 3) + std::string(40, 'x')), 0,
       ""},
      {"AAC (ADTS) in an MPEG audio PES",
       unit_start(0x101, 0, MPEG_AUDIO_PES + std::string("\xFF\xF1\x50\x80\x2E\x7F", 6)), 0, ""},
      {"a second video PES", unit_start(0x101, 0, pes_header_e0() + MP2_FRAME), 0, ""},
      {"a table section", unit_start(FFMPEG_PMT_PID, 0, TABLE_SECTION), 0, ""},
      {"a service description", unit_start(SDT_PID, 0, TABLE_SECTION), 0, ""},
      {"audio PES bytes without a unit start", make_packet(0x101, 0, false, MPEG_AUDIO_PES), 0, ""},
      {"a null packet", unit_start(NULL_PID, 0, MPEG_AUDIO_PES), 0, ""},
      {"a reserved PID", unit_start(0x0F, 0, MPEG_AUDIO_PES), 0, ""},
      {"a payload of one byte", unit_start(0x101, 0, "", 182), 0, ""},
      {"a payload of three bytes", unit_start(0x101, 0, std::string("\0\0\1", 3), 180), 0, ""},
  };
  for (const switch_case& c : CASES) {
    // The PCR packet in front is packet 0, so the packet under test is packet 1 in the messages.
    std::string printed = parse_all(pcr_packet(0x100, 0, 0) + c.packet, DBG_VERBOSE, 0x100);
    EXPECT_EQ(printed, c.printed) << c.name;
    EXPECT_EQ(ts_pkt.audio_track.pid, c.audio_pid) << c.name;
    EXPECT_EQ(ts_pkt.packet_count, 2u) << c.name;
  }
}

struct video_case {
  const char* name;
  std::string bytes;   // after a packet of the video PID 0x100
  std::string buffer;  // what the video buffer holds afterwards
};

// A payload is made short by a long adaptation field: the 14 header bytes and 10 data bytes need
// 24, so the adaptation length is 183 - 24 = 159. The last case leaves a payload of just four
// bytes, 00 00 01 E0, after a packet with a full header; reading on past those four would pick up
// stale bytes and strip a header that is not there.
TEST_F(PacketLayer, VideoPesHeaders) {
  std::string header = pes_header_e0();  // 14 bytes
  std::string data = "0123456789";
  std::string e1 = std::string("\0\0\1\xE1\0\0\x80\0\0", 9);
  const video_case CASES[] = {
      {"a header wholly in the payload is removed",
       unit_start(0x100, 0, header + data, static_cast<int>(183 - header.size() - data.size())),
       data},
      {"a header cut by the packet end stays in the data",
       unit_start(0x100, 0, header.substr(0, 10), 173), header.substr(0, 10)},
      {"stream id E1 is video too",
       unit_start(0x100, 0, e1 + data, static_cast<int>(183 - e1.size() - data.size())), data},
      {"a payload before the first unit start is dropped",
       make_packet(0x100, 0, false, data, 173) + unit_start(0x100, 1, data, 173), data},
      {"no header read from a previous packet's bytes",
       unit_start(0x100, 0, header + data, static_cast<int>(183 - header.size() - data.size())) +
           unit_start(0x100, 1, std::string("\0\0\1\xE0", 4), 179),
       data + std::string("\0\0\1\xE0", 4)},
  };
  for (const video_case& c : CASES) {
    // With debug flags 0 the printed text is of no interest; the case is judged by the video
    // buffer alone.
    parse_all(pcr_packet(0x100, 0, 0) + c.bytes, 0, 0x100);
    // idx_end marks the end of the valid bytes, so the copy is bounded by it and not by the size
    // of the buffer.
    std::string held(vstream.buf, vstream.buf + vstream.idx_end);
    EXPECT_EQ(held, c.buffer) << c.name;
  }
}

std::string with_header_bits(std::string packet, uint8_t byte1, uint8_t byte3) {
  packet[1] = static_cast<char>(packet[1] | byte1);
  packet[3] = static_cast<char>(packet[3] | byte3);
  return packet;
}

// Most packets carry a picture on and are taken the short way; each header bit that makes a
// packet another kind sends it the general way, with the same result as before: what of its
// payload the video buffer holds, what is printed, and the counter the next packet is checked
// against.
TEST_F(PacketLayer, PacketsThatCarryAPictureOnAreTakenAsAnyOther) {
  const std::string PICTURE_AND_SLICE =
      std::string("\0\0\1\xB3\x2D\x01\xE0\x14\x04\xE2\x0B\x00\0\0\1\xB5\x14\x8A\0\1\0\0", 22) +
      std::string("\0\0\1\0\0\x0F\xFF\xF8\0\0\1\x01\x12", 13);
  std::string first = unit_start(0x100, 0, pes_header_e0() + PICTURE_AND_SLICE);
  const std::string A(TS_PAYLOAD_LEN, 'A');
  auto next_after = [](uint8_t cc) { return make_packet(0x100, cc, false, std::string(184, 'B')); };
  struct carry_case {
    const char* name;
    std::string packet;   // behind the first packet, which locks the video and opens a slice
    uint8_t next_cc;      // of a packet carrying the picture on behind it
    size_t taken;         // of the packet's payload, all 'A'
    const char* printed;  // behind what the sequence header prints
  };
  const carry_case CASES[] = {
      {"the next counter", make_packet(0x100, 1, false, A), 2, 184, ""},
      {"transport_priority set", with_header_bits(make_packet(0x100, 1, false, A), 0x20, 0), 2, 184,
       ""},
      {"its counter repeated", make_packet(0x100, 0, false, A), 1, 0, ""},
      {"a counter skipped", make_packet(0x100, 2, false, A), 3, 184,
       "Warning: Continuity error for stream 100, packet 1\n"},
      {"flagged by the demodulator", with_header_bits(make_packet(0x100, 1, false, A), 0x80, 0), 1,
       0, ""},
      {"scrambled", with_header_bits(make_packet(0x100, 1, false, A), 0, 0x80), 2, 0, ""},
      {"an adaptation field", make_packet(0x100, 1, false, A.substr(0, 173), 10), 2, 173, ""},
      {"another PID", make_packet(0x200, 1, false, A), 1, 0, ""},
      {"a unit start without a PES header", make_packet(0x100, 1, true, A), 2, 184, ""},
  };
  for (const carry_case& c : CASES) {
    std::string printed = parse_all(first + c.packet + next_after(c.next_cc), DBG_VERBOSE, 0x100);
    EXPECT_EQ(
        printed.substr(printed.find("Warning") == std::string::npos ? printed.size()
                                                                    : printed.find("Warning")),
        c.printed)
        << c.name;
    ASSERT_TRUE(vstream.locked) << c.name;
    std::string held(vstream.buf, vstream.buf + vstream.idx_end);
    EXPECT_EQ(std::count(held.begin(), held.end(), 'A'), static_cast<long>(c.taken)) << c.name;
    EXPECT_EQ(held.substr(held.size() - 184), std::string(184, 'B')) << c.name;
  }
}

// A packet the demodulator flagged is left out whole (its clock reference and its continuity
// counter too); a scrambled packet's payload is left out, its clear adaptation field is read.
// Each run of either is reported once, at the end of the input.
TEST_F(PacketLayer, FlaggedAndScrambledPacketsAreLeftOut) {
  std::string video = pes_header_e0() + "0123456789";
  std::string clear = unit_start(0x100, 1, video, static_cast<int>(183 - video.size()));
  struct left_out_case {
    const char* name;
    std::string bytes;  // behind a packet with a PCR on the video PID 0x100
    bool clock;         // the second PCR was read
    const char* buffer;
    const char* printed;
  };
  const left_out_case CASES[] = {
      {"a flagged packet: no PCR, no payload, no counter",
       with_header_bits(pcr_packet(0x100, 1, 27000000, true, video), 0x80, 0) + clear, false,
       "0123456789", "Warning: 1 packet flagged by the demodulator left out (0:00.000-0:00.000)\n"},
      {"a scrambled packet: its PCR is read, its payload left out",
       with_header_bits(pcr_packet(0x100, 1, 27000000, true, video), 0, 0x80) +
           unit_start(0x100, 2, video, static_cast<int>(183 - video.size())),
       true, "0123456789", "Warning: 1 scrambled packet left out (0:01.000-0:01.000)\n"},
  };
  for (const left_out_case& c : CASES) {
    std::string printed = parse_all(pcr_packet(0x100, 0, 0) + c.bytes, DBG_VERBOSE, 0x100);
    {
      debug_flags_scope scoped_flags(DBG_VERBOSE);
      stderr_capture err;
      ts_end_of_input();
      EXPECT_EQ(err.text(), c.printed) << c.name;
    }
    EXPECT_EQ(ts_pkt.latest_pcr != 0, c.clock) << c.name;
    std::string held(vstream.buf, vstream.buf + vstream.idx_end);
    EXPECT_NE(held.find(c.buffer), std::string::npos) << c.name;
    EXPECT_EQ(held.find("0123456789", held.find("0123456789") + 1), std::string::npos)
        << c.name << ": the left-out payload reached the buffer";
    EXPECT_EQ(printed.find("Continuity"), std::string::npos) << c.name << "\n" << printed;
  }
}

// The audio path keeps a PES packet until the next one begins, so its buffer shows exactly
// what the cut packet handed over.
TEST_F(PacketLayer, ALastPacketCutShortDeliversOnlyItsBytes) {
  std::string frames = MPEG_AUDIO_PES + MP2_FRAME;
  // Padding to a full payload means the packet has no adaptation field, and a cut at byte n leaves
  // exactly n - 4 bytes of payload.
  std::string data = frames + std::string(TS_PAYLOAD_LEN - frames.size(), 'a');
  std::string packet = unit_start(0x101, 0, data);
  // The cuts fall inside the packet header (1, 3), right behind it (4), inside the PES header (7,
  // 8), on both sides of the switching point (15, 16), in the padding (60) and one byte short of a
  // whole packet (187).
  for (size_t cut : {1, 3, 4, 7, 8, 15, 16, 60, 187}) {
    parse_all(pcr_packet(0x100, 0, 0) + packet.substr(0, cut), 0, 0x100);
    std::string held(astream.buf, astream.buf + astream.idx_end);
    // The PID becomes audio only with its PES header and the frame header behind it.
    size_t needed = 4 + MPEG_AUDIO_PES.size() + 3;
    EXPECT_EQ(held, data.substr(0, cut >= needed ? cut - 4 : 0)) << "cut at " << cut;
    // A cut packet counts like a whole one, even when a single byte of it is left.
    EXPECT_EQ(ts_pkt.packet_count, 2u) << "cut at " << cut;
  }
}

// Packets are read in place from the read block; one that runs across the block's end is
// copied whole first. Its fields, clock reference and payload are read the same either way.
TEST_F(PacketLayer, APacketAcrossTheReadBlockReadsAsInPlace) {
  constexpr uint64_t PCR = 27000000ULL * 7 + 123;
  std::string video = pes_header_e0() + "0123456789";
  std::string packet = unit_start(0x100, 0, video, static_cast<int>(183 - video.size()));
  packet[5] = 0x10;  // the adaptation field carries a PCR
  write_pcr_field(packet, 6, PCR);
  std::string nulls;
  while (nulls.size() + TS_LEN <= FETCH_BLOCK_SIZE - 20)
    nulls += make_packet(NULL_PID, 0, false, "");
  struct place_case {
    const char* name;
    std::string bytes;
  };
  const place_case CASES[] = {{"in place", packet + nulls},
                              {"across the end of the block", nulls + packet}};
  for (const place_case& c : CASES) {
    std::string printed = parse_all(c.bytes, DBG_VERBOSE, 0x100);
    EXPECT_EQ(printed, "") << c.name;
    EXPECT_EQ(ts_pkt.video_track.last_pcr, PCR) << c.name;
    EXPECT_EQ(std::string(vstream.buf, vstream.buf + vstream.idx_end), "0123456789") << c.name;
  }
}

// When a packet is cut to 100 bytes, the parser fills it up with the first 88 bytes of p[2] and
// counts it as packet 1. The loss shows at the next packet, where the remaining 100 bytes of p[2]
// are skipped; p[3] then follows counter 1 with counter 3, which adds the continuity error. A lone
// packet at the end of the input is not enough to resume on: the 300 junk bytes and the 188 of
// p[1] are given up together as 488.
TEST_F(PacketLayer, LostSyncByte) {
  std::string p[6];
  // Consecutive counters on one PID make a lost packet visible as a continuity error, and show by
  // silence that plain junk cost none.
  for (uint8_t i = 0; i < 6; ++i) p[i] = make_packet(0x300, i, false, "");
  std::string damaged = p[1];
  damaged[0] = 0x00;
  const text_case CASES[] = {
      {"junk between two packets", p[0] + std::string(10, 'j') + p[1] + p[2] + p[3], 4,
       "Warning: Transport stream sync lost at packet 1, skipped 10 bytes\n"},
      {"a packet whose sync byte is damaged", p[0] + damaged + p[2] + p[3] + p[4], 4,
       "Warning: Transport stream sync lost at packet 1, skipped 188 bytes\n"
       "Warning: Continuity error for stream 300, packet 1\n"},
      {"a packet cut short in the middle", p[0] + p[1].substr(0, 100) + p[2] + p[3] + p[4] + p[5],
       5,
       "Warning: Transport stream sync lost at packet 2, skipped 100 bytes\n"
       "Warning: Continuity error for stream 300, packet 2\n"},
      {"no packet after the damage", p[0] + std::string(300, 'j') + p[1], 1,
       "Warning: Transport stream sync lost at packet 1, no packet in the 488 bytes to the end of "
       "the input\n"},
      {"the first packet ends the input", std::string(5, 'j') + p[0] + p[1] + p[2], 0, ""},
      {"the end of the input is no damage", p[0] + p[1], 2, ""},
  };
  for (const text_case& c : CASES) {
    std::string printed = parse_all(c.bytes);
    EXPECT_EQ(printed, c.printed) << c.name;
    EXPECT_EQ(ts_pkt.packet_count, c.packets) << c.name;
  }
}

}  // namespace

namespace {

// The memory variant chunkmux uses for TY chunks that carry packets, over a byte buffer.

struct memory_case {
  const char* name;
  std::string bytes;
  const char* printed;
};

TEST_F(PacketLayer, MemoryVariantSharesTheParse) {
  std::string bad_sync = make_packet(0x100, 0, false, "");
  bad_sync[0] = 0x12;
  std::string discontinuity = make_packet(0x100, 0, false, "", 1);
  discontinuity[5] = static_cast<char>(0x80);
  const memory_case CASES[] = {
      {"a bad sync byte costs one packet", bad_sync + make_packet(0x300, 0, false, ""),
       "Warning: Transport stream packet sync byte malformed: 12, packet 0\n"},
      {"the discontinuity indicator", discontinuity,
       "Warning: Discontinuity flag set for stream 100, packet 0\n"},
      {"the coding of a new audio PID",
       pcr_packet(0x100, 0, 0) + unit_start(0x101, 0, std::string("\0\0\1\xBD", 4)),
       "Packet 0, video pid now 100 (aud pid 0)\n"
       "Packet 1, audio pid now 101 (vid pid 100)\n"
       "Audio is now AC3\n"},
  };
  for (const memory_case& c : CASES) {
    parse_all("", DBG_VERBOSE);
    std::vector<uint8_t> buffer(c.bytes.begin(), c.bytes.end());
    stderr_capture err;
    for (size_t at = 0; at < buffer.size(); at += TS_LEN) {
      parse_packet(TY_MEMORY_VARIANT, ts_packet_view(buffer.data() + at));
      ++ts_pkt.packet_count;
    }
    EXPECT_EQ(err.text(), c.printed) << c.name;
  }
}

}  // namespace
