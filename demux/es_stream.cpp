#include "demux/es_stream.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/diag.h"
#include "common/options.h"
#include "common/settings.h"
#include "demux/audio.h"
#include "demux/offset.h"
#include "demux/video.h"

es_stream vstream;
es_stream astream;
es_stream tstream;
demux_state demux;

namespace {

constexpr const char* DEMUX_VERSION = "1.0";

// A zeroed stream with its own zeroed buffer; buffers never hold stale bytes.
void create_stream(es_stream& stream, const char* name, std::vector<uint8_t>& storage,
                   uint32_t size) {
  stream = es_stream{};
  stream.last_pts = PTS_NONE;
  stream.name = name;
  storage.assign(size, 0);
  stream.buf = storage.data();
  stream.bufsiz = size;
}

// A positional output name that looks like an option: the scan stopped at the input name, so
// the name is still taken as the output file, as the usage says; the user may have meant an
// option, so say so. The two positional names are the last two arguments.
void warn_option_like_output(int argc, char* const argv[], const settings& s) {
  if (argc < 3 || !s.outfile || s.outfile != argv[argc - 1] || s.infile != argv[argc - 2]) return;
  if (s.outfile[0] != '-' || s.outfile[1] == '\0') return;
  log_printf(
      "Warning: the options ended at the input name %s: %s is taken as the output file name\n",
      s.infile, s.outfile);
}

void print_source_line(const settings& s) {
  if (!reporting()) return;
  log_printf("Source is %s ", input_name(s));
  log_printf("; Destination is %s\n", s.outfile ? s.outfile : "standard output");
}

// Binary data on a terminal helps nobody and may upset it.
void refuse_terminal_output(const settings& s) {
  if (s.outfile || s.list_programs || isatty(STDOUT_FILENO) != 1) return;
  errno = 0;
  fatal("standard output is a terminal; name an output file or redirect it");
}

int open_input(const settings& s) {
  errno = 0;
  int fd = reads_standard_input(s) ? dup(STDIN_FILENO) : open(s.infile, O_RDONLY);
  if (fd < 0) fatal("Can't open input file %s", input_name(s));
  return fd;
}

}  // namespace

void demux_state::reset() {
  cfg = nullptr;
  reader = nullptr;
  demand = nullptr;
  vstream = es_stream{};
  astream = es_stream{};
  tstream = es_stream{};
  input_ended = false;
  video_es.reset();
  audio_state.reset();
  offsets.reset();
}

bool demux_init(int argc, char* const argv[], settings& s, const container_reader& reader) {
  demux.cfg = &s;
  demux.reader = &reader;
  if (reporting()) log_printf("Demuxer version %s\n", DEMUX_VERSION);
  if (reader.init) reader.init();
  es_create_streams();
  if (!parse_options(argc, argv, s) || !s.infile) return false;
  vstream.es_name = s.video_es_name;
  astream.es_name = s.audio_es_name;
  warn_option_like_output(argc, argv, s);
  default_output_name(s);
  print_source_line(s);
  refuse_terminal_output(s);
  s.in_fd = open_input(s);
  input_file.name = input_name(s);
  if (s.skip_count != 0 && reader.skip_start) reader.skip_start(s);
  return true;
}

void es_create_streams() {
  create_stream(astream, "Audio", demux.audio_buf, AUDIO_BUFSIZ);
  create_stream(vstream, "Video", demux.video_buf, VIDEO_BUFSIZ);
  vstream.stream_id = VIDEO_STREAM_ID;
}

void tstream_alloc() {
  create_stream(tstream, "transport", demux.transport_buf, TRANSPORT_BUFSIZ);
}

void es_append(es_stream& stream, const uint8_t* bytes, uint32_t count) {
  if (debug(DBG_b)) log_printf("Buffering %d %s at %d\n", count, stream.name, stream.idx_end);
  if (uint64_t{stream.idx_end} + count > stream.bufsiz)
    fatal("Cannot fit %s buffer, size %d offset %d", stream.name, count, stream.idx_end);
  if (count == 0) return;
  std::memcpy(stream.buf + stream.idx_end, bytes, count);
  stream.idx_end += count;
}

void es_squeeze(es_stream& stream) {
  if (debug(DBG_b)) log_printf("Stream %s Squeezing %d from buffer\n", stream.name, stream.nextfrm);
  std::memmove(stream.buf, stream.buf + stream.nextfrm, stream.idx_end - stream.nextfrm);
  stream.idx_end -= stream.nextfrm;
  stream.nextfrm = 0;
}

void es_deliver(es_stream& stream, uint32_t count, uint32_t offset) {
  stream.sent_bytes += count;
  if (debug(DBG_i)) log_printf("Writing %d to stream %s\n", count, stream.name);
  if (count > 0 && stream.deliver) {
    es_unit unit{stream.buf + offset,  count,
                 stream.unit_pts,      stream.unit_dts,
                 stream.stream_id,     stream.info.bitrate,
                 offsets.datarate_done};
    stream.deliver(stream.deliver_ctx, unit);
  }
  es_squeeze(stream);
}

bool noop_deliver(void*, const es_unit&) {
  return true;
}

void es_end_of_input() {
  if (demux.input_ended) return;
  demux.input_ended = true;
  video_flush();
  audio_flush();
}

void stamp_unit(es_stream& stream) {
  stream.unit_pts = stream.last_pts;
  stream.unit_dts = stream.last_dts;
  if (stream.unit_pts != PTS_NONE) stream.unit_pts = pts_sub(stream.unit_pts, offsets.ts_base);
  if (stream.stream_id != VIDEO_STREAM_ID) return;
  stream.unit_dts = pts_sub(stream.unit_dts, offsets.ts_base);
  stream.last_pts = PTS_NONE;
}

void report_position() {
  const container_reader* r = demux.reader;
  if (!demux.cfg || !r || !r->position_unit) return;
  log_printf("%s %d\n", r->position_unit, r->position ? r->position() : 0);
}

es_snapshot es_save() {
  return {vstream, astream};
}

namespace {

void restore_stream(es_stream& stream, const es_stream& saved) {
  stream_info learned = stream.info;
  stream = saved;
  stream.info = learned;
}

}  // namespace

void es_restore(const es_snapshot& saved) {
  restore_stream(vstream, saved.video);
  restore_stream(astream, saved.audio);
  video_es.forget_search();
  video_es.dropping = false;
}
