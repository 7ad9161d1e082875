// Layer optical depths, line by line: the batch bookkeeping (ifabs,
// xcontrl) and the accumulation of every line's Voigt-shaped optical depth
// into the accumulators of cross (kross).
#pragma once

#include "state.h"

namespace zelm {

void ifabs(State& s, int lay1);
void xcontrl(State& s, int lay1);
void kross(State& s, int lay1);

}  // namespace zelm
