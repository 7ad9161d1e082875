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

// prepare: steps 1 to 14 for stored lines i0 ... i1 in layer k.
// Given:    s the state; k the layer (1-based); i0, i1 the lines (1-based);
//           sl the slot table of the layer (index = gas slot); rows the rows
//           of cross (index = accumulator); stim296 the denominators
//           1 - exp(-c2 nu0 / 296) of the lines (index = line - 1); wpow the
//           width powers of the layer.
// Returned: kept, filled from entry 0 with the lines that add to the layer,
//           in stored order; the count of them.
// Notes:    A line is dropped when its peak optical depth is below taumin, and
//           when its reach lies wholly outside the grid. Every product and
//           quotient is formed in the order written in the line-shape formulas,
//           so the result is the same to the bit on every build. The reach
//           limits are compared as reals before the truncation, which gives the
//           integer rule's outcome without converting out-of-range values.
//           K(0, y) never exceeds 1 (its value at y = 0), so a line with
//           akzero optfac below taumin / 2 is dropped before voigt is called:
//           its peak optical depth could not reach taumin.
int prepare(const State& s, int k, int i0, int i1, const SlotLayer* sl, double* const* rows,
            const double* stim296, WidthPower& wpow, Kept* kept) {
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
    for (int i = i0 - 1; i < i1; ++i) {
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
        const double optcen = akzero * voigt(0.0, y) * optfac;
        const double ocmax = optcen > 0.0 ? optcen : 0.0;
        const double ofmax = optfac > 0.0 ? optfac : 0.0;
        if (ocmax < taumin) continue;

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

        Kept& e = kept[nkept++];
        e.wlin = wlin;
        e.adop = adop;
        e.y = y;
        e.akzero = akzero;
        e.optfac = optfac;
        e.acc = rows[g.npoint];
        e.jstart = fstart < 1.0 ? 1 : static_cast<int>(fstart);
        e.jstop = fstop >= top - 1.0 ? jm.nmon : static_cast<int>(fstop);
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

// One line's far wing over points ja ... jb: voigt's two-point quadrature,
// called directly, in a loop free of branches that the compiler vectorises.
inline void add_wing(double* acc, int ja, int jb, double wmon, double dn, double wlin, double adop, double y,
                     double akzero, double optfac) {
    for (int j = ja; j <= jb; ++j) {
        const double x = x_at(nu_at(wmon, dn, j), wlin, adop);
        const double kappa = akzero * voigt_detail::region3b(x, y);
        acc[j - 1] = acc[j - 1] + optfac * kappa;
    }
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
//           centre and rises after it, so the points where voigt takes its far
//           wing quadrature are a run at each end of the reach; the ends of
//           the runs are found by bisection on voigt's own test, the runs are
//           summed by add_wing and the core between them through voigt. Every
//           point gets the value voigt(x, y) would give, to the bit.
void add_points(const Kept* kept, int nkept, double wmon, double dn, int jlo, int jhi) {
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
        // Last point below the centre in the far wing (ja - 1: none), and
        // first point at or above it in the far wing (jb + 1: none).
        int jl = ja - 1;
        for (int lo = ja, hi = jb; lo <= hi;) {
            const int mid = lo + (hi - lo) / 2;
            const double nu = nu_at(wmon, dn, mid);
            if (nu < wlin && far_wing(x_at(nu, wlin, adop), y)) {
                jl = mid;
                lo = mid + 1;
            } else {
                hi = mid - 1;
            }
        }
        int jr = jb + 1;
        for (int lo = jl + 1, hi = jb; lo <= hi;) {
            const int mid = lo + (hi - lo) / 2;
            const double nu = nu_at(wmon, dn, mid);
            if (!(nu < wlin) && far_wing(x_at(nu, wlin, adop), y)) {
                jr = mid;
                hi = mid - 1;
            } else {
                lo = mid + 1;
            }
        }
        add_wing(acc, ja, jl, wmon, dn, wlin, adop, y, akzero, optfac);
        for (int j = jl + 1; j < jr; ++j) {
            const double x = x_at(nu_at(wmon, dn, j), wlin, adop);
            const double kappa = akzero * voigt(x, y);
            acc[j - 1] = acc[j - 1] + optfac * kappa;
        }
        add_wing(acc, jr, jb, wmon, dn, wlin, adop, y, akzero, optfac);
    }
}

}  // namespace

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
//           progress, whether this share writes the layer numbers; count,
//           null or where the Voigt evaluations are added up.
// Returned: the optical depths of every line of every layer added into
//           cross at points jlo ... jhi; *count grown by the evaluations of
//           the whole pass (jstop - jstart + 1 points and the centre per line
//           and layer that adds), whatever the share.
// Notes:    Layers run 1 ... nlay, lines in stored order within each layer,
//           exactly as on one thread: a point receives its terms in the same
//           order whichever share it belongs to.
void share(State& s, const Pass& p, int jlo, int jhi, bool progress, long long* count) {
    const jmix_dat_m& jm = s.jmix;
    const int nmax = s.slat.nmax;
    std::vector<Kept> kept(kRun);
    SlotLayer sl[MAXGAS + 1] = {};
    for (int k = 1; k <= p.nlay; ++k) {
        if (progress) s.io.put(0, fmt_i(k, 3));
        layer_slots(s, p, k, sl);
        WidthPower wpow(296.0 / s.slat.t(k));
        for (int i0 = 1; i0 <= nmax; i0 += kRun) {
            const int i1 = std::min(nmax, i0 + kRun - 1);
            const int nkept = prepare(s, k, i0, i1, sl, p.rows, p.stim296, wpow, kept.data());
            add_points(kept.data(), nkept, jm.wmon, jm.dn, jlo, jhi);
            if (count)
                for (int e = 0; e < nkept; ++e)
                    *count += kept[static_cast<size_t>(e)].jstop - kept[static_cast<size_t>(e)].jstart + 2;
        }
    }
}

// Estimated cost of one point, by the method voigt takes there, in units of
// a point of the far wing (two-point quadrature in a vectorised loop): the
// four-point quadrature up to the far-wing test, and the series or
// continued fraction of the core (x < 5). Only the balance of the threads
// depends on them, never a result.
constexpr long long kCostFar = 1;
constexpr long long kCostNear = 6;
constexpr long long kCostCore = 50;

// spread: the points of the grid cut into nt contiguous ranges of about
// equal estimated work.
// Given:    p, the pass; nt >= 2 threads.
// Returned: bounds[0 ... nt]: range t is points bounds[t] + 1 ... bounds[t + 1]
//           (bounds[0] = 0, bounds[nt] = nmon).
// Notes:    A first run over every layer and line (layers dealt out to the
//           threads) keeps the lines that add and marks their reach on a
//           difference array of the points, each point weighted by the
//           method voigt will take there. Without any work (or if the
//           estimate fails) the ranges are of equal length.
std::vector<int> spread(const State& s, const Pass& p, int nt) {
    const jmix_dat_m& jm = s.jmix;
    const int nmon = jm.nmon;
    const int nmax = s.slat.nmax;
    std::vector<std::atomic<long long>> diff(static_cast<size_t>(nmon) + 2);
    std::atomic<bool> failed{false};
    // Adds w to points a ... b of the difference array, clipped to ja ... jb.
    auto add = [&](double a, double b, int ja, int jb, long long w) {
        const int lo = a <= static_cast<double>(ja) ? ja : static_cast<int>(std::ceil(a));
        const int hi = b >= static_cast<double>(jb) ? jb : static_cast<int>(std::floor(b));
        if (!(lo <= hi)) return;
        diff[static_cast<size_t>(lo)].fetch_add(w, std::memory_order_relaxed);
        diff[static_cast<size_t>(hi) + 1].fetch_sub(w, std::memory_order_relaxed);
    };
    run_threads(nt, [&](int t) {
        try {
            std::vector<Kept> kept(kRun);
            SlotLayer sl[MAXGAS + 1] = {};
            for (int k = 1 + t; k <= p.nlay; k += nt) {
                layer_slots(s, p, k, sl);
                WidthPower wpow(296.0 / s.slat.t(k));
                for (int i0 = 1; i0 <= nmax; i0 += kRun) {
                    const int i1 = std::min(nmax, i0 + kRun - 1);
                    const int nkept = prepare(s, k, i0, i1, sl, p.rows, p.stim296, wpow, kept.data());
                    for (int n = 0; n < nkept; ++n) {
                        const Kept& e = kept[static_cast<size_t>(n)];
                        // Point index (real) of wavenumber wlin -+ d.
                        const double c = (e.wlin - jm.wmon) / jm.dn + 1.0;
                        const double unit = e.adop / sqrtln2 / jm.dn;  // points per unit of x
                        const double xfar = std::max(5.0, (11.0 - e.y) / 0.6875);
                        add(static_cast<double>(e.jstart), static_cast<double>(e.jstop), e.jstart, e.jstop,
                            kCostFar);
                        add(c - xfar * unit, c + xfar * unit, e.jstart, e.jstop, kCostNear - kCostFar);
                        add(c - 5.0 * unit, c + 5.0 * unit, e.jstart, e.jstop, kCostCore - kCostNear);
                    }
                }
            }
        } catch (...) {
            failed = true;
        }
    });
    std::vector<int> bounds(static_cast<size_t>(nt) + 1, nmon);
    bounds[0] = 0;
    long long total = 0, run = 0;
    if (!failed) {
        for (int j = 1; j <= nmon; ++j) {
            run += diff[static_cast<size_t>(j)].load(std::memory_order_relaxed);
            total += run;
        }
    }
    if (total <= 0) {
        for (int t = 1; t < nt; ++t)
            bounds[static_cast<size_t>(t)] = static_cast<int>(static_cast<long long>(nmon) * t / nt);
        return bounds;
    }
    // Cut where the running work first reaches t / nt of the total.
    long long cum = 0;
    run = 0;
    int t = 1;
    for (int j = 1; j <= nmon && t < nt; ++j) {
        run += diff[static_cast<size_t>(j)].load(std::memory_order_relaxed);
        cum += run;
        while (t < nt && static_cast<double>(cum) >= static_cast<double>(total) * t / nt)
            bounds[static_cast<size_t>(t++)] = j;
    }
    return bounds;
}

}  // namespace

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
//           With the run's threads (threads()) the grid is cut into as many
//           contiguous ranges of points, of about equal estimated work, and
//           each thread runs the whole layer and line loops over its own
//           range: every element of cross is summed in exactly the order of
//           one thread, so the result is the same to the bit. Only the first
//           thread writes the progress, which is therefore unchanged too.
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

    const bool timed = times_on();
    long long count = 0;
    s.io.put(0, "     Layer : ");
    const int nt = n < 1 ? 1 : std::clamp(threads(), 1, std::max(nmon, 1));
    if (n < 1) {
        for (int k = 1; k <= p.nlay; ++k) s.io.put(0, fmt_i(k, 3));
    } else if (nt == 1) {
        share(s, p, 1, nmon, true, timed ? &count : nullptr);
    } else {
        const std::vector<int> bounds = spread(s, p, nt);
        run_threads(nt, [&](int t) {
            share(s, p, bounds[static_cast<size_t>(t)] + 1, bounds[static_cast<size_t>(t) + 1], t == 0,
                  timed && t == 0 ? &count : nullptr);
        });
    }
    if (timed) run_times().voigt += count;
    s.io.endl(0);
    s.io.line(0, "");
}

}  // namespace zelm
