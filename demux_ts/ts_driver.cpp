#include "demux_ts/ts_driver.h"

#include "frontend/bytes.h"
#include "frontend/settings.h"

// Stream discovery and the refill entry of transport streams come with the packet layer.
const container_reader TS_READER = {
    .init = nullptr,
    .skip_start = ts_skip_start,
    .sync_scan = nullptr,
    .refill = nullptr,
    .position = nullptr,
};

void ts_skip_start(const settings& s) {
  seek_input(s.in_fd, static_cast<off_t>(s.skip_count) * MPEG_TS_LEN);
}
