// Lines from beyond the band: a run whose line margin reaches a line outside
// its grid counts that line's wing inside, as a run whose band holds the
// line does; and a spectrum computed here, line by line and independently
// of the synthesizer, with every line up to 30 cm-1 outside a 20 cm-1
// window, fits back its CO scale with the default margin and not with 2.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model.h"
#include "testutil.h"
#include "zelmfit.h"

namespace {

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

const std::string kExamples = std::string(FIXTURE_DIR) + "/../../../examples";

// Six levels of a mid-latitude atmosphere with CO and H2O only (five
// layers), so that the computation below stays small.
const char* kTable =
    "HGT[km],PRE[mb],TEM[K],CO[ppmv],H2O[ppmv]\n"
    "0,1013,288,0.15,7000\n"
    "2,795,275,0.12,3500\n"
    "5,540,256,0.09,900\n"
    "10,265,223,0.06,40\n"
    "20,55,217,0.03,4\n"
    "40,2.9,250,0.02,5\n";

// A description of a run at a resolution of 0.18 cm-1 (pmax 5 cm, output
// spacing 0.02, monochromatic 0.004 cm-1) with CO and H2O retrieval gases.
std::string description(const std::string& band, const std::string& linedir, const std::string& margin) {
    return "band = " + band +
           "\npmax = 5\napodization = 2\nfov = 2.0\ndn = 0.004\ndelnu = 0.15\n"
           "gas = CO 1.0\ngas = H2O 1.0\nsolar = N\nzenith = 60\ngeometry = plane\n"
           "atmosphere = atm.csv\nlinedir = " +
           linedir + "\nline_margin = " + margin + "\n";
}

zelmfit::RunModel prepared(const TempDir& t, const std::string& name, const std::string& desc) {
    write_file(t.file(name + ".txt"), desc);
    const testutil::RunResult r = testutil::run_args(t.path(), ZELMPREP_EXE, {name + ".txt", name});
    EXPECT_EQ(r.status, 0) << r.err;
    return zelmfit::load_run(t.file(name));
}

// An H2O line at 2074.2354 cm-1 (HITRAN, examples/zelm-co/lines/cfgl2060)
// lies 3.04 cm-1 above the grid of the band 2050-2070 (which ends at
// 2071.2), outside the window of the margin 2 and inside that of 10; the CO
// line P(21) of cfgl2040 lies in the band. The run with margin 10 has the
// optical depths of the run whose band 2050-2080 holds the line, at every
// point the two grids share (the same first point and spacing), to 1e-7;
// the run with margin 2 lacks the wing, which rises towards the band's
// upper end.
TEST(ZelmfitMargin, LineBeyondTheBandAddsItsWingAsABandThatHoldsIt) {
    TempDir t;
    fs::create_directory(t.file("lines"));
    for (const char* f : {"cfgl2020", "cfgl2080"}) write_file(t.file(std::string("lines/") + f), "");
    write_file(t.file("lines/cfgl2040"),
               " 51 2055.400364 2.555E-20 1.610E+01.05000.054  886.90240.67-.003630             "
               " 1              0                    P 21      487623 5 8 2 2 1 1    41.0   43.0\n");
    write_file(t.file("lines/cfgl2060"),
               " 11 2074.235400 1.939E-22 7.190E-02.07100.377  744.16270.58-.004399          0 1"
               " 0          0 0 0  9  2  7        8  1  8      686521595967662423    57.0   51.0\n");
    write_file(t.file("atm.csv"), kTable);
    const zelmfit::RunModel wide = prepared(t, "wide", description("2050 2070", "lines", "10"));
    const zelmfit::RunModel narrow = prepared(t, "narrow", description("2050 2070", "lines", "2"));
    const zelmfit::RunModel holds = prepared(t, "holds", description("2050 2080", "lines", "2"));
    ASSERT_EQ(wide.wmon, holds.wmon);
    ASSERT_EQ(wide.dn, holds.dn);
    ASSERT_LT(wide.nmon, holds.nmon);
    ASSERT_EQ(wide.tau.size(), 2u);
    ASSERT_EQ(holds.tau.size(), 2u);
    // Past the grid of the band 2050-2070 and of its 2 cm-1 margin.
    ASSERT_GT(2074.2354, wide.wavenumber(wide.nmon - 1) + 2.0);
    const size_t h2o = wide.gases[0] == "H2O" ? 0 : 1;
    double largest = 0;
    for (int k = 0; k < wide.nmon; ++k) {
        for (size_t j = 0; j < 2; ++j)
            ASSERT_NEAR(wide.tau[j][static_cast<size_t>(k)], holds.tau[j][static_cast<size_t>(k)], 1e-7)
                << "gas " << j << " point " << k;
        const double wing = wide.tau[h2o][static_cast<size_t>(k)] - narrow.tau[h2o][static_cast<size_t>(k)];
        EXPECT_GE(wing, 0.0) << k;
        largest = std::max(largest, wing);
    }
    // The wing at the upper end is a Lorentz wing of a strong line: well
    // above the threshold, and larger there than at the lower end.
    const size_t last = static_cast<size_t>(wide.nmon - 1);
    EXPECT_GT(largest, 1e-4);
    EXPECT_EQ(largest, wide.tau[h2o][last] - narrow.tau[h2o][last]);
    EXPECT_GT(wide.tau[h2o][last] - narrow.tau[h2o][last], 3.0 * (wide.tau[h2o][0] - narrow.tau[h2o][0]));
}

// ---------------------------------------------------------------------------
// An independent line-by-line spectrum
// ---------------------------------------------------------------------------

// Physical constants (CODATA 2018), so that the computation does not share
// the synthesizer's rounded ones.
constexpr double kPlanck = 6.62607015e-34;                     // J s
constexpr double kBoltzmann = 1.380649e-23;                    // J/K
constexpr double kLight = 2.99792458e8;                        // m/s
constexpr double kAmu = 1.66053906660e-27;                     // kg
constexpr double kLoschmidtCm = 2.686780111e19;                // molecules cm-3 at 273.15 K and 1 atm
constexpr double kC2 = kPlanck * kLight * 100.0 / kBoltzmann;  // cm K
constexpr double kPi = 3.14159265358979323846;

// Humlicek's rational approximation W4 of the complex probability function
// w(z) = exp(-z^2) erfc(-iz), z = x + iy, y >= 0: its real part is the
// Voigt function K(x, y). J. Humlicek, "Optimized computation of the Voigt
// and complex probability functions", J. Quant. Spectrosc. Radiat. Transfer
// 27, 437-444 (1982); relative accuracy about 1e-4.
std::complex<double> humlicek_w4(double x, double y) {
    using C = std::complex<double>;
    const C t(y, -x);
    const double s = std::fabs(x) + y;
    if (s >= 15.0) return t * 0.5641896 / (0.5 + t * t);
    if (s >= 5.5) {
        const C u = t * t;
        return t * (1.410474 + u * 0.5641896) / (0.75 + u * (3.0 + u));
    }
    if (y >= 0.195 * std::fabs(x) - 0.176) {
        return (16.4955 + t * (20.20933 + t * (11.96482 + t * (3.778987 + t * 0.5642236)))) /
               (16.4955 + t * (38.82363 + t * (39.27121 + t * (21.69274 + t * (6.699398 + t)))));
    }
    const C u = t * t;
    return std::exp(u) -
           t *
               (36183.31 -
                u * (3321.9905 -
                     u * (1540.787 - u * (219.0313 - u * (35.76683 - u * (1.320522 - u * 0.56419)))))) /
               (32066.6 -
                u * (24322.84 -
                     u * (9022.228 - u * (2186.181 - u * (364.2191 - u * (61.57037 - u * (1.841439 - u)))))));
}

// K(x, y) = y/pi * integral exp(-t^2) / ((x - t)^2 + y^2) dt by the
// trapezoidal rule on a step far below y, over |t| <= 12.
double voigt_quadrature(double x, double y) {
    const double h = y / 400.0;
    const int n = static_cast<int>(24.0 / h);
    double sum = 0;
    for (int i = 0; i <= n; ++i) {
        const double tt = -12.0 + i * h;
        const double f = std::exp(-tt * tt) / ((x - tt) * (x - tt) + y * y);
        sum += (i == 0 || i == n) ? 0.5 * f : f;
    }
    return y / kPi * sum * h;
}

TEST(ZelmfitMargin, HumlicekW4AgreesWithQuadrature) {
    const double pts[][2] = {{0, 0.1}, {0.5, 0.3}, {1.5, 1.0}, {3, 0.2}, {6, 0.1}, {0, 5}, {20, 2}};
    for (const auto& p : pts) {
        const double q = voigt_quadrature(p[0], p[1]);
        EXPECT_NEAR(humlicek_w4(p[0], p[1]).real(), q, 2e-4 * q) << "x " << p[0] << " y " << p[1];
    }
}

// The n fields of w columns of the records of a file from record `first`
// (0-based) on, read with the standard library's own conversion.
std::vector<double> fields(const std::vector<std::string>& recs, size_t first, size_t n, size_t w,
                           size_t per) {
    std::vector<double> v;
    for (size_t i = 0; i < n; ++i) v.push_back(std::stod(recs.at(first + i / per).substr((i % per) * w, w)));
    return v;
}

std::vector<std::string> records_of(const std::string& path) {
    std::vector<std::string> r;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) r.push_back(l);
    return r;
}

