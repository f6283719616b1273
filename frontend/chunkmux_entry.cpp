/*
 * Ties the TY reader to the banner and help text that run_program needs; a run starts as INPUT_TY,
 * and reads_ts_in_ty lets run_pass move the settings to INPUT_TY_TS before discovery when
 * s.ts_in_ty is set.
 */
#include "frontend/chunkmux_entry.h"

#include "demux_ty/ty_driver.h"

namespace mux {

namespace {

constexpr const char* ABOUT =
    "Converts a TiVo recording (.ty, .ty+, or the TY data of a .tmf archive) into an\n"
    "MPEG-2 program stream (MPEG-2 video, AC-3 or MPEG audio), written to\n"
    "OUTFILE, to the input name with .mpg, or to standard output (-c).\n";

}  // namespace

const program_entry CHUNKMUX_PROGRAM = {
    .banner = "chunkmux: TiVo TY recording to MPEG-2 program stream converter",
    .help = {.name = "chunkmux",
             .source = ".ty/.ty+/.tmf source",
             .about = ABOUT,
             .example = "chunkmux -y rec.ty rec.mpg",
             .input_type = INPUT_TY},
    .reads_ts_in_ty = true,
    .reader = TY_READER,
};

}  // namespace mux
