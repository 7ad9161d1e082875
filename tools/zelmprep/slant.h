// The slant path of the sun's rays through the layers of a run: the airmass
// of each layer, for a plane-parallel atmosphere (1/cos z) or for spherical
// shells with refraction (a ray traced from the observer through the levels
// of the atmosphere table with the refractive index of air). One rule, used
// for every mass path the programs write or compute.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelmprep {

// How the slant path through the layers is made.
enum class Geometry {
    plane,  // plane-parallel layers, no refraction: every layer 1/cos(z)
    sphere  // spherical shells about the Earth's centre, refraction by the air
};

// One level of the atmosphere the ray crosses.
struct ShellLevel {
    double z = 0;  // altitude above the ellipsoid, km
    double p = 0;  // pressure, hPa
    double t = 0;  // temperature, K
};

// The traced path of a ray from the lowest level to the sun.
struct SlantPath {
    std::vector<double> airmass;  // per layer (between levels k and k+1, 0-based k): slant/vertical air
    double apparent_zenith = 0;   // zenith angle of the ray at the observer, degrees
    double true_zenith = 0;       // the sun's zenith angle the ray reaches, degrees
};

// earth_radius
// Purpose:  the geocentric radius of the Earth's ellipsoid at a latitude.
// Given:    lat, geodetic latitude, degrees (north positive)
// Returned: km: sqrt(((a^2 cos)^2 + (b^2 sin)^2) / ((a cos)^2 + (b sin)^2)).
// Reference:
//     National Imagery and Mapping Agency, "Department of Defense World
//     Geodetic System 1984", NIMA TR8350.2, 3rd ed. (2000), Table 3.1:
//     a = 6378137 m, 1/f = 298.257223563.
double earth_radius(double lat);

// Mean radius of the Earth, km, when the site's latitude is not known.
// Reference:
//     H. Moritz, "Geodetic Reference System 1980", J. Geodesy 74 (2000) 128,
//     mean radius R1 = (2a + b)/3.
inline constexpr double kMeanEarthRadius = 6371.0088;

// air_refractivity
// Purpose:  n - 1 of dry air at a pressure, temperature and wavenumber.
// Given:    p (hPa), t (K), wavenumber (cm-1)
// Returned: (n_s - 1) (p/1013.25) (288.15/t), n_s - 1 of standard air from
//           Edlen's dispersion formula at sigma = wavenumber/1e4 (um-1); the
//           density scaling is the ideal gas's. Water vapour's refractivity
//           (a few per cent of the total near the ground) is left out.
// Reference:
//     B. Edlen, "The refractive index of air", Metrologia 2 (1966) 71,
//     eq. (1): (n_s - 1) 1e8 = 8342.13 + 2406030/(130 - s^2) + 15997/(38.9 - s^2)
//     for standard air, 15 C, 101325 Pa.
double air_refractivity(double p, double t, double wavenumber);

// slant_path
// Purpose:  the airmass of every layer between consecutive levels, for the
//           sun at a zenith angle seen from the lowest level.
// Given:    levels, at least 2, from the ground up (altitude rising);
//           zenith, the sun's zenith angle, degrees, 0 <= zenith < 90;
//           geometry; radius, the Earth's radius under the site, km
//           (earth_radius or kMeanEarthRadius); wavenumber, cm-1, for the
//           refractive index; refraction false leaves n = 1 (geometric shells).
// Returned: per layer the ratio of the air along the ray to the air straight
//           up through the layer, int rho ds / int rho dr, rho = p/T with p
//           exponential and T linear in altitude between the levels.
//           Plane: 1/cos(zenith) for every layer.
//           Sphere: the ray obeys n r sin(theta) = n0 r0 sin(z0) (Bouguer's
//           invariant of a spherically layered medium); the apparent zenith
//           z0 at the observer is the one whose ray leaves the top level
//           towards the sun, theta_top + phi_top = zenith (the local zenith
//           angle on leaving plus the Earth-central angle crossed).
//           The integrals are Gauss-Legendre quadratures in w, r = ra +
//           (rb - ra) w^2 per layer, which keeps a grazing ray's 1/cos(theta)
//           at the bottom of a layer integrable.
SlantPath slant_path(const std::vector<ShellLevel>& levels, double zenith, Geometry geometry, double radius,
                     double wavenumber, bool refraction = true);

// geometry_name: "plane" or "sphere", as the description key takes them.
std::string geometry_name(Geometry g);
std::optional<Geometry> geometry_of(const std::string& word);

}  // namespace zelmprep
