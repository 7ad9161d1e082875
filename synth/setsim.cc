// The spectral grid setup: output and monochromatic spacing, the
// monochromatic grid with its instrument margins, the transform size and its
// listing, then the preparation steps that depend on the grid: apodization,
// line list, retrieval-gas mixing ratios, partition functions, solar spectrum.
#include "setsim.h"

#include <cmath>

#include "apdz.h"
#include "atline.h"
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

// The listing lines that end a grid too large (or empty) for the arrays.
void grid_figures(State& s, double wave1, double wave2) {
    s.io.line(6, "");
    s.io.line(6, Fmt().a(" WAVE1 =").f(wave1, 12, 6));
    s.io.line(6, Fmt().a(" WAVE2 =").f(wave2, 12, 6));
    s.io.line(6, Fmt().a(" DN =").f(s.jmix.dn, 10, 6));
    s.io.line(6, Fmt().a(" NMON =").i(s.jmix.nmon, 6));
}

}  // namespace

// setup: the computational grid of the run and its preparation steps.
// Given:    wave3, wave4      bandpass beginning and end, cm-1
//           pmax (cm), dn (requested spacing, cm-1), iap, nret, igas,
//           xscale, kmax, ifco
// Returned: nfit              points of the output spectrum
//           spac, nspac, dn, nstart, wmon, nmon, mfft, mpt, lowfil, hifill,
//           nstz1, nstz2; through the called steps apdz, the line list,
//           ngas, icode, xgas, iret, x, xorg, qv and tco.
// Notes:    spac = 0.1/pmax, never below 0.0013 cm-1; dn becomes spac/nspac
//           with nspac = floor(spac/dn + 1e-7), so that the monochromatic
//           spacing divides the output spacing exactly. The margin of 6/pmax
//           (six nominal resolutions) on each side leaves room for the
//           instrument line shape. mpt is the smallest power of two above
//           nmon, and nstz1 the transform points within pmax of zero path
//           difference (step 1/(mpt dn) cm). A pmax that is not positive
//           has no grid and is refused.
void setup(State& s, double wave3, double wave4, int& nfit) {
    jmix_dat_m& jm = s.jmix;
    zfft_dat_m& zf = s.zfft;
    slat_dat_m& sl = s.slat;

    if (!(jm.pmax > 0.0)) {
        s.io.line(6, "");
        s.io.line(
            6, Fmt().a(" SETUP: MAXIMUM PATH DIFFERENCE IN sinput NOT POSITIVE - PMAX =").f(jm.pmax, 10, 3));
        stop("ABORT -SETUP-");
    }

    jm.spac = 0.1 / jm.pmax;
    if (jm.spac < kMinSpac) jm.spac = kMinSpac;
    jm.nspac = itrunc(std::floor(jm.spac / jm.dn + 0.0000001));
    if (jm.nspac < 1) {
        s.io.line(6, " ");
        s.io.line(6, Fmt().ff("CALCULATED POINTSPACING TOO SMALL SETTING MULTIPLIER TO 1."));
        jm.nspac = 1;
    }
    jm.dn = jm.spac / jm.nspac;
    nfit = itrunc((wave4 - wave3) / jm.spac + 1.0000001);
    s.io.line(6, "");
    s.io.line(6, Fmt().a(" SPECTRUM POINT SPACING (CM-1)      =").f(jm.spac, 12, 8));
    s.io.line(6, Fmt().a(" MONOCHROMATIC POINT SPACING (CM-1) =").f(jm.dn, 12, 8));
    s.io.line(6, Fmt().a(" NUMBER OF SPECTRAL POINTS          =").i(nfit, 5));

    const double dwave = 6.0 / jm.pmax;
    const int nextra = itrunc(dwave / jm.dn);
    jm.nstart = nextra + 1;
    const double wave1 = wave3 - jm.dn * nextra;
    jm.wmon = wave1;
    const double wave2 = wave4 + jm.dn * nextra;
    jm.nmon = itrunc((wave2 - wave1) / jm.dn + 1.000000001);
    // Margins of more points than the arrays hold are too many points even
    // when a bandpass ending before it begins takes them off the count.
    if (jm.nmon > NP || nextra >= NP) {
        s.io.line(6, "");
        s.io.line(6, " TOO MANY MONOCHROMATIC POINTS . ABORT -SETUP-");
        grid_figures(s, wave1, wave2);
        stop();
    }
    // A bandpass ending below its beginning by more than the margins leaves
    // no point at all, and no logarithm for the transform size.
    if (jm.nmon < 1) {
        s.io.line(6, "");
        s.io.line(6, " NO MONOCHROMATIC POINTS - BANDPASS IN sinput ENDS BEFORE IT BEGINS . ABORT -SETUP-");
        grid_figures(s, wave1, wave2);
        stop();
    }
    // A bandpass ending before it begins within the margins leaves no output point: nothing to
    // sample and no mean to take, so the run ends here.
    if (nfit < 1) {
        s.io.line(6, "");
        s.io.line(6, " NO SPECTRAL POINTS - BANDPASS IN sinput ENDS BEFORE IT BEGINS . ABORT -SETUP-");
        stop();
    }

    zf.mfft = itrunc(std::log(static_cast<double>(jm.nmon)) / kLn2 + 1.0);
    zf.mpt = 1 << zf.mfft;
    zf.lowfil = (zf.mpt - jm.nmon) / 2;
    zf.hifill = jm.nmon + zf.lowfil;
    if (zf.mpt > NP) stop("FSPECT");
    zf.nstz1 = itrunc(jm.dn * jm.pmax * zf.mpt + 1.0);
    zf.nstz2 = zf.mpt - zf.nstz1;
    s.io.line(6, "");
    s.io.line(6, " FOR BANDPASS");
    s.io.line(6, Fmt().a(" NMON =").i(jm.nmon, 6));
    s.io.line(6, Fmt().a(" MPT =").i(zf.mpt, 6));
    s.io.line(6, Fmt().a(" NSPAC =").i(jm.nspac, 3));
    s.io.line(6, Fmt().a(" NSTZ1 =").i(zf.nstz1, 6));
    s.io.line(6, Fmt().a(" NSTZ2 =").i(zf.nstz2, 6));
    s.io.line(6, Fmt().a(" IAP =").i(jm.iap, 2));

    apodiz(s);
    atline(s, wave1, wave2);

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

    if (s.solar.ifco == 'Y' || s.solar.ifco == 'y') {
        s.io.line(0, Fmt().ff("   Calling SOLAR"));
        solarqz(s, 0);
        solarqz(s, 1);
    } else {
        for (int n = 1; n <= jm.nmon; ++n) s.solar.tco(n) = 1.0;
    }
}

}  // namespace zelm
