/*
 * Keeps the furthest position discovery reported and compares the reader's current one with it.
 */
#include "demux/replay.h"

#include "demux/container.h"
#include "demux/es_stream.h"

namespace mux {

replay_state replay;

void note_discovery_reach(uint32_t position) {
  if (position > replay.reach) replay.reach = position;
}

void forget_discovery_reach() {
  replay.reach = 0;
}

bool repeats_discovery() {
  if (!replay.reading || replay.delivering || replay.reach == 0) return false;
  const container_reader* reader = demux.reader;
  // Strictly below: with a reach of 10, position 9 repeats and 10 is new.
  return reader && reader->position && reader->position() < replay.reach;
}

}  // namespace mux
