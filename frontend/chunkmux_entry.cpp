#include "frontend/chunkmux_entry.h"

#include "demux_ty/ty_driver.h"

namespace {

constexpr const char* USAGE =
    "Invalid arguments specified.\nUsage: %s -i infile -o outfile\n\tOR %s infile [outfile]\n"
    "-d<opt>\tTurn on debug option\n-i infile\tInput file containing .ty/.ty+/.tmf source\n"
    "-o outfile\tOutput file for mpeg2 transport stream\n-s n\tSkip n chunks\n"
    "-n n\tProcess n chunks\n-y\tAllow overwrite of output file\n";

}  // namespace

const program_entry CHUNKMUX_PROGRAM = {
    .banner = "chunkmux: TiVo TY recording to MPEG-2 program stream converter",
    .usage = USAGE,
    .input_type = INPUT_TY,
    .reads_ts_in_ty = true,
    .reader = TY_READER,
};
