// Tests of the transmission synthesis: which files a run writes and their
// layout, the sampled values, the table of means in the listing, the limit
// on the optical depth and what an output file that already exists does;
// and the built zelm end to end on real CO lines.
#include "fsim.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::lines_of;
using testutil::read_file;
using zelm::State;

const std::string kTitle = " SIMULATION" + std::string(69, ' ');
const std::string kTitle2 = " SOLAR CO SIMULATION" + std::string(60, ' ');
// Line 2 for wstart 2000, wstop 2000.796, spac 0.004 and 200 points: 8-byte
// reals with 15 significant digits in plain form, then the integer.
const std::string kLine2 = " 2000.00000000000 2000.79600000000 0.00400000000000000 200";
constexpr int kNfit = 200;

// A run of 1000 monochromatic points, output every 4th point from point 101
// (the last output point is 897). The transform of 1024 points keeps every
// interferogram point with weight 1, so the degradation hands tcalc back to
// rounding and the sampled values are tcalc's own.
class Sim : public ::testing::Test {
protected:
    std::unique_ptr<State> s = std::make_unique<State>();
    testutil::TempDir dir;
    testutil::ScopedChdir cd{dir.path()};

    void SetUp() override {
        auto& jm = s->jmix;
        auto& zf = s->zfft;
        jm.nmon = 1000;
        jm.nstart = 101;
        jm.nspac = 4;
        jm.dn = 0.001;
        jm.spac = 0.004;
        jm.wstart = 2000.0;
        jm.wstop = 2000.796;
        jm.pmax = 25.0;
        jm.ns = 1;
        jm.omega = 0.0;
        zf.aeff(1) = 1.0;
        zf.mfft = 10;
        zf.mpt = 1024;
        zf.lowfil = 12;
        zf.hifill = 1012;
        zf.nstz1 = 513;  // no point is cut: nstz1 > nstz2
        zf.nstz2 = 511;
        for (int i = 1; i <= zf.nstz1; ++i) zf.apdz(i) = 1.0;
        for (int k = 1; k <= jm.nmon; ++k) s->solar.tco(k) = 1.0;
        for (int j = 1; j <= zelm::MAXNRET; ++j) jm.igas(j) = j;  // molecules 1..10
        ASSERT_TRUE(s->io.open_new(6, "listing"));
    }

    // Runs fsim and returns the listing's lines.
    std::vector<std::string> run(int nret, char ifco) {
        s->jmix.nret = nret;
        s->solar.answer = zelm::solar_answer(ifco);
        int nfit = kNfit;
        zelm::fsim(*s, nfit);
        s->io.close(6);
        return lines_of(read_file("listing"));
    }

    // Monochromatic index of output point j.
    int point(int j) const { return s->jmix.nstart + (j - 1) * s->jmix.nspac; }

    // Mean of v(k) over every point of the output span.
    template <class F>
    double span_mean(F v) const {
        double sum = 0.0;
        const int last = point(kNfit);
        for (int k = s->jmix.nstart; k <= last; ++k) sum += v(k);
        return sum / (last - s->jmix.nstart + 1);
    }

    static std::set<std::string> files_here() {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator("."))
            names.insert(e.path().filename().string());
        return names;
    }
};

// Checks the layout of one output file and that data line j holds value(j)
// to the 7 significant digits of a 4-byte free-form real.
template <class F>
void expect_spectrum(const std::string& name, const std::string& title, F value) {
    const auto lines = lines_of(read_file(name));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kNfit + 2)) << name;
    EXPECT_EQ(lines[0].size(), 80u) << name;
    EXPECT_EQ(lines[0], title) << name;
    EXPECT_EQ(lines[1], kLine2) << name;
    for (int j = 1; j <= kNfit; ++j) {
        const std::string& l = lines[static_cast<size_t>(j + 1)];
        ASSERT_GE(l.size(), 2u) << name << " line " << j + 2;
        ASSERT_EQ(l[0], ' ') << name << " line " << j + 2;
        char* end = nullptr;
        const double got = std::strtod(l.c_str(), &end);
        ASSERT_EQ(*end, '\0') << name << " line " << j + 2 << ": \"" << l << "\"";
        const double want = static_cast<double>(static_cast<float>(value(j)));
        EXPECT_NEAR(got, want, 5.1e-7 * std::abs(want)) << name << " point " << j;
    }
}

