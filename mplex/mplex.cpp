#include "mplex/mplex.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "common/bytes.h"
#include "common/damage.h"
#include "common/diag.h"
#include "common/interrupt.h"
#include "common/progress.h"
#include "common/settings.h"
#include "mplex/audio_au.h"
#include "mplex/caption_file.h"
#include "mplex/captions.h"
#include "mplex/cut.h"
#include "mplex/dvd.h"
#include "mplex/mux_stream.h"
#include "mplex/pack_writer.h"
#include "mplex/schedule.h"
#include "mplex/std_model.h"
#include "mplex/unit_timing.h"
#include "mplex/video_au.h"

namespace mux {

mplex_state mplex;

namespace {

// Payload room at or below which a packet starts no new access unit: the unit's timestamps
// (a picture's PTS and DTS, 10 bytes) would take about as much as the payload they announce.
constexpr uint16_t VIDEO_START_GUARD = 10;
constexpr uint16_t AUDIO_START_GUARD = 7;  // a frame's PTS (5 bytes) and a little more

void prepare_stream(mux_stream& s, const char* name, uint8_t stream_id, uint32_t lookahead,
                    uint16_t guard) {
  s.name = name;
  s.stream_id = stream_id;
  s.lookahead = lookahead;
  s.packets.start_guard = guard;
  alloc_stream(s, AUTOTCNT);
}

const char* output_name() {
  return mplex.out_name ? mplex.out_name : "standard output";
}

// The reader of the output pipe went away: like a filter ended by SIGPIPE, the run ends at
// once, without a message, with the status the shell shows for that signal (141).
[[noreturn]] void end_reader_gone() {
  constexpr const char* WHY = "the reader of standard output went away";
  note_failure(WHY, std::strlen(WHY));  // for the run report
  diag.after_fatal = nullptr;
  end_caption_file(true);
  progress_finish();
  program_exit(exit_kind::status, interrupt_status(SIGPIPE));
}

// Writes all of `bytes` to the output; a short write is fatal.
void write_out(const uint8_t* bytes, size_t count) {
  if (mplex.discard) return;
  size_t done = 0;
  while (done < count) {
    ssize_t got = write(mplex.out_fd, bytes + done, count - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      mplex.write_failed = true;
      int error = got < 0 ? errno : ENOSPC;  // a write that takes nothing: no room
      if (error == EPIPE) end_reader_gone();
      fatal("writing %s: %s", output_name(), std::strerror(error));
    }
    done += static_cast<size_t>(got);
    mplex.bytes_out += static_cast<uint64_t>(got);
  }
}

void flush_output() {
  write_out(mplex.pending.data(), mplex.pending_bytes);
  mplex.pending_bytes = 0;
}

// Sectors are gathered and written OUTPUT_SECTORS at a time: the next one is built in place,
// over what the buffer held (a pack writes every byte of its sector, so it is not cleared
// first), and counted by commit_sector.
uint8_t* next_sector() {
  if (mplex.pending.empty()) mplex.pending.resize(OUTPUT_SECTORS * SECTOR_SIZE);
  return mplex.pending.data() + mplex.pending_bytes;
}

// The pack's bytes arrive at the mux rate: the next pack goes one pack time later at the
// earliest.
void commit_sector() {
  progress_tick();
  if (mplex.packs_done++ == 0) sched.first_pack = sched.scr;
  mplex.last_scr = sched.scr;
  sched.scr = pace_next_pack();
  mplex.pending_bytes += SECTOR_SIZE;
  if (mplex.pending_bytes == mplex.pending.size()) flush_output();
}

bool finished(const mux_stream& s) {
  return s.eof && !has_au(s);
}

bool all_finished() {
  for (const mux_stream& s : mux.streams)
    if (!finished(s)) return false;
  return true;
}

// The clock's next value; stops the run when no stream will ever be able to send.
scr_t advance_clock() {
  if (first_dts() == SCR_UNSET)
    fatal(sched.scr == SCR_UNSET
              ? "No complete audio frame or video picture to multiplex"
              : "No access unit can be scheduled: the %s stream holds only unfinished pictures",
          video_mux().ring.aucnt ? "video" : "audio");
  return next_scr();
}

// Moves the clock to `target`, before which no stream may send. When that lies more than
// MAX_SCR_STEP after the latest pack, packs of padding keep the SCR steps within it.
void step_clock_to(scr_t target) {
  while (mplex.packs_done != 0 && scr_sub(target, mplex.last_scr) > MAX_SCR_STEP) {
    sched.scr = scr_add(mplex.last_scr, longest_step());
    write_padding_pack(next_sector());
    commit_sector();
  }
  sched.scr = target;
}

// The program end code: in a sector of its own, zeros behind it, or with --dvd in a pack
// (every sector of a DVD is one).
void write_end_sector() {
  uint8_t* sector = next_sector();
  if (dvd.on) {
    write_end_pack(sector);
  } else {
    put32(sector, PROGRAM_END_CODE);
    std::memset(sector + 4, 0, SECTOR_SIZE - 4);
  }
  commit_sector();
}

void close_output() {
  if (!mplex.owns_output) return;
  if (close(mplex.out_fd) != 0) fatal_system(errno, "Can't close output file %s", mplex.out_name);
  mplex.owns_output = false;
}

// Seconds of the recording the packs written so far hold.
double seconds_written() {
  return seconds_since_first_pack(mplex.last_scr);
}

// An output that the run created and that took no whole pack (nothing made, or the first write
// failed: a full disk) goes again, so that the retry needs no -y; one that existed before, or
// that is appended to, stays.
void remove_unwritten_output() {
  bool holds_pack = mplex.write_failed ? mplex.bytes_out >= SECTOR_SIZE : mplex.packs_done != 0;
  if (!mplex.created_output || holds_pack) return;
  close_output();
  unlink(mplex.out_name);
}

// What was written stays a program stream, ended by the end code. False when nothing was.
bool end_output_early() {
  if (mplex.discard) return false;
  remove_unwritten_output();
  if (mplex.packs_done == 0 || mplex.write_failed) return false;
  write_end_sector();
  flush_output();
  close_output();
  end_caption_file(true);
  return true;
}

// After a fatal error the message says how far into the recording the output reaches.
void finish_after_error() {
  if (end_output_early())
    log_printf("%s holds the first %.1f seconds of the recording\n", output_name(),
               seconds_written());
}

// A signal asked the run to end: the output ends after the last whole pack.
[[noreturn]] void finish_interrupted(int signal_number) {
  diag.after_fatal = nullptr;
  bool written = end_output_early();
  progress_finish();
  if (!written) exit_interrupted_unwritten(signal_number);
  log_printf("Interrupted: %s holds the first %.1f seconds of the recording\n", output_name(),
             seconds_written());
  program_exit(exit_kind::status, interrupt_status(signal_number));
}

// On an interrupt the run stops taking input and sends the rest of the picture and the audio
// frame whose first bytes are out, so that the output's last units decode whole; true when it
// has just begun doing so. Before the first pack there is nothing to finish.
bool wind_up_on_interrupt() {
  int signal_number = interrupt_pending();
  if (!signal_number || mplex.winding_up) return false;
  if (mplex.packs_done == 0 || mplex.discard) finish_interrupted(signal_number);
  mplex.winding_up = true;
  for (mux_stream& s : mux.streams) keep_started_au(s);
  return true;
}

// The offset in clock ticks, wrapped to the 32 bits the line shows (a large -O would overflow
// the multiplication).
void trace_offset_ticks() {
  uint64_t ticks = static_cast<uint64_t>(int64_t{mplex.offset_ms}) * TICKS_PER_MS;
  log_printf("vid offset: %d\n", static_cast<int32_t>(static_cast<uint32_t>(ticks)));
}

void print_statistics() {
  if (!reporting()) return;
  output_figures f = mplex_figures();
  log_printf("Done! %s\n", text_or_null(mplex.in_name));
  for (const mux_stream& s : mux.streams) {
    log_printf("Stream %s: ", s.name);
    double seconds = 0;
    if (s.stream_id == AC3_STREAM_ID || s.stream_id == MPA_STREAM_ID) {
      log_printf("%u frames ", f.audio_frames);
      if (s.audio.coding_frames[0] && s.audio.coding_frames[1])
        log_printf("(%u AC-3, %u MPEG audio) ", s.audio.coding_frames[0], s.audio.coding_frames[1]);
      seconds = f.audio_seconds;
    } else {
      log_printf("%u frames, %u fields ", f.pictures, f.fields);
      seconds = f.video_seconds;
    }
    log_printf("(%d seconds aprox.)\n", static_cast<int>(seconds));
  }
  report_cuts();
}

// The stream's next pack, with --dvd after the NAV pack that opens its video object unit.
void send_pack(mux_stream& s) {
  if (nav_pack_due(s)) {
    write_nav_pack(next_sector(), mplex.has_audio);
    commit_sector();
  }
  if (write_pack(s, next_sector())) commit_sector();
}

}  // namespace

uint64_t output_position() {
  scr_t latest = TIMING_START;
  for (const mux_stream& s : mux.streams)
    if (s.timing.have_latest && scr_gt(s.timing.latest_pts, latest)) latest = s.timing.latest_pts;
  return scr_sub(latest, TIMING_START);
}

output_figures mplex_figures() {
  output_figures f;
  const mux_stream& audio = audio_mux();
  const mux_stream& video = video_mux();
  f.audio_frames = static_cast<uint32_t>(audio.frame_count);
  f.audio_seconds = static_cast<double>(audio.audio.frame_ticks) / 27000000.0;
  // Pictures cut away were counted as they were scanned.
  cut_away away = pictures_cut_away();
  f.pictures = static_cast<uint32_t>(video.frame_count) - away.pictures;
  f.fields = video.scan.field_count - away.fields;
  if (video.info.framerate > 0) f.video_seconds = f.pictures / video.info.framerate;
  f.bytes = mplex.bytes_out;
  if (mplex.packs_done != 0) f.seconds_written = seconds_written();
  return f;
}

void mplex_reset() {
  mux.reset();
  sched.reset();
  dvd.reset();
  audio_au.reset();
  caption_file.reset();
  captions.reset();
  mplex.reset();
}

uint32_t mux_rate_for(bool low_def, int32_t video_kbps, int32_t audio_kbps) {
  if (!low_def) return DEFAULT_MUX_RATE;
  int64_t sum = int64_t{video_kbps} + audio_kbps;
  if (sum == 0) sum = LOW_DEF_FALLBACK_KBPS;
  return static_cast<uint32_t>(((sum * 3) / 2 * 1000) / 50 / 8);
}

void mplex_prepare_streams(bool low_def) {
  mux_stream& audio = audio_mux();
  mux_stream& video = video_mux();
  prepare_stream(audio, "audio", AC3_STREAM_ID, AUDIO_LOOKAHEAD, AUDIO_START_GUARD);
  prepare_stream(video, "video", VIDEO_STREAM_ID, VIDEO_LOOKAHEAD, VIDEO_START_GUARD);
  audio.ring.au_settled = ALL_SETTLED;
  sched.mux_rate =
      dvd.on ? DVD_MUX_RATE : mux_rate_for(low_def, video.info.bitrate, audio.info.bitrate);
  sched.rate_fixed = dvd.on;
  if (debug(DBG_I)) log_printf("Mux rate: %d in 50 byte/sec units\n", sched.mux_rate);
  uint32_t audio_kbps = audio.info.bitrate ? static_cast<uint32_t>(audio.info.bitrate) : 128;
  set_buffer(audio, audio_buffer_bytes(true, audio_kbps), 1);
  update_delay(audio);
  set_buffer(video, low_def ? LOW_DEF_VIDEO_BUFSIZ : HIGH_DEF_VIDEO_BUFSIZ, 1);
  // From the frame rate discovery found: a first picture that comes without a sequence
  // header still gets its decoder delay.
  update_delay(video);
}

void mplex_setup(settings& s) {
  mplex.low_def = s.low_def;
  mplex.offset_ms = s.offset_ms;
  if (debug(DBG_I))
    log_printf("Multiplexor: Offset: %d Low-def: %s\n", mplex.offset_ms,
               mplex.low_def ? "TRUE" : "FALSE");
  mplex.in_name = input_name(s);
  mplex.has_audio = !s.no_audio;
  dvd.on = s.dvd;
  damage.position = output_position;
  captions_setup(s, mplex.discard);
  check_dvd_recording(s, audio_mux().info);
  if (!mplex.discard) {
    check_caption_file(s);
    mplex.out_fd = open_output(s, &mplex.created_output);
    mplex.owns_output = s.outfile != nullptr;
    mplex.out_name = s.outfile;
    diag.after_fatal = finish_after_error;
  }
  mplex_prepare_streams(mplex.low_def);
  if (debug(DBG_I)) trace_offset_ticks();
  for (mux_stream& st : mux.streams) fill_stream(st);
}

void mplex_main_loop() {
  mplex.sector_count = 0;
  sched.scr = SCR_UNSET;
  sched.scr = advance_clock();
  for (;;) {
    wind_up_on_interrupt();
    for (mux_stream& s : mux.streams) fill_stream(s);
    for (mux_stream& s : mux.streams) drain_std(s, sched.scr);
    if (all_finished()) break;
    mux_stream* chosen = choose_stream(sched.scr);
    if (!chosen) {
      step_clock_to(advance_clock());
      continue;
    }
    if (debug(DBG_f)) log_printf("Sector %d ", mplex.sector_count);
    ++mplex.sector_count;
    bool sendable = fill_stream(*chosen);
    // A signal during that refill: the unit it cut short is not begun.
    if (wind_up_on_interrupt()) continue;
    if (sendable) send_pack(*chosen);
    if (all_finished()) break;
  }
  // The run was interrupted: it ends after the units it had begun.
  if (int signal_number = interrupt_pending()) finish_interrupted(signal_number);
  diag.after_fatal = nullptr;
  write_end_sector();
  flush_output();
  close_output();
  end_dvd_units();
  report_time_code_markers(video_mux());
  report_captions();
  print_statistics();
  end_caption_file(false);
}

}  // namespace mux
