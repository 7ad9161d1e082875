// The slant path through the layers: geometric shells against their closed
// form chord lengths, the refracted path against an independent ray trace
// (the ray equation integrated step by step in the plane of the ray), the
// refraction at the ground against Bennett's formula, and the plane rule.
#include "slant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zelmprep.h"

namespace {

using zelmprep::Geometry;
using zelmprep::ShellLevel;

constexpr double kPi = 3.141592653589793;
constexpr double kDeg = kPi / 180.0;
const std::string kData = std::string(FIXTURE_DIR) + "/../../../tools/zelmprep/data";

std::vector<ShellLevel> us_standard(double top) {
    const zelmprep::Atmosphere atm = zelmprep::read_atmosphere(kData + "/us_standard.csv");
    std::vector<ShellLevel> lv;
    for (const zelmprep::Level& l : atm.levels)
        if (l.z <= top) lv.push_back({l.z, l.p, l.t});
    return lv;
}

// Geometric shells of uniform air: the air along the ray in a shell is its
// chord, s(r) = sqrt(r^2 - r0^2 sin^2 z) - r0 cos z between the shell's
// radii, over the shell's thickness. The quadrature is exact to rounding.
TEST(SlantPath, GeometricShellsGiveTheChordLengths) {
    std::vector<ShellLevel> lv;
    for (double z : {0.0, 0.5, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0}) lv.push_back({z, 500.0, 250.0});
    const double r_e = 6371.0;
    for (double zen : {0.0, 30.0, 60.0, 78.0, 85.0, 89.5}) {
        const zelmprep::SlantPath sp = zelmprep::slant_path(lv, zen, Geometry::sphere, r_e, 4000, false);
        ASSERT_EQ(sp.airmass.size(), lv.size() - 1);
        EXPECT_EQ(sp.apparent_zenith, zen);
        const double r0 = r_e, sz = std::sin(zen * kDeg), cz = std::cos(zen * kDeg);
        auto s = [&](double r) { return std::sqrt(r * r - r0 * r0 * sz * sz) - r0 * cz; };
        for (size_t k = 0; k + 1 < lv.size(); ++k) {
            const double ra = r_e + lv[k].z, rb = r_e + lv[k + 1].z;
            const double want = (s(rb) - s(ra)) / (rb - ra);
            EXPECT_NEAR(sp.airmass[k], want, 1e-10 * want) << zen << " layer " << k;
        }
    }
}

// The plane rule is 1/cos(z) for every layer, bit for bit the old airmass.
TEST(SlantPath, PlaneIsOneOverCosine) {
    const std::vector<ShellLevel> lv = us_standard(100);
    for (double zen : {0.0, 45.0, 60.0, 85.0}) {
        const zelmprep::SlantPath sp = zelmprep::slant_path(lv, zen, Geometry::plane, 6371, 2000);
        for (double m : sp.airmass) EXPECT_EQ(m, zelmprep::airmass(zen));
    }
}

// The WGS 84 ellipsoid: a at the equator, b = a (1 - f) at the poles.
TEST(SlantPath, EarthRadiusAndRefractivity) {
    EXPECT_NEAR(zelmprep::earth_radius(0), 6378.137, 1e-9);
    EXPECT_NEAR(zelmprep::earth_radius(90), 6356.752314245, 1e-6);
    EXPECT_NEAR(zelmprep::earth_radius(-90), 6356.752314245, 1e-6);
    // Standard air in the far infrared, Edlen's formula at sigma = 0:
    // (8342.13 + 2406030/130 + 15997/38.9) 1e-8.
    EXPECT_NEAR(zelmprep::air_refractivity(1013.25, 288.15, 0), 2.72612e-4, 1e-9);
    // Twice the density, twice the refractivity.
    EXPECT_NEAR(zelmprep::air_refractivity(1013.25, 144.075, 0), 2 * 2.72612e-4, 2e-9);
}

// An independent ray trace: the ray equation d/ds (n dr/ds) = grad n of a
// spherically layered medium, integrated by fourth-order Runge-Kutta in the
// plane of the ray, with the air along the path summed as a further state
// variable; each level's crossing found by interpolating the path's air at
// that altitude. The apparent zenith is found by the secant rule on the
// leaving direction. The air straight up, for the airmass, is the same trace at
// zenith 0.
struct Medium {
    std::vector<ShellLevel> lv;
    double radius, wavenumber;
    // rho = p/T and n - 1 with their altitude derivatives, at altitude h (km).
    void at(double h, double& rho, double& drho, double& nm1, double& dnm1) const {
        size_t k = 0;
        while (k + 2 < lv.size() && h > lv[k + 1].z) ++k;
        const ShellLevel& a = lv[k];
        const ShellLevel& b = lv[k + 1];
        const double dz = b.z - a.z;
        const double u = std::min(std::max((h - a.z) / dz, 0.0), 1.0);
        const double lp = std::log(b.p / a.p) / dz;
        const double p = a.p * std::exp(lp * dz * u);
        const double t = a.t + (b.t - a.t) * u;
        rho = p / t;
        drho = rho * (lp - (b.t - a.t) / dz / t);
        nm1 = zelmprep::air_refractivity(p, t, wavenumber);
        dnm1 = nm1 * (drho / rho);
    }
};

struct Traced {
    std::vector<double> air;  // per layer, int rho ds
    double leaving = 0;       // direction of the leaving ray from the observer's vertical, radians
};

Traced rk4_trace(const Medium& m, double z0, double ds) {
    const double top = m.lv.back().z;
    // State: x, y (km; the observer at (0, R + z_ground)), vx, vy (n times
    // the unit direction), c (the air along the path so far).
    double st[5];
    double rho, drho, nm1, dnm1;
    m.at(m.lv.front().z, rho, drho, nm1, dnm1);
    st[0] = 0;
    st[1] = m.radius + m.lv.front().z;
    st[2] = (1 + nm1) * std::sin(z0);
    st[3] = (1 + nm1) * std::cos(z0);
    st[4] = 0;
    auto deriv = [&](const double* s, double* d) {
        const double r = std::hypot(s[0], s[1]);
        double rh, drh, n1, dn1;
        m.at(r - m.radius, rh, drh, n1, dn1);
        const double n = 1 + n1;
        d[0] = s[2] / n;
        d[1] = s[3] / n;
        d[2] = dn1 * s[0] / r;
        d[3] = dn1 * s[1] / r;
        d[4] = rh;
    };
    Traced out;
    size_t level = 1;
    double prev_h = m.lv.front().z, prev_c = 0, last_cross_c = 0;
    while (true) {
        double k1[5], k2[5], k3[5], k4[5], t[5];
        deriv(st, k1);
        for (int i = 0; i < 5; ++i) t[i] = st[i] + 0.5 * ds * k1[i];
        deriv(t, k2);
        for (int i = 0; i < 5; ++i) t[i] = st[i] + 0.5 * ds * k2[i];
        deriv(t, k3);
        for (int i = 0; i < 5; ++i) t[i] = st[i] + ds * k3[i];
        deriv(t, k4);
        for (int i = 0; i < 5; ++i) st[i] += ds / 6 * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]);
        const double h = std::hypot(st[0], st[1]) - m.radius;
        while (level < m.lv.size() && h >= m.lv[level].z) {
            const double f = (m.lv[level].z - prev_h) / (h - prev_h);
            const double c_cross = prev_c + f * (st[4] - prev_c);
            out.air.push_back(c_cross - last_cross_c);
            last_cross_c = c_cross;
            ++level;
        }
        prev_h = h;
        prev_c = st[4];
        if (level == m.lv.size()) break;
    }
    // Into n = 1 above the top level: the tangential part of n t is kept.
    const double r = std::hypot(st[0], st[1]);
    const double ex = st[0] / r, ey = st[1] / r;  // radial unit vector
    const double vr = st[2] * ex + st[3] * ey;
    const double vtx = st[2] - vr * ex, vty = st[3] - vr * ey;
    const double vt2 = vtx * vtx + vty * vty;
    const double nvr = std::sqrt(1 - vt2);
    const double dx = vtx + nvr * ex, dy = vty + nvr * ey;
    (void)top;
    out.leaving = std::atan2(dx, dy);
    return out;
}

