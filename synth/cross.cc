// Layer optical depths, line by line: the batch bookkeeping of ifabs and
// xcontrl, and kross, which scales every stored line to every layer of the
// mass-path block and adds its Voigt-shaped optical depth into the line's
// accumulator of cross at each monochromatic point within the line's reach.
#include "cross.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "runenv.h"
#include "voigt.h"

namespace zelm {

namespace {

constexpr double c2 = 1.4387752;                // second radiation constant, cm K
constexpr double r296 = 0.0033783783783783786;  // 1 / 296 K, as used
constexpr double doppler = 3.581165292e-07;     // Doppler HWHM / (nu0 sqrt(T / mass))
constexpr double sqrtln2 = 0.8325546111576978;  // sqrt(ln 2)
constexpr double sqrtpi = 1.772453850908395;    // sqrt(pi)
constexpr double pi = 3.141592653589793;        // pi
constexpr double gridtol = 1.00000001;          // tolerance term of the grid index rule

// Lines are prepared in runs of this many stored lines per layer, so that the
// table of the run's kept lines stays in cache while its points are added.
constexpr int kRun = 2048;

// What the point loop needs of one line that adds to the current layer: the
// per-line-and-layer values, computed once.
struct Kept {
    double wlin;    // line centre used, cm-1 (pressure-shifted or not)
    double adop;    // Doppler HWHM, cm-1
    double y;       // Voigt ratio alor sqrt(ln 2) / adop
    double akzero;  // absorption coefficient per unit Voigt value, 1/(atm cm)
    double optfac;  // absorber amount of the line's gas in the layer, atm cm
    double* acc;    // row of cross of the line's accumulator (point 1 first)
    int jstart;     // first and last monochromatic point in reach, clipped
    int jstop;      //   to 1 ... nmon (1-based)
};

// Per gas slot in the current layer: the slot's accumulator and amount and
// the layer factors of its molecule.
struct SlotLayer {
    int npoint;     // accumulator, 1 ... nret + 1
    double optfac;  // amount in the layer, atm cm
    double vibfac;  // qv at 296 K over qv at the layer temperature
    double tfac;    // (296 / T) ** tdep of the slot's molecule
};

// (296 / T) ** tdlin for one layer, kept for the few distinct exponents of a
// line list (two decimals in the line files): a small table keyed by the
// exponent's bits, filled by std::pow on first use, so every value is the one
// std::pow gives.
class WidthPower {
public:
    explicit WidthPower(double r) : r_(r) {}
    double operator()(float tdlin) {
        const uint32_t bits = std::bit_cast<uint32_t>(tdlin);
        const uint32_t h = (bits ^ (bits >> 15)) & (kSize - 1);
        if (!set_[h] || key_[h] != bits) {
            key_[h] = bits;
            val_[h] = std::pow(r_, static_cast<double>(tdlin));
            set_[h] = true;
        }
        return val_[h];
    }

private:
    static constexpr uint32_t kSize = 64;
    double r_;
    uint32_t key_[kSize] = {};
    double val_[kSize] = {};
    bool set_[kSize] = {};
};

// The points a line reaches in any layer: the union of its clipped reaches
// over the layers where it adds, lo > hi when it adds in none (1-based).
struct Reach {
    int32_t lo = INT32_MAX;
    int32_t hi = INT32_MIN;
};

// prepare: steps 1 to 14 for stored lines i0 ... i1 in layer k, for the
// points jlo ... jhi.
// Given:    s the state; k the layer (1-based); i0, i1 the lines (1-based),
//           or, when lines is not null, the entries i0 ... i1 (1-based) of
//           lines, which holds lines in stored order (line - 1 each);
//           sl the slot table of the layer (index = gas slot); rows the rows
//           of cross (index = accumulator); stim296 the denominators
//           1 - exp(-c2 nu0 / 296) of the lines (index = line - 1); wpow the
//           width powers of the layer; jlo, jhi the points wanted (1 ... nmon
//           for all).
// Returned: kept, filled from entry 0 with the lines that add to the layer
//           at some point of jlo ... jhi, in stored order; the count of them;
//           index, when not null, the line of each kept entry (line - 1).
// Notes:    A line is dropped when its peak optical depth is below taumin, and
//           when its reach lies wholly outside the grid (or outside jlo ...
//           jhi). Every product and quotient is formed in the order written
//           in the line-shape formulas, so the result is the same to the bit
//           on every build. The reach limits are compared as reals before the
//           truncation, which gives the integer rule's outcome without
//           converting out-of-range values. K(0, y) never exceeds 1 (its value
//           at y = 0), so a line with akzero optfac below taumin / 2 is
//           dropped before voigt is called: its peak optical depth could not
//           reach taumin. The reach does not depend on K(0, y), so the centre
//           call is made only for lines that reach a wanted point.
int prepare(const State& s, int k, int i0, int i1, const int* lines, const SlotLayer* sl, double* const* rows,
            const double* stim296, WidthPower& wpow, int jlo, int jhi, Kept* kept, int* index = nullptr) {
    const jmix_dat_m& jm = s.jmix;
    const line_dat_m& ln = s.line;
    const double T = s.slat.t(k);
    const double pk = s.slat.p(k);
    const double r = 296.0 / T;
    const double dtinv = 1.0 / T - r296;
    const double taumin = jm.taumin;
    const double delnu = s.slat.delnu;
    const double wmon = jm.wmon;
    const double dn = jm.dn;
    const double top = static_cast<double>(jm.nmon) + 1.0;
    const bool shift = ln.ifps == 0;

    const double* azero = ln.azero.data();
    const double* st296 = ln.st296.data();
    const float* aaa = ln.aaa.data();
    const double* etwo = ln.etwo.data();
    const float* tdlin = ln.tdlin.data();
    const double* pslin = ln.pslin.data();
    const float* gmass = ln.gmass.data();
    const int16_t* lgas = ln.lgas.data();

    const int ngas = std::min(jm.ngas, MAXGAS);
    int nkept = 0;
    for (int n = i0 - 1; n < i1; ++n) {
        const int i = lines != nullptr ? lines[n] : n;
        if (lgas[i] < 1 || lgas[i] > ngas) index_fault("lgas gas slot", lgas[i], ngas);
        const SlotLayer& g = sl[lgas[i]];
        const double optfac = g.optfac;
        // No amount: the peak optical depth is 0 (or not a number), below
        // any positive taumin.
        if (!(optfac > 0.0) && taumin > 0.0) continue;

        const double nu0 = azero[i];
        const double txe = etwo[i] * c2 * dtinv;
        const double stimfc = (1.0 - std::exp(-c2 * nu0 / T)) / stim296[i];
        const double ssl = st296[i] * r * g.tfac * g.vibfac * stimfc * std::exp(-txe);
        const double alor = static_cast<double>(aaa[i]) * pk * wpow(tdlin[i]);
        const double adop = doppler * nu0 * std::sqrt(T / static_cast<double>(gmass[i]));
        const double y = alor * sqrtln2 / adop;
        const double akzero = (ssl / adop) * sqrtln2 / sqrtpi;

        if (akzero * optfac < 0.5 * taumin) continue;
        const double ofmax = optfac > 0.0 ? optfac : 0.0;

        const double dellor = std::sqrt(ofmax * ssl * alor / (taumin * pi));
        double dist = delnu;
        if (dellor > delnu) dist = dellor;

        double wlin = nu0;
        if (shift) wlin = azero[i] + pk * pslin[i];
        const double start = wlin - dist;
        const double stop = wlin + dist;
        const double fstart = (start - wmon) / dn + gridtol;
        const double fstop = (stop - wmon) / dn + gridtol;
        // int(fstop) <= 0 exactly when fstop < 1; int(fstart) > nmon exactly
        // when fstart >= nmon + 1. A reach that is not a number is dropped.
        if (!(fstop >= 1.0) || !(fstart < top)) continue;
        const int jstart = fstart < 1.0 ? 1 : static_cast<int>(fstart);
        const int jstop = fstop >= top - 1.0 ? jm.nmon : static_cast<int>(fstop);
        if (jstop < jlo || jstart > jhi) continue;

        const double optcen = akzero * voigt(0.0, y) * optfac;
        const double ocmax = optcen > 0.0 ? optcen : 0.0;
        if (ocmax < taumin) continue;

        if (index != nullptr) index[nkept] = i;
        Kept& e = kept[nkept++];
        e.wlin = wlin;
        e.adop = adop;
        e.y = y;
        e.akzero = akzero;
        e.optfac = optfac;
        e.acc = rows[g.npoint];
        e.jstart = jstart;
        e.jstop = jstop;
    }
    return nkept;
}

// Whether voigt(x, y) takes its two-point quadrature of the far wing: its own
// region test, x not below 5 and y >= 11 - 0.6875 x. Once true, it stays true
// for every larger x.
inline bool far_wing(double x, double y) {
    return !(x < 5.0) && y >= 11.0 - 0.6875 * x;
}

// The wavenumber of point j (1-based), cm-1, and x there for a line at wlin.
inline double nu_at(double wmon, double dn, int j) {
    return wmon + static_cast<double>(j - 1) * dn;
}
inline double x_at(double nu, double wlin, double adop) {
    return std::fabs(nu - wlin) * sqrtln2 / adop;
}

// One of a line's wing runs over points ja ... jb through the quadrature Q
// that voigt takes there, called directly, in a loop free of branches that
// the compiler vectorises: region3b in the far wing, region3a in the near
// wing (x >= 5 short of the far-wing test).
template <double (*Q)(double, double)>
[[gnu::always_inline]] inline void add_run(double* acc, int ja, int jb, double wmon, double dn, double wlin,
                                           double adop, double y, double akzero, double optfac) {
    for (int j = ja; j <= jb; ++j) {
        const double x = x_at(nu_at(wmon, dn, j), wlin, adop);
        const double kappa = akzero * Q(x, y);
        acc[j - 1] = acc[j - 1] + optfac * kappa;
    }
}

// Points of a line's core handed to voigt_many at once.
constexpr int kCoreBlock = 128;

// Last point of lo ... hi for which holds(j) is true (lo - 1 if none), for
// a test that is true on a first run of the points and then no more. guess
// is an estimate of the answer (any value, not a number included): the
// answer is looked for at it and its two neighbours first, by bisection
// when none of them is the end of the run.
template <class Test>
inline int last_of(int lo, int hi, Test holds, double guess) {
    // j is the answer when the test holds at j (or j is below the range) and
    // not at j + 1 (or j is the last point).
    auto is_end = [&](int j) { return (j < lo || holds(j)) && (j >= hi || !holds(j + 1)); };
    if (guess >= static_cast<double>(lo - 1) && guess <= static_cast<double>(hi)) {
        const int g = static_cast<int>(guess);
        if (is_end(g)) return g;
        if (g > lo - 1 && is_end(g - 1)) return g - 1;
        if (g < hi && is_end(g + 1)) return g + 1;
    }
    int last = lo - 1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        if (holds(mid)) {
            last = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return last;
}

// add_points: step 15 for kept lines, restricted to points jlo ... jhi.
// Given:    kept, nkept the lines in stored order; wmon, dn the grid (cm-1);
//           jlo, jhi the point range (1-based, inclusive).
// Returned: the lines' optical depths added into their rows of cross.
// Notes:    Each point of the range receives the lines in stored order, so a
//           split of 1 ... nmon into ranges, each run through every layer and
//           line in order, sums every element of cross exactly as one range
//           does. The wavenumber of a point is formed from its index alone
//           (no running sum), as the grid defines it. x falls towards the line
//           centre and rises after it, and voigt's tests are monotonic in x,
//           so on each side of the centre the points fall into runs: the far
//           wing, where voigt takes its two-point quadrature, then the near
//           wing (x >= 5), where it takes the four-point one, then the core.
//           The ends of the runs are estimated from the distances where x
//           reaches the tests' thresholds and then found exactly by
//           voigt's own tests (near the estimate, else by bisection);
//           the wing runs are summed by add_run, the core
//           through voigt. Every point gets the value voigt(x, y) would give,
//           to the bit.
[[gnu::always_inline]] inline void add_points_body(const Kept* kept, int nkept, double wmon, double dn,
                                                   int jlo, int jhi) {
    for (int n = 0; n < nkept; ++n) {
        const Kept& e = kept[n];
        const int ja = std::max(e.jstart, jlo);
        const int jb = std::min(e.jstop, jhi);
        if (ja > jb) continue;
        const double wlin = e.wlin;
        const double adop = e.adop;
        const double y = e.y;
        const double akzero = e.akzero;
        const double optfac = e.optfac;
        double* acc = e.acc;
        auto left = [&](int j) { return nu_at(wmon, dn, j) < wlin; };
        auto x_of = [&](int j) { return x_at(nu_at(wmon, dn, j), wlin, adop); };
        // Runs, from ja: far wing ja ... jl, near wing jl + 1 ... jl5 (both
        // below the centre), core jl5 + 1 ... jr5 - 1, near wing jr5 ...
        // jr - 1 and far wing jr ... jb (both at or above it).
        // Estimates of the run ends from the distances at which x reaches
        // the far-wing threshold and 5: the point index, as a real, of a
        // wavenumber nu is (nu - wmon) / dn + 1.
        const double dfar = std::max(5.0, (11.0 - y) / 0.6875) * adop / sqrtln2;
        const double dnear = 5.0 * adop / sqrtln2;
        const double c = (wlin - wmon) / dn + 1.0;
        const int jl = last_of(
            ja, jb, [&](int j) { return left(j) && far_wing(x_of(j), y); }, std::floor(c - dfar / dn));
        const int jr = 1 + last_of(
                               jl + 1, jb, [&](int j) { return !(!left(j) && far_wing(x_of(j), y)); },
                               std::ceil(c + dfar / dn) - 1.0);
        const int jl5 = last_of(
            jl + 1, jr - 1, [&](int j) { return left(j) && !(x_of(j) < 5.0); }, std::floor(c - dnear / dn));
        const int jr5 = 1 + last_of(
                                jl5 + 1, jr - 1, [&](int j) { return !(!left(j) && !(x_of(j) < 5.0)); },
                                std::ceil(c + dnear / dn) - 1.0);
        add_run<voigt_detail::region3b>(acc, ja, jl, wmon, dn, wlin, adop, y, akzero, optfac);
        add_run<voigt_detail::region3a>(acc, jl + 1, jl5, wmon, dn, wlin, adop, y, akzero, optfac);
        // The core, a block of points at a time: x of each point, then
        // voigt of the block (voigt_many), then the sums.
        for (int j0 = jl5 + 1; j0 < jr5; j0 += kCoreBlock) {
            const int m = std::min(kCoreBlock, jr5 - j0);
            double kb[kCoreBlock];
            for (int i = 0; i < m; ++i) kb[i] = x_of(j0 + i);
            voigt_many(kb, m, y, kb);
            for (int i = 0; i < m; ++i) {
                const double kappa = akzero * kb[i];
                acc[j0 + i - 1] = acc[j0 + i - 1] + optfac * kappa;
            }
        }
        add_run<voigt_detail::region3a>(acc, jr5, jr - 1, wmon, dn, wlin, adop, y, akzero, optfac);
        add_run<voigt_detail::region3b>(acc, jr, jb, wmon, dn, wlin, adop, y, akzero, optfac);
    }
}

// The point loops compiled twice: for the instruction set every x86-64
// processor has, and for processors with 256-bit vectors (AVX2), where the
// wing loops take four points per instruction. Both carry out the same IEEE
// operations on every point in the same order (neither may fuse a multiply
// and an add), so their results are the same bits; the wider form is taken
// when the processor has it and the run allows it.
void add_points_base(const Kept* kept, int nkept, double wmon, double dn, int jlo, int jhi) {
    add_points_body(kept, nkept, wmon, dn, jlo, jhi);
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] void add_points_avx2(const Kept* kept, int nkept, double wmon, double dn, int jlo,
                                             int jhi) {
    add_points_body(kept, nkept, wmon, dn, jlo, jhi);
}

bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

std::atomic<bool> g_wide{true};  // whether the 256-bit form may be taken

void add_points(const Kept* kept, int nkept, double wmon, double dn, int jlo, int jhi) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (g_wide.load(std::memory_order_relaxed) && cpu_has_avx2()) {
        add_points_avx2(kept, nkept, wmon, dn, jlo, jhi);
        return;
    }
#endif
    add_points_base(kept, nkept, wmon, dn, jlo, jhi);
}

}  // namespace

bool kross_wide_vectors(bool on) {
    return g_wide.exchange(on);
}

// ifabs: entry of the optical-depth pass for the current spectrum.
// Given:    lay1, the first layer of the mass-path block (1 in every run).
// Returned: ns3 = 10 (batch size) and ns4 = 1 (batch count); cross filled by
//           xcontrl when ns - 1 is a multiple of 10, i.e. when ns opens a batch.
void ifabs(State& s, int lay1) {
    jmix_dat_m& jm = s.jmix;
    jm.ns3 = 10;
    jm.ns4 = 1;
    if ((jm.ns - 1) % 10 == 0) xcontrl(s, lay1);
}

// xcontrl: chooses the batch of spectra that holds ns and computes it.
// Given:    lay1, the first layer of the mass-path block; ns, ns3, ns4, nspec.
// Returned: ns1, ns2, the first and last spectrum of the batch (ns2 at most
//           nspec); cross filled by kross.
// Notes:    A spectrum beyond the last batch is reported in the listing and
//           ends the run with a plain stop; it cannot happen with ns = 1.
void xcontrl(State& s, int lay1) {
    jmix_dat_m& jm = s.jmix;
    s.io.line(0, Fmt("   XCONTRL: ").i(jm.ns, 5).i(jm.ns1, 5).i(jm.ns2, 5).i(jm.ns3, 5).i(jm.ns4, 5));
    bool found = false;
    for (int b = 1; b <= jm.ns4; ++b) {
        if (jm.ns3 * b >= jm.ns) {
            jm.ns1 = jm.ns3 * (b - 1) + 1;
            jm.ns2 = jm.ns3 * b;
            found = true;
            break;
        }
    }
    if (!found) {
        s.io.line(6, " ABORT--XCONTRL-# SPECTRA REQUESTED EXCEEDS");
        stop();
    }
    jm.ns2 = std::min(jm.ns2, jm.nspec);
    s.io.line(0, Fmt("    Call KROSS:")
                     .i(jm.ns, 5)
                     .i(jm.ns1, 5)
                     .i(jm.ns2, 5)
                     .i(jm.ns3, 5)
                     .i(jm.ns4, 5)
                     .i(jm.nspec, 5));
    kross(s, lay1);
}

namespace {

// What every share of the pass needs: the rows of cross, the accumulator
// bookkeeping and the per-line denominators, fixed before the layer loop.
struct Pass {
    double* rows[NACC + 1] = {};      // row of cross of accumulator a (1-based)
    int ksmax[MAXNRET + 1] = {};      // first layer of retrieval gas j's own accumulator
    int first_ret[MAXGAS + 1] = {};   // first retrieval gas of gas slot g, 0 for none
    const double* stim296 = nullptr;  // 1 - exp(-c2 nu0 / 296) of line i (index i - 1)
    int n1 = 1;                       // accumulator of everything else, nret + 1
    int ngas = 0;                     // gas slots
    int nlay = 0;                     // layers of the mass-path block
};

// The slot table of layer k: per gas slot its accumulator and amount and
// the layer factors of its molecule.
void layer_slots(const State& s, const Pass& p, int k, SlotLayer* sl) {
    const jmix_dat_m& jm = s.jmix;
    const slat_dat_m& sa = s.slat;
    const double r = 296.0 / sa.t(k);
    for (int g = 1; g <= p.ngas; ++g) {
        SlotLayer& e = sl[g];
        const int j = p.first_ret[g];
        if (j >= 1) {
            e.npoint = k < p.ksmax[j] ? p.n1 : j;
            e.optfac = sa.xorg(j, k) * jm.ccc(k);
        } else {
            e.npoint = p.n1;
            e.optfac = sa.xgas(g, k) * jm.ccc(k);
        }
        e.vibfac = s.vibfn.qv(g, jm.kmax + 1) / s.vibfn.qv(g, k);
        e.tfac = std::pow(r, s.molec.tdep(jm.icode(g)));
    }
}

// share: the layer and line loops of the pass for points jlo ... jhi.
// Given:    p, the pass; jlo, jhi (1-based, inclusive; empty when jlo > jhi);
//           lines null for every stored line, or the nlines lines (line - 1
//           each, in stored order) that reach jlo ... jhi in some layer;
//           progress, whether this share writes the layer numbers.
// Returned: the optical depths of every line of every layer added into
//           cross at points jlo ... jhi; with times_on(), the Voigt
//           evaluations of the lines and layers whose reach begins in jlo ...
//           jhi (jstop - jstart + 1 points and the centre each), so that the
//           shares of a split of the grid count every line and layer once
//           (else 0).
// Notes:    Layers run 1 ... nlay, lines in stored order within each layer,
//           exactly as on one thread: a point receives its terms in the same
//           order whichever share it belongs to.
long long share(State& s, const Pass& p, int jlo, int jhi, const int* lines, int nlines, bool progress) {
    const jmix_dat_m& jm = s.jmix;
    const int nmax = lines != nullptr ? nlines : s.slat.nmax;
    std::vector<Kept> kept(kRun);
    SlotLayer sl[MAXGAS + 1] = {};
    long long count = 0;
    const bool counting = times_on();
    for (int k = 1; k <= p.nlay; ++k) {
        if (progress) s.io.put(0, fmt_i(k, 3));
        layer_slots(s, p, k, sl);
        WidthPower wpow(296.0 / s.slat.t(k));
        for (int i0 = 1; i0 <= nmax; i0 += kRun) {
            const int i1 = std::min(nmax, i0 + kRun - 1);
            const int nkept =
                prepare(s, k, i0, i1, lines, sl, p.rows, p.stim296, wpow, jlo, jhi, kept.data());
            add_points(kept.data(), nkept, jm.wmon, jm.dn, jlo, jhi);
            for (int n = 0; counting && n < nkept; ++n) {
                const Kept& e = kept[static_cast<size_t>(n)];
                if (e.jstart >= jlo) count += e.jstop - e.jstart + 2;
            }
        }
    }
    return count;
}

// share_kept: as share, from the kept entries a split holds (see Split).
long long share_kept(State& s, const Pass& p, int jlo, int jhi, const std::vector<std::vector<Kept>>& store,
                     const std::vector<std::vector<size_t>>& layer_end, bool progress) {
    const jmix_dat_m& jm = s.jmix;
    long long count = 0;
    const bool counting = times_on();
    for (int k = 1; k <= p.nlay; ++k) {
        if (progress) s.io.put(0, fmt_i(k, 3));
        for (size_t t = 0; t < store.size(); ++t) {
            const size_t b = layer_end[t][static_cast<size_t>(k) - 1];
            const size_t e = layer_end[t][static_cast<size_t>(k)];
            const Kept* kept = store[t].data() + b;
            const int nkept = static_cast<int>(e - b);
            add_points(kept, nkept, jm.wmon, jm.dn, jlo, jhi);
            for (int n = 0; counting && n < nkept; ++n)
                if (kept[n].jstart >= jlo && kept[n].jstart <= jhi)
                    count += kept[n].jstop - kept[n].jstart + 2;
        }
    }
    return count;
}

// Estimated cost of one point, by the method voigt takes there, in units of
// a point of the far wing (two-point quadrature in a vectorised loop): the
// four-point quadrature of the near wing (also vectorised), the continued
// fraction or quadratures of the core (x < 5) for y > 1, its series for
// y <= 1; and of each line and layer that adds (its values, the centre call
// and the ends of its runs), placed at the line centre. Measured on the
// pass; only the balance of the threads depends on them, never a result.
constexpr long long kCostFar = 1;
constexpr long long kCostNear = 2;
constexpr long long kCostCore = 8;
constexpr long long kCostCoreSeries = 25;
constexpr long long kCostLine = 150;

// range_ends: how the work of the pass is cut into ranges for nt threads,
// which take the ranges in order, each the next one as it becomes free:
// every range takes 1 / (2 nt) of the work left, until that falls below
// 1 / (32 nt) of the whole, and the rest goes in ranges of that size. The
// last ranges are small, so a thread that runs slower (or a range whose work
// was misjudged) holds up the pass by little, and there are few ranges in
// all (about 60 for 8 threads). Returned: the share of the whole work at
// which each range ends, the last 1; at most nmon ranges.
std::vector<double> range_ends(int nt, int nmon) {
    std::vector<double> ends;
    const double step = 1.0 / (2.0 * nt);
    const double least = 1.0 / (32.0 * nt);
    double left = 1.0;
    while (left * step >= least && static_cast<int>(ends.size()) < nmon - 1) {
        left -= left * step;
        ends.push_back(1.0 - left);
    }
    while (left > least && static_cast<int>(ends.size()) < nmon - 1) {
        left -= least;
        ends.push_back(1.0 - left);
    }
    ends.push_back(1.0);
    return ends;
}

// Kept entries the first run of a split may keep for the ranges, at most
// (64 bytes each): beyond this the ranges form their own.
std::atomic<size_t> g_store_max{size_t{1} << 17};

// The split of the grid into ranges and the lines of each range.
struct Split {
    std::vector<int> bounds;  // range r is points bounds[r] + 1 ... bounds[r + 1]
    std::vector<int> first;   // lines of range r: lines[first[r]] ... lines[first[r + 1] - 1]
    std::vector<int> lines;   // (line - 1 each, in stored order); both empty: every line
    // The kept entries of every layer, when they fit in g_store_max: per slice
    // t of the lines, layer after layer, layer k being entries
    // layer_end[t][k - 1] ... layer_end[t][k] - 1; empty when not kept.
    std::vector<std::vector<Kept>> store;
    std::vector<std::vector<size_t>> layer_end;
};

// spread: the points of the grid cut into contiguous ranges by their
// estimated work, and the lines that reach each range.
// Given:    p, the pass; nt >= 2 threads; ends, the shares of the whole work
//           at which ranges 1 ... nr end (rising, the last 1; see
//           range_ends).
// Returned: bounds[0 ... nr] with bounds[0] = 0, bounds[nr] = nmon; the
//           lines of each range.
// Notes:    A first run over every layer and line (the lines dealt out to the
//           nt threads in contiguous slices) keeps the lines that add, notes
//           the union of each line's reaches and marks the reaches on a
//           difference array of the points, each point weighted by the
//           method voigt will take there. A range's lines are those whose
//           union of reaches meets it, in stored order. Without any work the
//           ranges are of equal length; if the first run fails (it cannot
//           allocate) they are too, and the lists are left empty (every
//           range then takes every line).
Split spread(const State& s, const Pass& p, int nt, const std::vector<double>& ends) {
    const int nr = static_cast<int>(ends.size());
    const jmix_dat_m& jm = s.jmix;
    const int nmon = jm.nmon;
    const int nmax = s.slat.nmax;
    Split sp;
    sp.bounds.assign(static_cast<size_t>(nr) + 1, nmon);
    sp.bounds[0] = 0;
    std::vector<std::atomic<long long>> diff(static_cast<size_t>(nmon) + 2);
    std::vector<Reach> reach(static_cast<size_t>(std::max(nmax, 0)));
    std::atomic<bool> failed{false};
    std::atomic<bool> no_store{false};
    sp.store.resize(static_cast<size_t>(nt));
    sp.layer_end.resize(static_cast<size_t>(nt));
    const size_t cap = g_store_max.load() / static_cast<size_t>(nt);
    // Adds w to points a ... b (reals) of the difference array, clipped to
    // ja ... jb.
    auto add = [&](double a, double b, int ja, int jb, long long w) {
        const int lo = a <= static_cast<double>(ja) ? ja : static_cast<int>(std::ceil(a));
        const int hi = b >= static_cast<double>(jb) ? jb : static_cast<int>(std::floor(b));
        if (!(lo <= hi)) return;
        diff[static_cast<size_t>(lo)].fetch_add(w, std::memory_order_relaxed);
        diff[static_cast<size_t>(hi) + 1].fetch_sub(w, std::memory_order_relaxed);
    };
    run_threads(nt, [&](int t) {
        try {
            const int first = 1 + static_cast<int>(static_cast<long long>(nmax) * t / nt);
            const int last = static_cast<int>(static_cast<long long>(nmax) * (t + 1) / nt);
            std::vector<Kept> kept(kRun);
            std::vector<int> index(kRun);
            std::vector<Kept>& store = sp.store[static_cast<size_t>(t)];
            std::vector<size_t>& layer_end = sp.layer_end[static_cast<size_t>(t)];
            store.reserve(cap);
            layer_end.reserve(static_cast<size_t>(p.nlay) + 1);
            layer_end.push_back(0);
            SlotLayer sl[MAXGAS + 1] = {};
            for (int k = 1; k <= p.nlay; ++k) {
                layer_slots(s, p, k, sl);
                WidthPower wpow(296.0 / s.slat.t(k));
                for (int i0 = first; i0 <= last; i0 += kRun) {
                    const int i1 = std::min(last, i0 + kRun - 1);
                    const int nkept = prepare(s, k, i0, i1, nullptr, sl, p.rows, p.stim296, wpow, 1, nmon,
                                              kept.data(), index.data());
                    if (store.size() + static_cast<size_t>(nkept) > cap) no_store = true;
                    if (!no_store.load(std::memory_order_relaxed))
                        store.insert(store.end(), kept.begin(), kept.begin() + nkept);
                    for (int n = 0; n < nkept; ++n) {
                        const Kept& e = kept[static_cast<size_t>(n)];
                        Reach& r = reach[static_cast<size_t>(index[static_cast<size_t>(n)])];
                        r.lo = std::min(r.lo, e.jstart);
                        r.hi = std::max(r.hi, e.jstop);
                        // Point index (real) of wavenumber wlin -+ d.
                        const double c = (e.wlin - jm.wmon) / jm.dn + 1.0;
                        const double unit = e.adop / sqrtln2 / jm.dn;  // points per unit of x
                        const double xfar = std::max(5.0, (11.0 - e.y) / 0.6875);
                        add(static_cast<double>(e.jstart), static_cast<double>(e.jstop), e.jstart, e.jstop,
                            kCostFar);
                        add(c - xfar * unit, c + xfar * unit, e.jstart, e.jstop, kCostNear - kCostFar);
                        add(c - 5.0 * unit, c + 5.0 * unit, e.jstart, e.jstop,
                            (e.y > 1.0 ? kCostCore : kCostCoreSeries) - kCostNear);
                        const double centre = std::floor(c + 0.5);
                        add(centre, centre, e.jstart, e.jstop, kCostLine);
                    }
                }
                layer_end.push_back(store.size());
            }
        } catch (...) {
            failed = true;
        }
    });
    long long total = 0, run = 0;
    if (!failed) {
        for (int j = 1; j <= nmon; ++j) {
            run += diff[static_cast<size_t>(j)].load(std::memory_order_relaxed);
            total += run;
        }
    }
    if (failed || total <= 0) {
        for (int r = 1; r < nr; ++r)
            sp.bounds[static_cast<size_t>(r)] =
                static_cast<int>(static_cast<double>(nmon) * ends[static_cast<size_t>(r) - 1]);
    } else {
        // Cut where the running work first reaches the share ends[r - 1] of
        // the total.
        long long cum = 0;
        run = 0;
        int r = 1;
        for (int j = 1; j <= nmon && r < nr; ++j) {
            run += diff[static_cast<size_t>(j)].load(std::memory_order_relaxed);
            cum += run;
            while (r < nr &&
                   static_cast<double>(cum) >= static_cast<double>(total) * ends[static_cast<size_t>(r) - 1])
                sp.bounds[static_cast<size_t>(r++)] = j;
        }
    }
    if (failed || no_store) {
        sp.store.clear();
        sp.layer_end.clear();
    }
    if (failed) return sp;
    // The lines of each range: counted, then placed, each line in the
    // ranges from the one holding its first point to the one holding its
    // last, lines in stored order.
    diff = std::vector<std::atomic<long long>>();
    try {
        auto range_of = [&](int j) {
            return static_cast<int>(std::upper_bound(sp.bounds.begin() + 1, sp.bounds.end(), j - 1) -
                                    (sp.bounds.begin() + 1));
        };
        std::vector<int> first(static_cast<size_t>(nr) + 1, 0);
        for (const Reach& r : reach)
            if (r.lo <= r.hi)
                for (int q = range_of(r.lo); q <= range_of(r.hi); ++q) ++first[static_cast<size_t>(q) + 1];
        for (int q = 0; q < nr; ++q) first[static_cast<size_t>(q) + 1] += first[static_cast<size_t>(q)];
        std::vector<int> lines(static_cast<size_t>(first[static_cast<size_t>(nr)]));
        std::vector<int> fill(first.begin(), first.end() - 1);
        for (int i = 0; i < nmax; ++i) {
            const Reach& r = reach[static_cast<size_t>(i)];
            if (r.lo <= r.hi)
                for (int q = range_of(r.lo); q <= range_of(r.hi); ++q)
                    lines[static_cast<size_t>(fill[static_cast<size_t>(q)]++)] = i;
        }
        sp.first = std::move(first);
        sp.lines = std::move(lines);
    } catch (const std::bad_alloc&) {
        sp.first.clear();
        sp.lines.clear();
    }
    return sp;
}

}  // namespace

size_t kross_kept_limit(size_t entries) {
    return g_store_max.exchange(entries);
}

// kross: the monochromatic optical depths of the mass-path block.
// Given:    lay1, the first layer from which a retrieval gas has its own
//           accumulator; the grid (wmon, dn, nmon, cm-1), the layers (t in K,
//           p in atm, ccc in atm cm, kztan of them), the mixing ratios (xgas,
//           xorg), the retrieval gases (nret, iret), the stored lines (nmax),
//           qv, tdep, delnu (cm-1), ifps and taumin.
// Returned: cross(a, j), a = 1 ... nret + 1, j = 1 ... nmon: the optical depth
//           of the whole path, accumulator j <= nret for retrieval gas j from
//           layer lay1 on, nret + 1 for everything else.
// Notes:    Layers run 1 ... kztan, lines in stored order within each layer.
//           The accumulator and amount depend only on the gas slot and the
//           layer, and so do vibfac and (296/T)**tdep; they are formed once per
//           layer. Pressure shifts apply with ifps = 0 only; any other value
//           leaves the centre at azero. The one spectrum of the run is the
//           batch: cross has room for no other. Progress goes to the error
//           stream.
//           With the run's threads (threads()) the grid is cut into
//           contiguous ranges of points by their estimated work (range_ends),
//           each thread takes the next range as it becomes free and runs the
//           whole layer and line loops over it: every element of cross is
//           summed in exactly the order of one thread, so the result is the
//           same to the bit. The per-line-and-layer values are formed once,
//           by the run that estimates the work, and kept for the ranges while
//           they fit in kross_kept_limit entries. The first range writes the
//           progress, which is therefore unchanged too.
void kross(State& s, int lay1) {
    jmix_dat_m& jm = s.jmix;
    slat_dat_m& sa = s.slat;
    const int n = jm.ns2 - jm.ns1 + 1;
    const int nret = jm.nret;
    const int n1 = nret + 1;
    const int nmon = jm.nmon;
    s.io.line(0, Fmt("    KROSS: n, n1, nret, nmon : ").i(n, 5).i(n1, 5).i(nret, 5).i(nmon, 5));
    if (n > 1) stop("KROSS: a batch of more than one spectrum; cross holds one");

    Pass p;
    p.n1 = n1;
    for (int a = 1; a <= n1; ++a) p.rows[a] = s.cross.row(a);
    if (n == 1)
        for (int a = 1; a <= n1; ++a) std::fill(p.rows[a], p.rows[a] + nmon, 0.0);

    for (int j = 1; j <= nret; ++j) p.ksmax[j] = lay1;
    for (int j = nret; j >= 1; --j) {
        const int slot = sa.iret(j);
        if (slot >= 1 && slot <= MAXGAS) p.first_ret[slot] = j;
    }

    // The stimulated-emission denominator at 296 K depends on the line alone.
    std::vector<double> stim296(static_cast<size_t>(std::max(sa.nmax, 0)));
    for (int i = 0; i < sa.nmax; ++i)
        stim296[static_cast<size_t>(i)] = 1.0 - std::exp(-c2 * s.line.azero.data()[i] / 296.0);
    p.stim296 = stim296.data();
    p.ngas = std::clamp(jm.ngas, 0, MAXGAS);
    p.nlay = jm.kztan;

    long long count = 0;
    s.io.put(0, "     Layer : ");
    const int nt = n < 1 ? 1 : std::clamp(threads(), 1, std::max(nmon, 1));
    if (n < 1) {
        for (int k = 1; k <= p.nlay; ++k) s.io.put(0, fmt_i(k, 3));
    } else if (nt == 1) {
        count = share(s, p, 1, nmon, nullptr, 0, true);
    } else {
        const std::vector<double> ends = range_ends(nt, nmon);
        const int nr = static_cast<int>(ends.size());
        const Split sp = spread(s, p, nt, ends);
        std::vector<long long> counts(static_cast<size_t>(nt));
        std::atomic<int> next{0};
        run_threads(nt, [&](int t) {
            long long c = 0;
            for (int r = next.fetch_add(1); r < nr; r = next.fetch_add(1)) {
                const size_t u = static_cast<size_t>(r);
                if (!sp.store.empty()) {
                    c += share_kept(s, p, sp.bounds[u] + 1, sp.bounds[u + 1], sp.store, sp.layer_end, r == 0);
                } else if (sp.first.empty()) {
                    c += share(s, p, sp.bounds[u] + 1, sp.bounds[u + 1], nullptr, 0, r == 0);
                } else {
                    const int f = sp.first[u];
                    c += share(s, p, sp.bounds[u] + 1, sp.bounds[u + 1], sp.lines.data() + f,
                               sp.first[u + 1] - f, r == 0);
                }
            }
            counts[static_cast<size_t>(t)] = c;
        });
        for (long long c : counts) count += c;
    }
    if (times_on()) run_times().voigt += count;
    s.io.endl(0);
    s.io.line(0, "");
}

}  // namespace zelm
