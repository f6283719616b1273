/*
 * Builds the JSON report of a run and writes it as the run exits. run_pass sets
 * run_report.program, arm_report then stores the path and hooks write_report into
 * diag.before_exit, and that hook receives the exit status. report_text takes the multiplexer's
 * figures once and hands them, with the reader's facts, to the section writers. Those also read
 * global module state, so the text must be built before reset_modules clears it for another run.
 */
#include "frontend/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "common/damage.h"
#include "common/diag.h"
#include "common/interrupt.h"
#include "common/json.h"
#include "demux/es_stream.h"
#include "mplex/caption_file.h"
#include "mplex/cut.h"
#include "mplex/dvd.h"
#include "mplex/mplex.h"
#include "mplex/schedule.h"
#include "parsers/video.h"

namespace mux {

report_state run_report;

namespace {

const char* status_name(int status) {
  if (status == 0) return "ok";
  if (status == interrupt_status(SIGINT) || status == interrupt_status(SIGTERM) ||
      status == interrupt_status(SIGHUP))
    return "interrupted";
  return "error";
}

const char* input_kind_name(input_type_code type) {
  switch (type) {
    case INPUT_TY:
      return "TY";
    case INPUT_TY_TS:
      return "TS-in-TY";
    case INPUT_TS:
      return "TS";
  }
  return "unknown";
}

// The message goes with errors only and seconds_written with interruptions only; a successful run
// has neither key.
void write_outcome(json_writer& w, int status, const output_figures& f) {
  w.string("status", status_name(status));
  w.integer("exit_status", status);
  // The std::string makes this a comparison of text; two const char* would compare addresses.
  if (status_name(status) == std::string("error"))
    w.string("message", diag.failure[0] ? diag.failure : "the run failed");
  if (status_name(status) == std::string("interrupted"))
    w.number("seconds_written", f.seconds_written, 1);
}

// Without a facts hook only the kind is filled in. It comes from run_settings, not program.help,
// because run_pass may have changed the input type since.
container_facts facts_of(const program_entry& program) {
  if (program.reader.facts) return program.reader.facts();
  container_facts f;
  f.kind = input_kind_name(run_settings.input_type);
  return f;
}

void write_files(json_writer& w, const container_facts& c, const output_figures& f) {
  const settings& s = run_settings;
  w.open_object("input");
  // A refused command line is reported too, and infile may still be null then.
  w.string("name", s.infile ? input_name(s) : "");
  w.string("kind", c.kind);
  if (c.packet_size) w.integer("packet_size", c.packet_size);
  w.close();
  w.open_object("output");
  w.string("name", s.outfile ? s.outfile : "standard output");
  w.integer("bytes", static_cast<int64_t>(f.bytes));
  w.close();
}

// A frame rate of 0 leaves the whole section out, and a pid of 0 just its own key.
void write_video(json_writer& w, uint16_t pid) {
  if (run_settings.no_video || vstream.info.framerate == 0) return;
  w.open_object("video");
  if (pid) w.integer("pid", pid);
  w.string("codec", "mpeg2video");
  w.integer("width", video_parser.width);
  w.integer("height", video_parser.height);
  w.number("frame_rate", vstream.info.framerate);
  // Widened before the multiplication, so the product has 64 bits: a stored 8000 is reported as
  // 8000000.
  w.integer("bit_rate", int64_t{vstream.info.bitrate} * 1000);
  w.close();
}

void write_audio(json_writer& w, uint16_t pid) {
  if (run_settings.no_audio || astream.info.rate == 0) return;
  w.open_object("audio");
  if (pid) w.integer("pid", pid);
  w.string("codec", astream.info.codec);
  w.integer("sampling_rate", astream.info.rate);
  w.integer("bit_rate", int64_t{astream.info.bitrate} * 1000);
  w.close();
}

void write_streams(json_writer& w, const container_facts& c, const output_figures& f) {
  w.open_object("streams");
  if (c.program_number) w.integer("program_number", c.program_number);
  write_video(w, c.video_pid);
  write_audio(w, c.audio_pid);
  w.close();
  // The streams object is closed by now, so these totals are keys of the report's outer object.
  w.integer("pictures", f.pictures);
  w.integer("fields", f.fields);
  w.integer("audio_frames", f.audio_frames);
  // A run without video falls back on the audio's length: 0 s of video and 12.5 s of audio give
  // 12.5.
  w.number("duration", f.video_seconds > 0 ? f.video_seconds : f.audio_seconds);
  w.integer("av_offset_ms", run_settings.offset_ms);
}

// The caption pairs of the pictures sent, and the SCC file when one was written.
void write_captions(json_writer& w) {
  w.open_object("captions");
  w.integer("pairs", static_cast<int64_t>(caption_file.pairs));
  if (caption_file.written)
    w.string("file", caption_file.path);
  else
    w.null("file");
  w.close();
}

// With --dvd: the NAV packs written and what bent a DVD's limits.
void write_dvd(json_writer& w) {
  if (!run_settings.dvd) return;
  w.open_object("dvd");
  w.integer("nav_packs", dvd.nav_packs);
  w.integer("long_groups", dvd.long_groups);
  w.integer("fast_packs", sched.fast_packs);
  w.integer("format_changes", dvd.format_changes);
  w.close();
}

// 0, or the system error that kept `text` from standard output.
int written_to_stdout(const std::string& text) {
  if (std::fputs(text.c_str(), stdout) < 0) return errno;
  // fputs may only fill the buffer, so a full disk can first show at the flush.
  return std::fflush(stdout) != 0 ? errno : 0;
}

// Kinds that never occurred are listed with count 0 and no "first". run_pass resets the tallies
// before the main pass, so discovery's damage is not counted twice. The loop needs the kinds
// numbered from 0 without gaps, KIND_COUNT last.
void write_damage(json_writer& w) {
  w.open_object("damage");
  for (int k = 0; k < static_cast<int>(damage_kind::KIND_COUNT); ++k) {
    damage_kind kind = static_cast<damage_kind>(k);
    const damage_tally& t = damage.of(kind);
    w.open_object(damage_name(kind));
    w.integer("count", static_cast<int64_t>(t.count));
    if (t.count > 0)
      w.number("first", static_cast<double>(t.first_ticks) / static_cast<double>(TICKS_PER_SECOND));
    w.close();
  }
  w.close();
}

double seconds_of(int64_t ticks) {
  return static_cast<double>(ticks) / static_cast<double>(TICKS_PER_SECOND);
}

void write_range_ends(json_writer& w, const char* from, const char* to, int64_t start,
                      int64_t end) {
  w.number(from, seconds_of(start));
  // A range with no end of its own gets null, which a reader cannot mistake for a time.
  if (end == OPEN_END)
    w.null(to);
  else
    w.number(to, seconds_of(end));
}

// With --keep or --cut: each range as asked and as kept, and the cuts the groups rounded away.
void write_cuts(json_writer& w) {
  std::vector<kept_range> ranges = kept_ranges();
  // Warnings alone still open the section, so a cut that was rounded away is reported even when no
  // range is listed.
  if (ranges.empty() && cuts.plan.short_cuts.empty()) return;
  w.open_object("cuts");
  w.open_array("ranges");
  for (const kept_range& r : ranges) {
    w.open_object();
    write_range_ends(w, "asked_from", "asked_to", r.asked.start, r.asked.end);
    write_range_ends(w, "kept_from", "kept_to", r.begin, r.end);
    w.integer("pictures", r.tally.pictures);
    w.integer("audio_frames", r.tally.frames);
    w.close();
  }
  w.close();
  w.open_array("warnings");
  for (const std::string& text : cuts.plan.short_cuts) w.string(nullptr, text);
  w.close();
  w.close();
}

}  // namespace

void arm_report(const settings& s, bool whole) {
  if (!run_report.program || s.report_path.empty()) return;
  // Checked before the path and the hook are set, so this refusal does not itself put a report on
  // standard output.
  if (whole && s.report_path == "-" && !s.outfile && !s.list_programs) {
    fatal(
        "--report - writes the report to standard output: name an output file for the program "
        "stream");
  }
  run_report.path = s.report_path;
  diag.before_exit = write_report;
}

std::string report_text(const program_entry& program, int status) {
  output_figures f = mplex_figures();
  json_writer w;
  w.open_object();
  w.string("program", program.help.name);
  w.string("version", MUX_VERSION);
  write_outcome(w, status, f);
  container_facts c = facts_of(program);
  write_files(w, c, f);
  write_streams(w, c, f);
  write_captions(w);
  write_damage(w);
  write_cuts(w);
  write_dvd(w);
  // Ends the outer object, so each section writer must have closed whatever it opened.
  w.close();
  return w.text();
}

void write_report(int status) {
  if (!run_report.program || run_report.path.empty()) return;
  std::string text = report_text(*run_report.program, status);
  const std::string& path = run_report.path;
  // A failure here ends in a warning; the run's exit status stays as it was.
  int error = path == "-" ? written_to_stdout(text) : write_text_file(path, text, true);
  if (error != 0)
    log_printf("Warning: the report %s could not be written: %s\n", path.c_str(),
               std::strerror(error));
  // Makes a second call do nothing. It has to come last, as path refers to the string inside
  // run_report.
  run_report.reset();
}

}  // namespace mux
