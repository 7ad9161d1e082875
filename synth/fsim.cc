// Transmission synthesis (still an empty step).
#include "fsim.h"

namespace zelm {

void fsim(State&, int&) {}

}  // namespace zelm
