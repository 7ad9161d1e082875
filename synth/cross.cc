// Layer optical depths, line by line: the batch bookkeeping of ifabs and
// xcontrl, and kross, which scales every stored line to every layer of the
// mass-path block and adds its Voigt-shaped optical depth into the line's
// accumulator of cross at each monochromatic point within the line's reach.
#include "cross.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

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
void kross(State& s, int lay1) {
    jmix_dat_m& jm = s.jmix;
    slat_dat_m& sa = s.slat;
    const int n = jm.ns2 - jm.ns1 + 1;
    const int nret = jm.nret;
    const int n1 = nret + 1;
    const int nmon = jm.nmon;
    s.io.line(0, Fmt("    KROSS: n, n1, nret, nmon : ").i(n, 5).i(n1, 5).i(nret, 5).i(nmon, 5));
    if (n > 1) stop("KROSS: a batch of more than one spectrum; cross holds one");

    double* rows[NACC + 1] = {};
    for (int a = 1; a <= n1; ++a) rows[a] = s.cross.row(a);
    if (n == 1)
        for (int a = 1; a <= n1; ++a) std::fill(rows[a], rows[a] + nmon, 0.0);

    int ksmax[MAXNRET + 1];
    for (int j = 1; j <= nret; ++j) ksmax[j] = lay1;
    // First retrieval gas of each gas slot, 0 for none.
    int first_ret[MAXGAS + 1] = {};
    for (int j = nret; j >= 1; --j) {
        const int slot = sa.iret(j);
        if (slot >= 1 && slot <= MAXGAS) first_ret[slot] = j;
    }

    std::vector<Kept> kept(kRun);
    // The stimulated-emission denominator at 296 K depends on the line alone.
    std::vector<double> stim296(static_cast<size_t>(std::max(sa.nmax, 0)));
    for (int i = 0; i < sa.nmax; ++i)
        stim296[static_cast<size_t>(i)] = 1.0 - std::exp(-c2 * s.line.azero.data()[i] / 296.0);
    SlotLayer sl[MAXGAS + 1] = {};
    const int ngas = std::clamp(jm.ngas, 0, MAXGAS);
    const int nlay = jm.kztan;
    s.io.put(0, "     Layer : ");
    for (int k = 1; k <= nlay; ++k) {
        s.io.put(0, fmt_i(k, 3));
        if (n < 1) continue;
        const double T = sa.t(k);
        const double r = 296.0 / T;
        for (int g = 1; g <= ngas; ++g) {
            SlotLayer& e = sl[g];
            const int j = first_ret[g];
            if (j >= 1) {
                e.npoint = k < ksmax[j] ? n1 : j;
                e.optfac = sa.xorg(j, k) * jm.ccc(k);
            } else {
                e.npoint = n1;
                e.optfac = sa.xgas(g, k) * jm.ccc(k);
            }
            e.vibfac = s.vibfn.qv(g, jm.kmax + 1) / s.vibfn.qv(g, k);
            e.tfac = std::pow(r, s.molec.tdep(jm.icode(g)));
        }
        WidthPower wpow(r);
        for (int i0 = 1; i0 <= sa.nmax; i0 += kRun) {
            const int i1 = std::min(sa.nmax, i0 + kRun - 1);
            const int nkept = prepare(s, k, i0, i1, sl, rows, stim296.data(), wpow, kept.data());
            add_points(kept.data(), nkept, jm.wmon, jm.dn, 1, nmon);
        }
    }
    s.io.endl(0);
    s.io.line(0, "");
}

}  // namespace zelm
