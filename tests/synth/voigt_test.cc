// Tests of the Voigt function K(x, y): worked values, the Gaussian limit, the
// switches between methods, and the accuracy of every region against an
// independent reference, adaptive Gauss-Legendre quadrature in long double.
#include "voigt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using ld = long double;

const ld kPi = std::acos(-1.0L);

// --- Reference: quadrature of the defining integral --------------------------

// Gauss-Legendre nodes and weights on [-1, 1], by Newton's method on P_n.
struct GaussLegendre {
    static constexpr int n = 20;
    ld node[n];
    ld weight[n];
    GaussLegendre() {
        for (int i = 0; i < n; ++i) {
            ld t = std::cos(kPi * (i + 0.75L) / (n + 0.5L));
            ld dp = 0.0L;
            for (int it = 0; it < 100; ++it) {
                ld p0 = 1.0L, p1 = t;
                for (int k = 2; k <= n; ++k) {
                    const ld p2 = ((2 * k - 1) * t * p1 - (k - 1) * p0) / k;
                    p0 = p1;
                    p1 = p2;
                }
                dp = n * (t * p1 - p0) / (t * t - 1.0L);
                const ld step = p1 / dp;
                t -= step;
                if (std::fabs(step) < 1e-21L) break;
            }
            node[i] = t;
            weight[i] = 2.0L / ((1.0L - t * t) * dp * dp);
        }
    }
};

const GaussLegendre& gauss_legendre() {
    static const GaussLegendre rule;
    return rule;
}

template <class F>
ld gl_panel(const F& f, ld a, ld b) {
    const GaussLegendre& r = gauss_legendre();
    const ld mid = 0.5L * (a + b), half = 0.5L * (b - a);
    ld s = 0.0L;
    for (int i = 0; i < GaussLegendre::n; ++i) s += r.weight[i] * f(mid + half * r.node[i]);
    return half * s;
}

// Bisects until the two halves agree with the whole to 1e-16 relative. The
// integrand is positive, so relative accuracy per panel carries over to the
// sum.
template <class F>
ld adaptive(const F& f, ld a, ld b, ld whole, int depth) {
    const ld mid = 0.5L * (a + b);
    const ld left = gl_panel(f, a, mid), right = gl_panel(f, mid, b);
    if (depth == 0 || std::fabs(left + right - whole) <= 1e-16L * (left + right)) return left + right;
    return adaptive(f, a, mid, left, depth - 1) + adaptive(f, mid, b, right, depth - 1);
}

template <class F>
ld integrate(const F& f, ld a, ld b) {
    return adaptive(f, a, b, gl_panel(f, a, b), 30);
}

// K(x, y) = (y/pi) * integral exp(-t^2) / ((x - t)^2 + y^2) dt for y > 0,
// integrated in u = t - x so that the Lorentz factor 1/(u^2 + y^2) keeps full
// relative precision near its peak. The Gaussian is cut at |t| = 9
// (exp(-81) ~ 7e-36, far below any K tested). Panels break where t is an
// integer, so the Gaussian changes by a bounded factor across each, and at
// u = 0, +-y/8, +-y/4, ..., +-1, so the Lorentz factor does too.
ld reference_voigt(ld x, ld y) {
    const ld lo = -9.0L - x, hi = 9.0L - x;
    std::vector<ld> cuts = {lo, hi};
    for (int k = -8; k <= 8; ++k) cuts.push_back(k - x);
    cuts.push_back(0.0L);
    for (ld d = y / 8.0L; d < 1.0L; d *= 2.0L) cuts.insert(cuts.end(), {-d, d});
    cuts.insert(cuts.end(), {-1.0L, 1.0L});
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::remove_if(cuts.begin(), cuts.end(), [&](ld u) { return u < lo || u > hi; }), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    auto f = [&](ld u) {
        const ld t = x + u;
        return std::exp(-t * t) / (u * u + y * y);
    };
    ld sum = 0.0L;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) sum += integrate(f, cuts[i], cuts[i + 1]);
    return y * sum / kPi;
}

