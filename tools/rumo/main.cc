// rumo: converts one single-channel spectrum of an OPUS file into a bnr file.
// Only the entry point (--help, --version, the refusal of arguments); the
// run lives in rumo.cc.
#include <cstdio>
#include <exception>
#include <optional>

#include "cli.h"
#include "interrupt.h"
#include "rumo.h"

namespace {

const cli::Help kHelp = {
    .name = "rumo",
    .synopsis = "",
    .description =
        "Converts the single-channel spectrum of a spectrometer file in the OPUS block format into\n"
        "a bnr spectrum file whose title carries the date and time (UT), the solar zenith angle and\n"
        "azimuth, the duration, resolution, apodization and field of view. Takes no arguments:\n"
        "works on the files of the working directory. A missing focal length is asked for on the\n"
        "standard output and read from the standard input.\n",
    .exit_statuses =
        "  0  temp.bnr and rumo.out written\n"
        "  1  any failure (one line on the terminal, the reason in rumo.err)\n"
        "  2  a wrong command line (nothing read or written)\n",
    .files =
        "  rumo.inp    read: the OPUS file's name, the clock correction to UT (s), the site's north\n"
        "              latitude and west longitude (degrees), the byte-order flag (1 little-endian,\n"
        "              0 big-endian)\n"
        "  temp.bnr    written on success: the spectrum\n"
        "  rumo.out    written: the ten-line listing (also on the standard output), -999 on a\n"
        "              failure\n"
        "  rumo.err    written: the log, with the reason of a failure\n",
};

}  // namespace

// The run catches its own failures; this is the last guard, so that no
// exception ends the program with an abort.
int main(int argc, char** argv) {
    if (std::optional<int> status = cli::no_arguments(argc, argv, kHelp)) return *status;
    interrupt::install("rumo");
    try {
        return rumo_main();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rumo: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "rumo: unexpected failure\n");
    }
    return 1;
}
