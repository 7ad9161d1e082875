// The solar component (still an empty step).
#include "solar.h"

namespace zelm {

void solarqz(State&, int) {}

}  // namespace zelm
