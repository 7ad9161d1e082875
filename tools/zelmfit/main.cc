// Entry point of zelmfit, which fits a measured spectrum with a synthesizer
// run: answers --help and --version, else runs it once and returns its exit
// status.
#include <optional>

#include "cli.h"
#include "interrupt.h"
#include "zelmfit.h"

namespace {

// The text that main passes to cli::standard_options. Its exit statuses and file list are what
// callers and scripts rely on, so a change in what zelmfit_main returns or writes has to be
// carried over here.
const cli::Help kHelp = {
    .name = "zelmfit",
    .synopsis = "DESCRIPTION OUTDIR",
    .description =
        "Fits a measured bnr spectrum with the synthesizer's model of a run directory: the scale\n"
        "factors of retrieval gases, a continuum polynomial and a wavenumber scale, by least squares\n"
        "(Levenberg-Marquardt), giving slant columns and column-averaged dry-air mole fractions. The\n"
        "run directory is only read; nothing is overwritten.\n",
    .exit_statuses =
        "  0  the fit converged, its results written\n"
        "  1  input refused, or the synthesizer stopped on the run directory (nothing left in\n"
        "     OUTDIR)\n"
        "  2  a wrong command line (the usage)\n"
        "  3  the results written, the fit not converged\n",
    .files =
        "  DESCRIPTION    read: key = value lines: run (the run directory), spectrum (the measured\n"
        "                 bnr file), fit (the gases to scale), window, continuum, shift, start;\n"
        "                 relative paths from its directory\n"
        "  OUTDIR         created, or must be empty: fit.txt, fit.json, residual.dat, fit.gp and,\n"
        "                 with gnuplot, fit.png\n",
};

}  // namespace

// Standard options are settled first, so an answered option returns before the interrupt handling
// or a fit begins.
int main(int argc, char** argv) {
    // The condition tests whether the optional holds a value, not the value itself, so a status of
    // 0 also ends the process here.
    if (std::optional<int> status = cli::standard_options(argc, argv, kHelp)) return *status;
    interrupt::install("zelmfit");
    return zelmfit::zelmfit_main(argc, argv);
}
