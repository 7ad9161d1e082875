// Degradation of a monochromatic transmission to instrument resolution. The
// spectrum, less its first value, is zero-padded and transformed into an
// interferogram, weighted for field of view, modulation efficiency and
// apodization, cut at the maximum path difference and transformed back.
#include "degrade.h"

#include <cmath>

#include "fft.h"

namespace zelm {

namespace {

// Power-of-two table for the transform: 2^0 .. 2^mfft, mfft <= 18 here.
constexpr int kTableSize = 32;

// Field-of-view self-apodization factor sin(t)/t; below t = 0.7 its Taylor
// series to t^8, which avoids the cancellation of the quotient near zero and
// agrees with it to about 7e-10 at t = 0.7.
double fov_factor(double t) {
    if (t <= 0.7) {
        const double t2 = t * t;
        const double t4 = t2 * t2;
        const double t6 = t4 * t2;
        const double t8 = t4 * t4;
        return 1.0 - t2 / 6.0 + t4 / 120.0 - t6 / 5040.0 + t8 / 362880.0;
    }
    return std::sin(t) / t;
}

}  // namespace

// fspec1: spectrum to interferogram.
// Given:    tcalc(1..nmon)  monochromatic transmission at spacing dn, cm-1
//           nmon, mpt, mfft, lowfil, hifill  grid and transform size
// Returned: amp             tcalc(1), the offset taken out
//           imag(1..mpt)    forward transform of tcalc - amp placed at
//                           elements lowfil+1 .. hifill, zeros around it
// Notes:    Taking out the first value makes the padded spectrum continuous
//           at its low end; the zeros stand for transmission amp on both
//           sides. Element i+1 of the result belongs to path difference
//           i/(mpt dn) cm, element mpt-i+1 to its negative.
void fspec1(State& s) {
    fspec1(s, s.jmix.tcalc.data(), s.zfft.imag.data(), s.zfft.amp);
}

void fspec1(const State& s, const double* tc, Complex* im, double& amp) {
    const jmix_dat_m& jm = s.jmix;
    const zfft_dat_m& zf = s.zfft;
    // tc[k - 1] is tcalc(k), im[k - 1] is imag(k)
    for (int k = 0; k < zf.lowfil; ++k) im[k] = Complex(0.0, 0.0);
    for (int k = zf.hifill; k < zf.mpt; ++k) im[k] = Complex(0.0, 0.0);
    amp = tc[0];
    Complex* dat = im + zf.lowfil;
    for (int k = 0; k < jm.nmon; ++k) dat[k] = Complex(tc[k] - amp, 0.0);

    int table[kTableSize];
    fft(im, zf.mfft, table);
}

// fspec2: weighted interferogram to degraded spectrum.
// Given:    imag(1..mpt)    the interferogram left by fspec1; amp its offset
//           nstz1, nstz2    points kept on one side; mpt - nstz1
//           apdz(1..nstz1)  apodization weight at path difference i/(mpt dn)
//           aeff(ns)        modulation efficiency at pmax (cm)
//           omega           field-of-view solid angle, sr
//           wstart, wstop   band limits, cm-1; the mid-band wavenumber sets
//                           the field-of-view factor
// Returned: imag(lowfil+k)  real part: degraded transmission at monochromatic
//                           point k, k = 1..nmon (padding without amp)
// Notes:    Points i and mpt-i+1 (path difference +x and -x) are multiplied
//           by the field-of-view factor sin(t)/t, t = x wmean omega / 2, then
//           by the efficiency falling linearly from 1 at x = 0 to aeff at
//           pmax (never below 0), then by apdz(i); the zero path difference
//           is not weighted. The cut zeroes elements nstz1 .. nstz2, so the
//           positive side keeps indices 0 .. nstz1-2 and the negative side
//           -1 .. -nstz1: an uneven cut whose only effect on the real part is
//           half weight at the two outermost positive indices.
void fspec2(State& s) {
    fspec2(s, s.zfft.imag.data(), s.zfft.amp);
}

void fspec2(const State& s, Complex* im, double amp) {
    const jmix_dat_m& jm = s.jmix;
    const zfft_dat_m& zf = s.zfft;
    // im[k - 1] is imag(k)
    const double* apdz = zf.apdz.data();
    const int mpt = zf.mpt;

    const double wmean = jm.wstart + 0.5 * (jm.wstop - jm.wstart);
    const double aeff = zf.aeff(jm.ns);
    const double step = static_cast<double>(mpt) * jm.dn;  // path differences per cm
    for (int i = 1; i <= zf.nstz1; ++i) {
        const double x = static_cast<double>(i) / step;
        double ap = x * (aeff - 1.0) / jm.pmax + 1.0;
        if (ap < 0.0) ap = 0.0;
        const double t = x * wmean * jm.omega * 0.5;
        const double f = fov_factor(t);
        const double w = apdz[i - 1];
        Complex& plus = im[i];
        plus *= f;
        plus *= ap;
        plus *= w;
        Complex& minus = im[mpt - i];
        minus *= f;
        minus *= ap;
        minus *= w;
    }
    for (int k = zf.nstz1; k <= zf.nstz2; ++k) im[k - 1] = Complex(0.0, 0.0);

    int table[kTableSize];
    fft(im, -zf.mfft, table);

    Complex* dat = im + zf.lowfil;
    for (int k = 0; k < jm.nmon; ++k) dat[k] += Complex(amp, 0.0);
}

}  // namespace zelm
