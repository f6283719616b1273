// Deterministic damage to recordings held in memory: byte damage for any file, packet damage
// for transport streams (ISO/IEC 13818-1, 188-byte packets) and chunk damage for TY recordings
// (131072-byte chunks). The same arguments and seed always give the same bytes. Offsets and
// runs past the end of the file are clipped, so a caller may aim anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

constexpr size_t TS_PACKET_SIZE = 188;     // bytes
constexpr size_t TY_CHUNK_SIZE = 0x20000;  // bytes
constexpr uint16_t ALL_PIDS = 0xFFFF;      // a PID filter that takes every packet

// splitmix64: a small generator whose sequence depends on the seed alone.
struct damage_rng {
  uint64_t state;
  uint64_t next();
  uint64_t below(uint64_t n);  // in [0, n), n > 0
};

// Generic damage.
// Cuts the file after `offset` bytes.
void truncate_at(std::string& bytes, size_t offset);
// Inverts `count` bits chosen by the seed among the `length` bytes from `from` on.
void flip_bits(std::string& bytes, size_t count, uint64_t seed, size_t from = 0,
               size_t length = SIZE_MAX);
// Sets `length` bytes from `offset` on to zero.
void zero_run(std::string& bytes, size_t offset, size_t length);

// Units of a fixed size: transport packets (TS_PACKET_SIZE) or TY chunks (TY_CHUNK_SIZE).
// Removes units first .. first + count - 1.
void drop_units(std::string& bytes, size_t unit, size_t first, size_t count);
// Repeats units first .. first + count - 1 right after themselves.
void duplicate_units(std::string& bytes, size_t unit, size_t first, size_t count);
// Exchanges the runs of `count` units that start at units a and b (a + count <= b).
void swap_units(std::string& bytes, size_t unit, size_t a, size_t b, size_t count);

// Transport stream damage; `pid` selects the packets touched (ALL_PIDS: every packet).
// Zeroes the payload (the bytes after the header and adaptation field) of a run of packets.
void zero_payloads(std::string& ts, size_t first, size_t count, uint16_t pid = ALL_PIDS);
// Adds 7 to the continuity counter of a run of packets: a gap where the run starts and ends.
void break_continuity(std::string& ts, size_t first, size_t count, uint16_t pid = ALL_PIDS);
// Marks a run of packets as a demodulator does that could not correct them: the
// transport_error_indicator set, and everything after the header replaced by bytes of the seed.
void flag_packets(std::string& ts, size_t first, size_t count, uint64_t seed,
                  uint16_t pid = ALL_PIDS);
// Enciphers the payloads of a run of packets (transport_scrambling_control 10, the payload's bytes
// changed by the seed's), as a lapsed subscription leaves them; adaptation fields stay clear.
void scramble_packets(std::string& ts, size_t first, size_t count, uint64_t seed,
                      uint16_t pid = ALL_PIDS);

// The PES headers a timestamp damage touches: those starting in the packets of `pid` from
// packet `from` on, or only the first of them.
struct pes_select {
  uint16_t pid = ALL_PIDS;
  size_t from = 0;
  bool only_first = false;
};
// Adds `delta` (90 kHz ticks, modulo 2^33) to the PTS and the DTS of the selected headers.
void shift_pes_times(std::string& ts, const pes_select& which, int64_t delta);
// Inverts bit `bit` (0..32) of the PTS, or of the DTS where there is one, of the selected
// headers.
void flip_pes_time_bit(std::string& ts, const pes_select& which, unsigned bit, bool dts = false);
// Adds `delta` (90 kHz ticks, modulo 2^33) to the base of every PCR from packet `from` on.
void shift_pcr(std::string& ts, size_t from, int64_t delta);
// Clears the PCR flag of the first `count` adaptation fields that carry a PCR (their bytes
// stay, as stuffing): the packets before the first PCR left carry video and audio already.
void strip_first_pcrs(std::string& ts, size_t count);

// Moves every packet of `pid` `count` packets later among the others, as a multiplexer that
// sends that stream late does; the order of the packets of each PID is kept.
void delay_packets(std::string& ts, uint16_t pid, size_t count);
// Turns the PAT and every PMT (a PID on which a section with table id 2 begins) into null
// packets: a stream without program tables.
void drop_program_tables(std::string& ts);
// Sets the discontinuity_indicator in the first packet of every PID from packet `from` on. A
// packet without an adaptation field gets one of two bytes: its last two payload bytes move on
// into the PID's next packets, as far as one whose adaptation field has stuffing to give up
// (section padding is dropped instead). False when a PES PID had no such packet before its next
// PES began; that PID then keeps its packets.
bool mark_discontinuity(std::string& ts, size_t from);

// One entry of a PMT's elementary stream loop.
struct pmt_stream {
  uint8_t type;
  uint16_t pid;
};
// Hands the elementary stream entries of every PMT section (found through the PAT) to `edit`
// and writes back what it leaves there, with a new CRC_32.
void rewrite_pmt(std::string& ts, const std::function<void(std::span<pmt_stream>)>& edit);
