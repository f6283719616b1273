// The input driver of packetmux.
#pragma once

#include "demux/container.h"

struct settings;

constexpr uint32_t MPEG_TS_LEN = 188;  // bytes

// Positions the input at packet skip_count.
void ts_skip_start(const settings& s);

// The transport stream reader as the program's entry hands it over.
extern const container_reader TS_READER;
