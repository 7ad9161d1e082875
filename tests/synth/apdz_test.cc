// Tests of the apodization weights: the values of every code at the points
// the design names (centre, r = 0.5, the taper and the cut at r = 1), the
// overflow test before the code test, and the refused codes.
#include "apdz.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// A transform of mpt = 128 points at dn = 0.25 cm-1 with pmax = 3.125 cm:
// mpt dn pmax = 100, so point i lies at r = i / 100 and nstz1 = 101 reaches
// just beyond the maximum path difference.
struct Apod {
    testutil::TempDir dir;
    std::unique_ptr<zelm::State> s = std::make_unique<zelm::State>();
    explicit Apod(int iap, int nstz1 = 101, int mpt = 128, double dn = 0.25, double pmax = 3.125) {
        s->jmix.iap = iap;
        s->zfft.nstz1 = nstz1;
        s->zfft.mpt = mpt;
        s->jmix.dn = dn;
        s->jmix.pmax = pmax;
        s->io.open_new(6, dir.file("listing"));
    }
    std::vector<std::string> listing() {
        s->io.close(6);
        return testutil::lines_of(testutil::read_file(dir.file("listing")));
    }
};

long double polynomial(long double c0, long double c1, long double c2, long double c4, long double r) {
    const long double u = 1.0L - r * r;
    return c0 + c1 * u + c2 * u * u + c4 * u * u * u * u;
}

long double taper(long double r, long double r0) {
    const long double c = std::cos((r - r0) / (1.0L - r0) * 1.570795L);
    return c * c;
}

// Expected weights from the design's formulas in long double. A weight is
// at most 1 and takes fewer than ten roundings in double, so 2e-15 is a
// safe absolute tolerance.
TEST(Apodiz, WeightsOfEveryCode) {
    const long double pi = std::numbers::pi_v<long double>;
    struct Case {
        int iap, i;
        long double want;
    } cases[] = {
        {0, 1, 1.0L},
        {0, 99, 1.0L},
        {0, 100, 0.0L},  // r = 1 exactly is cut
        {1, 50, polynomial(0.384093L, -0.087577L, 0.703484L, 0.0L, 0.5L)},
        {1, 100, 0.0L},
        {2, 50, polynomial(0.152442L, -0.136176L, 0.983734L, 0.0L, 0.5L)},
        {3, 50, polynomial(0.045335L, 0.0L, 0.554883L, 0.399782L, 0.5L)},
        {3, 1, polynomial(0.045335L, 0.0L, 0.554883L, 0.399782L, 0.01L)},
        {4, 30, (1.0L - 0.09L) * (1.0L - 0.09L)},
        {4, 100, 0.0L},
        {5, 50, 0.5L},
        {5, 100, 0.0L},
        {5, 101, -0.01L},  // not cut: slightly negative beyond r = 1
        {6, 50, 0.26L - 0.1548L * 0.75L + 0.8948L * 0.5625L},
        {6, 100, 0.26L},
        {6, 101, 0.0L},
        {7, 90, 1.0L},
        {7, 95, taper(0.95L, 0.9L)},
        {7, 101, 0.0L},
        {8, 95, 1.0L},
        {8, 98, taper(0.98L, 0.95L)},
        {8, 101, 0.0L},
        {9, 25, 0.53856L + 0.46144L * std::cos(pi * 0.25L)},
        {9, 100, 0.53856L - 0.46144L},
        {9, 101, 0.0L},
    };
    for (int iap = 0; iap <= 9; ++iap) {
        Apod a(iap);
        zelm::apodiz(*a.s);
        for (const Case& c : cases) {
            if (c.iap != iap) continue;
            EXPECT_NEAR(a.s->zfft.apdz(c.i), static_cast<double>(c.want), 2e-15)
                << "iap " << iap << " i " << c.i;
        }
        // The magnitudes the design quotes.
        if (iap == 1) {
            EXPECT_NEAR(a.s->zfft.apdz(50), 0.714, 0.0005);
        }
        if (iap == 7) {
            EXPECT_NEAR(a.s->zfft.apdz(95), 0.5, 1e-6);
        }
    }
}

// The taper's quarter turn is 1.570795, not pi/2: at r = 1 the weight is
// cos(1.570795)^2 = 1.76e-12 rather than 0 (rounding of a cosine near its
// zero costs at most a few ulps of 1, i.e. 1e-9 of this value).
TEST(Apodiz, TaperConstant) {
    for (int iap : {7, 8}) {
        Apod a(iap);
        zelm::apodiz(*a.s);
        const double want = std::cos(1.570795) * std::cos(1.570795);
        EXPECT_NEAR(a.s->zfft.apdz(100), want, 1e-9 * want) << iap;
        EXPECT_GT(a.s->zfft.apdz(100), 1e-12);
    }
}

// nstz1 = 40000 is accepted; 40001 stops the run before the code is looked
// at; codes outside 0-9 stop it too. Both are plain stops.
TEST(Apodiz, Refusals) {
    {
        Apod a(0, 40000, 100000, 1.0, 0.5);  // r = i / 50000
        zelm::apodiz(*a.s);
        EXPECT_EQ(a.s->zfft.apdz(40000), 1.0);
    }
    struct Case {
        int iap, nstz1;
        std::vector<std::string> listing;
    } cases[] = {
        {10, 40001, {"", " APDZ OVERFLOW - NSTZ1 =40001"}},
        {0, 40001, {"", " APDZ OVERFLOW - NSTZ1 =40001"}},
        {10, 101, {" NO SUCH APODIZING FUNCTION - IAP = 10"}},
        {-1, 101, {" NO SUCH APODIZING FUNCTION - IAP = -1"}},
    };
    for (const Case& c : cases) {
        Apod a(c.iap, c.nstz1);
        try {
            zelm::apodiz(*a.s);
            ADD_FAILURE() << "no stop for iap " << c.iap << " nstz1 " << c.nstz1;
        } catch (const zelm::Stop& st) {
            EXPECT_FALSE(st.has_text);
        }
        EXPECT_EQ(a.listing(), c.listing);
    }
}

}  // namespace