// K by n-point Gauss-Hermite quadrature of the defining integral, n = 2 or
// 4, with the nodes from the roots of H_n (t^2 = 1/2; t^2 = (3 -+ sqrt 6)/2)
// and the weights 2^(n-1) n! sqrt(pi) / (n^2 H_(n-1)(t)^2), all in long double.
ld gauss_hermite_voigt(int n, ld x, ld y) {
    std::vector<ld> nodes;
    if (n == 2) {
        nodes = {std::sqrt(0.5L)};
    } else {
        nodes = {std::sqrt((3.0L - std::sqrt(6.0L)) / 2.0L), std::sqrt((3.0L + std::sqrt(6.0L)) / 2.0L)};
    }
    ld sum = 0.0L;
    for (ld t : nodes) {
        // H_1 = 2t, H_3 = 8t^3 - 12t.
        const ld hprev = n == 2 ? 2.0L * t : 8.0L * t * t * t - 12.0L * t;
        const ld fact = n == 2 ? 2.0L : 24.0L;
        const ld w = std::ldexp(fact * std::sqrt(kPi), n - 1) / (n * n * hprev * hprev);
        sum += w / ((x - t) * (x - t) + y * y) + w / ((x + t) * (x + t) + y * y);
    }
    return y / kPi * sum;
}

// --- Region bookkeeping ------------------------------------------------------

// The method voigt uses at (x, y); only to group errors and pick tolerances.
enum Region { kI, kII, kIIIA, kIIIB, kRegions };
const char* const kRegionName[kRegions] = {"I", "II", "IIIA", "IIIB"};

Region region_of(double x, double y) {
    if (x < 5.0) {
        if (y > 1.0) {
            if (!(x > 1.85 * (3.6 - y))) return kII;
        } else {
            return x + y > 5.0 ? kIIIA : kI;
        }
    }
    return y >= 11.0 - 0.6875 * x ? kIIIB : kIIIA;
}

// Largest relative error of voigt in each region for y >= 1e-4, rounded up
// from a dense scan against reference_voigt (x steps 0.005 below 5 with y
// steps 0.01 to 5; x steps 0.05 from 5 to 25 and 5 from 35 to 535 with y 20
// per decade from 1e-4 to 100; x steps 0.1 to 20 with y steps 0.1 from 5 to
// 15). Region I is ten times better away from y = 1, where its Taylor series
// in y is cut short, so it has two bands.
double tolerance(Region r, double y) {
    switch (r) {
        case kI:
            return y <= 0.5 ? 2e-5 : 1.4e-4;  // scan: 1.7e-5 at (4.43, 1e-3); 1.29e-4 at (1.14, 0.99)
        case kII:
            return 1.1e-4;  // scan: 9.7e-5 at (0.785, 1.19)
        case kIIIA:
            return 1.3e-4;  // scan: 1.21e-4 at (4.35, 0.65), beside region I
        case kIIIB:
            return 1.0e-4;  // scan: 9.6e-5 at (10.85, 3.55), beside region IIIA
        default:
            return 0.0;
    }
}

double up(double v) {
    return std::nextafter(v, HUGE_VAL);
}
double down(double v) {
    return std::nextafter(v, -HUGE_VAL);
}

// Points covering every region: a grid dense in the core, coarser in the
// wings, plus both sides of every switch between methods and of the
// region I mesh cells and region II index steps.
std::vector<std::pair<double, double>> accuracy_points() {
    std::vector<double> xs, ys;
    for (int i = 0; i <= 100; ++i) xs.push_back(0.05 * i);
    for (int i = 1; i <= 60; ++i) xs.push_back(5.0 + 0.25 * i);
    for (double x : {25.0, 30.0, 40.0, 60.0, 100.0, 150.0, 250.0, 400.0, 500.0}) xs.push_back(x);
    for (double y : {1e-4, 1e-3, 0.01, 0.03}) ys.push_back(y);
    for (int i = 1; i <= 10; ++i) ys.push_back(0.1 * i);
    for (double y : {1.1, 1.2, 1.3, 1.4, 1.45, 1.5, 1.75}) ys.push_back(y);
    for (int i = 0; i <= 8; ++i) ys.push_back(2.0 + 0.25 * i);
    for (double y : {4.5, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0, 12.0, 15.0, 20.0, 50.0, 100.0})
        ys.push_back(y);
    std::vector<std::pair<double, double>> pts;
    for (double x : xs) {
        for (double y : ys) pts.emplace_back(x, y);
    }
    auto both_x = [&](double x, double y) {
        for (double v : {down(x), x, up(x)}) pts.emplace_back(v, y);
    };
    auto both_y = [&](double x, double y) {
        for (double v : {down(y), y, up(y)}) pts.emplace_back(x, v);
    };
    for (int i = 1; i <= 100; ++i) both_x(5.0 - 0.01 * i, 0.01 * i);  // x + y = 5, y <= 1
    for (double y = 1e-4; y < 20.0; y *= 1.5) both_x(5.0, y);         // x = 5
    for (int i = 0; i <= 50; ++i) both_y(0.1 * i, 1.0);               // y = 1
    for (int i = 0; i <= 52; ++i) both_x(1.85 * (3.6 - (1.0 + 0.05 * i)), 1.0 + 0.05 * i);  // II / III
    for (int i = 0; i <= 64; ++i) both_y(0.25 * i, 11.0 - 0.6875 * (0.25 * i));             // IIIA / IIIB
    for (int i = 0; i <= 40; ++i) both_y(0.1 * i, 1.45);  // region II, y index
    for (int k = 1; k <= 24; ++k) {                       // region I mesh cells
        for (double y : {0.01, 0.3, 0.7, 1.0}) {
            if (0.201 * k + y <= 5.0) both_x(0.201 * k, y);
        }
    }
    for (int k = 1; k <= 9; ++k) {  // region II, x index
        for (double y : {1.2, 2.0, 3.0}) both_x((k - 1.85) / 2.0, y);
    }
    // Below y ~ 1e-4 the relative error of the wing quadratures is set by the
    // Gaussian exp(-x^2) they leave out (y = 0 is tested on its own); lines of
    // the atmosphere have y >= ~1e-3.
    std::vector<std::pair<double, double>> valid;
    for (auto [x, y] : pts) {
        if (x >= 0.0 && y >= 1e-4) valid.emplace_back(x, y);
    }
    return valid;
}

