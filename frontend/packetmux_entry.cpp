#include "frontend/packetmux_entry.h"

#include "demux_ts/ts_driver.h"

namespace mux {

namespace {

constexpr const char* USAGE =
    "Invalid arguments specified.\nUsage: %s -i infile -o outfile\n\tOR %s infile [outfile]\n"
    "-d<opt>\tTurn on debug option\n-i infile\tInput file containing .ts source\n"
    "-o outfile\tOutput file for mpeg2 transport stream\n-s n\tSkip n transport stream packets\n"
    "-n n\tProcess n transport stream packets\n-y\tAllow overwrite of output file\n"
    "Try 'packetmux --help' for more information.\n";

constexpr const char* ABOUT =
    "Converts one program of an MPEG-2 transport stream (.ts, .m2ts) into an MPEG-2\n"
    "program stream (MPEG-2 video, AC-3 or MPEG-1 Layer II audio), written to\n"
    "OUTFILE, to the input name with .mpg, or to standard output (-c).\n";

}  // namespace

const program_entry PACKETMUX_PROGRAM = {
    .banner = "packetmux: MPEG-2 transport stream to MPEG-2 program stream converter",
    .usage = USAGE,
    .help = {.name = "packetmux",
             .about = ABOUT,
             .example = "packetmux -y rec.ts rec.mpg",
             .input_type = INPUT_TS},
    .input_type = INPUT_TS,
    .reads_ts_in_ty = false,
    .reader = TS_READER,
};

}  // namespace mux
