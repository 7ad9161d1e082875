// The spectral grid setup (still an empty step).
#include "setsim.h"

namespace zelm {

void setup(State&, double, double, int& nfit) { nfit = 0; }

}  // namespace zelm