// --- Tests -------------------------------------------------------------------

// The reference itself, against closed forms: K(0, y) = exp(y^2) erfc(y);
// the asymptotic series Re[i/(sqrt(pi) z) sum (2k-1)!!/(2 z^2)^k] far out,
// where exp(-z^2) is negligible; and K -> exp(-x^2) as y -> 0, where
// |K - exp(-x^2)| <= 2y/sqrt(pi) * max|1 - 2xF(x)| < 1.2 y.
TEST(VoigtReference, MatchesClosedForms) {
    for (ld y : {1e-4L, 0.01L, 0.5L, 1.0L, 2.0L, 5.0L, 20.0L}) {
        const ld exact = std::exp(y * y) * std::erfc(y);
        // 1e-15: the quadrature's own tolerance is 1e-16; erfcl and expl of
        // y^2 lose a few hundred long-double ulps at y = 20.
        EXPECT_NEAR(static_cast<double>(reference_voigt(0.0L, y) / exact), 1.0, 1e-15) << "y=" << double(y);
    }
    struct Far {
        ld x, y;
    };
    for (Far p :
         {Far{30.0L, 0.01L}, Far{100.0L, 1.0L}, Far{500.0L, 1e-3L}, Far{20.0L, 20.0L}, Far{12.0L, 1e-4L}}) {
        // z = x + iy; i/z * sum a_k / z^(2k), a_k = (2k-1)!!/2^k, until terms are negligible.
        const ld zr = p.x, zi = p.y, m2 = zr * zr + zi * zi;
        ld wr = 0.0L, wi = 0.0L;  // running sum of a_k z^(-2k)
        ld tr = 1.0L, ti = 0.0L;  // current term
        const ld ir = (zr * zr - zi * zi) / (m2 * m2), ii = -2.0L * zr * zi / (m2 * m2);  // 1/z^2
        for (int k = 0; k < 60; ++k) {
            wr += tr;
            wi += ti;
            const ld f = (2.0L * k + 1.0L) / 2.0L;
            const ld nr = f * (tr * ir - ti * ii), ni = f * (tr * ii + ti * ir);
            tr = nr;
            ti = ni;
            if (std::fabs(tr) + std::fabs(ti) < 1e-24L) break;
        }
        // Re[i (wr + i wi) / z] = Re[(i wr - wi)(zr - i zi)] / |z|^2.
        const ld exact = (wr * zi - wi * zr) / m2 / std::sqrt(kPi);
        EXPECT_NEAR(static_cast<double>(reference_voigt(p.x, p.y) / exact), 1.0, 1e-14)
            << "x=" << double(p.x) << " y=" << double(p.y);
    }
    for (ld x : {0.0L, 0.5L, 1.5L, 3.0L, 4.5L}) {
        const ld y = 1e-12L;
        EXPECT_NEAR(static_cast<double>(reference_voigt(x, y)), static_cast<double>(std::exp(-x * x)),
                    1.2e-12)
            << "x=" << double(x);
    }
}