std::string mean_line(const std::string& label7, double tm) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%15.5f%19.5f", tm, 1.0 - tm);
    return " " + label7 + buf;
}

// One file per retrieval gas (gas1 .. gas9, gas10), "allgases" always and
// "solar" for every flag but N and n; the total carries the solar factor.
TEST_F(Sim, WritesOneFilePerCurve) {
    struct Case {
        int nret;
        char ifco;
        bool solar;
    };
    for (const Case c : {Case{0, 'N', false}, Case{2, 'Y', true}, Case{10, 'n', false}, Case{1, ' ', true}}) {
        SCOPED_TRACE(testing::Message() << "nret " << c.nret << " flag '" << c.ifco << "'");
        testutil::TempDir run_dir;
        testutil::ScopedChdir in(run_dir.path());
        s = std::make_unique<State>();
        SetUp();
        const double tsun = c.ifco == 'Y' ? 0.8 : 1.0;  // tco as the grid setup leaves it
        for (int k = 1; k <= s->jmix.nmon; ++k) {
            for (int j = 1; j <= c.nret; ++j) s->cross(j, k) = 0.05 * j;
            s->cross(c.nret + 1, k) = 0.02;
            s->solar.tco(k) = tsun;
        }
        const auto listing = run(c.nret, c.ifco);

        std::set<std::string> want = {"listing", "allgases"};
        for (int j = 1; j <= c.nret; ++j) want.insert("gas" + std::to_string(j));
        if (c.solar) want.insert("solar");
        EXPECT_EQ(files_here(), want);

        double tau = 0.02;
        for (int j = 1; j <= c.nret; ++j) {
            expect_spectrum("gas" + std::to_string(j), kTitle, [&](int) { return std::exp(-0.05 * j); });
            tau += 0.05 * j;
        }
        const double total = std::exp(-tau) * (c.solar ? tsun : 1.0);
        expect_spectrum("allgases", kTitle, [&](int) { return total; });
        if (c.solar) {
            expect_spectrum("solar", kTitle2, [&](int) { return tsun; });
        }

        // The table of means only with retrieval gases; the SOLAR line with
        // the solar part.
        const size_t table = c.nret > 0 ? static_cast<size_t>(c.nret) + 3 : 0;
        ASSERT_EQ(listing.size(), table + (c.solar ? 2 : 0));
        if (c.solar) {
            EXPECT_EQ(listing[table], " ");
            EXPECT_EQ(listing[table + 1].substr(0, 8), "   SOLAR");
        }
    }
}

// The means cover every monochromatic point of the output span: gas 1 dips
// only between output points and outside the span, gas 2 is a ramp whose
// samples show the output grid, the sun dims inside and outside the span.
// The mean of the total is taken before the solar factor.
TEST_F(Sim, SamplesTheOutputGridAndListsSpanMeans) {
    auto& jm = s->jmix;
    const int last = point(kNfit);
    auto in_span = [&](int k) { return k >= jm.nstart && k <= last; };
    auto tau1 = [&](int k) {
        if (!in_span(k)) return 3.0;
        return (k - jm.nstart) % jm.nspac == 2 ? std::log(2.0) : 0.0;
    };
    auto tau2 = [](int k) { return 1e-3 * k; };
    auto sun = [&](int k) { return in_span(k) ? (k % 3 == 0 ? 0.9 : 1.0) : 0.5; };
    for (int k = 1; k <= jm.nmon; ++k) {
        s->cross(1, k) = tau1(k);
        s->cross(2, k) = tau2(k);
        s->cross(3, k) = 0.0;
        s->solar.tco(k) = sun(k);
    }
    jm.igas(1) = 5;  // CO
    jm.igas(2) = 6;  // CH4
    const auto listing = run(2, 'Y');

    expect_spectrum("gas1", kTitle, [](int) { return 1.0; });
    expect_spectrum("gas2", kTitle, [&](int j) { return std::exp(-tau2(point(j))); });
    expect_spectrum("allgases", kTitle, [&](int j) { return std::exp(-tau2(point(j))) * sun(point(j)); });
    expect_spectrum("solar", kTitle2, [&](int j) { return sun(point(j)); });

    const double m1 = span_mean([&](int k) { return std::exp(-tau1(k)); });
    const double m2 = span_mean([&](int k) { return std::exp(-tau2(k)); });
    const double ma = span_mean([&](int k) { return std::exp(-(tau1(k) + tau2(k))); });
    const double ms = span_mean(sun);
    ASSERT_NEAR(m1, 1.0 - 0.5 * 199.0 / 797.0, 1e-15);  // 199 dips of 1/2 among 797 points
    const std::vector<std::string> want = {"",
                                           "    GAS   MEAN TRANSMISSION   MEAN ABSORPTION",
                                           mean_line("CO     ", m1),
                                           mean_line("CH4    ", m2),
                                           mean_line(" allgas", ma),
                                           " ",
                                           mean_line("  SOLAR", ms)};
    EXPECT_EQ(listing, want);
}

