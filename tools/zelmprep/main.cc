// Entry point of zelmprep, which writes a synthesizer run directory from a
// run description: answers --help and --version, else runs it once and
// returns its exit status.
#include <optional>

#include "cli.h"
#include "interrupt.h"
#include "zelmprep.h"

namespace {

const cli::Help kHelp = {
    .name = "zelmprep",
    .synopsis = "DESCRIPTION RUNDIR",
    .description =
        "Writes the synthesizer's input files for the run DESCRIPTION describes into RUNDIR\n"
        "(created, or empty); then run zelm in RUNDIR. Nothing is written unless every check passes\n"
        "(the grid and the line files against zelm's limits, the observation against the sun), and\n"
        "no file is ever overwritten.\n",
    .exit_statuses =
        "  0  the run directory written\n"
        "  1  input refused, or a file not written (what was written is removed)\n"
        "  2  a wrong command line (the usage)\n",
    .files =
        "  DESCRIPTION      read: key = value lines (band, pmax, apodization, fov, dn, delnu, gas,\n"
        "                   solar, solar_lines, linedir, atmosphere, date, time, latitude,\n"
        "                   longitude, ...); relative paths from its directory\n"
        "  RUNDIR           written: sinput, profile.dat, masspath.dat, vmr.dat, plax.dir,\n"
        "                   zelmprep.out and, with an observation, obs.dat\n"
        "  us_standard.csv  read for atmosphere = us_standard: the shipped table, in\n"
        "                   ../share/zelmtools beside the program\n",
};

}  // namespace

int main(int argc, char** argv) {
    if (std::optional<int> status = cli::standard_options(argc, argv, kHelp)) return *status;
    interrupt::install("zelmprep");
    return zelmprep::zelmprep_main(argc, argv);
}
