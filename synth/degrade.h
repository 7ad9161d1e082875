// Degradation of a monochromatic transmission to instrument resolution:
// padded forward transform, interferogram weights and cut, inverse transform.
#pragma once

#include "state.h"

namespace zelm {

// Pads tcalc into imag without its offset amp and transforms it forward.
void fspec1(State& s);
// Weights and cuts the interferogram in imag, transforms back, restores amp.
void fspec2(State& s);

// The same two steps on arrays of the caller's in place of tcalc, imag and
// amp (tcalc: nmon values; imag: mpt elements), so that several curves can
// be degraded at once; the grid and weights are read from s, which is left
// unchanged. fspec1(s) and fspec2(s) are these on s's own arrays.
void fspec1(const State& s, const double* tcalc, Complex* imag, double& amp);
void fspec2(const State& s, Complex* imag, double amp);

}  // namespace zelm