// exp(-min(tau, 664)) on the summed optical depth: 664 and beyond give the
// same normal double, a sum beyond 664 is limited as a whole, a negative
// optical depth gives a transmission above 1. tcalc keeps the last curve.
TEST_F(Sim, LimitsTheOpticalDepthAt664) {
    struct Case {
        double tau1, tau2, other, t;
    };
    const Case cases[] = {{700, 0, 0, std::exp(-664.0)},       {664, 0, 0, std::exp(-664.0)},
                          {400, 300, 0, std::exp(-664.0)},     {0, 0, 1e300, std::exp(-664.0)},
                          {300, 200, 100, std::exp(-600.0)},   {-0.5, 0, 0, std::exp(0.5)},
                          {0.25, 0.5, 0.125, std::exp(-0.875)}};
    const int n = static_cast<int>(std::size(cases));
    for (int k = 1; k <= s->jmix.nmon; ++k) {
        const Case& c = cases[(k - 1) % n];
        s->cross(1, k) = c.tau1;
        s->cross(2, k) = c.tau2;
        s->cross(3, k) = c.other;
    }
    run(2, 'N');
    for (int k = 1; k <= s->jmix.nmon; ++k) {
        const Case& c = cases[(k - 1) % n];
        ASSERT_EQ(s->jmix.tcalc(k), c.t) << "point " << k;
        ASSERT_TRUE(std::isnormal(s->jmix.tcalc(k))) << "point " << k;
    }
}

// An output file that exists (or a link by its name) is left untouched; the
// listing gets the open error, files finished before stay complete and no
// later file is made. The table of means comes before "solar" is created.
TEST_F(Sim, ExistingOutputFileStopsTheOutput) {
    struct Case {
        const char* name;
        bool link;
        std::vector<std::string> done;
    };
    const Case cases[] = {{"gas1", false, {}},
                          {"gas2", false, {"gas1"}},
                          {"allgases", false, {"gas1", "gas2"}},
                          {"allgases", true, {"gas1", "gas2"}},
                          {"solar", false, {"gas1", "gas2", "allgases"}}};
    const std::vector<std::string> error = {"", " OUTPUT FILE OPEN ERROR -TAPE20"};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << (c.link ? " (link)" : ""));
        testutil::TempDir run_dir;
        testutil::ScopedChdir in(run_dir.path());
        s = std::make_unique<State>();
        SetUp();
        s->jmix.igas(1) = 5;
        s->jmix.igas(2) = 6;
        const std::string old = "left from an earlier run\n";
        if (c.link) {
            std::filesystem::create_symlink("target", c.name);
        } else {
            testutil::write_file(c.name, old);
        }
        const auto listing = run(2, 'Y');

        std::set<std::string> want = {"listing", c.name};
        for (const auto& f : c.done) want.insert(f);
        EXPECT_EQ(files_here(), want);
        for (const auto& f : c.done)
            EXPECT_EQ(lines_of(read_file(f)).size(), static_cast<size_t>(kNfit + 2)) << f;
        if (c.link) {
            EXPECT_TRUE(std::filesystem::is_symlink(c.name));
        } else {
            EXPECT_EQ(read_file(c.name), old);
        }

        std::vector<std::string> want_listing;
        if (std::string(c.name) == "solar") {
            want_listing = {"", "    GAS   MEAN TRANSMISSION   MEAN ABSORPTION", mean_line("CO     ", 1.0),
                            mean_line("CH4    ", 1.0), mean_line(" allgas", 1.0)};
        }
        want_listing.insert(want_listing.end(), error.begin(), error.end());
        EXPECT_EQ(listing, want_listing);
    }
}

