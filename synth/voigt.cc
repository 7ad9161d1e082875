// The line-core methods of the Voigt function K(x, y) (Drayson 1976): the
// Dawson-function Taylor series of region I, with its mesh tables built once,
// and the continued fraction of region II. The regions are described in voigt.h.
#include "voigt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zelm::voigt_detail {

namespace {

// Index guard of the sanitizer builds: the region tests keep every table
// index in range for x >= 0, y >= 0; anything else is a caller's fault.
inline void check_index([[maybe_unused]] int k, [[maybe_unused]] int lo, [[maybe_unused]] int hi) {
#if defined(ZELM_CHECK_BOUNDS) && ZELM_CHECK_BOUNDS
    if (k < lo || k > hi) {
        std::fprintf(stderr, "voigt: table index %d outside %d..%d (x or y out of range)\n", k, lo, hi);
        std::abort();
    }
#endif
}

// Chebyshev coefficients of Dawson's function on 0 <= x <= 5 in the variable
// 2 (x/5)^2 - 1, summed by the recurrence of the mesh builder. 1-based.
constexpr double c[22] = {
    0.0,           7.093602e-08, -2.518434e-07, 8.566874e-07, -2.787638e-06, 8.66074e-06,
    -2.565551e-05, 7.228775e-05, -1.933631e-04, 4.89952e-04,  -1.173267e-03, 2.648762e-03,
    -5.62319e-03,  1.119601e-02, -2.084976e-02, 3.621573e-02, -5.851412e-02, 8.770816e-02,
    -0.121664,     0.15584,      -0.184,        0.2};

// Region II: terms of the continued fraction (xn by x, yn by y; 1-based) and
// its partial numerators nby2(j) = (20 - j) / 2, j = 1 ... 19 (1-based).
constexpr double xn[16] = {0.0, 10.0, 9.0, 8.0, 8.0, 7.0, 6.0, 5.0, 4.0, 3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 3.0};
constexpr double yn[16] = {0.0, 0.6, 0.6, 0.6, 0.5, 0.4, 0.4, 0.3, 0.3, 0.3, 0.3, 1.0, 0.9, 0.8, 0.7, 0.7};
constexpr double nby2[20] = {0.0, 9.5, 9.0, 8.5, 8.0, 7.5, 7.0, 6.5, 6.0, 5.5,
                             5.0, 4.5, 4.0, 3.5, 3.0, 2.5, 2.0, 1.5, 1.0, 0.5};

// One mesh point of region I: its abscissa hn and the Taylor coefficients
// d0 ... d4 of Dawson's function there, kept together for one cache line.
struct MeshPoint {
    double hn;  // mesh abscissa 0.201 (i - 0.5), in units of x
    double d0, d1, d2, d3, d4;
};

// The region I tables. Both arrays are 1-based; element 0 is unused.
struct Region1Tables {
    double ri[16];       // ri(i) = -i/2, i = 1 ... 15, divisors of the Taylor recurrence
    MeshPoint mesh[26];  // mesh points i = 1 ... 25
};

// Builds the region I tables.
// Returned: ri(i) = -i/2; for each mesh point hn(i) = 0.201 (i - 0.5),
//           d0 = F(hn) by the Chebyshev recurrence on the c table, and
//           d1 ... d4 from Dawson's equation F' = 1 - 2 x F, whose Taylor
//           coefficients obey (k+1) d(k+1) = -2 (hn dk + d(k-1)), i.e.
//           d(k+1) = (hn dk + d(k-1)) / ri(k+1).
// Notes:   b(1) = 0 and b(2) = c(1) stay fixed; b(3) ... b(22) are working
//          storage of the recurrence, rewritten at every mesh point.
Region1Tables build_region1_tables() {
    Region1Tables t{};
    for (int i = 1; i <= 15; ++i) t.ri[i] = -static_cast<double>(i) / 2.0;
    double b[23] = {};  // 1-based
    b[1] = 0.0;
    b[2] = 7.093602e-08;
    for (int i = 1; i <= 25; ++i) {
        MeshPoint& m = t.mesh[i];
        m.hn = 0.201 * (static_cast<double>(i) - 0.5);
        const double c0 = 4.0 * (m.hn * m.hn) / 25.0 - 2.0;
        for (int j = 2; j <= 21; ++j) b[j + 1] = c0 * b[j] - b[j - 1] + c[j];
        m.d0 = m.hn * (b[22] - b[21]) / 5.0;
        m.d1 = 1.0 - 2.0 * m.hn * m.d0;
        m.d2 = (m.hn * m.d1 + m.d0) / t.ri[2];
        m.d3 = (m.hn * m.d2 + m.d1) / t.ri[3];
        m.d4 = (m.hn * m.d3 + m.d2) / t.ri[4];
    }
    return t;
}

// The region I tables, built on first use; the initialisation of a
// function-local static is thread-safe, so concurrent first calls are fine.
const Region1Tables& region1_tables() {
    static const Region1Tables tables = build_region1_tables();
    return tables;
}

// Points evaluated side by side by the line-core methods below.
constexpr int kLanes = 8;

// Region I on the points x[idx[0 ... cnt - 1]], cnt <= kLanes, one y (see
// region1): each lane runs the method's steps, the series loop up to its
// own M; the lanes' chains of divisions overlap.
void region1_lanes(const double* x, const int* idx, int cnt, double y, double* out) {
    const Region1Tables& t = region1_tables();
    double xl[kLanes], u[kLanes], v[kLanes], uu[kLanes], vv[kLanes];
    int m[kLanes];
    int mmax = 0;
    const double y2 = y * y;
    for (int l = 0; l < cnt; ++l) {
        const double xi = x[idx[l]];
        const int n = static_cast<int>(xi / 0.201);
        check_index(n + 1, 1, 25);
        const MeshPoint& p = t.mesh[n + 1];
        const double dx = xi - p.hn;
        xl[l] = xi;
        u[l] = (((p.d4 * dx + p.d3) * dx + p.d2) * dx + p.d1) * dx + p.d0;
        v[l] = 1.0 - 2.0 * xi * u[l];
        vv[l] = std::exp(y * y - xi * xi) * std::cos(2.0 * xi * y) / 1.128379 - y * v[l];
        uu[l] = -y;
        m[l] = static_cast<int>(5.0 + (12.5 - xi) * 0.8 * y);
        check_index(m[l], 0, 15);
        mmax = std::max(mmax, m[l]);
    }
    for (int i = 2; i <= mmax; i += 2) {
        const double r0 = t.ri[i];
        const double r1 = t.ri[i + 1];
        for (int l = 0; l < cnt; ++l) {
            if (i > m[l]) continue;
            u[l] = (xl[l] * v[l] + u[l]) / r0;
            v[l] = (xl[l] * u[l] + v[l]) / r1;
            uu[l] = -uu[l] * y2;
            vv[l] = vv[l] + v[l] * uu[l];
        }
    }
    for (int l = 0; l < cnt; ++l) out[idx[l]] = 1.128379 * vv[l];
}

// Region II on the points x[idx[0 ... cnt - 1]], cnt <= kLanes, one y (see
// region2): each lane runs the continued fraction from its own first term.
void region2_lanes(const double* x, const int* idx, int cnt, double y, double* out) {
    double xl[kLanes], uu[kLanes], vv[kLanes];
    int first[kLanes];
    int fmin = 19;
    const int iy = y >= 1.45 ? static_cast<int>(2.0 * y) : static_cast<int>(11.0 * y);
    check_index(iy, 1, 15);
    for (int l = 0; l < cnt; ++l) {
        const double xi = x[idx[l]];
        const int jx = static_cast<int>(2.0 * xi + 1.85);
        check_index(jx, 1, 15);
        const int m = static_cast<int>(xn[jx] * yn[iy] + 0.46);
        first[l] = std::min(16, 21 - 2 * m);
        check_index(first[l], 1, 19);
        fmin = std::min(fmin, first[l]);
        xl[l] = xi;
        uu[l] = y;
        vv[l] = xi;
    }
    for (int j = fmin; j <= 19; ++j) {
        const double nb = nby2[j];
        for (int l = 0; l < cnt; ++l) {
            if (j < first[l]) continue;
            const double u = nb / (uu[l] * uu[l] + vv[l] * vv[l]);
            uu[l] = y + u * uu[l];
            vv[l] = xl[l] - u * vv[l];
        }
    }
    for (int l = 0; l < cnt; ++l) out[idx[l]] = uu[l] / (uu[l] * uu[l] + vv[l] * vv[l]) / 1.772454;
}

}  // namespace