struct Layer {
    double p_atm = 0, t = 0, masspath = 0, vmr_co = 0, vmr_h2o = 0;
};

// The layers of a run directory from profile.dat (hPa, K), masspath.dat
// (atm cm at the layer temperature) and vmr.dat (H2O first, six E12
// values a record), as formats.md describes them.
std::vector<Layer> layers_of(const std::string& run) {
    const std::vector<std::string> prof = records_of(run + "/profile.dat");
    const std::vector<std::string> mp = records_of(run + "/masspath.dat");
    const std::vector<std::string> vmr = records_of(run + "/vmr.dat");
    const size_t n = static_cast<size_t>(std::stoi(mp.at(0).substr(5, 5)));
    const std::vector<double> path = fields(mp, 1, n, 12, 6);
    const size_t per_gas = 1 + (n + 5) / 6;
    auto profile = [&](const std::string& gas) {
        for (size_t i = 0; i < vmr.size(); i += per_gas)
            if (vmr[i].substr(0, 7) == (gas + "       ").substr(0, 7)) return fields(vmr, i + 1, n, 12, 6);
        ADD_FAILURE() << "no " << gas << " in vmr.dat";
        return std::vector<double>(n, 0.0);
    };
    const std::vector<double> co = profile("CO"), h2o = profile("H2O");
    std::vector<Layer> out;
    for (size_t k = 0; k < n; ++k) {
        Layer l;
        l.p_atm = std::stod(prof.at(k).substr(10, 10)) / 1013.25;
        l.t = std::stod(prof.at(k).substr(20, 10));
        l.masspath = path[k];
        l.vmr_co = co[k];
        l.vmr_h2o = h2o[k];
        out.push_back(l);
    }
    return out;
}