// ---------------------------------------------------------------------------
// The built zelm on a complete run directory: three layers, retrieval gases
// CO (real lines, fixture) and H2O (no lines in the band), 2145-2150 cm-1 at
// pmax 5 cm, no solar lines.
// ---------------------------------------------------------------------------

const std::string kFixture = std::string(FIXTURE_DIR) + "/data/fsim_run/co_2143_2151.par";

struct RunDir {
    testutil::TempDir dir;
    std::set<std::string> inputs = {"sinput",  "profile.dat", "masspath.dat",
                                    "vmr.dat", "plax.dir",    "cfgl2140"};
    RunDir() {
        testutil::write_file(dir.file("sinput"),
                             "zelm.lst\nmasspath.dat\nprofile.dat\nvmr.dat\nsollines.dat\n"
                             "    2\nCO                1.0\nH2O               1.0\n"
                             "    0.1000  0.005000    0    0\n"
                             "     5.000    2    0     3.000\n"
                             "  2145.000  2150.000\nN\n    1\n");
        testutil::write_file(dir.file("profile.dat"),
                             "      0.50 9.540E+02   285.000\n"
                             "      3.00 6.500E+02   265.000\n"
                             "      8.00 3.000E+02   235.000\n");
        testutil::write_file(dir.file("masspath.dat"), "    1    3    0\n3.0000E+052.5000E+052.5000E+05\n");
        testutil::write_file(dir.file("vmr.dat"), "CO         0\n 1.500E-07 1.300E-07 9.000E-08\n");
        testutil::write_file(dir.file("plax.dir"), "./\n");
        testutil::write_file(dir.file("cfgl2140"), read_file(kFixture));
    }
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            names.insert(e.path().filename().string());
        return names;
    }
    std::vector<std::string> lines(const std::string& name) const {
        return lines_of(read_file(dir.file(name)));
    }
};

// Data values of an output file, after its two head lines.
std::vector<double> values_of(const std::vector<std::string>& lines) {
    std::vector<double> v;
    for (size_t i = 2; i < lines.size(); ++i) v.push_back(std::strtod(lines[i].c_str(), nullptr));
    return v;
}

