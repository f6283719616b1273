/*
 * Drives the transport stream reader inside the test process and builds or patches the streams it
 * is fed. run_reader clears the global state, opens the input, runs discovery, then hooks both
 * elementary streams and refills until the reader stops; it copies what the globals hold into the
 * result before clearing them again. The offsets index_packets finds are the positions the PCR
 * helpers take. Reader, streams and demand counters are shared, so two runs must not overlap.
 */
#include "tests/demux_ts/ts_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>

#include "common/diag.h"
#include "common/options.h"
#include "common/settings.h"
#include "demux/es_stream.h"
#include "demux_ts/ts_driver.h"
#include "frontend/run.h"
#include "parsers/video.h"
#include "tests/support/pes_source.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

constexpr const char* FFMPEG = "/usr/bin/ffmpeg";

// Points into the ts_run being filled, which must outlive the hooks. One callback serves both
// streams, as the context tells them apart.
struct capture {
  std::vector<uint8_t>* bytes;
  size_t* units;
};

bool capture_unit(void* context, const es_unit& unit) {
  auto* c = static_cast<capture*>(context);
  c->bytes->insert(c->bytes->end(), unit.bytes, unit.bytes + unit.count);
  ++*c->units;
  return true;
}

uint32_t demand_period = 1;
uint32_t demand_calls = 0;

// Counts first, then tests: a period of 3 answers false, false, true. The period is a divisor, so
// it must be at least 1.
bool every_nth_packet() {
  return ++demand_calls % demand_period == 0;
}

std::vector<uint8_t> held(const es_stream& s) {
  return {s.buf, s.buf + s.idx_end};
}

void reset_all() {
  diag.reset();
  opt::scanner.reset();
  demux.reset();
  video_parser.reset();
}

}  // namespace

// Steps by whole packets without looking for sync bytes, so the data must begin on a packet; a
// shorter tail is ignored.
std::vector<ts_packet_info> index_packets(const std::string& ts) {
  std::vector<ts_packet_info> out;
  for (size_t at = 0; at + TS_LEN <= ts.size(); at += TS_LEN) {
    auto p = reinterpret_cast<const uint8_t*>(ts.data()) + at;
    ts_packet_info i;
    i.offset = at;
    // The PID has 13 bits: bytes 0x41 0x00 give 0x100, and the 0x40 bit of the first is the unit
    // start flag.
    i.pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    i.unit_start = p[1] & 0x40;
    i.adaptation = (p[3] >> 4) & 3;
    i.cc = p[3] & 0xF;
    size_t payload = 4;
    if (i.adaptation & 2) {
      // The PCR follows the length and flags bytes, at packet offset 6. The length counts the
      // flags byte plus six PCR bytes, hence at least 7.
      if (p[4] > 0 && (p[5] & 0x10) && p[4] > 6) i.pcr = static_cast<long>(at + 6);
      // The length byte doesn't count itself: a length of 7 puts the payload at 4 + 1 + 7 = 12.
      payload += 1 + p[4];
    }
    i.payload = (i.adaptation & 1) && payload < TS_LEN ? at + payload : at + TS_LEN;
    out.push_back(i);
  }
  return out;
}

std::vector<size_t> packets_on(const std::vector<ts_packet_info>& index, uint16_t pid) {
  std::vector<size_t> out;
  for (size_t i = 0; i < index.size(); ++i)
    if (index[i].pid == pid) out.push_back(i);
  return out;
}

// Joins the 33-bit base, whose lowest bit is the top bit of the fifth byte, with the 9-bit
// extension. A base of 90000 and extension 0 give 27000000.
uint64_t read_pcr_field(const std::string& ts, size_t at) {
  auto p = reinterpret_cast<const uint8_t*>(ts.data()) + at;
  uint64_t base = (uint64_t{p[0]} << 25) | (uint64_t{p[1]} << 17) | (uint64_t{p[2]} << 9) |
                  (uint64_t{p[3]} << 1) | (p[4] >> 7);
  uint64_t ext = ((p[4] & 1u) << 8) | p[5];
  return base * 300 + ext;
}

void write_pcr_field(std::string& ts, size_t at, uint64_t pcr) {
  uint64_t base = pcr / 300, ext = pcr % 300;
  ts[at] = static_cast<char>(base >> 25);
  ts[at + 1] = static_cast<char>(base >> 17);
  ts[at + 2] = static_cast<char>(base >> 9);
  ts[at + 3] = static_cast<char>(base >> 1);
  // 0x7E sets the six reserved bits between base and extension; the extension is at most 299, so
  // its high part fits the one bit left.
  ts[at + 4] = static_cast<char>(((base & 1) << 7) | 0x7E | (ext >> 8));
  ts[at + 5] = static_cast<char>(ext);
}

