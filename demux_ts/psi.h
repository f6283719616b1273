// Program specific information: the program association table (read only under debug flag P)
// and the program map table, from which the video and audio PIDs are learned. A section is
// read from the payload of one packet only; CRC_32 is not checked.
#pragma once

#include <cstdint>
#include <span>

constexpr uint32_t MAX_PMT_PIDS = 10;
constexpr uint32_t MAX_SECTION_LENGTH = 1021;  // bytes

// PMT PIDs that the program association table named.
struct psi_state {
  uint16_t pmt_pids[MAX_PMT_PIDS] = {};
  uint32_t pmt_count = 0;

  void reset() { *this = psi_state{}; }
};
extern psi_state psi;

// Reads the PAT section that begins in the payload; adds the program map PIDs it names.
void parse_pat(bool unit_start, std::span<const uint8_t> payload);
// Reads the PMT section that begins in the payload; sets the video and audio PIDs that are
// still unknown, from a section that lies wholly in the payload and whose lengths agree.
void parse_pmt(bool unit_start, std::span<const uint8_t> payload);
// Whether the PAT named `pid` as a program map PID.
bool is_pmt_pid(uint16_t pid);
