// zelmfit: a fit called converged is a minimum that means something. The
// bundled example (examples/zelmfit, fitted with the example run
// examples/zelm-co) fits the same scales in any unit of the spectrum and
// gives back what it was made with; spectra without signal or with values
// no spectrum holds are refused where they are read; a starting state that
// saturates or vanishes is named as such; a fitted state that is no
// minimum is written with status 3 and its reason; the run directory and
// OUTDIR are refused with the system's own reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "../bnrbytes.h"
#include "testutil.h"
#include "zelmfit.h"

namespace {

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;
using zelmfit::FitDescription;
using zelmfit::FitResult;
using zelmfit::Spectrum;

const std::string kExamples = std::string(FIXTURE_DIR) + "/../../../examples";

// text with every `from` replaced by `to`; `from` must be there.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("\"" + from + "\" is not in the text");
    for (; at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    return text;
}

// What examples/zelmfit/measured.bnr was made with (its README and
// make-measured.py): scale:CO 1.1, continuum 0.9 + 0.02 u over 2051-2069
// cm-1, shift 1.5e-6.
const char* const kNames[] = {"scale:CO", "continuum:0", "continuum:1", "shift"};
const double kMadeWith[] = {1.1, 0.9, 0.02, 1.5e-6};

struct Shared {
    TempDir dir;
    std::string run;     // the example run
    std::string opaque;  // the same with H2O a retrieval gas at 3000 times its profile
    std::unique_ptr<zelmfit::RunModel>
        with_o3;  // the example run with O3 a retrieval gas (no O3 lines there)
    std::unique_ptr<zelmfit::RunModel> model;
    Spectrum measured;
    std::string fit_text;  // examples/zelmfit/fit.txt with the run of the test
};
Shared* g = nullptr;

void prep(const std::string& desc, const std::string& dir) {
    const testutil::RunResult r = testutil::run_args(".", ZELMPREP_EXE, {desc, dir});
    if (r.status != 0) throw std::runtime_error("zelmprep: " + r.err);
}

class ZelmfitMeaning : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g = new Shared;
        g->run = g->dir.file("zelm-co");
        g->opaque = g->dir.file("opaque");
        prep(kExamples + "/zelm-co/run.txt", g->run);
        // The example with H2O a retrieval gas at 3000 times its profile:
        // no light comes through the window.
        const std::string ex = kExamples + "/zelm-co/";
        std::string d = read_file(ex + "run.txt");
        d = replaced(d, "= sollines.dat", "= " + ex + "sollines.dat");
        d = replaced(d, "= lines ", "= " + ex + "lines ");
        write_file(g->dir.file("opaque.txt"),
                   replaced(d, "gas         = CO 1.0", "gas = CO 1.0\ngas = H2O 3000"));
        prep(g->dir.file("opaque.txt"), g->opaque);
        write_file(g->dir.file("o3.txt"), replaced(d, "gas         = CO 1.0", "gas = CO 1.0\ngas = O3 1.0"));
        prep(g->dir.file("o3.txt"), g->dir.file("o3"));
        g->with_o3 = std::make_unique<zelmfit::RunModel>(zelmfit::load_run(g->dir.file("o3")));
        g->model = std::make_unique<zelmfit::RunModel>(zelmfit::load_run(g->run));
        g->measured = zelmfit::read_spectrum(kExamples + "/zelmfit/measured.bnr");
        g->fit_text = replaced(read_file(kExamples + "/zelmfit/fit.txt"),
                               "run       = ../../demo-out/zelm-co", "run = " + g->run);
    }
    static void TearDownTestSuite() {
        delete g;
        g = nullptr;
    }
};

// The example's description with more lines, as the file "fit.txt".
FitDescription example(const std::string& extra = "") {
    return zelmfit::parse_fit_description(g->fit_text + extra, "fit.txt");
}

// The example spectrum with every value v replaced by f(i, v).
template <class F>
Spectrum changed(F f) {
    Spectrum sp = g->measured;
    for (size_t i = 0; i < sp.values.size(); ++i) sp.values[i] = static_cast<float>(f(i, sp.values[i]));
    return sp;
}

void write_bnr(const std::string& path, const Spectrum& sp) {
    write_file(path, bnrbytes::bnr_bytes(sp.title, sp.first, sp.last, sp.spacing, sp.values));
}