// A negative adaptation_len means no field, 0 a lone length byte. At most 183 fits, and payload
// beyond the packet's end is cut off.
std::string make_packet(uint16_t pid, uint8_t cc, bool unit_start, const std::string& payload,
                        int adaptation_len) {
  std::string p(TS_LEN, '\xFF');
  p[0] = 0x47;
  p[1] = static_cast<char>((unit_start ? 0x40 : 0) | (pid >> 8));
  p[2] = static_cast<char>(pid);
  size_t at = 4;
  if (adaptation_len < 0) {
    p[3] = static_cast<char>(0x10 | (cc & 0xF));
  } else {
    p[3] = static_cast<char>(0x30 | (cc & 0xF));
    p[4] = static_cast<char>(adaptation_len);
    // Clears the flags, since the 0xFF fill would announce a PCR and other fields. At length 0
    // this byte already belongs to the payload.
    if (adaptation_len > 0) p[5] = 0;
    at = 5 + static_cast<size_t>(adaptation_len);
  }
  for (size_t i = 0; i < payload.size() && at + i < TS_LEN; ++i) p[at + i] = payload[i];
  return p;
}

ts_run run_reader(const std::string& path, const std::vector<std::string>& options,
                  uint32_t demand_every) {
  reset_all();
  ts_run r;
  settings s;
  s.input_type = INPUT_TS;  // as packetmux's entry sets it, for its own options
  std::vector<std::string> args = {"packetmux"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(path);
  std::vector<char*> argv;
  // These pointers refer to the strings' own storage, so args must not change from here on.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  capture video{&r.video, &r.video_units}, audio{&r.audio, &r.audio_units};
  demand_period = demand_every;
  demand_calls = 0;
  {
    exit_trap trap;
    stderr_capture err;
    try {
      if (!open_run_input(static_cast<int>(args.size()), argv.data(), s, TS_READER)) r.status = 2;
      if (r.status == 0) {
        TS_READER.sync_scan(s);
        // Hooked up after discovery, so only deliveries of the refill loop are recorded.
        vstream.deliver = astream.deliver = capture_unit;
        vstream.deliver_ctx = &video;
        astream.deliver_ctx = &audio;
        demux.demand = every_nth_packet;
        while (TS_READER.refill()) ++r.refills;
      }
    } catch (const program_exit_request& e) {
      r.status = e.status;
    }
    r.err = err.text();
  }
  // Read before reset_all, which clears the globals these values come from.
  r.packets = TS_READER.position();
  r.video_held = held(vstream);
  r.audio_held = held(astream);
  if (s.in_fd >= 0) close(s.in_fd);
  reset_all();
  return r;
}

std::string scratch_dir() {
  // A test's folders are removed when it ends: the next test of the binary gets a new one.
  static std::string dir;
  if (dir.empty() || !std::filesystem::is_directory(dir)) dir = make_temp_dir("demux_ts");
  return dir;
}

std::string scratch_file(const std::string& name, const std::string& bytes) {
  std::string path = scratch_dir() + "/" + name;
  write_file(path, bytes);
  return path;
}

std::vector<uint8_t> as_bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

std::string remux(const std::string& media, const std::string& name,
                  const std::vector<std::string>& options) {
  std::string out = scratch_dir() + "/" + name;
  std::vector<std::string> argv = {
      FFMPEG, "-nostdin", "-v", "error", "-y",      "-i",        media_path(media),
      "-map", "0",        "-c", "copy",  "-fflags", "+bitexact", "-map_metadata",
      "-1"};
  // ffmpeg applies options to the next file named, so the muxer options must precede the output
  // path.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-f", "mpegts", out});
  run_result r = run_program_at(argv);
  return r.status == 0 && file_exists(out) ? out : "";
}

// Moves on by one character after a match, so overlapping ones count: "aa" occurs twice in "aaa".
size_t count_of(const std::string& in, const std::string& text) {
  size_t n = 0;
  for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
  return n;
}

namespace {

// Where two byte runs first differ, -1 when they are equal.
long first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  // When one run is a prefix of the other, they differ at the shorter length: 3 for runs of 3 and
  // 5 bytes.
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

}  // namespace

void expect_elementary_streams(const ts_run& r, const std::string& ts_path, const char* m2v,
                               const char* audio, const std::string& label, uint16_t audio_pid) {
  std::vector<uint8_t> video_es = media_bytes(m2v);
  EXPECT_EQ(first_difference(r.video, video_es), -1)
      << label << ": video (delivered " << r.video.size() << " + held " << r.video_held.size()
      << " of " << video_es.size() << ")";
  EXPECT_TRUE(r.video_held.empty()) << label << ": video held at the end";
  ASSERT_FALSE(read_pes_packets(ts_path, audio_pid).empty()) << label;
  std::vector<uint8_t> audio_es = media_bytes(audio);
  EXPECT_EQ(first_difference(r.audio, audio_es), -1)
      << label << ": audio (delivered " << r.audio.size() << " + held " << r.audio_held.size()
      << " of " << audio_es.size() << ")";
  EXPECT_TRUE(r.audio_held.empty()) << label << ": audio held at the end";
}
