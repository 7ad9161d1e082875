// Transmission synthesis: the transmission of each retrieval gas, of all
// gases and of the sun, each degraded to instrument resolution and written
// to a file of its own on channel 20, and the table of mean transmissions
// and absorptions in the listing.
#include "fsim.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "fspect.h"

namespace zelm {

namespace {

constexpr int kOut = 20;         // channel of the output spectra
constexpr double kTauMax = 664;  // optical-depth limit: exp(-664) ~ 1.6e-289, still normal

bool answer_is_no(char c) {
    return c == 'N' || c == 'n';
}

// Creates the output file and writes its two head lines: the 80-character
// title and the free-form line wstart, wstop, spac (cm-1), nfit. On failure
// the open error goes to the listing and false is returned.
bool open_spectrum(State& s, const std::string& name, const std::string& title, int nfit) {
    if (!s.io.open_new(kOut, name)) {
        s.io.line(6, "");
        s.io.line(6, " OUTPUT FILE OPEN ERROR -TAPE20");
        return false;
    }
    const jmix_dat_m& jm = s.jmix;
    s.io.line(kOut, title);
    s.io.line(kOut, Fmt().ff(jm.wstart).ff(jm.wstop).ff(jm.spac).ff(nfit));
    return true;
}

// Mean of tcalc over every monochromatic point from the first output point
// nstart to the last, nstart + (nfit - 1) nspac, sampled or not.
double span_mean(const State& s, int nfit) {
    const jmix_dat_m& jm = s.jmix;
    const int ilast = jm.nstart + (nfit - 1) * jm.nspac;
    const double* tc = jm.tcalc.data();
    double sum = 0.0;
    for (int k = jm.nstart; k <= ilast; ++k) sum += tc[k - 1];
    return sum / static_cast<double>(ilast - jm.nstart + 1);
}

// Degrades tcalc, writes the real part at the nfit output points as float32
// values, one per line, and closes the file.
void degrade_and_write(State& s, int nfit) {
    fspec1(s);
    fspec2(s);
    const jmix_dat_m& jm = s.jmix;
    const zfft_dat_m& zf = s.zfft;
    for (int j = 1; j <= nfit; ++j) {
        const int i = jm.nstart + (j - 1) * jm.nspac;
        s.io.line(kOut, Fmt().ff(static_cast<float>(zf.imag(i + zf.lowfil).real())));
    }
    s.io.close(kOut);
}

// One line of the table of means: a blank, the 7-character label, the mean
// transmission (F15.5) and the mean absorption (F19.5).
void mean_line(State& s, const std::string& label, double tm) {
    s.io.line(6, Fmt().a(" ").a(label).f(tm, 15, 5).f(1.0 - tm, 19, 5));
}

}  // namespace

// fsim: transmission curves, their output files and the table of means.
// Given:    nfit                  output points (from the grid setup)
//           cross(a, k)           optical depth of accumulator a at point k:
//                                 a = 1..nret retrieval gas a, nret+1 the rest
//           tco(1..nmon)          solar transmission (1 without solar lines)
//           nstart, nspac         first output point, monochromatic steps per
//                                 output step; wstart, wstop, spac in cm-1
//           ifco                  solar answer; all but "N"/"n" mean solar
// Returned: files "gas1".."gas<nret>", "allgases" and, with solar lines,
//           "solar"; the table of means on the listing; tcalc and imag left
//           holding the last curve.
// Notes:    Each transmission is exp(-min(tau, 664)), which keeps it a normal
//           double; a negative tau gives a value above 1. The mean of the
//           total is taken before the solar factor. A file that exists or
//           cannot be created ends fsim at once with an open error in the
//           listing; files finished before stay, no later file is made.
void fsim(State& s, int& nfit) {
    jmix_dat_m& jm = s.jmix;
    const std::string title = pad(" SIMULATION", 80);
    const std::string title2 = pad(" SOLAR CO SIMULATION", 80);
    double tmean[MAXNRET] = {};
    double* tc = jm.tcalc.data();
    const int nmon = jm.nmon;

    for (int j = 1; j <= jm.nret; ++j) {
        const std::string gasfil = "gas" + std::to_string(j);
        if (!open_spectrum(s, gasfil, title, nfit)) return;
        const double* tau = s.cross.row(j);
        for (int k = 0; k < nmon; ++k) tc[k] = std::exp(-std::min(tau[k], kTauMax));
        tmean[j - 1] = span_mean(s, nfit);
        degrade_and_write(s, nfit);
    }

    if (!open_spectrum(s, "allgases", title, nfit)) return;
    // Sum the accumulators into tcalc first, others then gas 1, 2, ...
    const double* other = s.cross.row(jm.nret + 1);
    for (int k = 0; k < nmon; ++k) tc[k] = other[k];
    for (int j = 1; j <= jm.nret; ++j) {
        const double* tau = s.cross.row(j);
        for (int k = 0; k < nmon; ++k) tc[k] += tau[k];
    }
    for (int k = 0; k < nmon; ++k) tc[k] = std::exp(-std::min(tc[k], kTauMax));
    const double tmeana = span_mean(s, nfit);
    const bool solar_on = !answer_is_no(s.solar.ifco);
    if (solar_on) {
        const double* tco = s.solar.tco.data();
        for (int k = 0; k < nmon; ++k) tc[k] = tc[k] * tco[k];
    }
    degrade_and_write(s, nfit);

    if (jm.nret > 0) {
        s.io.line(6, "");
        s.io.line(6, "    GAS   MEAN TRANSMISSION   MEAN ABSORPTION");
        for (int j = 1; j <= jm.nret; ++j) mean_line(s, s.name(jm.igas(j)), tmean[j - 1]);
        mean_line(s, " allgas", tmeana);
    }
    if (!solar_on) return;

    if (!open_spectrum(s, "solar", title2, nfit)) return;
    const double* tco = s.solar.tco.data();
    for (int k = 0; k < nmon; ++k) tc[k] = tco[k];
    const double tmeans = span_mean(s, nfit);
    s.io.line(6, " ");
    mean_line(s, "  SOLAR", tmeans);
    degrade_and_write(s, nfit);
}

}  // namespace zelm
