#include "frontend/chunkmux_entry.h"

#include "demux_ty/ty_driver.h"

namespace mux {

namespace {

constexpr const char* USAGE =
    "Invalid arguments specified.\nUsage: %s -i infile -o outfile\n\tOR %s infile [outfile]\n"
    "-d<opt>\tTurn on debug option\n-i infile\tInput file containing .ty/.ty+/.tmf source\n"
    "-o outfile\tOutput file for mpeg2 transport stream\n-s n\tSkip n chunks\n"
    "-n n\tProcess n chunks\n-y\tAllow overwrite of output file\n"
    "Try 'chunkmux --help' for more information.\n";

constexpr const char* ABOUT =
    "Converts a TiVo recording (.ty, .ty+, or the TY data of a .tmf archive) into an\n"
    "MPEG-2 program stream (MPEG-2 video, AC-3 or MPEG-1 Layer II audio), written to\n"
    "OUTFILE, to the input name with .mpg, or to standard output (-c).\n";

}  // namespace

const program_entry CHUNKMUX_PROGRAM = {
    .banner = "chunkmux: TiVo TY recording to MPEG-2 program stream converter",
    .usage = USAGE,
    .help = {.name = "chunkmux",
             .about = ABOUT,
             .example = "chunkmux -y rec.ty rec.mpg",
             .input_type = INPUT_TY},
    .input_type = INPUT_TY,
    .reads_ts_in_ty = true,
    .reader = TY_READER,
};

}  // namespace mux
