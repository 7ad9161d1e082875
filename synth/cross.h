// Layer optical depths, line by line: the batch bookkeeping (ifabs,
// xcontrl) and the accumulation of every line's Voigt-shaped optical depth
// into the accumulators of cross (kross).
#pragma once

#include <cstddef>

#include "state.h"

namespace zelm {

void ifabs(State& s, int lay1);
void xcontrl(State& s, int lay1);
void kross(State& s, int lay1);

// Whether the point loops of kross may take the processor's 256-bit vector
// instructions when it has them (the default); returns the setting before.
// The result is the same to the bit either way: the switch exists so that
// both forms can be compared on one machine.
bool kross_wide_vectors(bool on);

// On more than one thread kross first forms every line's per-layer values
// once, to share the grid out, and keeps them for the threads when they take
// at most this many entries (64 bytes each; the default is 131 072); beyond
// that each thread forms those of the lines that reach its points again.
// Sets the limit and returns the one before; the result is the same to the
// bit either way.
size_t kross_kept_limit(size_t entries);

}  // namespace zelm
