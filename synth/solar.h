// The solar spectrum model: observation time and place, ephemeris and
// Doppler factor, the solar line list, line shapes with centre-to-limb
// variation, the disk integration over the field of view, and its driver.
#pragma once

#include "state.h"

namespace zelm {

// Solar driver: mode 0 observation, selection and computation; mode 1 the
// computation again; mode 2 releases the line table.
void solarqz(State& s, int mode);

}  // namespace zelm
