// The work scheduler of the optical-depth pass on several threads: the
// estimate of each point's cost (with its constants), the cut of the grid
// into ranges of about equal work, the lines that reach each range, and the
// hand-out of the ranges to the threads as they become free.
#pragma once

#include <cstddef>
#include <vector>

#include "cross_kernel.h"
#include "runenv.h"

namespace zelm::pass {

// range_ends: how the work of the pass is cut into ranges for nt threads,
// which take the ranges in order, each the next one as it becomes free:
// every range takes 1 / (2 nt) of the work left, until that falls below
// 1 / (32 nt) of the whole, and the rest goes in ranges of that size. The
// last ranges are small, so a thread that runs slower (or a range whose work
// was misjudged) holds up the pass by little, and there are few ranges in
// all (about 60 for 8 threads). Returned: the share of the whole work at
// which each range ends, the last 1; at most nmon ranges.
std::vector<double> range_ends(int nt, int nmon);

// The split of the grid into ranges and the lines of each range.
struct Split {
    std::vector<int> bounds;  // range r is points bounds[r] + 1 ... bounds[r + 1]
    std::vector<int> first;   // lines of range r: lines[first[r]] ... lines[first[r + 1] - 1]
    std::vector<int> lines;   // (line - 1 each, in stored order); both empty: every line
    // The kept entries of every layer, when they fit in the kept limit: per slice
    // t of the lines, layer after layer, layer k being entries
    // layer_end[t][k - 1] ... layer_end[t][k] - 1; empty when not kept.
    std::vector<std::vector<Kept>> store;
    std::vector<std::vector<size_t>> layer_end;
};

// spread: the points of the grid cut into contiguous ranges by their
// estimated work, and the lines that reach each range.
// Given:    p, the pass; nt >= 2 threads; ends, the shares of the whole work
//           at which ranges 1 ... nr end (rising, the last 1; see
//           range_ends).
// Returned: bounds[0 ... nr] with bounds[0] = 0, bounds[nr] = nmon; the
//           lines of each range.
// Notes:    A first run over every layer and line (the lines dealt out to the
//           nt threads in contiguous slices) keeps the lines that add, notes
//           the union of each line's reaches and marks the reaches on a
//           difference array of the points, each point weighted by the
//           method voigt will take there. A range's lines are those whose
//           union of reaches meets it, in stored order. Without any work the
//           ranges are of equal length; if the first run fails (it cannot
//           allocate) they are too, and the lists are left empty (every
//           range then takes every line).
//           set.kept_limit: kept entries (64 bytes each) the first run may
//           keep for the ranges, at most; beyond it the ranges form their own.
Split spread(const State& s, const Pass& p, int nt, const std::vector<double>& ends, const RunSettings& set);

// run_ranges: the pass over every point on nt >= 2 threads: the grid cut by
// spread, each thread taking the next range as it becomes free and running
// share (or share_kept) over it; range 0 writes the progress.
// Returned: the Voigt evaluations counted (p.counting), else 0.
long long run_ranges(State& s, const Pass& p, int nt, const RunSettings& set);

}  // namespace zelm::pass