// The values quoted for the function, each to the digits quoted (half a
// unit in the last one) and to its region's accuracy against the reference.
TEST(Voigt, WorkedValues) {
    struct Case {
        double x, y, quoted, half_unit;
    };
    const Case cases[] = {
        {0.0, 1.0, 0.428, 5e-4},    // region I
        {2.0, 2.0, 0.148, 5e-4},    // region II
        {6.0, 0.5, 0.00812, 5e-6},  // region IIIA
        {10.0, 5.0, 0.0228, 5e-5},  // region IIIB
        {4.9, 0.2, 0.00502, 5e-6},  // region IIIA, as x + y > 5
    };
    for (const Case& c : cases) {
        const double k = zelm::voigt(c.x, c.y);
        EXPECT_NEAR(k, c.quoted, c.half_unit) << "x=" << c.x << " y=" << c.y;
        const ld ref = reference_voigt(c.x, c.y);
        EXPECT_LE(static_cast<double>(std::fabs(k / ref - 1.0L)), tolerance(region_of(c.x, c.y), c.y))
            << "x=" << c.x << " y=" << c.y;
    }
}

// With y = 0 the line is a pure Gaussian. Region I returns exp(-x^2) up to
// the round trip through the shortened 2/sqrt(pi) (a division and a
// multiplication by 1.128379: 2 ulps); from x = 5 on, the quadratures carry
// a factor y and return exactly 0, so x = 5 itself is already a wing point.
TEST(Voigt, GaussianAtZeroWidth) {
    EXPECT_EQ(zelm::voigt(0.0, 0.0), 1.0);
    std::vector<double> xs = {down(5.0)};
    for (int i = 0; i < 500; ++i) xs.push_back(0.01 * i);
    for (int k = 1; k <= 24; ++k) xs.insert(xs.end(), {down(0.201 * k), 0.201 * k});  // mesh cell edges
    for (double x : xs) {
        const double g = std::exp(-x * x);
        EXPECT_NEAR(zelm::voigt(x, 0.0), g, 2.0 * DBL_EPSILON * g) << "x=" << x;
    }
    for (double x : {5.0, up(5.0), 5.5, 10.0, 16.0, 100.0, 1e4})
        EXPECT_EQ(zelm::voigt(x, 0.0), 0.0) << "x=" << x;
}

// Both sides of each switch between methods, told apart by the value: the
// wing quadratures match the Gauss-Hermite rules built here from exact
// nodes and weights to 2e-7 (the tables' decimals carry 6-7 significant
// digits; measured 5e-8), while region I and II match neither rule to that
// level (their distance to a rule there is 1e-5 or more) and meet the
// reference to their region's accuracy.
TEST(Voigt, RegionBorders) {
    enum Method { kSeries, kGh4, kGh2 };
    struct Case {
        const char* border;
        double x, y;
        Method method;
    };
    const double x2 = 1.85 * (3.6 - 2.0), x3 = 1.85 * (3.6 - 3.0);
    const Case cases[] = {
        {"x + y = 5, y <= 1", 4.5, 0.5, kSeries},
        {"x + y = 5, y <= 1", up(4.5), 0.5, kGh4},
        {"x + y = 5, y <= 1", 4.0, 1.0, kSeries},
        {"x + y = 5, y <= 1", up(4.0), 1.0, kGh4},
        {"x + y = 5, y <= 1", 4.875, 0.125, kSeries},
        {"x + y = 5, y <= 1", up(4.875), 0.125, kGh4},
        {"y = 1", 4.5, 1.0, kGh4},
        {"y = 1", 4.5, up(1.0), kSeries},
        {"x = 1.85 (3.6 - y)", x2, 2.0, kSeries},
        {"x = 1.85 (3.6 - y)", up(x2), 2.0, kGh4},
        {"x = 1.85 (3.6 - y)", x3, 3.0, kSeries},
        {"x = 1.85 (3.6 - y)", up(x3), 3.0, kGh4},
        {"y = 11 - 0.6875 x", 8.0, 5.5, kGh2},
        {"y = 11 - 0.6875 x", 8.0, down(5.5), kGh4},
        {"y = 11 - 0.6875 x", 12.0, 2.75, kGh2},
        {"y = 11 - 0.6875 x", 12.0, down(2.75), kGh4},
        {"y = 11 - 0.6875 x", 0.0, 11.0, kGh2},
        {"y = 11 - 0.6875 x", 0.0, down(11.0), kGh4},
    };
    constexpr double kRuleMatch = 2e-7;
    for (const Case& c : cases) {
        const ld k = zelm::voigt(c.x, c.y);
        const double off4 = static_cast<double>(std::fabs(k / gauss_hermite_voigt(4, c.x, c.y) - 1.0L));
        const double off2 = static_cast<double>(std::fabs(k / gauss_hermite_voigt(2, c.x, c.y) - 1.0L));
        const double off_ref = static_cast<double>(std::fabs(k / reference_voigt(c.x, c.y) - 1.0L));
        SCOPED_TRACE(testing::Message() << c.border << " at x=" << c.x << " y=" << c.y);
        EXPECT_EQ(off4 <= kRuleMatch, c.method == kGh4) << "off 4-point rule by " << off4;
        EXPECT_EQ(off2 <= kRuleMatch, c.method == kGh2) << "off 2-point rule by " << off2;
        if (c.method == kSeries) {
            EXPECT_LE(off_ref, tolerance(region_of(c.x, c.y), c.y));
        }
    }
}

