// The line-list reader: spectral lines of every gas within the monochromatic
// grid widened by 2 cm-1 from the 20 cm-1 line files, the mixing-ratio
// profiles of their gases, the listing, and the optical-depth threshold.
#pragma once

#include <string>
#include <string_view>

#include "state.h"

namespace zelm {

// A molecule number and isotope code as the molecule tables hold them.
struct Species {
    int m = 0;  // molecule number (1 ... MAXMOL when the tables hold it)
    int i = 0;  // isotope code (1 ... nhiso(m) when the tables hold it)
};

// The isotope remap of the line reader: HDO from H2O codes above 3, and with
// isor CH3D and the heavy ozones as species of their own (see atline.cc).
// The line reader and the line-file splitter both take lines through it.
Species remap_isotope(int mo, int iso, bool isor);

// Reads the lines for the grid wave1..wave2 (cm-1) and the gases' profiles.
void atline(State& s, double wave1, double wave2);

// The name of the line file of the band whose lower edge is edge (cm-1):
// "cfgl" and the edge right-aligned in 3 columns below 1000, in 4 otherwise;
// edges of 10 000 and above are written with all their digits.
std::string cfgl_name(long long edge);

// Position of the last non-blank among the first n characters of text, 0 when
// all are blanks or n <= 0.
int numchr(std::string_view text, int n);

}  // namespace zelm
