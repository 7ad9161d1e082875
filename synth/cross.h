// Layer optical depths, line by line: the batch bookkeeping (ifabs,
// xcontrl) and the accumulation of every line's Voigt-shaped optical depth
// into the accumulators of cross (kross). The run settings give the thread
// count, the pass's two switches and the time report.
#pragma once

#include "runenv.h"
#include "state.h"

namespace zelm {

void ifabs(State& s, int lay1, const RunSettings& set = RunSettings{});
void xcontrl(State& s, int lay1, const RunSettings& set = RunSettings{});
void kross(State& s, int lay1, const RunSettings& set = RunSettings{});

}  // namespace zelm
