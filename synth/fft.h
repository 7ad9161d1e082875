// In-place complex fast Fourier transform of 2^m points (radix-2 stage first
// for odd m, then radix-4 stages) and its bit-reversal reordering.
#pragma once

#include <complex>

namespace zelm {

using Complex = std::complex<double>;

// Transforms x[0 .. n-1] in place, n = 2^|m|; x[0] is the design's element 1.
// m > 0 forward, X(k) = sum_j x(j) exp(+2 pi i jk/n), unnormalised; m < 0
// inverse, with the opposite sign and the factor 1/n; m = 0 leaves x as it is.
// table receives the powers of two 1, 2, ..., 2^|m| (|m| + 1 entries).
void fft(Complex* x, int m, int* table);

// Permutes x[0 .. 2^m - 1] into bit-reversed order (nothing for m <= 1);
// fills table as fft does. Called by fft only.
void qxz136(Complex* x, int m, int* table);

}  // namespace zelm
