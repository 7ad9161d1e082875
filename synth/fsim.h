// Transmission synthesis: the transmission of each retrieval gas, of all
// gases and of the sun, degraded and written one file per curve, with the
// table of mean transmissions in the listing.
#pragma once

#include "runenv.h"
#include "state.h"

namespace zelm {

void fsim(State& s, int& nfit, const RunSettings& set = RunSettings{});

}  // namespace zelm
