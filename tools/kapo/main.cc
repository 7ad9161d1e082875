// Entry point of kapo, the co-adder of bnr spectra: answers --help and
// --version, refuses arguments, else runs the co-adder and returns its exit
// status.
#include <cstdio>
#include <exception>
#include <optional>

#include "cli.h"
#include "interrupt.h"
#include "kapo.h"

namespace {

const cli::Help kHelp = {
    .name = "kapo",
    .synopsis = "",
    .description =
        "Co-adds bnr spectra of one spectrometer: averages the spectra and the solar zenith angles,\n"
        "azimuths and times of day of their titles, and sums their durations. Takes no arguments:\n"
        "works on the files of the working directory.\n",
    .exit_statuses =
        "  0  temp.bnr and kapo.out written\n"
        "  1  any failure (one line on the terminal, the reason in kapo.err)\n"
        "  2  a wrong command line (nothing read or written)\n",
    .files =
        "  kapo.i      read: the site's north latitude and west longitude (logged only), the number\n"
        "              n of spectra, then n bnr file names (same points and axis)\n"
        "  temp.bnr    written on success: the co-added spectrum\n"
        "  kapo.out    written: the nine-line listing, -999 on a failure\n"
        "  kapo.err    written: the log, with the reason of a failure\n",
};

}  // namespace

// The run catches its own failures; this is the last guard, so that no
// exception ends the program with an abort.
int main(int argc, char** argv) {
    if (std::optional<int> status = cli::no_arguments(argc, argv, kHelp)) return *status;
    interrupt::install("kapo");
    try {
        return kapo_main();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kapo: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kapo: unexpected failure\n");
    }
    return 1;
}
