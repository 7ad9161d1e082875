// Speed of voigt, ns per call, per region, on line cores, on far wings and on
// a mix shaped like the optical-depth pass, beside two yardsticks on the same
// inputs: libcerf's voigt and Humlicek's W4 rational approximation (1982).
// With --mix_file=FILE (x, y pairs of doubles, as kross_bench --dump_xy
// writes them from a real run) the set "large_mix" holds those calls, in the
// pass's order. A summary of the ratios against both targets closes the run.
#include <benchmark/benchmark.h>
#include <cerf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "voigt.h"

namespace {

// --- Yardsticks --------------------------------------------------------------

// libcerf's voigt(x, sigma, gamma) is the normalised profile
// Re w((x + i gamma) / (sigma sqrt 2)) / (sigma sqrt(2 pi)). Our K(x, y) is
// Re w(x + iy), so with sigma = 1/sqrt 2, gamma = y:
// K(x, y) = sqrt(pi) * voigt(x, 1/sqrt 2, y). Checked in check_setup().
const double kSqrtPi = std::sqrt(std::acos(-1.0));
const double kSigma = std::sqrt(0.5);

double cerf_k(double x, double y) {
    return kSqrtPi * ::voigt(x, kSigma, y);
}

struct Cx {
    double re, im;
};
inline Cx operator+(double a, Cx b) {
    return {a + b.re, b.im};
}
inline Cx operator-(double a, Cx b) {
    return {a - b.re, -b.im};
}
inline Cx operator*(double a, Cx b) {
    return {a * b.re, a * b.im};
}
inline Cx operator*(Cx a, Cx b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline double re_div(Cx n, Cx d) {
    return (n.re * d.re + n.im * d.im) / (d.re * d.re + d.im * d.im);
}

// Re w(x + iy) by Humlicek's W4 (J. Humlicek, JQSRT 27, 437, 1982), written
// from the published four-region formula in t = y - ix, s = |x| + y; complex
// arithmetic spelled out, one real division per region.
double w4(double x, double y) {
    const Cx t{y, -x};
    const double s = std::fabs(x) + y;
    if (s >= 15.0) {
        const Cx u = t * t;
        return re_div(0.5641896 * t, 0.5 + u);
    }
    if (s >= 5.5) {
        const Cx u = t * t;
        return re_div(t * (1.410474 + 0.5641896 * u), 0.75 + u * (3.0 + u));
    }
    if (y >= 0.195 * std::fabs(x) - 0.176) {
        const Cx n = 16.4955 + t * (20.20933 + t * (11.96482 + t * (3.778987 + 0.5642236 * t)));
        const Cx d = 16.4955 + t * (38.82363 + t * (39.27121 + t * (21.69274 + t * (6.699398 + t))));
        return re_div(n, d);
    }
    const Cx u = t * t;
    const Cx n =
        t *
        (36183.31 -
         u * (3321.9905 - u * (1540.787 - u * (219.0313 - u * (35.76683 - u * (1.320522 - 0.56419 * u))))));
    const Cx d = 32066.6 -
                 u * (24322.84 -
                      u * (9022.228 - u * (2186.181 - u * (364.2191 - u * (61.57037 - u * (1.841439 - u))))));
    return std::exp(u.re) * std::cos(u.im) - re_div(n, d);
}

double zelm_k(double x, double y) {
    return zelm::voigt(x, y);
}

// voigt through a call that is never inlined, to show what inlining saves.
[[gnu::noinline]] double zelm_k_call(double x, double y) {
    return zelm::voigt(x, y);
}

// --- Input sets --------------------------------------------------------------

struct Set {
    std::string name;
    std::vector<double> x, y;
};

// Which method voigt takes at (x, y), as an index: voigt's own region tests.
enum Region { kI, kII, kIIIA, kIIIB };

Region region_of(double x, double y) {
    return static_cast<Region>(static_cast<int>(zelm::voigt_region(x, y)));
}

constexpr std::size_t kPoints = 4096;

// kPoints random points with x uniform in [x0, x1), log10 y uniform in
// [ly0, ly1), optionally only those of one region.
Set random_set(const std::string& name, double x0, double x1, double ly0, double ly1, int only = -1) {
    std::mt19937_64 gen(std::hash<std::string>{}(name));
    std::uniform_real_distribution<double> ux(x0, x1), uly(ly0, ly1);
    Set s{name, {}, {}};
    while (s.x.size() < kPoints) {
        const double x = ux(gen), y = std::pow(10.0, uly(gen));
        if (only >= 0 && region_of(x, y) != only) continue;
        s.x.push_back(x);
        s.y.push_back(y);
    }
    return s;
}

// Like the optical-depth pass: for each of 16 lines, y log-uniform in
// [0.005, 15] (upper stratosphere to the ground for a mid-infrared line), the
// grid points out to 200 in x on both sides of a centre placed at random
// between two grid points, at a step of 0.2 in x; in grid order, as the pass
// calls voigt. 2.5 % of the calls fall in the core x < 5.
Set mix_set(bool shuffled) {
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> uly(std::log10(0.005), std::log10(15.0)), uoff(0.0, 0.2);
    Set s{shuffled ? "mix_shuffled" : "mix", {}, {}};
    for (int line = 0; line < 16; ++line) {
        const double y = std::pow(10.0, uly(gen)), off = uoff(gen);
        for (int j = -1000; j < 1000; ++j) {
            s.x.push_back(std::fabs(0.2 * j + off));
            s.y.push_back(y);
        }
    }
    if (shuffled) {
        std::vector<std::size_t> idx(s.x.size());
        for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
        std::shuffle(idx.begin(), idx.end(), gen);
        Set t{s.name, {}, {}};
        for (std::size_t i : idx) {
            t.x.push_back(s.x[i]);
            t.y.push_back(s.y[i]);
        }
        return t;
    }
    return s;
}

std::vector<Set> make_sets() {
    std::vector<Set> sets;
    sets.push_back(random_set("region_I", 0.0, 5.0, -3.0, 0.0, kI));
    sets.push_back(random_set("region_II", 0.0, 4.81, 0.0, std::log10(3.6), kII));
    sets.push_back(random_set("region_IIIA", 0.0, 16.0, -3.0, std::log10(11.0), kIIIA));
    sets.push_back(random_set("region_IIIB", 0.0, 500.0, -3.0, 1.0, kIIIB));
    sets.push_back(random_set("cores", 0.0, 5.0, -3.0, 1.0));  // x < 5
    sets.push_back(random_set("wings", 5.0, 500.0, -3.0, 1.0));
    sets.push_back(mix_set(false));
    sets.push_back(mix_set(true));
    return sets;
}

// --- Set-up checks -----------------------------------------------------------

double rel(double a, double b) {
    return std::fabs(a / b - 1.0);
}

// Verifies the libcerf conversion against closed forms and re_w_of_z, and
// W4 and voigt against libcerf on every set; prints the deviations.
bool check_setup(const std::vector<Set>& sets) {
    double worst = 0.0;
    for (double x : {0.0, 0.5, 1.0, 2.0, 3.0}) worst = std::max(worst, rel(cerf_k(x, 0.0), std::exp(-x * x)));
    for (double y : {0.01, 0.5, 1.0, 3.0, 10.0})
        worst = std::max(worst, rel(cerf_k(0.0, y), std::exp(y * y) * std::erfc(y)));
    for (double x : {0.3, 2.0, 7.0, 40.0})
        for (double y : {0.01, 1.0, 5.0}) worst = std::max(worst, rel(cerf_k(x, y), re_w_of_z(x, y)));
    std::printf("libcerf: sqrt(pi) voigt(x, 1/sqrt 2, y) against exp(-x^2), exp(y^2) erfc(y), Re w: %.1e\n",
                worst);
    bool ok = worst < 1e-12;
    std::printf("%-13s %-26s %-26s\n", "set", "W4 rel. dev. from libcerf", "voigt rel. dev. from libcerf");
    for (const Set& s : sets) {
        double dw4 = 0.0, dz = 0.0;
        for (std::size_t i = 0; i < s.x.size(); ++i) {
            const double ref = cerf_k(s.x[i], s.y[i]);
            dw4 = std::max(dw4, rel(w4(s.x[i], s.y[i]), ref));
            dz = std::max(dz, rel(zelm::voigt(s.x[i], s.y[i]), ref));
        }
        std::printf("%-13s %-26.1e %-26.1e\n", s.name.c_str(), dw4, dz);
        // Both approximations are good to about 1e-4 relative for y >= 1e-3;
        // a transcription slip in W4's coefficients shows far above that.
        ok = ok && dw4 < 1e-3 && dz < 1e-3;
    }
    if (!ok) std::fprintf(stderr, "voigt_bench: set-up check failed\n");
    return ok;
}

// --- Running and summary -----------------------------------------------------

template <double (*F)(double, double)>
void run(benchmark::State& state, const Set* s) {
    const std::size_t n = s->x.size();
    const double* x = s->x.data();
    const double* y = s->y.data();
    for (auto _ : state) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += F(x[i], y[i]);
        benchmark::DoNotOptimize(sum);
    }
    const double calls = static_cast<double>(state.iterations()) * static_cast<double>(n);
    // Seconds per call; the summary reads it back in ns.
    state.counters["per_call"] =
        benchmark::Counter(calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Keeps the ns per call of each run for the summary.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("per_call");
            if (it == r.counters.end() || r.error_occurred) continue;
            // With repetitions keep the median; without, the single run.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            const std::string key = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate || !ns.count(key)) ns[key] = it->second.value * 1e9;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void summary(const std::vector<Set>& sets, const Collector& c) {
    auto get = [&](const std::string& impl, const std::string& set) {
        auto it = c.ns.find(impl + "/" + set);
        return it == c.ns.end() ? std::nan("") : it->second;
    };
    std::printf("\nns per call       voigt  (call)   libcerf       W4   libcerf/voigt  W4/voigt\n");
    for (const Set& s : sets) {
        const double z = get("voigt", s.name), zc = get("voigt_call", s.name);
        const double cf = get("libcerf", s.name), h = get("W4", s.name);
        std::printf("%-13s %9.2f %7.2f %9.2f %8.2f %12.1f %11.2f\n", s.name.c_str(), z, zc, cf, h, cf / z,
                    h / z);
    }
    // The realistic mix: the large example's calls when given, else the
    // pass-shaped one.
    const std::string mix_set = c.ns.count("voigt/large_mix") ? "large_mix" : "mix";
    const double mix = get("voigt", mix_set), mix_cerf = get("libcerf", mix_set);
    const double wings = get("voigt", "wings"), wings_w4 = get("W4", "wings");
    std::printf("\ntarget mix:   voigt <= libcerf / 8 (%s): %.2f ns vs %.2f ns: %s\n", mix_set.c_str(), mix,
                mix_cerf / 8.0, mix <= mix_cerf / 8.0 ? "met" : "NOT met");
    std::printf("target wings: voigt <= W4:          %.2f ns vs %.2f ns: %s\n", wings, wings_w4,
                wings <= wings_w4 ? "met" : "NOT met");
}

// The (x, y) pairs of a file written by kross_bench --dump_xy, as a set;
// empty when the file cannot be read.
Set file_set(const std::string& path) {
    Set s{"large_mix", {}, {}};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return s;
    double xy[2];
    while (std::fread(xy, sizeof xy, 1, f) == 1) {
        if (!(xy[0] >= 0.0) || !(xy[1] >= 0.0)) continue;
        s.x.push_back(xy[0]);
        s.y.push_back(xy[1]);
    }
    std::fclose(f);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Set> sets = make_sets();
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--mix_file=", 0) == 0) {
            Set f = file_set(a.substr(11));
            if (f.x.empty()) {
                std::fprintf(stderr, "voigt_bench: no (x, y) pairs in %s\n", a.substr(11).c_str());
                return 1;
            }
            sets.push_back(std::move(f));
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    for (const Set& s : sets) {
        int count[4] = {};
        for (std::size_t i = 0; i < s.x.size(); ++i) ++count[region_of(s.x[i], s.y[i])];
        const double n = static_cast<double>(s.x.size()) / 100.0;
        std::printf("%-13s %6zu points: I %5.1f %%  II %5.1f %%  IIIA %5.1f %%  IIIB %5.1f %%\n",
                    s.name.c_str(), s.x.size(), count[kI] / n, count[kII] / n, count[kIIIA] / n,
                    count[kIIIB] / n);
    }
    if (!check_setup(sets)) return 1;
    for (const Set& s : sets) {
        benchmark::RegisterBenchmark(("voigt/" + s.name).c_str(), run<zelm_k>, &s);
        benchmark::RegisterBenchmark(("voigt_call/" + s.name).c_str(), run<zelm_k_call>, &s);
        benchmark::RegisterBenchmark(("libcerf/" + s.name).c_str(), run<cerf_k>, &s);
        benchmark::RegisterBenchmark(("W4/" + s.name).c_str(), run<w4>, &s);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    summary(sets, collector);
    return 0;
}
