// Speed of the solar disk integration: 2 000 solar lines on a 100 000-point
// grid over the 41 positions of a field of view as wide as the sun, beside
// the optical-depth pass of the same grid (10 000 lines of five gases in 40
// layers), which the solar part must stay below. Times in ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "cross.h"
#include "solar.h"
#include "state.h"

namespace {

using zelm::State;

constexpr double kWmon = 2000.0;  // cm-1
constexpr double kDn = 0.0005;    // cm-1
constexpr int kNmon = 100000;

// 2 000 solar lines spread over the grid and its 20 cm-1 margins, with the
// spreads of a real list near 2000 cm-1: depth 0.005 ... 1.5 (log-uniform),
// 1/e half width 0.008 ... 0.03 cm-1, wing 0 ... 0.6, centre-to-limb
// coefficients of a few tenths. Ranges from linebounds.
std::vector<zelm::SolarLine> solar_lines(double nueskalcenter) {
    std::mt19937_64 gen(2005);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double lo = kWmon - 20.0, hi = kWmon + (kNmon - 1) * kDn + 20.0;
    std::vector<double> pos(2000);
    for (double& v : pos) v = lo + (hi - lo) * u(gen);
    std::sort(pos.begin(), pos.end());
    std::vector<zelm::SolarLine> lines(pos.size());
    for (size_t k = 0; k < pos.size(); ++k) {
        zelm::SolarLine& l = lines[k];
        l.nue = pos[k];
        l.strength = 0.005 * std::pow(300.0, u(gen));
        l.halfwidth = 0.008 + 0.022 * u(gen);
        l.wing = 0.6 * u(gen);
        l.strength_clv = -0.5 + 0.8 * u(gen);
        l.width_clv = -0.2 + 0.4 * u(gen);
    }
    zelm::solar_dat so;
    so.firstnue = kWmon;
    so.dnue = kDn;
    so.nptsmw = kNmon;
    zelm::linebounds(so, 1, static_cast<int>(lines.size()), nueskalcenter, lines);
    return lines;
}

long long evaluated_points(const std::vector<zelm::SolarLine>& lines) {
    long long n = 0;
    for (const zelm::SolarLine& l : lines)
        if (l.nlast > l.nfirst) n += l.nlast - l.nfirst + 1;
    return n;
}

// The disk integration of one compute phase: grid with residual
// intensities, 41 positions, weighted mean.
void BM_SolarDisk(benchmark::State& state) {
    const double nc = 1.0 - 1.2e-6;
    const std::vector<zelm::SolarLine> lines = solar_lines(nc);
    std::vector<double> mean(kNmon);
    const std::vector<zelm::DiskPosition> positions = zelm::diskpositions(1.0, nc);
    for (auto _ : state) {
        const zelm::SolarGrid g = zelm::solargrid(kWmon, kDn, kNmon);
        zelm::solardisk(g, 0.0, positions, lines, mean.data());
        benchmark::DoNotOptimize(mean.data());
    }
    const double evals = static_cast<double>(evaluated_points(lines)) * static_cast<double>(positions.size());
    state.counters["positions"] = static_cast<double>(positions.size());
    state.counters["profile_points"] = evals;
    state.counters["time_per_point"] = benchmark::Counter(
        evals, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SolarDisk)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The whole mode-1 call: the disk integration, "solspec.dat" and tco.
void BM_Solarqz(benchmark::State& state) {
    auto s = std::make_unique<State>();
    std::FILE* null = std::fopen("/dev/null", "w");
    s->io.set_stdout(null);
    s->jmix.wmon = kWmon;
    s->jmix.dn = kDn;
    s->jmix.nmon = kNmon;
    s->solar.fovdia = 10.0;  // wider than the sun: 41 positions
    s->solar.fovratio = 1.0;
    s->solar.nueskalcenter = 1.0 - 1.2e-6;
    s->solar.lines = solar_lines(s->solar.nueskalcenter);
    s->solar.nlnread = static_cast<int>(s->solar.lines.size());
    s->solar.have_lines = true;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "solar_bench";
    std::filesystem::create_directories(dir);
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    for (auto _ : state) zelm::solarqz(*s, 1);
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
    std::fclose(null);
}
BENCHMARK(BM_Solarqz)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The optical-depth pass of the same grid: 10 000 lines of five gases
// (H2O, CO2, O3, N2O, CH4) with HITRAN-like spreads of intensity and width,
// 40 layers of a mid-latitude atmosphere up to 60 km, delnu 0.1 cm-1,
// taumin 1e-6.
std::unique_ptr<State> optical_depth_case() {
    auto s = std::make_unique<State>();
    std::FILE* null = std::fopen("/dev/null", "w");
    s->io.set_stderr(null);
    s->io.set_stdout(null);
    zelm::jmix_dat_m& jm = s->jmix;
    zelm::slat_dat_m& sa = s->slat;
    const int nlay = 40, ngas = 5;
    const int mol[ngas] = {1, 2, 3, 4, 6};
    const float mass[ngas] = {18.0f, 44.0f, 48.0f, 44.0f, 16.0f};
    const double vmr[ngas] = {3e-3, 4e-4, 1e-6, 3.2e-7, 1.8e-6};
    jm.wmon = kWmon;
    jm.dn = kDn;
    jm.nmon = kNmon;
    jm.kmax = nlay;
    jm.kztan = static_cast<int16_t>(nlay);
    jm.kscan = 1;
    jm.ns = jm.nspec = 1;
    jm.ngas = ngas;
    jm.taumin = 1e-6;
    sa.delnu = 0.1;
    s->line.ifps = 0;
    for (int g = 1; g <= ngas; ++g) jm.icode(g) = static_cast<int16_t>(mol[g - 1]);
    for (int k = 1; k <= nlay; ++k) {
        const double z = 60.0 * (k - 0.5) / nlay, zt = 60.0 * k / nlay, zb = 60.0 * (k - 1) / nlay;
        sa.p(k) = std::exp(-z / 7.5);
        sa.t(k) = z < 11 ? 288.0 - 6.5 * z : z < 20 ? 216.65 : 216.65 + 1.8 * (z - 20);
        jm.ccc(k) = 8.0e5 * (std::exp(-zb / 7.5) - std::exp(-zt / 7.5));
        for (int g = 1; g <= ngas; ++g) {
            sa.xgas(g, k) = vmr[g - 1];
            s->vibfn.qv(g, k) = 1.0;
        }
    }
    for (int g = 1; g <= ngas; ++g) s->vibfn.qv(g, nlay + 1) = 1.0;
    std::mt19937_64 gen(1976);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double lo = kWmon - 2.0, hi = kWmon + (kNmon - 1) * kDn + 2.0;
    std::vector<double> pos(10000);
    for (double& v : pos) v = lo + (hi - lo) * u(gen);
    std::sort(pos.begin(), pos.end());
    zelm::line_dat_m& ln = s->line;
    for (int i = 1; i <= 10000; ++i) {
        const int g = 1 + static_cast<int>(u(gen) * ngas);
        ln.lgas(i) = static_cast<int16_t>(g);
        ln.azero(i) = pos[static_cast<size_t>(i - 1)];
        ln.st296(i) = std::pow(10.0, -28.0 + 7.0 * u(gen)) * 2.6867775e19 * 273.15 / 296.0;
        ln.aaa(i) = static_cast<float>(0.05 + 0.05 * u(gen));
        ln.tdlin(i) = static_cast<float>(0.5 + 0.3 * u(gen));
        ln.etwo(i) = 2000.0 * u(gen);
        ln.pslin(i) = -0.005 + 0.006 * u(gen);
        ln.gmass(i) = mass[g - 1];
    }
    sa.nmax = 10000;
    return s;
}

void BM_OpticalDepthPass(benchmark::State& state) {
    std::unique_ptr<State> s = optical_depth_case();
    for (auto _ : state) zelm::ifabs(*s, 1);
}
BENCHMARK(BM_OpticalDepthPass)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