struct HLine {
    int mol = 0, iso = 0;
    double nu = 0, s = 0, gair = 0, elow = 0, n = 0, delta = 0;
};

// The CO and H2O lines of HITRAN records with centres in lo ... hi.
std::vector<HLine> hitran_lines(const std::vector<std::string>& files, double lo, double hi) {
    std::vector<HLine> out;
    for (const std::string& f : files)
        for (const std::string& r : records_of(f)) {
            if (r.size() < 67) continue;
            HLine l;
            l.mol = std::stoi(r.substr(0, 2));
            l.iso = std::stoi(r.substr(2, 1));
            l.nu = std::stod(r.substr(3, 12));
            if (l.nu < lo || l.nu > hi || (l.mol != 1 && l.mol != 5)) continue;
            l.s = std::stod(r.substr(15, 10));
            l.gair = std::stod(r.substr(35, 5));
            l.elow = std::stod(r.substr(45, 10));
            l.n = std::stod(r.substr(55, 4));
            l.delta = std::stod(r.substr(59, 8));
            out.push_back(l);
        }
    return out;
}

// The harmonic vibrational partition function of the modes (cm-1, each of
// degeneracy 1) at T.
double q_vib(const std::vector<double>& modes, double t) {
    double q = 1;
    for (double m : modes) q /= 1.0 - std::exp(-kC2 * m / t);
    return q;
}

