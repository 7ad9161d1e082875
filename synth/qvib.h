// Vibrational partition functions of every gas of the run at every layer
// temperature and at 296 K, harmonic oscillator approximation.
#pragma once

#include "state.h"

namespace zelm {

// Fills qv for gas slots 1..ngas and columns 1..kmax+1 and lists them.
void qvib(State& s);

}  // namespace zelm
