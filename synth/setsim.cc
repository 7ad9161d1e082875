// The spectral grid setup: output and monochromatic spacing, the
// monochromatic grid with its instrument margins, the transform size and its
// listing, then the preparation steps that depend on the grid: apodization,
// line list, retrieval-gas mixing ratios, partition functions, solar spectrum.
#include "setsim.h"

#include <cmath>

#include "apdz.h"
#include "atline.h"
#include "phases.h"
#include "qvib.h"
#include "solar.h"

namespace zelm {

namespace {

constexpr double kMinSpac = 0.0013;          // finest output spacing, cm-1
constexpr double kLn2 = 0.6931471805599453;  // ln 2 as the transform size uses it

// Truncation toward zero into an int. Values beyond +-1e9 (far above every
// capacity) saturate there, and NaN goes to -1e9, so absurd inputs reach the
// capacity tests instead of undefined conversions, and a sum or difference
// of two such values (nextra + 1, mpt - nstz1) cannot overflow.
constexpr int kSaturate = 1000000000;
int itrunc(double v) {
    if (std::isnan(v)) return -kSaturate;
    if (v >= kSaturate) return kSaturate;
    if (v <= -kSaturate) return -kSaturate;
    return static_cast<int>(v);
}

// Truncation toward zero into a wide integer, bounded so that absurd
// wavenumbers give absurd but representable file numbers.
long long trunc_ll(double v) {
    if (!(v > -1e15)) return -1000000000000000LL;
    if (!(v < 1e15)) return 1000000000000000LL;
    return static_cast<long long>(v);
}

// The listing lines that end a grid too large (or empty) for the arrays,
// after its message head; stops with both as the reason.
[[noreturn]] void grid_figures(State& s, const std::string& head, double wave1, double wave2) {
    s.io.line(6, "");
    const std::string figures =
        s.io.reason({Fmt().a(" WAVE1 =").f(wave1, 12, 6).str(), Fmt().a(" WAVE2 =").f(wave2, 12, 6).str(),
                     Fmt().a(" DN =").f(s.jmix.dn, 10, 6).str(), Fmt().a(" NMON =").i(s.jmix.nmon, 6).str()});
    plain_stop(head + "; " + figures);
}

// The largest maximum path difference of 3 decimals (the run-control
// field's) whose path-difference points keep to half of a transform of mpt
// points at the spacing dn: trunc(dn pmax mpt + 1) <= mpt/2, i.e. dn pmax
// below 0.5, tested with the grid rule's own expression.
double largest_pmax(double dn, int mpt) {
    long long k = trunc_ll(std::floor(500.0 / dn));
    while (k > 0 && itrunc(dn * (static_cast<double>(k) / 1000.0) * mpt + 1.0) > mpt / 2) --k;
    return static_cast<double>(k) / 1000.0;
}

}  // namespace

const char* grid_fault_text(GridFault f) {
    switch (f) {
        case GridFault::none:
            return "";
        case GridFault::pmax_not_positive:
            return "maximum path difference not positive";
        case GridFault::too_many_points:
            return "monochromatic points";
        case GridFault::no_points:
            return "no monochromatic points (the band ends before it begins)";
        case GridFault::no_output_points:
            return "no output points (the band ends before it begins)";
        case GridFault::transform_too_long:
            return "transform length";
        case GridFault::sides_overlap:
            return "path-difference points within pmax, half the transform";
        case GridFault::too_many_weights:
            return "apodization weights";
    }
    return "";
}

long grid_fault_limit(GridFault f) {
    switch (f) {
        case GridFault::too_many_points:
        case GridFault::transform_too_long:
            return NP;
        case GridFault::too_many_weights:
            return MAXAPD;
        default:
            return 0;
    }
}

// make_grid: the grid rule.
// Given:    wave3, wave4      bandpass beginning and end, cm-1
//           pmax              maximum path difference, cm
//           dn                monochromatic spacing requested, cm-1
//           margin            line window beyond the grid, cm-1
// Returned: the grid (see phases.h); fault, the first capacity or rule the
//           grid breaks in the order setup tests them.
// Notes:    spac = 0.1/pmax, never below 0.0013 cm-1; dn becomes spac/nspac
//           with nspac = floor(spac/dn + 1e-7) (at least 1), so that the
//           monochromatic spacing divides the output spacing exactly. The
//           margin of 6/pmax (six nominal resolutions) on each side leaves
//           room for the instrument line shape. mpt is the smallest power of
//           two above nmon, and nstz1 the transform points within pmax of zero
//           path difference (step 1/(mpt dn) cm), at most mpt/2 so that the
//           two sides of the interferogram do not overlap: dn pmax below 0.5,
//           which only a pmax above 384.6 cm can break (there spac stays
//           0.0013 and dn = 0.0013/nspac). The line window is the grid
//           widened by margin, line_window's.
Grid make_grid(double wave3, double wave4, double pmax, double dn, double margin) {
    Grid g;
    if (!(pmax > 0.0)) {
        g.fault = GridFault::pmax_not_positive;
        return g;
    }
    g.spac = 0.1 / pmax;
    if (g.spac < kMinSpac) g.spac = kMinSpac;
    g.nspac = itrunc(std::floor(g.spac / dn + 0.0000001));
    if (g.nspac < 1) {
        g.nspac_raised = true;
        g.nspac = 1;
    }
    g.dn = g.spac / g.nspac;
    g.nfit = itrunc((wave4 - wave3) / g.spac + 1.0000001);

    const double dwave = 6.0 / pmax;
    g.nextra = itrunc(dwave / g.dn);
    g.nstart = g.nextra + 1;
    g.wave1 = wave3 - g.dn * g.nextra;
    g.wave2 = wave4 + g.dn * g.nextra;
    g.nmon = itrunc((g.wave2 - g.wave1) / g.dn + 1.000000001);
    const LineWindow win = line_window(g.wave1, g.wave2, margin);
    g.wave5 = win.wave5;
    g.wave6 = win.wave6;
    g.file_first = win.file_first;
    g.file_last = win.file_last;
    // Margins of more points than the arrays hold are too many points even
    // when a bandpass ending before it begins takes them off the count.
    if (g.nmon > NP || g.nextra >= NP) {
        g.fault = GridFault::too_many_points;
        return g;
    }
    // A bandpass ending below its beginning by more than the margins leaves
    // no point at all, and no logarithm for the transform size.
    if (g.nmon < 1) {
        g.fault = GridFault::no_points;
        return g;
    }
    if (g.nfit < 1) {
        g.fault = GridFault::no_output_points;
        return g;
    }
    g.mfft = itrunc(std::log(static_cast<double>(g.nmon)) / kLn2 + 1.0);
    g.mpt = 1 << g.mfft;
    g.lowfil = (g.mpt - g.nmon) / 2;
    g.hifill = g.nmon + g.lowfil;
    if (g.mpt > NP) {
        g.fault = GridFault::transform_too_long;
        return g;
    }
    g.nstz1 = itrunc(g.dn * pmax * g.mpt + 1.0);
    g.nstz2 = g.mpt - g.nstz1;
    // The weighting takes nstz1 points on each side of zero path difference;
    // it needs them to fit in half the transform (dn pmax below 0.5).
    if (g.nstz1 > g.mpt / 2) {
        g.fault = GridFault::sides_overlap;
        g.pmax_limit = largest_pmax(g.dn, g.mpt);
        return g;
    }
    if (g.nstz1 > MAXAPD) g.fault = GridFault::too_many_weights;
    return g;
}

namespace {

// The grid phase of setup: make_grid on the bandpass and the State's pmax
// and dn, the grid into jmix and zfft, its listing lines, and the stops of
// its faults (the apodization-weight fault is apodiz's, next).
Grid grid_phase(State& s, double wave3, double wave4) {
    jmix_dat_m& jm = s.jmix;
    zfft_dat_m& zf = s.zfft;
    const Grid g = make_grid(wave3, wave4, jm.pmax, jm.dn, jm.line_margin);
    if (g.fault == GridFault::pmax_not_positive) {
        s.io.line(6, "");
        stop("ABORT -SETUP-",
             s.io.reason({Fmt()
                              .a(" SETUP: MAXIMUM PATH DIFFERENCE IN sinput NOT POSITIVE - PMAX =")
                              .f(jm.pmax, 10, 3)
                              .str()}));
    }
    jm.spac = g.spac;
    if (g.nspac_raised) {
        s.io.line(6, " ");
        s.io.line(6, Fmt().ff("CALCULATED POINTSPACING TOO SMALL SETTING MULTIPLIER TO 1."));
    }
    jm.nspac = g.nspac;
    jm.dn = g.dn;
    s.io.line(6, "");
    s.io.line(6, Fmt().a(" SPECTRUM POINT SPACING (CM-1)      =").f(jm.spac, 12, 8));
    s.io.line(6, Fmt().a(" MONOCHROMATIC POINT SPACING (CM-1) =").f(jm.dn, 12, 8));
    s.io.line(6, Fmt().a(" NUMBER OF SPECTRAL POINTS          =").i(g.nfit, 5));

    jm.nstart = g.nstart;
    jm.wmon = g.wave1;
    jm.nmon = g.nmon;
    if (g.fault == GridFault::too_many_points) {
        s.io.line(6, "");
        grid_figures(s, s.io.reason({" TOO MANY MONOCHROMATIC POINTS . ABORT -SETUP-"}), g.wave1, g.wave2);
    }
    if (g.fault == GridFault::no_points) {
        s.io.line(6, "");
        grid_figures(
            s,
            s.io.reason(
                {" NO MONOCHROMATIC POINTS - BANDPASS IN sinput ENDS BEFORE IT BEGINS . ABORT -SETUP-"}),
            g.wave1, g.wave2);
    }
    // A bandpass ending before it begins within the margins leaves no output point: nothing to
    // sample and no mean to take, so the run ends here.
    if (g.fault == GridFault::no_output_points) {
        s.io.line(6, "");
        plain_stop(
            s.io.reason({" NO SPECTRAL POINTS - BANDPASS IN sinput ENDS BEFORE IT BEGINS . ABORT -SETUP-"}));
    }
    zf.mfft = g.mfft;
    zf.mpt = g.mpt;
    zf.lowfil = g.lowfil;
    zf.hifill = g.hifill;
    if (g.fault == GridFault::transform_too_long) {
        stop("FSPECT",
             "the transform of " + std::to_string(g.mpt) + " points for NMON = " + std::to_string(g.nmon) +
                 " monochromatic points is longer than the " + std::to_string(NP) + " the arrays hold");
    }
    zf.nstz1 = g.nstz1;
    zf.nstz2 = g.nstz2;
    s.io.line(6, "");
    s.io.line(6, " FOR BANDPASS");
    s.io.line(6, Fmt().a(" NMON =").i(jm.nmon, 6));
    s.io.line(6, Fmt().a(" MPT =").i(zf.mpt, 6));
    s.io.line(6, Fmt().a(" NSPAC =").i(jm.nspac, 3));
    s.io.line(6, Fmt().a(" NSTZ1 =").i(zf.nstz1, 6));
    s.io.line(6, Fmt().a(" NSTZ2 =").i(zf.nstz2, 6));
    s.io.line(6, Fmt().a(" IAP =").i(jm.iap, 2));
    // More path-difference points than half the transform: the weights of
    // the two sides of the interferogram overlap (the line shape aliases),
    // and beyond the whole transform the negative side leaves the array.
    if (g.fault == GridFault::sides_overlap) {
        s.io.line(6, "");
        stop("ABORT -SETUP-", s.io.reason({Fmt()
                                               .a(" SETUP: NSTZ1 =")
                                               .i(zf.nstz1, 6)
                                               .a(" EXCEEDS MPT/2 =")
                                               .i(zf.mpt / 2, 6)
                                               .a(" - PMAX =")
                                               .f(jm.pmax, 10, 3)
                                               .a(" IS TOO LARGE FOR DN =")
                                               .f(jm.dn, 12, 8)
                                               .a(", AT MOST")
                                               .f(g.pmax_limit, 10, 3)
                                               .a(" . ABORT -SETUP-")
                                               .str()}));
    }
    return g;
}

}  // namespace

Grid set_grid(State& s, const RunControl& rc) {
    return grid_phase(s, rc.wave3, rc.wave4);
}

// prepare_lines: the steps of setup between the grid and the sun.
LineList prepare_lines(State& s, const Grid& g) {
    jmix_dat_m& jm = s.jmix;
    slat_dat_m& sl = s.slat;
    apodiz(s);
    atline(s, g.wave1, g.wave2);

    // Retrieval gases: the first one of each slot's molecule takes the slot
    // and its mixing ratios, scaled.
    for (int i = 1; i <= jm.ngas; ++i) {
        for (int j = 1; j <= jm.nret; ++j) {
            if (jm.igas(j) != jm.icode(i)) continue;
            sl.iret(j) = i;
            for (int k = 1; k <= jm.kmax; ++k) {
                sl.xgas(i, k) = sl.xgas(i, k) * jm.xscale(j);
                sl.x(j, k) = sl.xgas(i, k);
                sl.xorg(j, k) = sl.xgas(i, k);
            }
            break;
        }
    }

    qvib(s);
    return LineList{sl.nmax, jm.ngas};
}

// The solar step of setup: the solar driver's modes 0 and 1 for the answer
// yes, a flat 1 otherwise.
void solar_step(State& s, SolarAnswer answer, const RunSettings& set) {
    if (answer == SolarAnswer::yes) {
        s.io.line(0, Fmt().ff("   Calling SOLAR"));
        solarqz(s, 0, set);
        solarqz(s, 1, set);
    } else {
        for (int n = 1; n <= s.jmix.nmon; ++n) s.solar.tco(n) = 1.0;
    }
}

std::span<const double> solar_spectrum(State& s, const RunControl& rc, const RunSettings& set) {
    solar_step(s, rc.solar, set);
    return {s.solar.tco.data(), static_cast<size_t>(std::max(s.jmix.nmon, 0))};
}

// setup: the computational grid of the run and its preparation steps.
// Given:    wave3, wave4      bandpass beginning and end, cm-1
//           pmax (cm), dn (requested spacing, cm-1), iap, nret, igas,
//           xscale, kmax, the solar answer; set, the run settings (solar disk threads)
// Returned: nfit              points of the output spectrum
//           spac, nspac, dn, nstart, wmon, nmon, mfft, mpt, lowfil, hifill,
//           nstz1, nstz2; through the called steps apdz, the line list,
//           ngas, icode, xgas, iret, x, xorg, qv and tco.
// Notes:    The grid is make_grid's; setup lists it and stops on its faults.
//           A pmax that is not positive has no grid and is refused.
void setup(State& s, double wave3, double wave4, int& nfit, const RunSettings& set) {
    const Grid g = grid_phase(s, wave3, wave4);
    nfit = g.nfit;
    prepare_lines(s, g);
    solar_step(s, s.solar.answer, set);
}

}  // namespace zelm
