/*
 * Ties the transport stream reader to the banner and help text that run_program needs; with
 * reads_ts_in_ty false, run_pass leaves the input type at INPUT_TS whatever s.ts_in_ty says.
 */
#include "frontend/packetmux_entry.h"

#include "demux_ts/ts_driver.h"

namespace mux {

namespace {

constexpr const char* ABOUT =
    "Converts one program of an MPEG-2 transport stream (.ts, .m2ts) into an MPEG-2\n"
    "program stream (MPEG-2 video, AC-3 or MPEG audio), written to\n"
    "OUTFILE, to the input name with .mpg, or to standard output (-c).\n";

}  // namespace

const program_entry PACKETMUX_PROGRAM = {
    .banner = "packetmux: MPEG-2 transport stream to MPEG-2 program stream converter",
    .help = {.name = "packetmux",
             .source = ".ts source",
             .about = ABOUT,
             .example = "packetmux -y rec.ts rec.mpg",
             .input_type = INPUT_TS},
    .reads_ts_in_ty = false,
    .reader = TS_READER,
};

}  // namespace mux