// The refracted airmass per layer of the US standard atmosphere to 100 km
// against the independent trace, at the zenith angles of a station's day.
// The trace's steps of 10 m leave about 1e-5 in the layers' air (the
// profile's slope changes at each level); 1e-4 is the agreement asked.
TEST(SlantPath, RefractedPathAgreesWithAnIndependentRayTrace) {
    const Medium m{us_standard(100), zelmprep::earth_radius(45.0), 4000};
    const double ds = 0.01;
    const Traced up = rk4_trace(m, 0, ds);
    for (double zen : {0.0, 60.0, 78.0, 85.0}) {
        const zelmprep::SlantPath sp = zelmprep::slant_path(m.lv, zen, Geometry::sphere, m.radius, m.wavenumber);
        const double target = zen * kDeg;
        double za = target, zb = target - 0.005;
        Traced tr = rk4_trace(m, za, ds);
        double fa = tr.leaving - target;
        for (int it = 0; it < 20 && std::fabs(fa) > 1e-11; ++it) {
            Traced tb = rk4_trace(m, zb, ds);
            const double fb = tb.leaving - target;
            const double znext = zb - fb * (zb - za) / (fb - fa);
            za = zb;
            fa = fb;
            tr = tb;
            zb = znext;
        }
        EXPECT_NEAR(sp.apparent_zenith, za / kDeg, 1e-5) << zen;
        ASSERT_EQ(tr.air.size(), sp.airmass.size());
        for (size_t k = 0; k < sp.airmass.size(); ++k) {
            const double want = tr.air[k] / up.air[k];
            EXPECT_NEAR(sp.airmass[k], want, 1e-4 * want) << zen << " layer " << k;
        }
    }
}

// The refraction at the ground, z - z0, against Bennett's formula for the
// apparent altitude h: R = cot(h + 7.31/(h + 4.4)) arcmin at 1010 hPa and
// 10 C, scaled by (p/1010)(283/T) (J. Meeus, Astronomical Algorithms, 2nd
// ed., 1998, ch. 16, eqs. 16.4 and the note after them). The formula holds
// to 0.07 arcmin for standard conditions; the profiles differ from its
// model atmosphere, so 0.1 arcmin plus 2 % is the test.
TEST(SlantPath, RefractionAtTheGroundFollowsBennett) {
    const std::vector<ShellLevel> lv = us_standard(100);
    for (double zen : {30.0, 60.0, 78.0, 85.0}) {
        const zelmprep::SlantPath sp =
            zelmprep::slant_path(lv, zen, Geometry::sphere, zelmprep::earth_radius(45.0), 4000);
        const double h = 90 - sp.apparent_zenith;
        const double bennett = 1 / std::tan((h + 7.31 / (h + 4.4)) * kDeg) *
                               (lv[0].p / 1010.0) * (283.0 / lv[0].t);  // arcmin
        const double r = (zen - sp.apparent_zenith) * 60;
        EXPECT_NEAR(r, bennett, 0.1 + 0.02 * bennett) << zen;
    }
}

}  // namespace
