// Degradation of a monochromatic transmission to instrument resolution:
// padded forward transform, interferogram weights and cut, inverse transform.
#pragma once

#include "state.h"

namespace zelm {

// Pads tcalc into imag without its offset amp and transforms it forward.
void fspec1(State& s);
// Weights and cuts the interferogram in imag, transforms back, restores amp.
void fspec2(State& s);

}  // namespace zelm