// voigt_many gives each point exactly voigt's value, whatever the mix of
// regions in the array: y on both sides of 1 and of the borders of regions I
// and II, x running through the core and both wing quadratures (out of
// order, so that the points of one method are not neighbours), arrays
// shorter and longer than the points taken side by side, and the result
// written over x.
TEST(Voigt, ManyPointsOfOneLineAreVoigtToTheBit) {
    const double ys[] = {0.0, 1e-3, 0.3, 0.9999, 1.0, up(1.0), 1.3, 1.45, 2.0, 3.0, 3.6, 6.0, 11.0, 40.0};
    for (double y : ys) {
        for (int n : {1, 3, 8, 9, 200}) {
            std::vector<double> x(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = std::fmod(0.37 * i * i + 0.011 * i, 9.0);
            if (n >= 9) {  // the borders themselves, where they lie at x >= 0
                x[0] = std::max(0.0, 5.0 - y);
                x[1] = std::max(0.0, 1.85 * (3.6 - y));
                x[2] = 5.0;
                x[3] = std::max(0.0, (11.0 - y) / 0.6875);
                x[4] = 0.0;
            }
            std::vector<double> out(x.size(), -1.0);
            zelm::voigt_many(x.data(), n, y, out.data());
            std::vector<double> same = x;
            zelm::voigt_many(same.data(), n, y, same.data());
            for (int i = 0; i < n; ++i) {
                const size_t u = static_cast<size_t>(i);
                const double k = zelm::voigt(x[u], y);
                EXPECT_EQ(std::memcmp(&out[u], &k, sizeof k), 0) << "y " << y << " x " << x[u];
                EXPECT_EQ(std::memcmp(&same[u], &k, sizeof k), 0) << "in place, y " << y << " x " << x[u];
            }
        }
    }
}

// Every region against the reference on a grid that includes both sides of
// every switch; prints the largest absolute and relative error per region.
TEST(Voigt, AccuracyPerRegion) {
    struct Worst {
        int n = 0;
        double abs = 0.0, abs_x = 0.0, abs_y = 0.0;
        double rel = 0.0, rel_x = 0.0, rel_y = 0.0;
    } worst[kRegions];
    int failures = 0;
    for (auto [x, y] : accuracy_points()) {
        const ld ref = reference_voigt(x, y);
        const double k = zelm::voigt(x, y);
        const double abs_err = static_cast<double>(std::fabs(k - ref));
        const double rel_err = static_cast<double>(std::fabs(k - ref) / ref);
        const Region r = region_of(x, y);
        Worst& w = worst[r];
        ++w.n;
        if (abs_err > w.abs) w.abs = abs_err, w.abs_x = x, w.abs_y = y;
        if (rel_err > w.rel) w.rel = rel_err, w.rel_x = x, w.rel_y = y;
        if (rel_err > tolerance(r, y) && ++failures <= 10) {
            ADD_FAILURE() << "region " << kRegionName[r] << " x=" << x << " y=" << y << ": K=" << k
                          << " reference=" << static_cast<double>(ref) << " relative error " << rel_err;
        }
    }
    EXPECT_EQ(failures, 0);
    std::printf("region  points  max abs error (at x, y)          max rel error (at x, y)\n");
    for (int r = 0; r < kRegions; ++r) {
        const Worst& w = worst[r];
        EXPECT_GT(w.n, 100) << "region " << kRegionName[r] << " is barely sampled";
        std::printf("%-6s %7d  %.3e (%.6g, %.6g)   %.3e (%.6g, %.6g)\n", kRegionName[r], w.n, w.abs, w.abs_x,
                    w.abs_y, w.rel, w.rel_x, w.rel_y);
    }
}

}  // namespace