// Monochromatic optical depth on the run's grid of the lines, each
// followed over the whole grid, CO times co_scale and H2O times h2o_scale: the line
// intensity at the layer temperature from HITRAN's at 296 K through the
// rotational factor (296/T)^e (e 1 for CO, 1.5 for H2O), the harmonic
// vibrational partition function (CO 2143; H2O 3657, 1595, 3756 cm-1),
// the Boltzmann factor of the lower state and stimulated emission; Lorentz
// widths scaled by (296/T)^n and the pressure, centres shifted by p delta;
// Doppler widths from the nominal masses (CO 28, 29, 30; H2O 18, 20, 19);
// the Voigt profile from Humlicek's W4.
std::vector<double> independent_tau(const zelmfit::RunModel& m, const std::vector<Layer>& layers,
                                    const std::vector<HLine>& lines, double co_scale, double h2o_scale) {
    std::vector<double> tau(static_cast<size_t>(m.nmon), 0.0);
    const double co_mass[] = {28, 29, 30}, h2o_mass[] = {18, 20, 19};
    const std::vector<double> co_modes = {2143}, h2o_modes = {3657, 1595, 3756};
    const double sqrtln2 = std::sqrt(std::log(2.0));
    for (const Layer& L : layers) {
        const double t = L.t;
        // Molecules cm-2 of the layer's air: atm cm at T times Loschmidt's
        // number brought to T.
        const double air = L.masspath * kLoschmidtCm * 273.15 / t;
        for (const HLine& l : lines) {
            const bool co = l.mol == 5;
            const double mass = co ? co_mass[l.iso - 1] : h2o_mass[l.iso - 1];
            const std::vector<double>& modes = co ? co_modes : h2o_modes;
            const double rot = std::pow(296.0 / t, co ? 1.0 : 1.5);
            const double s = l.s * rot * q_vib(modes, 296.0) / q_vib(modes, t) * std::exp(-kC2 * l.elow / t) /
                             std::exp(-kC2 * l.elow / 296.0) * (1.0 - std::exp(-kC2 * l.nu / t)) /
                             (1.0 - std::exp(-kC2 * l.nu / 296.0));
            const double amount = air * (co ? L.vmr_co * co_scale : L.vmr_h2o * h2o_scale);
            const double centre = l.nu + L.p_atm * l.delta;
            const double lor = l.gair * L.p_atm * std::pow(296.0 / t, l.n);
            const double dop =
                l.nu / kLight * std::sqrt(2.0 * std::log(2.0) * kBoltzmann * t / (mass * kAmu));
            const double y = sqrtln2 * lor / dop;
            const double norm = s * amount * sqrtln2 / (std::sqrt(kPi) * dop);
            for (int k = 0; k < m.nmon; ++k) {
                const double x = sqrtln2 * (m.wavenumber(k) - centre) / dop;
                tau[static_cast<size_t>(k)] += norm * humlicek_w4(x, y).real();
            }
        }
    }
    return tau;
}

