// TY chunks that carry transport stream packets instead of records.
#pragma once

// Prepares the transport state once per run.
void ty_transport_init();
// Collects the current chunk's packets; sets rec_count to their number and rec_index to 0.
void parse_transport_chunk();
// Parses every remaining packet of the current chunk; always 0.
int ty_transport_packets();
// After discovery: the continuity table and the last clock references start afresh.
void ty_transport_restart();
