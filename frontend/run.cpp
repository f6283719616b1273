#include "frontend/run.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <new>

#include "common/damage.h"
#include "common/diag.h"
#include "common/input_io.h"
#include "common/interrupt.h"
#include "common/options.h"
#include "common/progress.h"
#include "common/settings.h"
#include "demux/es_stream.h"
#include "demux/offset.h"
#include "demux/replay.h"
#include "frontend/report.h"
#include "mplex/captions.h"
#include "mplex/cut.h"
#include "mplex/mplex.h"
#include "mplex/mux_stream.h"
#include "parsers/video.h"

namespace mux {

settings run_settings;

namespace {

constexpr const char* OUTPUT_EXTENSION = ".mpg";

// A run that ended through the exit point (fatal, usage) leaves its input and output open; the
// next run in the same process closes them, so that repeated runs never run out of descriptors.
// Standard output is not the run's to close.
void close_run_files() {
  if (run_settings.in_fd >= 0) close(run_settings.in_fd);
  if (mplex.owns_output && mplex.out_fd >= 0) close(mplex.out_fd);
}

// Every module's state back to its start, so that a second run in one process starts clean.
void reset_modules() {
  close_run_files();
  progress.reset();
  interrupts.reset();
  input_file.reset();
  diag.reset();
  opt::scanner.reset();
  demux.reset();
  replay.reset();
  mplex_reset();
  video_parser.reset();
  run_settings.reset();
  run_report.reset();
  damage.reset();
}

// --help and --version: their text on standard output, status 0.
int answer_request(const program_entry& program, int request) {
  if (request == 'h')
    std::fputs(help_text(program.help).c_str(), stdout);
  else
    std::printf("%s %s\n", program.help.name, MUX_VERSION);
  if (std::fflush(stdout) != 0) fatal_system(errno, "Can't write to standard output");
  return 0;
}

void print_source_line(const settings& s) {
  if (!reporting()) return;
  log_printf("Source is %s ", input_name(s));
  log_printf("; Destination is %s\n", s.outfile ? s.outfile : "standard output");
}

// Binary data on a terminal helps nobody and may upset it.
void refuse_terminal_output(const settings& s) {
  if (s.outfile || s.list_programs || isatty(STDOUT_FILENO) != 1) return;
  fatal("standard output is a terminal; name an output file or redirect it");
}

int open_input(const settings& s) {
  // A recording is never typed in: a run reading a terminal would wait for nothing.
  if (reads_standard_input(s) && isatty(STDIN_FILENO) == 1)
    fatal("standard input is a terminal; name an input file or pipe one in");
  int fd = reads_standard_input(s) ? dup(STDIN_FILENO) : open(s.infile, O_RDONLY);
  if (fd < 0) fatal_system(errno, "Can't open input file %s", input_name(s));
  return fd;
}

}  // namespace

bool open_run_input(int argc, char* const argv[], settings& s, const container_reader& reader) {
  demux_init(s, reader);
  bool parsed = parse_options(argc, argv, s) && s.infile;
  arm_report(s, parsed);
  if (!parsed) return false;
  vstream.es_name = s.video_es_name;
  astream.es_name = s.audio_es_name;
  default_output_name(s);
  print_source_line(s);
  refuse_terminal_output(s);
  s.in_fd = open_input(s);
  input_file.name = input_name(s);
  if (s.skip_count != 0 && reader.skip_start) reader.skip_start(s);
  return true;
}

namespace {

// The main pass's reading: what discovery reported of the same input is not reported again.
bool refill_once_reported() {
  replay.reading = true;
  bool more = demux.reader->refill();
  replay.reading = false;
  return more;
}

// What the multiplexer says of a unit is new, also while the input is read again.
bool deliver_reporting(void* context, const es_unit& unit) {
  bool outer = replay.delivering;
  replay.delivering = true;
  bool taken = mux_deliver(context, unit);
  replay.delivering = outer;
  return taken;
}

// Stream discovery, reporting what it finds; the main pass then repeats none of it.
void discover_streams(const container_reader& reader, settings& s) {
  diag.repeating = repeats_discovery;
  replay.reading = true;
  reader.sync_scan(s);
  replay.reading = false;
  if (cuts.pass.silent_preamble) forget_discovery_reach();
}

}  // namespace

void wire_callbacks(settings& s) {
  mux_stream& audio = audio_mux();
  mux_stream& video = video_mux();
  astream.deliver = s.no_audio ? noop_deliver : deliver_reporting;
  astream.deliver_ctx = &audio;
  vstream.deliver = s.no_video ? noop_deliver : deliver_reporting;
  vstream.deliver_ctx = &video;
  audio.refill = video.refill = demux.reader->refill ? refill_once_reported : nullptr;
  demux.demand = mux_demand_met;
  // The recording's caption pairs go into the pictures they belong to.
  demux.caption_sink = s.no_video ? nullptr : mux_caption_deliver;
  demux.caption_ctx = &video;
}

void apply_defaults(settings& s) {
  if (s.offset_ms == 0) s.offset_ms = static_cast<int32_t>(offsets.av_offset_ms);
  if (!s.low_def) s.low_def = video_parser.video_low_def;
}

namespace {

bool asks_cuts(const settings& s) {
  return !s.keep_ranges.empty() || !s.cut_ranges.empty();
}

// A cut reads the input twice: first to find its groups of pictures, then to convert it.
void start_index_pass(const settings& s) {
  bool seekable = !reads_standard_input(s) && lseek(s.in_fd, 0, SEEK_CUR) >= 0;
  if (!seekable) fatal("--keep and --cut read the input twice: name an input file, not a pipe");
  if (s.no_video) fatal("--keep and --cut cut at pictures: they cannot go with -V");
  // Said now, not after the whole input has been read once.
  if (s.outfile && !s.overwrite && !s.append) check_output_absent(s.outfile);
  check_caption_file(s);
  begin_pass(INDEX_PASS);
}

// One conversion of the input: the whole run, or one pass of a cut, as `cuts.pass` says: what
// it says, and whether its packs are written.
int run_pass(const program_entry& program, int argc, char* argv[]) {
  reset_modules();
  std::set_new_handler(out_of_memory);
  interrupt_install();
  interrupts.end_at_read = true;
  settings& s = run_settings;
  s.input_type = program.help.input_type;
  run_requests asked = scan_requests(argc, argv, program.help.input_type);
  if (asked.info) return answer_request(program, asked.info);
  diag.quiet = asked.quiet;
  diag.silent = cuts.pass.silent_preamble;
  if (reporting()) log_printf("%s\n", program.banner);
  if (reporting()) log_printf("Multiplexer version %s, ", MUX_VERSION);
  s.out_ext = OUTPUT_EXTENSION;
  run_report.program = &program;
  if (!open_run_input(argc, argv, s, program.reader)) {
    const char* path = text_or_null(argc > 0 ? argv[0] : nullptr);
    fatal("%s", usage_text(program.help, path).c_str());
  }
  if (cuts.pass == PLAIN_RUN && asks_cuts(s)) start_index_pass(s);
  if (program.reads_ts_in_ty && s.ts_in_ty) s.input_type = INPUT_TY_TS;
  if (program.reader.sync_scan) discover_streams(program.reader, s);
  if (int signal_number = interrupt_pending()) exit_interrupted_unwritten(signal_number);
  wire_callbacks(s);
  video_mux().info = vstream.info;
  audio_mux().info = astream.info;
  apply_defaults(s);
  if (!program.reader.refill) return 0;  // a reader without a main pass has nothing to write
  diag.silent = cuts.pass.silent_mux;
  mplex.discard = cuts.pass.discards_packs;
  interrupts.end_at_read = false;  // from now on the multiplexer ends what it has begun
  damage.reset();                  // the main pass meets again what discovery met
  mplex_setup(s);
  progress_start(s.in_fd);
  mplex_main_loop();
  progress_finish();
  diag.silent = false;
  return 0;
}

}  // namespace

int run_program(const program_entry& program, int argc, char* argv[]) {
  cuts.reset();
  int status = run_pass(program, argc, argv);
  if (cuts.pass == INDEX_PASS) {
    plan_cuts(run_settings);
    begin_pass(CUTTING_PASS);
    status = run_pass(program, argc, argv);
  }
  run_before_exit(status);
  return status;
}

}  // namespace mux
