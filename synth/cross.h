// Layer optical depths, line by line: the batch bookkeeping (ifabs,
// xcontrl) and the accumulation of every line's Voigt-shaped optical depth
// into the accumulators of cross (kross). The run settings give the thread
// count, the pass's two switches and the time report.
#pragma once

#include <vector>

#include "runenv.h"
#include "state.h"

namespace zelm {

void ifabs(State& s, int lay1, const RunSettings& set = RunSettings{});
void xcontrl(State& s, int lay1, const RunSettings& set = RunSettings{});
void kross(State& s, int lay1, const RunSettings& set = RunSettings{});

// optical_depth_of_lines: the optical depth along the whole path, every gas
// together, that some of the stored lines give at the monochromatic points
// jlo ... jhi (1-based, clipped to the grid): the pass's own kernel (line
// strengths, Voigt shape, reach and taumin as kross), so that a part of the
// run's optical depth can be told from the rest.
// Given:    s after the optical-depth pass (its layers, lines, partition
//           functions and mixing ratios); lines, stored lines (0-based, in
//           stored order)
// Returned: jhi - jlo + 1 values; s is only read.
std::vector<double> optical_depth_of_lines(State& s, const std::vector<int>& lines, int jlo, int jhi);

}  // namespace zelm