// A curve holding a value that is not a number (one monochromatic point
// suffices: the transform spreads it) stops the run when its file is
// about to be written: the stop names the curve and its first output point,
// the file is not there, and the files finished before stay.
TEST_F(Sim, ACurveThatIsNotFiniteStopsBeforeItsFileIsComplete) {
    struct Case {
        const char* what;
        int nret;
        char ifco;
        int acc;     // accumulator given a NaN at point 500 (0: none)
        double tco;  // the solar transmission at point 500
        const char* curve;
        std::set<std::string> files;  // what is there afterwards
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"NaN optical depth of gas 2", 2, 'N', 2, 1.0, "gas2", {"listing", "gas1"}},
        {"NaN optical depth of the other gases", 1, 'N', 2, 1.0, "allgases", {"listing", "gas1"}},
        {"infinite solar transmission", 1, 'Y', 0, HUGE_VAL, "allgases", {"listing", "gas1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::TempDir run_dir;
        testutil::ScopedChdir in(run_dir.path());
        s->io.close(6);
        ASSERT_TRUE(s->io.open_new(6, "listing"));
        for (int k = 1; k <= s->jmix.nmon; ++k) {
            for (int a = 1; a <= c.nret + 1; ++a) s->cross(a, k) = 0.01;
            s->solar.tco(k) = 1.0;
        }
        if (c.acc > 0) s->cross(c.acc, 500) = nan;
        s->solar.tco(500) = c.tco;
        s->jmix.nret = c.nret;
        s->solar.ifco = c.ifco;
        int nfit = kNfit;
        zelm::Stop st;
        bool stopped = false;
        try {
            zelm::fsim(*s, nfit);
        } catch (const zelm::Stop& e) {
            st = e;
            stopped = true;
        }
        ASSERT_TRUE(stopped);
        ASSERT_TRUE(st.has_text);
        const std::string want = std::string("fsim: ") + c.curve +
                                 ": the degraded transmission at output point 1 (2000.000000 cm-1) is ";
        EXPECT_EQ(st.text.rfind(want, 0), 0u) << st.text;
        EXPECT_NE(st.text.find(std::string("not a finite number; ") + c.curve + " is not written"),
                  std::string::npos)
            << st.text;
        s->io.close(6);
        EXPECT_EQ(files_here(), c.files);
    }
}

TEST(FsimRun, ZelmWritesOneSpectrumPerGasAndTheTotal) {
    RunDir run;
    const testutil::RunResult r = testutil::run_in(run.dir.path(), ZELM_EXE);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lines_of(r.err).back(), "STOP  Zelm .DONE.");

    std::set<std::string> want = run.inputs;
    want.insert({"zelm.lst", "fort.18", "gas1", "gas2", "allgases"});
    EXPECT_EQ(run.files(), want);

    // spac = 0.1/pmax; nfit = (wave4 - wave3)/spac + 1.0000001, truncated.
    const double spac = 0.1 / 5.0;
    const int nfit = static_cast<int>((2150.0 - 2145.0) / spac + 1.0000001);
    ASSERT_EQ(nfit, 251);
    for (const char* name : {"gas1", "gas2", "allgases"}) {
        const auto l = run.lines(name);
        ASSERT_EQ(l.size(), static_cast<size_t>(nfit + 2)) << name;
        EXPECT_EQ(l[0], kTitle) << name;
        EXPECT_EQ(l[1], " 2145.00000000000 2150.00000000000 0.0200000000000000 251") << name;
    }

    // H2O has no lines here: exactly 1 everywhere. CO is the only absorber,
    // so the total is the CO curve to the bit. Its deepest point is the R(0)
    // line at 2147.081134 cm-1, within one output step.
    const auto co = values_of(run.lines("gas1"));
    for (double v : values_of(run.lines("gas2"))) ASSERT_EQ(v, 1.0);
    EXPECT_EQ(values_of(run.lines("allgases")), co);
    const size_t jmin = static_cast<size_t>(std::min_element(co.begin(), co.end()) - co.begin());
    EXPECT_NEAR(2145.0 + static_cast<double>(jmin) * spac, 2147.081134, spac);
    EXPECT_LT(co[jmin], 0.9);

    const auto listing = run.lines("zelm.lst");
    ASSERT_GE(listing.size(), 5u);
    const std::vector<std::string> table(listing.end() - 5, listing.end());
    EXPECT_EQ(table[0], "");
    EXPECT_EQ(table[1], "    GAS   MEAN TRANSMISSION   MEAN ABSORPTION");
    EXPECT_EQ(table[2].substr(0, 8), " CO     ");
    EXPECT_EQ(table[3], mean_line("H2O    ", 1.0));
    EXPECT_EQ(table[4], "  allgas" + table[2].substr(8));
}

TEST(FsimRun, LeftoverGas1MakesTheRunWriteNoSpectrum) {
    RunDir run;
    const std::string old = " SIMULATION from an earlier run\n 1.0\n";
    testutil::write_file(run.dir.file("gas1"), old);
    const testutil::RunResult r = testutil::run_in(run.dir.path(), ZELM_EXE);
    // The run ends as a normal end would, but a spectrum is missing: status 1,
    // and the error stream names the file that was in the way.
    ASSERT_EQ(r.status, 1) << r.err;
    const auto err = lines_of(r.err);
    ASSERT_GE(err.size(), 2u);
    EXPECT_EQ(err.back(), "STOP  Zelm .DONE.");
    EXPECT_EQ(err[err.size() - 2],
              "zelm: gas1 exists: remove it, or run in a fresh directory; no later spectrum is written");

    // The name is tested before the run computes anything: no grid, no line
    // list (its region summary fort.18), no setup on the error stream.
    std::set<std::string> want = run.inputs;
    want.insert({"zelm.lst", "gas1"});
    EXPECT_EQ(run.files(), want);
    EXPECT_EQ(r.err.find("Call SETUP"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(run.dir.file("gas1")), old);
    const auto listing = run.lines("zelm.lst");
    ASSERT_GE(listing.size(), 2u);
    EXPECT_EQ(listing[listing.size() - 2], "");
    EXPECT_EQ(listing.back(), " OUTPUT FILE OPEN ERROR -TAPE20");
    for (const auto& l : listing) EXPECT_EQ(l.find("MEAN TRANSMISSION"), std::string::npos);
    for (const auto& l : listing) EXPECT_NE(l, " FOR BANDPASS");
}

}  // namespace
