// The synthesizer as zelmfit sees it: for one run directory, the
// monochromatic grid, the optical depths of every retrieval gas and of all
// other gases, the solar transmission, the layer air columns and mixing
// ratios, and the run's own instrument line shape applied to any curve.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "state.h"

namespace zelmfit {

// A refusal of the input (description, spectrum, run directory) or a run of
// the synthesizer that stopped; the message is complete and names the file
// or key at fault. Exit status 1.
struct FitError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What one synthesizer run gives the fit. Monochromatic point k (0-based)
// lies at wmon + k dn; every monochromatic array has nmon values.
struct RunModel {
    std::string run_dir;                   // the run directory as named
    std::unique_ptr<zelm::State> state;    // the run's state: grid, weights, profiles
    double wmon = 0;                       // wavenumber of monochromatic point 0, cm-1
    double dn = 0;                         // monochromatic spacing, cm-1
    int nmon = 0;                          // monochromatic points
    double wstart = 0, wstop = 0;          // the band, cm-1
    double spac = 0;                       // output spacing of the run, cm-1
    double pmax = 0;                       // maximum path difference, cm
    int nstart = 0;                        // monochromatic point (0-based) of the first output point
    int nspac = 0;                         // monochromatic steps per output step
    std::vector<std::string> gases;        // retrieval gas j (0-based): molecule name, no blanks
    std::vector<std::vector<double>> tau;  // tau[j][k]: optical depth of retrieval gas j
    std::vector<double> tau_other;         // optical depth of every other gas
    std::vector<double> tco;               // solar transmission (1 without solar lines)
    std::vector<double> air_column;        // air column of layer k (0-based) along the path, cm-2
    std::vector<std::vector<double>> vmr;  // vmr[j][k]: mixing ratio of retrieval gas j as the run used it
    std::vector<double> vmr_h2o;           // H2O mixing ratio of layer k as the run used it; empty when the
                                           //   run has no H2O lines (its profile is then not read)
    int h2o_gas = -1;                      // retrieval gas index of H2O, -1 when it is none
    double seconds = 0;                    // wall time of the synthesizer run (lines, solar, optical depths)
    double seconds_optical = 0;            // of which the optical depths (only with ZELM_TIMES=1)
    double seconds_setup = 0;              // of which lines, partition functions and solar (ZELM_TIMES=1)
    double wavenumber(int k) const { return wmon + k * dn; }
};

// load_run
// Purpose:  runs the synthesizer in process on a run directory and keeps
//           what the fit needs.
// Given:    run_dir, a directory as zelmprep writes it (sinput and the files
//           it names); scratch, an empty directory of ours
// Returned: the model; FitError when the run directory is not usable or the
//           synthesizer stops before its normal end (the stop text, the
//           unreadable record, the last listing line).
// Notes:    The synthesizer opens "sinput", "plax.dir", "obs.dat" and the
//           names in sinput relative to the working directory, and writes
//           its listing, "solspec.dat", "fort.18" and its spectrum files
//           there. So that the run directory is only read, the run happens
//           in `scratch`: a copy of sinput whose five file names are links
//           of ours to the files the run directory names (relative names
//           taken from the run directory), a "plax.dir" naming a link to
//           its line directory, and a link to its "obs.dat". The run is
//           the program's own (zelm_main, streams into files of scratch):
//           any end but the normal one is a FitError with the last line of
//           its error stream and of its listing; with ZELM_TIMES=1 its
//           phase times are read from its report. The working directory
//           is changed for the run and restored after it (so no other
//           thread may rely on it meanwhile).
RunModel load_run(const std::string& run_dir, const std::string& scratch);

// The run's instrument line shape applied to monochromatic curves.
class Degrader {
public:
    explicit Degrader(const RunModel& m);
    // degrade: mono (nmon values) to the degraded curve at the same nmon
    // monochromatic points (out, nmon values): the same transform, weights
    // and cut as the synthesizer's spectrum files, which sample it at every
    // nspac-th point. Linear in mono; a constant stays that constant.
    void degrade(const double* mono, double* out);

private:
    const zelm::State& s_;
    std::vector<zelm::Complex> im_;  // transform work array, mpt elements
};

}  // namespace zelmfit
