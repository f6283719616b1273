// The damage a run met, counted by kind with the time of its first occurrence: the run report
// tells a batch of conversions which recordings lost what. Each layer notes what it repairs
// or steps over as it says it in a warning.
#pragma once

#include <cstdint>

namespace mux {

enum class damage_kind {
  lost_packets,       // transport packets missing in continuity gaps (estimated)
  continuity_errors,  // continuity gaps
  flagged_packets,    // packets the demodulator flagged, left out
  scrambled_packets,  // scrambled payloads left out
  sync_losses,        // transport or TY sync lost, bytes passed over to the next boundary
  audio_sync_losses,  // audio frame sync lost and found again
  audio_frames_dropped,
  timestamp_jumps,  // jumps of the time stamps followed
  chunks_skipped,   // TY chunks left out for their time or their contents
  KIND_COUNT,
};

// The report's name of each kind.
const char* damage_name(damage_kind kind);

struct damage_tally {
  uint64_t count = 0;
  uint64_t first_ticks = 0;  // 27 MHz ticks into the output, once count > 0
};

struct damage_ledger {
  damage_tally kinds[static_cast<int>(damage_kind::KIND_COUNT)];
  // Where the conversion has come to: ticks into the output of the latest unit queued (the
  // multiplexer sets it; the times of the input may jump, the output's run on).
  uint64_t (*position)() = nullptr;

  void reset() { *this = damage_ledger{}; }
  const damage_tally& of(damage_kind kind) const { return kinds[static_cast<int>(kind)]; }
};
extern damage_ledger damage;

// `count` of `kind` met now.
void note_damage(damage_kind kind, uint64_t count);

}  // namespace mux