// A noise-free spectrum of CO x 1.10 and H2O x 0.90 from every HITRAN line
// whose centre lies within 30 cm-1 of the monochromatic grid of the 20 cm-1
// window 2050-2070 (the grid reaches 1.2 cm-1 beyond it, 6/pmax; the
// example's CO and H2O line files), computed above and seen through the
// run's own instrument line shape (zelmfit's Degrader on the run: the
// instrument is not what is tested), fitted with runs of the default line
// margin and of 2 cm-1. The default gives CO back within 0.05 %; the margin
// of 2 leaves the wings of the H2O lines outside the window unfitted and
// biases CO by more than ten times that. Each line's wing is followed over
// the whole grid, as it is in the atmosphere and as the synthesizer follows
// it for as long as it stays above its threshold (strong H2O lines of the
// lowest layers reach 40 cm-1 and more): cut at 30 cm-1 from its centre,
// the spectrum lacks those far wings and the default margin fits CO 0.11 %
// high.
TEST(ZelmfitMargin, IndependentSpectrumWithLinesFarOutsideTheWindowFitsBack) {
    TempDir t;
    write_file(t.file("atm.csv"), kTable);
    const std::string lines = kExamples + "/zelm-co/lines";
    const zelmfit::RunModel deflt = [&] {
        std::string d = description("2050 2070", lines, "2");
        d = d.substr(0, d.find("line_margin"));  // the default margin
        return prepared(t, "default", d);
    }();
    const zelmfit::RunModel two = prepared(t, "two", description("2050 2070", lines, "2"));
    ASSERT_EQ(read_file(t.file("default/linemargin")), "    30.000\n");

    std::vector<std::string> files;
    for (int edge = 2000; edge <= 2100; edge += 20) files.push_back(lines + "/cfgl" + std::to_string(edge));
    const std::vector<HLine> hl =
        hitran_lines(files, deflt.wavenumber(0) - 30.0, deflt.wavenumber(deflt.nmon - 1) + 30.0);
    ASSERT_GT(hl.size(), 500u);
    const std::vector<Layer> layers = layers_of(t.file("default"));
    ASSERT_EQ(layers.size(), 5u);
    const std::vector<double> tau = independent_tau(deflt, layers, hl, 1.10, 0.90);
    std::vector<double> mono(tau.size()), seen(tau.size());
    for (size_t k = 0; k < tau.size(); ++k) mono[k] = std::exp(-tau[k]);
    zelmfit::Degrader(deflt).degrade(mono.data(), seen.data());

    zelmfit::Spectrum sp;
    sp.path = "independent.bnr";
    // The title of the run's instrument: R = 0.9/pmax, Norton-Beer medium,
    // 2 mrad, zenith 60.
    sp.title = "01/01/2005 12:00:00UT Z:60.000 A:180.000 D:60.00 R:0.1800 P:NBM F:2.0000mr";
    sp.first = deflt.wavenumber(deflt.nstart);
    sp.spacing = deflt.spac;
    for (int k = deflt.nstart; k < deflt.nmon && deflt.wavenumber(k) <= deflt.wstop + 1e-9; k += deflt.nspac)
        sp.values.push_back(static_cast<float>(seen[static_cast<size_t>(k)]));
    sp.last = sp.first + static_cast<double>(sp.values.size() - 1) * sp.spacing;

    const zelmfit::FitDescription d = zelmfit::parse_fit_description(
        "run = default\nspectrum = independent.bnr\nfit = CO H2O\nwindow = 2051 2069\ncontinuum = 0\n",
        "fit.txt");
    auto co_of = [&](const zelmfit::RunModel& m) {
        const zelmfit::FitResult r = zelmfit::fit_spectrum(m, d, sp);
        EXPECT_TRUE(r.converged) << r.reason;
        for (const zelmfit::Parameter& p : r.parameters)
            if (p.name == "scale:CO") return p.value;
        ADD_FAILURE() << "no scale:CO";
        return 0.0;
    };
    const double co_default = co_of(deflt);
    const double co_two = co_of(two);
    std::printf("scale:CO %.6f with the default margin, %.6f with 2 (truth 1.10)\n", co_default, co_two);
    EXPECT_NEAR(co_default, 1.10, 0.0005 * 1.10);
    EXPECT_GT(std::fabs(co_two / 1.10 - 1.0), 0.005);
}

}  // namespace