// Region I: K for y <= 1, x + y <= 5.
// Given:   x, y as for voigt.
// Returned: K(x, y).
// Notes:   U = F(x) from the Taylor expansion about the mesh point at the
//          centre of the 0.201 cell holding x, V = 1 - 2 x F(x) = F'(x). Then
//          K = Re w(x + iy) as a Taylor series in y: the Gaussian part sums
//          exactly to exp(y^2 - x^2) cos 2xy, the Dawson part gives
//          (2/sqrt pi) (-y V + y^3 V3 - ...), its scaled derivatives taken
//          from the table's recurrence. The series' length
//          M = int(5 + (12.5 - x) 0.8 y) grows with y and towards the centre.
double region1(double x, double y) {
    double k;
    const int i = 0;
    region1_lanes(&x, &i, 1, y, &k);
    return k;
}

// Region II: K for 1 < y, x <= 1.85 (3.6 - y), x < 5.
// Given:   x, y as for voigt.
// Returned: K(x, y).
// Notes:   The Laplace continued fraction w(z) = i/sqrt(pi) / (z - (1/2)/(z -
//          1/(z - (3/2)/(z - ...)))), z = x + iy, evaluated from the tail up,
//          from term T = min(16, 21 - 2M) to 19 (partial numerators nby2),
//          with M = int(xn(J) yn(I) + 0.46) chosen by the position in the
//          plane: I = int(2y) for y >= 1.45, else int(11y); J = int(2x + 1.85).
double region2(double x, double y) {
    double k;
    const int i = 0;
    region2_lanes(&x, &i, 1, y, &k);
    return k;
}

}  // namespace zelm::voigt_detail

namespace zelm {

void voigt_many(const double* x, int n, double y, double* out) {
    using namespace voigt_detail;
    int i1[kLanes], i2[kLanes];
    int n1 = 0, n2 = 0;
    // Queues point i for a lane form, which runs once its lanes are full.
    auto queue = [&](int i, int* idx, int& cnt, auto lanes) {
        idx[cnt++] = i;
        if (cnt == kLanes) {
            lanes(x, idx, cnt, y, out);
            cnt = 0;
        }
    };
    for (int i = 0; i < n; ++i) {
        const double xi = x[i];
        switch (voigt_region(xi, y)) {
            case VoigtRegion::I:
                queue(i, i1, n1, region1_lanes);
                break;
            case VoigtRegion::II:
                queue(i, i2, n2, region2_lanes);
                break;
            case VoigtRegion::IIIA:
                out[i] = region3a(xi, y);
                break;
            case VoigtRegion::IIIB:
                out[i] = region3b(xi, y);
                break;
        }
    }
    if (n1 > 0) region1_lanes(x, i1, n1, y, out);
    if (n2 > 0) region2_lanes(x, i2, n2, y, out);
}

}  // namespace zelm
