// The input driver of chunkmux: stream discovery with the chunk cache, and the refill entry.
#pragma once

#include <cstdint>

#include "demux/container.h"

namespace mux {

struct settings;

// Zeroes the reader and allocates its two read buffers.
void ty_alloc();
// Positions the input at chunk skip_count, counted from the start of the TY data.
void ty_skip_start(const settings& s);
// Discovery's unit of work: one whole chunk; false at the end of the input.
bool scan_chunk(int fd);
// Reads chunks until both streams are known, caching them for the main pass; returns only on
// success.
void ty_sync_scan(settings& s);
// The main pass's unit of work: one record, or one chunk of transport packets.
bool ty_step();
// The refill entry of both multiplexer streams.
bool ty_refill();
// The current chunk number.
uint32_t ty_position();
// What the recording is: a .tmf archive, a .ty+ file of segments, a plain .ty, or chunks that
// carry transport packets.
container_facts ty_facts();

// The TY reader as the program's entry hands it over.
extern const container_reader TY_READER;

}  // namespace mux
