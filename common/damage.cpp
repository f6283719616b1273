/*
 * Keeps one tally per kind of damage in a global ledger, reading the position hook only while that
 * kind's count is still zero.
 */
#include "common/damage.h"

#include <iterator>

namespace mux {

damage_ledger damage;

namespace {

// Indexed by the enum's value, so the order must follow damage_kind; the assertion below catches
// only a differing count.
constexpr const char* DAMAGE_NAMES[] = {
    "lost_packets",         "continuity_errors", "flagged_packets",
    "scrambled_packets",    "sync_losses",       "audio_sync_losses",
    "audio_frames_dropped", "timestamp_jumps",   "chunks_skipped",
};
static_assert(std::size(DAMAGE_NAMES) == static_cast<size_t>(damage_kind::KIND_COUNT));

}  // namespace

const char* damage_name(damage_kind kind) {
  return DAMAGE_NAMES[static_cast<int>(kind)];
}

void note_damage(damage_kind kind, uint64_t count) {
  if (count == 0) return;
  damage_tally& t = damage.kinds[static_cast<int>(kind)];
  if (t.count == 0) t.first_ticks = damage.position ? damage.position() : 0;
  t.count += count;
}

}  // namespace mux
