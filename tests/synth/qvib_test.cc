// Tests of the vibrational partition functions: values against the harmonic
// oscillator product evaluated in long double from the mode table, the
// 296 K column, molecules without modes, and the listing table's layout.
#include "qvib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace {

using Modes = std::vector<std::pair<int, int>>;  // (cm-1, degeneracy)

// prod_j (1 - exp(-c2 nu_j / T))^-g_j, c2 = 1.4387752 cm K.
long double q_ref(const Modes& modes, long double t) {
    long double q = 1.0L;
    for (auto [nu, g] : modes) q /= std::pow(1.0L - std::exp(-1.4387752L * nu / t), g);
    return q;
}

struct Gas {
    int m;
    Modes modes;  // as the molecule table gives them
};

const std::vector<Gas> kGases = {
    {2, {{1388, 1}, {667, 2}, {2349, 1}}},              // CO2
    {1, {{3657, 1}, {1595, 1}, {3756, 1}}},             // H2O
    {6, {{2917, 1}, {1534, 2}, {3019, 3}, {1306, 3}}},  // CH4
    {59, {{5000, 1}}},                                  // F134A
    {64, {}},                                           // CH3OH
    {67, {}},                                           // PAN
    {35, {{459, 1}, {217, 2}, {799, 3}, {314, 3}}},     // CCL4
};

std::unique_ptr<zelm::State> state_with(const std::vector<int>& molecules, const std::vector<double>& temps) {
    auto s = std::make_unique<zelm::State>();
    s->jmix.ngas = static_cast<int>(molecules.size());
    for (size_t i = 0; i < molecules.size(); ++i)
        s->jmix.icode(static_cast<int>(i + 1)) = static_cast<int16_t>(molecules[i]);
    s->jmix.kmax = static_cast<int>(temps.size());
    for (size_t k = 0; k < temps.size(); ++k) s->slat.t(static_cast<int>(k + 1)) = temps[k];
    return s;
}

// Each value against the product in long double: a few roundings per mode
// in double, so 1e-14 relative leaves a wide margin.
TEST(Qvib, ValuesAtLayersAndReference) {
    const std::vector<double> temps = {220.0, 250.5, 310.0};
    std::vector<int> mols;
    for (const Gas& g : kGases) mols.push_back(g.m);
    testutil::TempDir dir;
    auto s = state_with(mols, temps);
    ASSERT_TRUE(s->io.open_new(6, dir.file("listing")));
    zelm::qvib(*s);
    for (size_t i = 0; i < kGases.size(); ++i) {
        const int slot = static_cast<int>(i + 1);
        for (int k = 1; k <= 4; ++k) {
            const long double t = k <= 3 ? temps[static_cast<size_t>(k - 1)] : 296.0L;
            const double want = static_cast<double>(q_ref(kGases[i].modes, t));
            EXPECT_NEAR(s->vibfn.qv(slot, k), want, 1e-14 * want)
                << "molecule " << kGases[i].m << " column " << k;
        }
    }
    // The magnitudes the design quotes: CO2 about 1.08 at 296 K and 1.03 at
    // 220 K, H2O just above 1; no modes: exactly 1.
    EXPECT_NEAR(s->vibfn.qv(1, 4), 1.08, 0.005);
    EXPECT_NEAR(s->vibfn.qv(1, 1), 1.03, 0.005);
    EXPECT_GT(s->vibfn.qv(2, 4), 1.0);
    EXPECT_LT(s->vibfn.qv(2, 4), 1.0005);
    for (int k = 1; k <= 4; ++k) {
        EXPECT_EQ(s->vibfn.qv(5, k), 1.0);
        EXPECT_EQ(s->vibfn.qv(6, k), 1.0);
    }
}

// Nine gases: the header and every row take two lines, 7 entries then 2;
// the 296 K row comes last.
TEST(Qvib, ListingTable) {
    const std::vector<double> temps = {288.15, 216.65};
    const std::vector<int> mols = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    testutil::TempDir dir;
    auto s = state_with(mols, temps);
    ASSERT_TRUE(s->io.open_new(6, dir.file("listing")));
    zelm::qvib(*s);
    s->io.close(6);
    const char* names[] = {"H2O", "CO2", "O3", "N2O", "CO", "CH4", "O2", "NO", "SO2"};
    char buf[64];
    std::vector<std::string> want = {"", " VIBRATIONAL PARTITION FUNCTION FOR GASES", ""};
    std::string head = " TEMP    ";
    for (int i = 0; i < 9; ++i) {
        std::snprintf(buf, sizeof buf, "  %-7s", names[i]);
        head += buf;
        if (i == 6) want.push_back(head), head.clear();
    }
    want.push_back(head);
    for (int k = 1; k <= 3; ++k) {
        std::snprintf(buf, sizeof buf, "%8.2f:", k <= 2 ? temps[static_cast<size_t>(k - 1)] : 296.0);
        std::string row = buf;
        for (int i = 1; i <= 9; ++i) {
            std::snprintf(buf, sizeof buf, "%8.4f ", s->vibfn.qv(i, k));
            row += buf;
            if (i == 7) want.push_back(row), row.clear();
        }
        want.push_back(row);
    }
    EXPECT_EQ(testutil::lines_of(testutil::read_file(dir.file("listing"))), want);
    EXPECT_EQ(want[want.size() - 2].substr(0, 9), "  296.00:");
}

}  // namespace
