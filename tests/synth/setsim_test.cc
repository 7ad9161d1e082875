// Tests of the grid setup: spacing and multiplier, the grid and transform
// figures of the worked cases, the refusals, the retrieval-gas scaling and
// the solar transmittance, and a run of the synthesizer on real line data
// whose listing shows the grid, lines, profiles and partition functions.
#include "setsim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "synthcase.h"
#include "testutil.h"

namespace {

using testutil::lines_of;
using testutil::read_file;
using testutil::write_file;
using zelm::pad;

std::string cfgl(long edge) {
    char buf[32];
    std::snprintf(buf, sizeof buf, edge < 1000 ? "cfgl%3ld" : "cfgl%4ld", edge);
    return buf;
}

std::string rec(int mo, double pos) {
    return testutil::line_record(mo, 1, pos);
}

const double kCo[] = {1e-7, 9e-8, 8e-8};
const double kN2o[] = {3.2e-7, 3.1e-7, 3.0e-7};

std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}
std::string fmti(const char* f, long v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// A run directory for setup: "plax.dir" pointing at itself, a mixing-ratio
// file with CO and N2O, three layers, no solar lines, the listing on
// channel 6 and the error stream caught.
class GridRun : public testutil::SynthCase {
public:
    GridRun(double pmax, double dn) {
        write_file("plax.dir", "./\n");
        std::string vmr = "CO         0\n", n2o = "N2O        0\n";
        for (int k = 0; k < 3; ++k) vmr += fmt("%10.3E", kCo[k]), n2o += fmt("%10.3E", kN2o[k]);
        write_file("vmr", vmr + "\n" + n2o + "\n");
        s->bfile.tfil12 = pad("vmr", 60);
        s->jmix.kmax = 3;
        for (int k = 1; k <= 3; ++k) s->slat.t(k) = 240.0 + k;
        s->jmix.pmax = pmax;
        s->jmix.dn = dn;
        s->solar.answer = zelm::SolarAnswer::no;
    }
    // Line files for every band the grid of wave3..wave4 may reach, empty
    // but for a CO and an N2O line at the bandpass start.
    void lines(double wave3, double wave4) {
        const double margin = 6.0 / s->jmix.pmax + 2.0 + 20.0;
        const long lo = static_cast<long>((wave3 - margin) / 20.0),
                   hi = static_cast<long>((wave4 + margin) / 20.0);
        for (long f = lo; f <= hi; ++f) write_file(cfgl(20 * f), "");
        write_file(cfgl(20 * static_cast<long>(wave3 / 20.0)), rec(5, wave3) + rec(4, wave3 + 0.0001));
    }
    // Runs setup; returns the stop it ended with, or nullptr.
    std::unique_ptr<zelm::Stop> run(double wave3, double wave4) {
        return catch_stop([&] { zelm::setup(*s, wave3, wave4, nfit); });
    }

    int nfit = 0;
};

std::vector<std::string> slice(const std::vector<std::string>& l, size_t from, size_t n) {
    if (from + n > l.size()) return l;
    return std::vector<std::string>(l.begin() + static_cast<long>(from),
                                    l.begin() + static_cast<long>(from + n));
}

// Output spacing 0.1/pmax, never below 0.0013; the multiplier floor(spac/dn
// + 1e-7), at least 1; dn = spac / nspac; nfit from the bandpass.
TEST(Setup, SpacingAndMultiplier) {
    struct Case {
        double pmax, dn, wave3, wave4;
        double spac;
        int nspac, nfit;
        bool message;
    } cases[] = {
        {100.0, 0.0013, 2000.0, 2001.0, 0.0013, 1, 770, false},  // 0.1/100 is below 0.0013
        {45.0, 0.0005, 2000.0, 2001.0, 0.1 / 45.0, 4, 451, false},
        {45.0, 0.1 / 45.0, 2000.0, 2001.0, 0.1 / 45.0, 1, 451, false},
        {5.0, 0.00016, 2000.0, 2001.0, 0.02, 125, 51, false},  // 0.02/0.00016 = 124.99999999999999
        {50.0, 0.003, 2000.0, 2001.0, 0.002, 1, 501, true},
        {50.0, 0.002, 2000.0, 2010.0, 0.002, 1, 5001, false},
    };
    for (const Case& c : cases) {
        GridRun t(c.pmax, c.dn);
        t.lines(c.wave3, c.wave4);
        ASSERT_EQ(t.run(c.wave3, c.wave4), nullptr) << c.pmax << " " << c.dn;
        const auto& jm = t.s->jmix;
        EXPECT_EQ(jm.spac, c.spac) << c.pmax << " " << c.dn;
        EXPECT_EQ(jm.nspac, c.nspac) << c.pmax << " " << c.dn;
        EXPECT_EQ(jm.dn, c.spac / c.nspac) << c.pmax << " " << c.dn;
        EXPECT_EQ(t.nfit, c.nfit) << c.pmax << " " << c.dn;
        std::vector<std::string> want;
        if (c.message) want = {" ", " CALCULATED POINTSPACING TOO SMALL SETTING MULTIPLIER TO 1."};
        want.insert(want.end(), std::initializer_list<std::string>{
                                    "", " SPECTRUM POINT SPACING (CM-1)      =" + fmt("%12.8f", c.spac),
                                    " MONOCHROMATIC POINT SPACING (CM-1) =" + fmt("%12.8f", jm.dn),
                                    " NUMBER OF SPECTRAL POINTS          =" + fmti("%5ld", c.nfit)});
        EXPECT_EQ(slice(t.listing(), 0, want.size()), want) << c.pmax << " " << c.dn;
    }
}

// With pmax = 50 cm and dn = 0.002 cm-1 the margin is trunc(0.12/0.002) = 60
// points a side, so a bandpass of (n - 121) dn gives nmon = n. mpt is the
// smallest power of two above nmon; from 2^18 on it exceeds the capacity.
TEST(Setup, GridAndTransformSizes) {
    struct Case {
        int nmon, mfft;
        const char* stop;  // nullptr: the run goes on; "" a plain stop
    } cases[] = {
        {1023, 10, nullptr},    {1024, 11, nullptr},    {262143, 18, nullptr},
        {262144, 19, "FSPECT"}, {300000, 19, "FSPECT"}, {300001, 0, ""},
    };
    for (const Case& c : cases) {
        GridRun t(50.0, 0.002);
        const double wave3 = 2000.0, wave4 = 2000.0 + (c.nmon - 121) * 0.002;
        if (c.stop == nullptr) t.lines(wave3, wave4);
        auto st = t.run(wave3, wave4);
        const auto& jm = t.s->jmix;
        const auto& zf = t.s->zfft;
        EXPECT_EQ(jm.nmon, c.nmon);
        EXPECT_EQ(jm.nstart, 61);
        EXPECT_EQ(jm.wmon, wave3 - 0.002 * 60);
        auto l = t.listing();
        if (c.stop == nullptr) {
            ASSERT_EQ(st, nullptr) << c.nmon;
            const int mpt = 1 << c.mfft;
            EXPECT_EQ(zf.mfft, c.mfft);
            EXPECT_EQ(zf.mpt, mpt);
            EXPECT_EQ(zf.lowfil, (mpt - c.nmon) / 2);
            EXPECT_EQ(zf.hifill, c.nmon + (mpt - c.nmon) / 2);
            const int nstz1 = static_cast<int>(0.002 * 50.0 * mpt + 1.0);
            EXPECT_EQ(zf.nstz1, nstz1);
            EXPECT_EQ(zf.nstz2, mpt - nstz1);
            std::vector<std::string> want = {"",
                                             " FOR BANDPASS",
                                             " NMON =" + fmti("%6ld", c.nmon),
                                             " MPT =" + fmti("%6ld", mpt),
                                             " NSPAC =  1",
                                             " NSTZ1 =" + fmti("%6ld", nstz1),
                                             " NSTZ2 =" + fmti("%6ld", mpt - nstz1),
                                             " IAP = 0"};
            EXPECT_EQ(slice(l, 4, want.size()), want) << c.nmon;
            EXPECT_EQ(slice(l, 12, 3),
                      (std::vector<std::string>{"", "",
                                                " LINE PARAMETERS   (LIMITS=" + fmt("%10.4f", jm.wmon - 2.0) +
                                                    fmt("%10.4f", wave4 + 0.12 + 2.0) + ")"}));
            continue;
        }
        ASSERT_NE(st, nullptr) << c.nmon;
        EXPECT_EQ(st->text, c.stop) << c.nmon;
        EXPECT_EQ(st->has_text, *c.stop != '\0');
        if (*c.stop == '\0') {
            std::vector<std::string> want = {"",
                                             " TOO MANY MONOCHROMATIC POINTS . ABORT -SETUP-",
                                             "",
                                             " WAVE1 =" + fmt("%12.6f", wave3 - 0.12),
                                             " WAVE2 =" + fmt("%12.6f", wave4 + 0.12),
                                             " DN =  0.002000",
                                             " NMON =300001"};
            EXPECT_EQ(slice(l, 4, want.size()), want);
        }
    }
}

// Each slot takes the first retrieval gas of its molecule: its mixing ratios
// are scaled and copied into x and xorg; other slots and a retrieval gas
// without a slot are left as they are.
TEST(Setup, RetrievalGasScaling) {
    for (int nret : {3, 0}) {
        GridRun t(50.0, 0.002);
        auto& jm = t.s->jmix;
        jm.nret = nret;
        const int igas[] = {5, 6, 5};  // CO, CH4 (no lines), CO again
        const double scale[] = {2.0, 3.0, 5.0};
        for (int j = 1; j <= nret; ++j) jm.igas(j) = igas[j - 1], jm.xscale(j) = scale[j - 1];
        t.lines(2000.0, 2001.0);
        ASSERT_EQ(t.run(2000.0, 2001.0), nullptr);
        const auto& sl = t.s->slat;
        ASSERT_EQ(jm.ngas, 2);
        const double f = nret > 0 ? 2.0 : 1.0;
        EXPECT_EQ(sl.iret(1), nret > 0 ? 1 : 0);
        EXPECT_EQ(sl.iret(2), 0);
        EXPECT_EQ(sl.iret(3), 0);
        for (int k = 1; k <= 3; ++k) {
            EXPECT_EQ(sl.xgas(1, k), kCo[k - 1] * f);
            EXPECT_EQ(sl.xgas(2, k), kN2o[k - 1]);
            EXPECT_EQ(sl.x(1, k), nret > 0 ? kCo[k - 1] * 2.0 : 0.0);
            EXPECT_EQ(sl.xorg(1, k), sl.x(1, k));
            EXPECT_EQ(sl.x(3, k), 0.0);
            EXPECT_EQ(sl.xorg(3, k), 0.0);
        }
    }
}

// Without solar lines tco is 1 on the grid; with them the solar driver is
// announced on the error stream after the partition functions are listed.
TEST(Setup, SolarTransmittance) {
    {
        GridRun t(50.0, 0.002);
        t.lines(2000.0, 2001.0);
        ASSERT_EQ(t.run(2000.0, 2001.0), nullptr);
        const int nmon = t.s->jmix.nmon;
        for (int n = 1; n <= nmon; ++n) ASSERT_EQ(t.s->solar.tco(n), 1.0) << n;
        EXPECT_EQ(t.s->solar.tco(nmon + 1), 0.0);
        EXPECT_EQ(t.err().find("Calling SOLAR"), std::string::npos);
    }
    for (char answer : {'Y', 'y'}) {
        GridRun t(50.0, 0.002);
        t.s->solar.answer = zelm::solar_answer(answer);
        t.lines(2000.0, 2001.0);
        try {
            t.run(2000.0, 2001.0);
        } catch (const zelm::ReadError&) {
            // the solar driver's own inputs are not part of this test
        }
        EXPECT_NE(t.err().find("    Calling SOLAR\n"), std::string::npos) << answer;
        auto l = t.listing();
        EXPECT_NE(std::find(l.begin(), l.end(), " VIBRATIONAL PARTITION FUNCTION FOR GASES"), l.end());
    }
}

// Grids that cannot be built: a maximum path difference that is not positive,
// and a bandpass ending before it begins by more than the margins.
TEST(Setup, RefusedGrids) {
    {
        GridRun t(0.0, 0.002);
        auto st = t.run(2000.0, 2001.0);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->text, "ABORT -SETUP-");
        EXPECT_EQ(t.listing(),
                  (std::vector<std::string>{
                      "", " SETUP: MAXIMUM PATH DIFFERENCE IN sinput NOT POSITIVE - PMAX =     0.000"}));
    }
    {
        GridRun t(50.0, 0.002);
        auto st = t.run(2001.0, 2000.0);
        ASSERT_NE(st, nullptr);
        EXPECT_FALSE(st->has_text);
        auto l = t.listing();
        ASSERT_GE(l.size(), 6u);
        EXPECT_EQ(l[l.size() - 6],
                  " NO MONOCHROMATIC POINTS - BANDPASS IN sinput ENDS BEFORE IT BEGINS . ABORT -SETUP-");
        EXPECT_EQ(l.back(), " NMON =  -378");  // trunc(-0.76 / 0.002 + 1.000000001)
    }
}