// The example times 1e-6, 1 and 1e9 (each value rounded to float again)
// fits the same scales and shift to 1e-6 relative, and continuum
// coefficients in proportion: the float rounding moves each value by
// 6e-8 of itself at most, far below the noise of 2e-3 that sets the
// errors, and the minimiser stops at a relative change of 1.5e-8. Each
// fit gives back what the spectrum was made with within 3 sigma.
TEST_F(ZelmfitMeaning, TheSpectrumsUnitDoesNotChangeTheFit) {
    const FitDescription d = example();
    const double units[] = {1e-6, 1.0, 1e9};
    std::vector<FitResult> r;
    for (double k : units) {
        r.push_back(zelmfit::fit_spectrum(*g->model, d, changed([&](size_t, double v) { return k * v; })));
        ASSERT_TRUE(r.back().converged) << "times " << k << ": " << r.back().reason;
        ASSERT_EQ(r.back().parameters.size(), 4u);
    }
    for (size_t u = 0; u < 3; ++u)
        for (size_t p = 0; p < 4; ++p) {
            const zelmfit::Parameter& q = r[u].parameters[p];
            const double in_unit = p == 1 || p == 2 ? units[u] : 1.0;
            EXPECT_EQ(q.name, kNames[p]);
            EXPECT_NEAR(q.value / in_unit, r[1].parameters[p].value,
                        1e-6 * std::fabs(r[1].parameters[p].value))
                << kNames[p] << " times " << units[u];
            EXPECT_NEAR(q.value / in_unit, kMadeWith[p], 3 * q.sigma / in_unit)
                << kNames[p] << " times " << units[u];
        }
}

