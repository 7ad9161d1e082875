// Speed of the optical-depth pass on a realistic case (10 000 lines of five
// gases, 40 layers, 100 000 points, delnu 0.1 cm-1) and on a full-capacity
// one, beside the Voigt function alone on the (x, y) values the pass uses.
// The summary after the runs gives evaluations per second and the share of
// the pass spent outside the Voigt function; run the full case on its own
// (--benchmark_filter=full) for its peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cross.h"
#include "phases.h"
#include "runenv.h"
#include "state.h"
#include "voigt.h"
#include "zelm.h"

namespace {

using zelm::State;

// A case: grid, layers, gases and a line list drawn from fixed seeds.
struct CaseSpec {
    int nlines, nlay, nmon, ngas, nret;
    double dn, delnu, taumin;
    double slo, shi;  // decimal exponents of the weakest and strongest intensity, cm/molecule
};

constexpr CaseSpec kRealistic = {10000, 40, 100000, 5, 2, 0.0005, 0.1, 1.0e-6, -28.0, -21.0};
// 500 000 lines on 300 000 points (3 300 lines per cm-1: taumin 1e-8), 60
// layers, 40 gas slots, 10 retrieval gases; weak lines and a small delnu
// keep the reaches short, so that the pass ends in reasonable time.
constexpr CaseSpec kFull = {zelm::MAXLIN, zelm::MAXLAY,         zelm::NP, zelm::MAXGAS, zelm::MAXNRET, 0.0005,
                            0.02,         9.99999993922529e-09, -33.0,    -29.0};

// Molecules of the gas slots, cycled: H2O, CO2, O3, N2O, CH4, CO, O2.
constexpr int kMol[7] = {1, 2, 3, 4, 6, 5, 7};
constexpr float kMass[7] = {18.0f, 44.0f, 48.0f, 44.0f, 16.0f, 28.0f, 32.0f};

// A mid-latitude-like atmosphere in nlay layers up to 60 km, the line list
// sorted by position over the grid widened by 2 cm-1 on each side, with
// HITRAN-like spreads of intensity (log-uniform between the case's limits,
// in atm cm units), width, exponent, lower-state energy and pressure shift.
std::unique_ptr<State> make_case(const CaseSpec& c) {
    auto s = std::make_unique<State>();
    std::FILE* null = std::fopen("/dev/null", "w");
    s->io.set_stderr(null);
    zelm::jmix_dat_m& jm = s->jmix;
    zelm::slat_dat_m& sa = s->slat;
    jm.wmon = 2000.0;
    jm.dn = c.dn;
    jm.nmon = c.nmon;
    jm.kmax = c.nlay;
    jm.kztan = static_cast<int16_t>(c.nlay);
    jm.kscan = 1;
    jm.ns = jm.nspec = 1;
    jm.ngas = c.ngas;
    jm.nret = c.nret;
    jm.taumin = c.taumin;
    sa.delnu = c.delnu;
    s->line.ifps = 0;
    for (int g = 1; g <= c.ngas; ++g) jm.icode(g) = static_cast<int16_t>(kMol[(g - 1) % 7]);
    for (int k = 1; k <= c.nlay; ++k) {
        double z = 60.0 * (k - 0.5) / c.nlay;  // km
        double zt = 60.0 * k / c.nlay, zb = 60.0 * (k - 1) / c.nlay;
        sa.p(k) = std::exp(-z / 7.5);
        sa.t(k) = z < 11 ? 288.0 - 6.5 * z : z < 20 ? 216.65 : 216.65 + 1.8 * (z - 20);
        jm.ccc(k) = 8.0e5 * (std::exp(-zb / 7.5) - std::exp(-zt / 7.5));
        for (int g = 1; g <= c.ngas; ++g) {
            double vmr;
            switch (kMol[(g - 1) % 7]) {
                case 1:
                    vmr = 1e-2 * std::exp(-z / 2.0) + 5e-6;
                    break;
                case 2:
                    vmr = 4.0e-4;
                    break;
                case 3:
                    vmr = 8e-6 * std::exp(-std::pow((z - 25.0) / 8.0, 2)) + 3e-8;
                    break;
                case 4:
                    vmr = 3.2e-7;
                    break;
                case 6:
                    vmr = 1.8e-6;
                    break;
                default:
                    vmr = 1e-7;
                    break;
            }
            sa.xgas(g, k) = vmr;
        }
        for (int g = 1; g <= c.ngas; ++g) s->vibfn.qv(g, k) = 1.0 + 0.02 * (sa.t(k) - 200.0) / 100.0;
    }
    for (int g = 1; g <= c.ngas; ++g) s->vibfn.qv(g, c.nlay + 1) = 1.0 + 0.02 * 0.96;
    // Retrieval gases: CO2 and CH4 first, then the next slots.
    int order[zelm::MAXGAS];
    int n = 0;
    for (int g : {2, 5}) order[n++] = g;
    for (int g = 1; g <= c.ngas && n < c.ngas; ++g)
        if (g != 2 && g != 5) order[n++] = g;
    for (int j = 1; j <= c.nret; ++j) {
        sa.iret(j) = order[j - 1];
        for (int k = 1; k <= c.nlay; ++k) sa.xorg(j, k) = sa.xgas(order[j - 1], k);
    }

    std::mt19937_64 gen(1976);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double lo = jm.wmon - 2.0, hi = jm.wmon + (c.nmon - 1) * c.dn + 2.0;
    std::vector<double> pos(static_cast<size_t>(c.nlines));
    for (double& v : pos) v = lo + (hi - lo) * u(gen);
    std::sort(pos.begin(), pos.end());
    zelm::line_dat_m& ln = s->line;
    for (int i = 1; i <= c.nlines; ++i) {
        int g = 1 + static_cast<int>(u(gen) * c.ngas);
        ln.lgas(i) = static_cast<int16_t>(g);
        ln.azero(i) = pos[static_cast<size_t>(i - 1)];
        ln.st296(i) = std::pow(10.0, c.slo + (c.shi - c.slo) * u(gen)) * 2.6867775e19 * 273.15 / 296.0;
        ln.aaa(i) = static_cast<float>(0.05 + 0.05 * u(gen));
        ln.tdlin(i) = static_cast<float>(0.5 + 0.3 * u(gen));
        ln.etwo(i) = 2000.0 * u(gen);
        ln.pslin(i) = -0.005 + 0.006 * u(gen);
        ln.gmass(i) = kMass[(g - 1) % 7];
    }
    sa.nmax = c.nlines;
    return s;
}

// The per-line-and-layer values of the pass, formed here again in the same
// order as the pass forms them, to count the Voigt evaluations and to
// collect the (x, y) pairs of every `every`-th line-and-layer that adds.
struct PassStats {
    long long evaluations = 0;  // calls of voigt: line centres plus points
    long long kept = 0;         // line-and-layer pairs that add
    std::vector<double> x, y;   // sample of the point calls
};

PassStats count_pass(State& s, long long every) {
    const double c2 = 1.4387752, r296 = 0.0033783783783783786, sqrtln2 = 0.8325546111576978;
    const double sqrtpi = 1.772453850908395, pi = 3.141592653589793;
    zelm::jmix_dat_m& jm = s.jmix;
    zelm::slat_dat_m& sa = s.slat;
    zelm::line_dat_m& ln = s.line;
    PassStats st;
    for (int k = 1; k <= jm.kztan; ++k) {
        const double T = sa.t(k), r = 296.0 / T;
        for (int i = 1; i <= sa.nmax; ++i) {
            const int g = ln.lgas(i);
            int j = 0;
            for (int m = 1; m <= jm.nret; ++m)
                if (sa.iret(m) == g) {
                    j = m;
                    break;
                }
            const double optfac = (j ? sa.xorg(j, k) : sa.xgas(g, k)) * jm.ccc(k);
            if (!(optfac > 0.0)) continue;
            const double nu0 = ln.azero(i);
            const double vibfac = s.vibfn.qv(g, jm.kmax + 1) / s.vibfn.qv(g, k);
            const double txe = ln.etwo(i) * c2 * (1.0 / T - r296);
            const double stimfc = (1.0 - std::exp(-c2 * nu0 / T)) / (1.0 - std::exp(-c2 * nu0 / 296.0));
            const double ssl =
                ln.st296(i) * r * std::pow(r, s.molec.tdep(jm.icode(g))) * vibfac * stimfc * std::exp(-txe);
            const double alor =
                static_cast<double>(ln.aaa(i)) * sa.p(k) * std::pow(r, static_cast<double>(ln.tdlin(i)));
            const double adop = 3.581165292e-07 * nu0 * std::sqrt(T / static_cast<double>(ln.gmass(i)));
            const double y = alor * sqrtln2 / adop;
            const double akzero = (ssl / adop) * sqrtln2 / sqrtpi;
            ++st.evaluations;
            if (akzero * zelm::voigt(0.0, y) * optfac < jm.taumin) continue;
            double dist = std::max(sa.delnu, std::sqrt(optfac * ssl * alor / (jm.taumin * pi)));
            const double wlin = ln.azero(i) + sa.p(k) * ln.pslin(i);
            const double fs = (wlin - dist - jm.wmon) / jm.dn + 1.00000001;
            const double fe = (wlin + dist - jm.wmon) / jm.dn + 1.00000001;
            if (!(fe >= 1.0) || !(fs < jm.nmon + 1.0)) continue;
            const int ja = fs < 1.0 ? 1 : static_cast<int>(fs);
            const int jb = fe >= jm.nmon ? jm.nmon : static_cast<int>(fe);
            st.evaluations += jb - ja + 1;
            if (every <= 0) ++st.kept;
            if (every > 0 && st.kept++ % every == 0) {
                for (int p = ja; p <= jb; ++p) {
                    st.x.push_back(std::fabs(jm.wmon + static_cast<double>(p - 1) * jm.dn - wlin) * sqrtln2 /
                                   adop);
                    st.y.push_back(y);
                }
            }
        }
    }
    return st;
}

// The pass's counts, with a sample of about 4 million point calls taken
// from every layer and from lines all over the list.
PassStats sampled_pass(State& s) {
    PassStats all = count_pass(s, 0);
    long long every = std::max(1LL, all.evaluations / 4000000);
    PassStats st = count_pass(s, every);
    st.kept = all.kept;
    return st;
}

struct Measured {
    long long evaluations = 0, kept = 0;
    double pass_s = 0;    // one pass, s
    double voigt_ns = 0;  // one voigt call on the sample, ns
    double sample_calls = 0;
    double pass_voigt_ns = 0;  // one point of the sample as the pass forms it, ns
    double far_share = 0;      // share of far-wing points in the sample
};
Measured g_real, g_full;

std::unique_ptr<State>& real_state() {
    static std::unique_ptr<State> s = make_case(kRealistic);
    return s;
}

void BM_kross_realistic(benchmark::State& state) {
    State& s = *real_state();
    static PassStats st = sampled_pass(s);
    for (auto _ : state) {
        zelm::ifabs(s, 1);
        benchmark::ClobberMemory();
    }
    g_real.evaluations = st.evaluations;
    g_real.kept = st.kept;
    state.counters["voigt_per_s"] = benchmark::Counter(static_cast<double>(st.evaluations),
                                                       benchmark::Counter::kIsIterationInvariantRate);
    state.counters["evaluations"] = static_cast<double>(st.evaluations);
    state.counters["line_layers"] = static_cast<double>(st.kept);
}

// The Voigt function alone on the sampled point calls of the pass, in pass
// order, one scalar call per point into an output array: the cost of the
// shape if every point went through voigt().
void BM_voigt_on_pass_sample(benchmark::State& state) {
    State& s = *real_state();
    static PassStats st = sampled_pass(s);
    const size_t n = st.x.size();
    std::vector<double> out(n);
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i) out[i] = zelm::voigt(st.x[i], st.y[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    g_real.sample_calls = static_cast<double>(n);
    state.counters["voigt_per_s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

// The same values as the pass forms them: the far-wing points (voigt's own
// region test) through its two-point quadrature in a loop the compiler
// vectorises, the rest through voigt(). The pass's time beyond this is its
// overhead: x, the accumulation, the per-line-and-layer values, the
// bisections.
void BM_voigt_as_the_pass_calls_it(benchmark::State& state) {
    State& s = *real_state();
    static PassStats st = sampled_pass(s);
    static std::vector<double> wx, wy, cx, cy;
    if (wx.empty()) {
        for (size_t i = 0; i < st.x.size(); ++i) {
            const bool far = !(st.x[i] < 5.0) && st.y[i] >= 11.0 - 0.6875 * st.x[i];
            (far ? wx : cx).push_back(st.x[i]);
            (far ? wy : cy).push_back(st.y[i]);
        }
    }
    std::vector<double> wout(wx.size()), cout(cx.size());
    for (auto _ : state) {
        for (size_t i = 0; i < wx.size(); ++i) wout[i] = zelm::voigt_detail::region3b(wx[i], wy[i]);
        for (size_t i = 0; i < cx.size(); ++i) cout[i] = zelm::voigt(cx[i], cy[i]);
        benchmark::DoNotOptimize(wout.data());
        benchmark::DoNotOptimize(cout.data());
        benchmark::ClobberMemory();
    }
    g_real.far_share = static_cast<double>(wx.size()) / static_cast<double>(std::max<size_t>(1, st.x.size()));
    state.counters["far_share"] = g_real.far_share;
}

void BM_kross_full(benchmark::State& state) {
    static std::unique_ptr<State> s = make_case(kFull);
    static PassStats st = count_pass(*s, 0);
    for (auto _ : state) {
        zelm::ifabs(*s, 1);
        benchmark::ClobberMemory();
    }
    g_full.evaluations = st.evaluations;
    state.counters["voigt_per_s"] = benchmark::Counter(static_cast<double>(st.evaluations),
                                                       benchmark::Counter::kIsIterationInvariantRate);
    state.counters["evaluations"] = static_cast<double>(st.evaluations);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// --- The large example --------------------------------------------------------

struct Large {
    std::string dir;               // the run directory
    std::string dump;              // file for the (x, y) sample, empty for none
    std::vector<int> threads{1};   // thread counts of the pass
    std::unique_ptr<State> s;      // the state after the run
    long long evaluations = 0;     // Voigt evaluations of one pass, as the pass counts them
    PassStats sample;              // about 4 million point calls of the pass
    std::map<int, double> pass_s;  // one pass on n threads, s
    std::map<int, double> side_s;  // n one-thread passes side by side, each on its own copy, s
    double pass_voigt_ns = 0;      // one point of the sample as the pass forms it, ns
    double far_share = 0;          // shares of the sample in the far and near wing
    double near_share = 0;
} g_large;

// Runs the synthesizer in the large example's directory, in process (its
// progress to /dev/null), and keeps the state: lines, layers and grid stay
// as the run left them, so the pass can be run again on them.
bool load_large() {
    auto s = std::make_unique<State>();
    std::FILE* null = std::fopen("/dev/null", "w");
    s->io.set_stderr(null);
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(g_large.dir);
    zelm::RunTimes times;
    zelm::RunSettings set;
    set.times = &times;
    int status = 0;
    try {
        zelm::run_all(*s, set);
    } catch (const zelm::Stop& st) {
        if (st.text != " Zelm .DONE.") status = 1;
    } catch (...) {
        status = 2;
    }
    std::filesystem::current_path(here);
    g_large.evaluations = times.voigt;
    if (status != 0 || s->jmix.nmon <= 0 || g_large.evaluations <= 0) {
        std::fprintf(stderr, "kross_bench: the run in %s did not complete (status %d)\n", g_large.dir.c_str(),
                     status);
        return false;
    }
    g_large.s = std::move(s);
    g_large.sample = count_pass(*g_large.s, std::max(1LL, g_large.evaluations / 4000000));
    std::printf(
        "large example: %d lines, %d layers, %d points, %lld line-layers that add, %lld voigt "
        "evaluations per pass\n",
        g_large.s->slat.nmax, static_cast<int>(g_large.s->jmix.kztan), g_large.s->jmix.nmon,
        g_large.sample.kept, g_large.evaluations);
    if (!g_large.dump.empty()) {
        // About a million point calls, every so many line-and-layers of the
        // whole pass: x then y per point, doubles as stored.
        PassStats d = count_pass(*g_large.s, std::max(1LL, g_large.evaluations / 1000000));
        std::FILE* f = std::fopen(g_large.dump.c_str(), "wb");
        if (f == nullptr) return false;
        for (size_t i = 0; i < d.x.size(); ++i) {
            const double xy[2] = {d.x[i], d.y[i]};
            std::fwrite(xy, sizeof xy, 1, f);
        }
        std::fclose(f);
        std::printf("wrote %zu (x, y) pairs of the pass to %s\n", d.x.size(), g_large.dump.c_str());
    }
    return true;
}

// n one-thread passes at once, each on a copy of the example's state of its
// own on a thread of its own: what the machine gives n threads that share
// nothing, a yardstick for the pass's speed-up on n threads.
void BM_kross_large_side_by_side(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    static std::vector<std::unique_ptr<State>> copies;
    static std::FILE* null = std::fopen("/dev/null", "w");
    while (static_cast<int>(copies.size()) < n) {
        const State& s = *g_large.s;
        auto c = std::make_unique<State>();
        c->jmix = s.jmix;
        c->slat = s.slat;
        c->line = s.line;
        c->molec = s.molec;
        c->vibfn = s.vibfn;
        c->io.set_stderr(null);
        copies.push_back(std::move(c));
    }
    for (auto _ : state) {
        std::vector<std::thread> pool;
        for (int t = 0; t < n; ++t)
            pool.emplace_back([t] { zelm::ifabs(*copies[static_cast<size_t>(t)], 1); });
        for (std::thread& th : pool) th.join();
        benchmark::ClobberMemory();
    }
}

void BM_kross_large(benchmark::State& state) {
    State& s = *g_large.s;
    zelm::RunSettings set;
    set.threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        zelm::ifabs(s, 1, set);
        benchmark::ClobberMemory();
    }
    state.counters["voigt_per_s"] = benchmark::Counter(static_cast<double>(g_large.evaluations),
                                                       benchmark::Counter::kIsIterationInvariantRate);
}

// Times each chunk of the sample is evaluated in the benchmark below.
constexpr int kSampleRepeat = 8;

// The sample evaluated by the methods the pass takes, from (x, y) already
// formed: far-wing points (fx, fy) through the two-point quadrature and
// near-wing points (nx, ny) through the four-point one, each in a loop the
// compiler vectorises, and the core (cx, cy) through voigt_many, a run of
// points of one line (one y) at a time. Like the pass, which forms each
// line's x from the point index, the evaluation works in cache: each chunk of
// the sample is evaluated kSampleRepeat times in a row, so reading the sample
// from memory costs a small fraction of the time.
[[gnu::always_inline]] inline void evaluate_sample_body(
    const std::vector<double>& fx, const std::vector<double>& fy, const std::vector<double>& nx,
    const std::vector<double>& ny, const std::vector<double>& cx, const std::vector<double>& cy) {
    constexpr size_t kChunk = 2048;
    double out[kChunk];
    auto each = [&](const std::vector<double>& x, const std::vector<double>& y, auto f) {
        for (size_t c = 0; c < x.size(); c += kChunk) {
            const size_t m = std::min(kChunk, x.size() - c);
            const double* xc = x.data() + c;
            const double* yc = y.data() + c;
            for (int r = 0; r < kSampleRepeat; ++r) {
                for (size_t i = 0; i < m; ++i) out[i] = f(xc[i], yc[i]);
                benchmark::DoNotOptimize(out);
            }
        }
    };
    each(fx, fy, [](double x, double y) { return zelm::voigt_detail::region3b(x, y); });
    each(nx, ny, [](double x, double y) { return zelm::voigt_detail::region3a(x, y); });
    for (size_t c = 0; c < cx.size();) {
        size_t e = c + 1;
        while (e < cx.size() && e - c < kChunk && cy[e] == cy[c]) ++e;
        for (int r = 0; r < kSampleRepeat; ++r) {
            zelm::voigt_many(cx.data() + c, static_cast<int>(e - c), cy[c], out);
            benchmark::DoNotOptimize(out);
        }
        c = e;
    }
}

void evaluate_sample_base(const std::vector<double>& fx, const std::vector<double>& fy,
                          const std::vector<double>& nx, const std::vector<double>& ny,
                          const std::vector<double>& cx, const std::vector<double>& cy) {
    evaluate_sample_body(fx, fy, nx, ny, cx, cy);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same with 256-bit vectors, as the pass takes them on such processors.
[[gnu::target("avx2")]] void evaluate_sample_avx2(
    const std::vector<double>& fx, const std::vector<double>& fy, const std::vector<double>& nx,
    const std::vector<double>& ny, const std::vector<double>& cx, const std::vector<double>& cy) {
    evaluate_sample_body(fx, fy, nx, ny, cx, cy);
}
#endif

// The sample of the large pass evaluated as the pass evaluates it (see
// evaluate_sample_body). The pass's time beyond this is the loop around the
// Voigt function: forming x, adding into cross, the per-line-and-layer values
// and the run ends.
void BM_voigt_large_as_the_pass_calls_it(benchmark::State& state) {
    const PassStats& st = g_large.sample;
    static std::vector<double> fx, fy, nx, ny, cx, cy;
    if (fx.empty() && nx.empty() && cx.empty()) {
        for (size_t i = 0; i < st.x.size(); ++i) {
            const double x = st.x[i], y = st.y[i];
            const bool wing = !(x < 5.0);
            const bool far = wing && y >= 11.0 - 0.6875 * x;
            (far ? fx : wing ? nx : cx).push_back(x);
            (far ? fy : wing ? ny : cy).push_back(y);
        }
    }
    for (auto _ : state) {
        const bool wide = zelm::RunSettings{}.wide_vectors;
#if defined(__x86_64__) && defined(__GNUC__)
        if (wide && __builtin_cpu_supports("avx2"))
            evaluate_sample_avx2(fx, fy, nx, ny, cx, cy);
        else
#endif
            evaluate_sample_base(fx, fy, nx, ny, cx, cy);
        benchmark::ClobberMemory();
    }
    const double n = static_cast<double>(std::max<size_t>(1, st.x.size()));
    g_large.far_share = static_cast<double>(fx.size()) / n;
    g_large.near_share = static_cast<double>(nx.size()) / n;
    state.counters["far_share"] = g_large.far_share;
    state.counters["near_share"] = g_large.near_share;
}

// Records the mean time per iteration of each run for the summary.
class Summary : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            double sec = r.real_accumulated_time / static_cast<double>(r.iterations);
            std::string name = r.benchmark_name();
            if (name.rfind("BM_kross_realistic", 0) == 0) g_real.pass_s = sec;
            if (name.rfind("BM_voigt_on_pass_sample", 0) == 0)
                g_real.voigt_ns = sec * 1e9 / std::max(1.0, g_real.sample_calls);
            if (name.rfind("BM_voigt_as_the_pass_calls_it", 0) == 0)
                g_real.pass_voigt_ns = sec * 1e9 / std::max(1.0, g_real.sample_calls);
            if (name.rfind("BM_kross_full", 0) == 0) g_full.pass_s = sec;
            // Of repeated runs the fastest counts: on a shared machine the
            // slower ones measure the neighbours.
            auto keep_least = [](double& v, double x) {
                if (v <= 0.0 || x < v) v = x;
            };
            if (name.rfind("BM_kross_large/", 0) == 0)
                keep_least(g_large.pass_s[std::atoi(name.c_str() + std::strlen("BM_kross_large/"))], sec);
            if (name.rfind("BM_kross_large_side_by_side/", 0) == 0)
                keep_least(
                    g_large.side_s[std::atoi(name.c_str() + std::strlen("BM_kross_large_side_by_side/"))],
                    sec);
            if (name.rfind("BM_voigt_large_as_the_pass_calls_it", 0) == 0)
                keep_least(g_large.pass_voigt_ns,
                           sec * 1e9 / kSampleRepeat /
                               std::max<double>(1.0, static_cast<double>(g_large.sample.x.size())));
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_kross_realistic)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_voigt_on_pass_sample)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_voigt_as_the_pass_calls_it)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_kross_full)->Unit(benchmark::kSecond)->Iterations(1);

// Takes --large=, --large_threads= and --dump_xy= out of the arguments.
void take_large_options(int& argc, char** argv) {
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--large=", 0) == 0) {
            g_large.dir = a.substr(8);
        } else if (a.rfind("--dump_xy=", 0) == 0) {
            g_large.dump = a.substr(10);
        } else if (a.rfind("--large_threads=", 0) == 0) {
            g_large.threads.clear();
            const std::string list = a.substr(16);
            for (size_t p = 0; p < list.size();) {
                size_t q = list.find(',', p);
                if (q == std::string::npos) q = list.size();
                g_large.threads.push_back(std::max(1, std::atoi(list.substr(p, q - p).c_str())));
                p = q + 1;
            }
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
}

int main(int argc, char** argv) {
    take_large_options(argc, argv);
    if (!g_large.dir.empty()) {
        // The pass counts its evaluations for the phase report.
        ::setenv("ZELM_TIMES", "1", 1);
        if (!load_large()) return 1;
        for (int n : g_large.threads)
            benchmark::RegisterBenchmark("BM_kross_large", BM_kross_large)
                ->Arg(n)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(2.0)
                ->UseRealTime();
        for (int n : g_large.threads)
            if (n > 1)
                benchmark::RegisterBenchmark("BM_kross_large_side_by_side", BM_kross_large_side_by_side)
                    ->Arg(n)
                    ->Unit(benchmark::kMillisecond)
                    ->MinTime(2.0)
                    ->UseRealTime();
        benchmark::RegisterBenchmark("BM_voigt_large_as_the_pass_calls_it",
                                     BM_voigt_large_as_the_pass_calls_it)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
    }
    benchmark::Initialize(&argc, argv);
    Summary rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    if (g_real.pass_s > 0) {
        double eps = static_cast<double>(g_real.evaluations) / g_real.pass_s;
        std::printf(
            "\nrealistic pass: %.3f s, %lld line-layers, %lld voigt evaluations, %.3g evaluations/s\n",
            g_real.pass_s, g_real.kept, g_real.evaluations, eps);
        if (g_real.voigt_ns > 0) {
            double vt = static_cast<double>(g_real.evaluations) * g_real.voigt_ns * 1e-9;
            std::printf("voigt alone, scalar calls: %.2f ns per call, %.3f s for the pass's calls\n",
                        g_real.voigt_ns, vt);
        }
        if (g_real.pass_voigt_ns > 0) {
            double vt = static_cast<double>(g_real.evaluations) * g_real.pass_voigt_ns * 1e-9;
            std::printf(
                "voigt as the pass forms it (%.1f %% far wing): %.2f ns per point, %.3f s; outside voigt: "
                "%.1f %%\n",
                100.0 * g_real.far_share, g_real.pass_voigt_ns, vt, 100.0 * (1.0 - vt / g_real.pass_s));
        }
    }
    if (g_full.pass_s > 0) {
        std::printf("full-capacity pass: %.2f s, %lld voigt evaluations, %.3g evaluations/s\n", g_full.pass_s,
                    g_full.evaluations, static_cast<double>(g_full.evaluations) / g_full.pass_s);
    }
    if (!g_large.pass_s.empty()) {
        const double one = g_large.pass_s.count(1) ? g_large.pass_s.at(1) : 0.0;
        std::printf("\nlarge example pass (%lld voigt evaluations):\n", g_large.evaluations);
        std::printf("  threads   pass (s)   evaluations/s   speed-up   speed-up / threads   independent\n");
        for (const auto& [n, sec] : g_large.pass_s) {
            std::printf("  %7d %10.3f %15.4g", n, sec, static_cast<double>(g_large.evaluations) / sec);
            if (one > 0) {
                std::printf(" %10.2f %20.2f", one / sec, one / sec / n);
                const auto side = g_large.side_s.find(n);
                if (side != g_large.side_s.end() && side->second > 0) {
                    std::printf(" %13.2f", n * one / side->second);
                }
            }
            std::printf("\n");
        }
        if (!g_large.side_s.empty())
            std::printf(
                "  independent: n one-thread passes run at once, each on a copy of the state of its own, as "
                "a "
                "speed-up: n x (one pass alone) / (the n at once); what the machine gives n threads that "
                "share "
                "nothing\n");
        if (one > 0 && g_large.pass_voigt_ns > 0) {
            const double vt = static_cast<double>(g_large.evaluations) * g_large.pass_voigt_ns * 1e-9;
            std::printf(
                "  voigt as the pass evaluates it (%.1f %% far wing, %.1f %% near wing, the rest core): "
                "%.2f ns per point, %.3f s of the one-thread pass; outside voigt: %.1f %%\n",
                100.0 * g_large.far_share, 100.0 * g_large.near_share, g_large.pass_voigt_ns, vt,
                100.0 * (1.0 - vt / one));
        }
    }
    benchmark::Shutdown();
    return 0;
}
