// The Voigt line shape K(x, y) by Drayson's rapid algorithm: the (x, y) plane
// is split into regions, each served by the cheapest method accurate there.
#pragma once

namespace zelm {

// K(x, y) = (y/pi) * integral exp(-t^2) / ((x - t)^2 + y^2) dt, normalised so
// that K(x, 0) = exp(-x^2). Given x >= 0 (distance from the line centre) and
// y >= 0 (Lorentz half width), both in units of the Doppler half width over
// sqrt(ln 2). The region I tables are built once, on the first call.
double voigt(double x, double y);

}  // namespace zelm
