// Layer optical depths (still an empty step).
#include "cross.h"

namespace zelm {

void ifabs(State&, int) {}
void xcontrl(State&, int) {}
void kross(State&, int) {}

}  // namespace zelm