// The program on the example as `make demo` runs it gives back the CO
// scale the spectrum was made with.
TEST_F(ZelmfitMeaning, TheDemoFitGivesBackItsCoScale) {
    TempDir t;
    fs::copy_file(kExamples + "/zelmfit/measured.bnr", t.file("measured.bnr"));
    write_file(t.file("fit.txt"), g->fit_text);
    const testutil::RunResult r = testutil::run_args(t.path(), ZELMFIT_EXE, {"fit.txt", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(read_file(t.file("out/fit.json")));
    const nlohmann::json& co = j.at("parameters").at("scale:CO");
    EXPECT_NEAR(co.at("value").get<double>(), 1.1, 3 * co.at("sigma").get<double>());
}

// Refusals of the spectrum, the starting state, the run directory: exit
// status 1, one line with the cause, no OUTDIR; a starting state whose
// model saturates or vanishes is never blamed on missing lines.
TEST_F(ZelmfitMeaning, RefusalsNameTheirCause) {
    TempDir t;
    const size_t mid = g->measured.values.size() / 2;
    write_bnr(t.file("zero.bnr"), changed([](size_t, double) { return 0.0; }));
    write_bnr(t.file("constant.bnr"), changed([](size_t, double) { return 0.9; }));
    write_bnr(t.file("negative.bnr"), changed([](size_t, double v) { return v - 2.0; }));
    write_bnr(t.file("huge.bnr"), changed([&](size_t i, double v) { return i == mid ? 3e38 : v; }));
    write_bnr(t.file("hugeneg.bnr"), changed([&](size_t i, double v) { return i == mid ? -1e30 : v; }));
    write_bnr(t.file("measured.bnr"), g->measured);
    write_file(t.file("afile"), "not a directory\n");
    const std::string base = replaced(g->fit_text, "spectrum  = measured.bnr", "");
    struct Case {
        const char* what;
        std::string desc;
        std::string message;
    };
    const std::string point = "point " + std::to_string(mid + 1) + " at ";
    const std::vector<Case> cases = {
        {"zero", base + "spectrum = zero.bnr\n",
         "zero.bnr: no signal in the fit window 2051 2069 (fit.desc line 8): all its 9000 points are 0"},
        {"constant", base + "spectrum = constant.bnr\n",
         "constant.bnr: no signal in the fit window 2051 2069"},
        {"constant points", base + "spectrum = constant.bnr\n", "all its 9000 points are 0.9"},
        {"negative level", base + "spectrum = negative.bnr\n",
         "no signal in the fit window 2051 2069 (fit.desc line 8): its mean level is -1."},
        {"3e38", base + "spectrum = huge.bnr\n", point},
        {"3e38 value", base + "spectrum = huge.bnr\n", "is 3e+38, more than 2^24 times the level"},
        {"-1e30", base + "spectrum = hugeneg.bnr\n", "is -1e+30, more than 2^24 times the level"},
        {"continuum 0", base + "spectrum = measured.bnr\nstart = continuum:0 0\nstart = continuum:1 0\n",
         "fit.desc: the model vanishes at the starting state: the continuum is 0 at "},
        {"continuum 0 named",
         base + "spectrum = measured.bnr\nstart = continuum:0 0\nstart = continuum:1 0\n",
         "(with the starting values continuum:0 0, continuum:1 0)"},
        {"continuum:0 0 alone", base + "spectrum = measured.bnr\nstart = continuum:0 0\n",
         "fit.desc: the model vanishes at the starting state: the continuum is "},
        {"scale 1e6", base + "spectrum = measured.bnr\nstart = scale:CO 1e6\n",
         "the model saturates at the starting state: its transmission is at most "},
        {"scale 1e6 named", base + "spectrum = measured.bnr\nstart = scale:CO 1e6\n",
         "in the fit windows (with the starting values scale:CO 1000000), so nothing can be fitted"},
        {"opaque run", replaced(base, "run = " + g->run, "run = " + g->opaque) + "spectrum = measured.bnr\n",
         "the model saturates at the starting state: its transmission is at most "},
        {"opaque run named",
         replaced(base, "run = " + g->run, "run = " + g->opaque) + "spectrum = measured.bnr\n",
         "(the run " + g->opaque + " is opaque there)"},
        {"run a file", replaced(base, "run = " + g->run, "run = afile") + "spectrum = measured.bnr\n",
         "afile: is not a directory"},
        {"too few points", replaced(base, "2051 2069", "2060 2060.05") + "spectrum = measured.bnr\n",
         "fit.desc: the fit windows hold 25 points of the spectrum measured.bnr for 4 fitted parameters, "
         "fewer than 10 a parameter"},
        {"run under a file",
         replaced(base, "run = " + g->run, "run = afile/run") + "spectrum = measured.bnr\n",
         "afile/run: the run directory cannot be reached (Not a directory)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The description is d<n>.desc; "fit.desc" in a message stands for it.
        const std::string desc = "d" + std::to_string(n++) + ".desc";
        write_file(t.file(desc), c.desc);
        const std::string want = c.message.find("fit.desc") == std::string::npos
                                     ? c.message
                                     : replaced(c.message, "fit.desc", desc);
        const testutil::RunResult r = testutil::run_args(t.path(), ZELMFIT_EXE, {desc, "out"});
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(want), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find("no lines"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find("off the model's"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(testutil::lines_of(r.err).size(), 1u) << c.what << ": " << r.err;
        EXPECT_FALSE(testutil::file_exists(t.file("out"))) << c.what;
    }
}

// A fitted state that is no minimum is written with status 3, marked not
// converged with the reason on the terminal, in fit.txt and in fit.json:
// CO lines turned upside down fit a negative CO scale; a
// level that falls through zero at the low end (times 0.5 + u, started
// flat) fits a continuum that is negative there.
TEST_F(ZelmfitMeaning, AFittedStateThatIsNoMinimumIsNotConverged) {
    TempDir t;
    const double mid = 2060, half = 9;  // the continuum axis of the window 2051-2069
    // The example over the square of the degraded CO transmission at the
    // run's scale: its CO lines are those of a scale near 1.1 - 2.
    const zelmfit::RunModel& m = *g->model;
    std::vector<double> mono(static_cast<size_t>(m.nmon)), co(mono.size());
    for (size_t k = 0; k < mono.size(); ++k) mono[k] = std::exp(-m.tau[0][k]);
    zelmfit::Degrader(m).degrade(mono.data(), co.data());
    write_bnr(t.file("upside.bnr"), changed([&](size_t i, double v) {
                  double tco = 1, slope;
                  zelmfit::interpolate(co, m.wmon, m.dn, g->measured.wavenumber(i), tco, slope);
                  return v / (tco * tco);
              }));
    write_bnr(t.file("through.bnr"), changed([&](size_t i, double v) {
                  return v * (0.5 + (g->measured.wavenumber(i) - mid) / half);
              }));
    const std::string base = replaced(g->fit_text, "spectrum  = measured.bnr", "");
    struct Case {
        const char* what;
        std::string desc;
        const char* reason;
    };
    const Case cases[] = {
        {"negative scale", base + "spectrum = upside.bnr\n", "scale:CO is negative at the fitted state ("},
        {"continuum through zero", base + "spectrum = through.bnr\nstart = continuum:1 0\n",
         "the model vanishes at the fitted state: the continuum is -"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string desc = "d" + std::to_string(n) + ".desc", out = "out" + std::to_string(n++);
        write_file(t.file(desc), c.desc);
        const testutil::RunResult r = testutil::run_args(t.path(), ZELMFIT_EXE, {desc, out});
        ASSERT_EQ(r.status, 3) << c.what << ": " << r.out << r.err;
        const nlohmann::json j = nlohmann::json::parse(read_file(t.file(out + "/fit.json")));
        EXPECT_FALSE(j.at("converged").get<bool>()) << c.what;
        const std::string reason = j.at("reason").get<std::string>();
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << c.what << ": " << reason;
        EXPECT_NE(reason.find("(the minimiser had stopped as "), std::string::npos)
            << c.what << ": " << reason;
        EXPECT_NE(read_file(t.file(out + "/fit.txt")).find("converged: no (" + reason + ")"),
                  std::string::npos)
            << c.what;
        EXPECT_NE(r.out.find("NOT converged"), std::string::npos) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find(reason), std::string::npos) << c.what << ": " << r.out;
    }
}

// The checks of a fitted state, state by state: a sound one passes; a
// negative scale, a continuum at zero, a transmission saturated by a huge
// scale, a fitted gas without lines in the windows are each named.
TEST_F(ZelmfitMeaning, TheChecksOfAFittedStateNameWhatIsWrong) {
    struct Case {
        const char* what;
        std::string extra;          // fitted gases other than the example's
        std::vector<double> x;      // scales, continuum:0, continuum:1, shift
        const char* not_a_minimum;  // the start of the text, "" for a sound state
    };
    const std::vector<Case> cases = {
        {"made with", "", {1.1, 0.9, 0.02, 1.5e-6}, ""},
        {"negative scale", "", {-0.1, 0.9, 0.02, 1.5e-6}, "scale:CO is negative at the fitted state (-0.1)"},
        {"continuum zero",
         "",
         {1.1, 0.0, 0.0, 1.5e-6},
         "the model vanishes at the fitted state: the continuum is 0 at"},
        {"continuum negative at the high end",
         "",
         {1.1, 0.9, -1.0, 1.5e-6},
         "the model vanishes at the fitted state: the continuum is -"},
        {"saturated",
         "",
         {1e6, 0.9, 0.02, 1.5e-6},
         "the model saturates at the fitted state: its transmission is at most"},
        {"no lines",
         "fit = CO O3\n",
         {1.1, 1.0, 0.9, 0.02, 1.5e-6},
         "scale:O3 no longer changes the model at the fitted state (the run has no lines of that gas there)"},
    };
    for (const Case& c : cases) {
        std::string text = g->fit_text;
        if (!c.extra.empty()) text = replaced(text, "fit       = CO", c.extra);
        const FitDescription d = zelmfit::parse_fit_description(text, "fit.txt");
        const zelmfit::Evaluation e =
            zelmfit::evaluate(c.extra.empty() ? *g->model : *g->with_o3, d, g->measured, c.x);
        ASSERT_TRUE(e.ok) << c.what;
        if (*c.not_a_minimum == '\0')
            EXPECT_EQ(e.not_a_minimum, "") << c.what;
        else
            EXPECT_EQ(e.not_a_minimum.rfind(c.not_a_minimum, 0), 0u) << c.what << ": " << e.not_a_minimum;
    }
}

// Sixteen zelmfits started at once on one OUTDIR that does not exist: one
// writes the results, every other is refused with status 1 and a reason
// the system gave (never "Success").
TEST_F(ZelmfitMeaning, RacingForOneOutdirGivesTheSystemsReason) {
    TempDir t;
    fs::copy_file(kExamples + "/zelmfit/measured.bnr", t.file("measured.bnr"));
    write_file(t.file("fit.txt"), g->fit_text);
    constexpr int kRuns = 16;
    const std::string cmd = "cd " + testutil::shell_quote(t.path()) + " && for i in $(seq " +
                            std::to_string(kRuns) + "); do ( " + testutil::shell_quote(ZELMFIT_EXE) +
                            " fit.txt out >/dev/null 2>err.$i </dev/null; echo $? >status.$i ) & done; wait";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    int written = 0;
    for (int i = 1; i <= kRuns; ++i) {
        const std::string err = read_file(t.file("err." + std::to_string(i)));
        const int status = std::stoi(read_file(t.file("status." + std::to_string(i))));
        if (status == 0) {
            ++written;
            continue;
        }
        EXPECT_EQ(status, 1) << err;
        EXPECT_EQ(err.rfind("zelmfit: out", 0), 0u) << err;
        EXPECT_EQ(err.find("Success"), std::string::npos) << err;
        EXPECT_EQ(testutil::lines_of(err).size(), 1u) << err;
    }
    EXPECT_EQ(written, 1);
    EXPECT_TRUE(testutil::file_exists(t.file("out/fit.json")));
}

}  // namespace

namespace {

// The runs test of the residual's signs against its formulas worked by
// hand: E = 1 + 2 n+ n- / n, variance (E - 1)(E - 2)/(n - 1).
TEST(ZelmfitRuns, TheRunsTestCountsAsWaldAndWolfowitz) {
    struct Case {
        std::vector<double> r;
        int runs;
        double expected, z;
    };
    const double z6 = -2.0 / std::sqrt(1.2);  // n+ = n- = 3: E = 4, variance 3 * 2 / 5
    const std::vector<Case> cases = {
        {{1, 2, 3, -1, -2, -3}, 2, 4.0, z6},
        {{1, -1, 2, -2, 3, -3}, 6, 4.0, -z6},
        {{1, 0, 2, -1}, 2, 1 + 4.0 / 3.0, (2 - (1 + 4.0 / 3.0)) / std::sqrt((4.0 / 3.0) * (1.0 / 3.0) / 2.0)},
        {{1, 2, 3}, 1, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        const zelmfit::WindowReport w = zelmfit::runs_test(c.r);
        EXPECT_EQ(w.runs, c.runs);
        EXPECT_NEAR(w.expected, c.expected, 1e-12);
        EXPECT_NEAR(w.z, c.z, 1e-12);
    }
}

}  // namespace

// The example's residual is noise: its runs are as many as noise gives. The
// same spectrum fitted without the continuum's slope it was made with
// leaves a residual of long runs, which the fit names as a warning.
TEST_F(ZelmfitMeaning, AResidualWithStructureIsAWarning) {
    const zelmfit::FitResult good = zelmfit::fit_spectrum(*g->model, example(), g->measured);
    ASSERT_EQ(good.windows.size(), 1u);
    EXPECT_GT(good.windows[0].z, zelmfit::kRunsWarningZ);
    EXPECT_EQ(good.windows[0].step, 5);  // 1/(2 pmax) = 0.01 cm-1 over the spacing 0.002
    EXPECT_TRUE(good.warnings.empty()) << good.warnings[0];
    const FitDescription flat = zelmfit::parse_fit_description(
        replaced(g->fit_text, "continuum = 1 ", "continuum = 0 "), "fit.txt");
    const zelmfit::FitResult bad = zelmfit::fit_spectrum(*g->model, flat, g->measured);
    ASSERT_EQ(bad.windows.size(), 1u);
    EXPECT_LT(bad.windows[0].z, zelmfit::kRunsWarningZ);
    ASSERT_EQ(bad.warnings.size(), 1u);
    EXPECT_EQ(bad.warnings[0].rfind("the residual in the window 2051 2069 has structure above the noise: ", 0), 0u)
        << bad.warnings[0];
    EXPECT_NE(zelmfit::fit_json(bad).find("\"runs_z\""), std::string::npos);
}

// The part of a window's optical depth that lines outside it give: small
// in the example's window (two weak wings at its edges), most of it in a
// narrow window beside the strong CO line P(22) at 2050.85 cm-1, little in
// one around that line; fit.txt and fit.json carry it per window.
TEST_F(ZelmfitMeaning, TheOpticalDepthFromLinesOutsideAWindowIsReported) {
    const zelmfit::RunModel& m = *g->model;
    const double example = m.outside_fraction(2051, 2069);
    EXPECT_GT(example, 0.0);
    EXPECT_LT(example, 0.01);
    EXPECT_GT(m.outside_fraction(2051.0, 2051.3), 0.5);
    EXPECT_LT(m.outside_fraction(2050.7, 2051.0), 0.5);
    EXPECT_EQ(m.outside_fraction(2080, 2090), 0.0);  // beyond the grid: no points
    const zelmfit::FitResult r = zelmfit::fit_spectrum(m, ::example(), g->measured);
    ASSERT_EQ(r.windows.size(), 1u);
    EXPECT_EQ(r.windows[0].outside, example);
    EXPECT_NE(zelmfit::fit_json(r).find("\"outside_fraction\""), std::string::npos);
}
