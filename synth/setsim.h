// The spectral grid setup: output and monochromatic spacing, the
// monochromatic grid with its margins, the transform size, and the
// preparation steps that depend on the grid.
#pragma once

#include "runenv.h"
#include "state.h"

namespace zelm {

// Given the bandpass wave3..wave4 (cm-1); returns nfit, the number of output
// points. Sets the grid of jmix_dat_m and zfft_dat_m, then calls apodiz,
// atline, scales the retrieval gases, qvib and the solar driver (or tco = 1).
void setup(State& s, double wave3, double wave4, int& nfit, const RunSettings& set = RunSettings{});

}  // namespace zelm