// ---------------------------------------------------------------------------
// A run of the synthesizer on real line data (HITRAN CO and H2O, 2080 to
// 2100 cm-1): the listing shows the grid, the lines of the window, both
// profiles, the line density and the partition-function table.

struct DataLine {
    int mo, iso;
    double pos;
};

TEST(Setup, RunOnRealLineData) {
    testutil::TempDir dir;
    const std::string data = read_file(std::string(FIXTURE_DIR) + "/data/atline/cfgl2080");
    write_file(dir.file("cfgl2080"), data);
    write_file(dir.file("plax.dir"), "./\n");
    char buf[256];
    std::string sinput;
    for (const char* name : {"zelm.lst", "tape7", "tape9", "vmr.dat", "solar.dat"})
        sinput += std::string(name) + "\n";
    sinput += "    1\n";
    std::snprintf(buf, sizeof buf, "%-7s%15.2f\n", "H2O", 1.0);
    sinput += buf;
    std::snprintf(buf, sizeof buf, "%10.4f%10.6f%5d%5d\n", 0.1, 0.002, 0, 0);
    sinput += buf;
    std::snprintf(buf, sizeof buf, "%10.3f%5d%5d%10.3f\n", 50.0, 1, 0, 2.0);
    sinput += buf;
    std::snprintf(buf, sizeof buf, "%10.3f%10.3f\n", 2088.0, 2092.0);
    sinput += buf;
    sinput += "N\n    1\n";
    write_file(dir.file("sinput"), sinput);
    write_file(dir.file("tape7"), "    1    3    1\n  1.0000E+21  5.0000E+20  2.0000E+20\n");
    write_file(
        dir.file("tape9"),
        "      0.00 1.013E+03   288.150\n      5.00 5.405E+02   255.650\n     10.00 2.650E+02   223.250\n");
    write_file(dir.file("vmr.dat"),
               "H2O        0\n 7.750E-03 1.000E-03 5.000E-05\nCO         0\n"
               " 1.500E-07 1.200E-07 9.000E-08\n");

    auto r = testutil::run_in(dir.path(), ZELM_EXE);
    ASSERT_NE(r.err.find("  SETUP Returned..."), std::string::npos) << r.err;
    const auto l = lines_of(read_file(dir.file("zelm.lst")));
    auto has = [&](const std::string& line) { return std::find(l.begin(), l.end(), line) != l.end(); };

    // The grid: spac = 0.1/50, a margin of 60 points, window 2 cm-1 wider.
    const double wave5 = 2088.0 - 0.002 * 60 - 2.0, wave6 = 2092.0 + 0.002 * 60 + 2.0;
    EXPECT_TRUE(has(" SPECTRUM POINT SPACING (CM-1)      =  0.00200000"));
    EXPECT_TRUE(has(" NUMBER OF SPECTRAL POINTS          = 2001"));
    EXPECT_TRUE(has(" NMON =  2121"));
    EXPECT_TRUE(has(" MPT =  4096"));
    EXPECT_TRUE(has(" LINE PARAMETERS   (LIMITS=" + fmt("%10.4f", wave5) + fmt("%10.4f", wave6) + ")"));

    // The lines of the window, counted from the file itself.
    std::map<int, int> count, last_iso;
    int total = 0, first_mo = 0;
    for (const auto& line : lines_of(data)) {
        DataLine d{std::atoi(line.substr(0, 2).c_str()), std::atoi(line.substr(2, 1).c_str()),
                   std::strtod(line.substr(3, 12).c_str(), nullptr)};
        if (d.pos < wave5 || d.pos > wave6) continue;
        if (total++ == 0) first_mo = d.mo;
        ++count[d.mo];
        last_iso[d.mo] = d.iso;
    }
    ASSERT_EQ(count.size(), 2u);
    EXPECT_TRUE(has(" NLINES = " + fmti("%5ld", total)));
    EXPECT_TRUE(has(" NGAS   =     2"));
    const double h2o_mass[] = {18, 20, 19}, co_mass[] = {28, 29, 30};
    const std::string h2o =
        " MIXING RATIO PROFILE FOR: H2O     ID:   1 MASS:" + fmt("%6.1f", h2o_mass[last_iso[1] - 1]) +
        " LINES:" + fmti("%6ld", count[1]);
    const std::string co =
        " MIXING RATIO PROFILE FOR: CO      ID:   5 MASS:" + fmt("%6.1f", co_mass[last_iso[5] - 1]) +
        " LINES:" + fmti("%6ld", count[5]);
    EXPECT_TRUE(has(h2o)) << h2o;
    EXPECT_TRUE(has("  7.7500E-03  1.0000E-03  5.0000E-05"));
    EXPECT_TRUE(has(co)) << co;
    EXPECT_TRUE(has("  1.5000E-07  1.2000E-07  9.0000E-08"));
    EXPECT_TRUE(has(" LINE DENSITY (LINES/WAVENUMBER) =" + fmt("%7.1f", total / (wave6 - wave5))));

    // The partition-function table: gases in order of their first line.
    const std::string head = first_mo == 1 ? " TEMP      H2O      CO     " : " TEMP      CO       H2O    ";
    EXPECT_TRUE(has(head));
    for (const char* row : {"  288.15:", "  255.65:", "  223.25:", "  296.00:"}) {
        bool found = false;
        for (const auto& x : l) found = found || (x.rfind(row, 0) == 0 && x.size() == 9 + 2 * 9);
        EXPECT_TRUE(found) << row;
    }
}

}  // namespace
