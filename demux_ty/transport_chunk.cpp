#include "demux_ty/transport_chunk.h"

#include "demux/es_stream.h"
#include "demux_ty/ty_record.h"

// Transport payload chunks are recognised but not read yet: such a chunk yields no packets.

namespace {

bool transport_ready = false;

}  // namespace

void ty_transport_init() {
  if (transport_ready) return;
  tstream_alloc();
  transport_ready = true;
}

void parse_transport_chunk() {
  ty.rec_count = 0;
  ty.rec_index = 0;
}

int ty_transport_packets() {
  ty.rec_index = ty.rec_count;
  return 0;
}

void ty_transport_restart() {}
