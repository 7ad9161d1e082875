// zelmfit: the description, the measured spectrum, the least-squares fit
// (Eigen's Levenberg-Marquardt with the analytic Jacobian of the model), the
// columns and the result files, and the program around them.
#include "zelmfit.h"

#include <sys/wait.h>
#include <unistd.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <unsupported/Eigen/LevenbergMarquardt>

#include "bnr.h"
#include "desctext.h"
#include "runenv.h"

namespace zelmfit {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxDescription = size_t(1) << 20;  // longest description read, bytes
// Smallest eigenvalue of the column-normalised normal matrix, relative to
// the largest, below which two parameters count as indistinguishable
// (a correlation within about 5e-11 of 1).
constexpr double kSingular = 1e-10;

using desctext::parse_real;
using desctext::trim;
using desctext::upper;
using desctext::words;

std::string fmt(double v, int digits = 10) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    return buf;
}

// ---------------------------------------------------------------------------
// Description
// ---------------------------------------------------------------------------

const char* const kKeys[] = {"run", "spectrum", "fit", "window", "continuum", "shift", "start"};

std::string from_description(const std::string& desc, const std::string& p) {
    if (p.empty() || p[0] == '/') return p;
    const fs::path dir = fs::path(desc).parent_path();
    return dir.empty() ? p : (dir / p).string();
}

}  // namespace

FitDescription parse_fit_description(std::string_view text, const std::string& path) {
    FitDescription d;
    d.path = path;
    std::map<std::string, int> seen;
    auto fail = [&](int line, const std::string& msg) -> void {
        throw FitError(path + " line " + std::to_string(line) + ": " + msg);
    };
    size_t b = 0;
    int n = 0;
    while (b <= text.size()) {
        size_t e = text.find('\n', b);
        if (e == std::string_view::npos) e = text.size();
        std::string l(text.substr(b, e - b));
        b = e + 1;
        ++n;
        const size_t hash = l.find('#');
        if (hash != std::string::npos) l.erase(hash);
        l = trim(l);
        if (l.empty()) {
            if (e == text.size()) break;
            continue;
        }
        const size_t eq = l.find('=');
        if (eq == std::string::npos) fail(n, "\"" + l + "\" is not of the form key = value");
        const std::string key = trim(std::string_view(l).substr(0, eq));
        const std::string value = trim(std::string_view(l).substr(eq + 1));
        if (std::find_if(std::begin(kKeys), std::end(kKeys), [&](const char* k) { return key == k; }) ==
            std::end(kKeys))
            fail(n, "unknown key \"" + key +
                        "\" (the keys are run, spectrum, fit, window, continuum, shift, start)");
        if (value.empty()) fail(n, "key \"" + key + "\" has no value");
        const std::string at = key + " = " + value + ": ";
        if (key != "window" && key != "start") {
            if (seen.count(key))
                fail(n, "key \"" + key + "\" given again (first on line " + std::to_string(seen[key]) + ")");
            seen[key] = n;
        }
        const std::vector<std::string> w = words(value);
        if (key == "run") {
            d.run = from_description(path, value);
        } else if (key == "spectrum") {
            d.spectrum = from_description(path, value);
        } else if (key == "fit") {
            d.fit_line = n;
            for (const std::string& g : w) {
                const std::string G = upper(g);
                if (std::find(d.fit.begin(), d.fit.end(), G) != d.fit.end())
                    fail(n, at + G + " is named twice");
                d.fit.push_back(G);
            }
        } else if (key == "window") {
            Window win;
            win.line = n;
            if (w.size() != 2 || !parse_real(w[0], win.lo) || !parse_real(w[1], win.hi))
                fail(n, at + "give the low and the high wavenumber, cm-1");
            if (!(win.hi > win.lo)) fail(n, at + "the high end must lie above the low end");
            d.windows.push_back(win);
        } else if (key == "continuum") {
            if (value.size() != 1 || value[0] < '0' || value[0] > '3')
                fail(n, at + "the order of the continuum polynomial is 0, 1, 2 or 3");
            d.continuum = value[0] - '0';
        } else if (key == "shift") {
            const std::string v = upper(value);
            if (v != "YES" && v != "NO") fail(n, at + "must be yes or no");
            d.shift = v == "YES";
        } else {  // start
            Start st;
            st.line = n;
            if (w.size() != 2 || !parse_real(w[1], st.value))
                fail(n, at + "give a parameter name and a number");
            st.name = w[0];
            const size_t colon = st.name.find(':');
            if (colon != std::string::npos && st.name.substr(0, colon) == "scale")
                st.name = "scale:" + upper(st.name.substr(colon + 1));
            for (const Start& o : d.starts)
                if (o.name == st.name)
                    fail(n, at + "a start value for " + st.name + " is given again (first on line " +
                                std::to_string(o.line) + ")");
            d.starts.push_back(st);
        }
    }
    for (const char* k : {"run", "spectrum", "fit"})
        if (!seen.count(k))
            throw FitError(path + ": missing required key \"" + k + "\" (" +
                           (std::string(k) == "run"        ? "the run directory"
                            : std::string(k) == "spectrum" ? "the measured spectrum, a bnr file"
                                                           : "the retrieval gases to fit") +
                           ")");
    return d;
}

FitDescription read_fit_description(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw FitError(path + ": no such description file");
    if (!fs::is_regular_file(path, ec)) throw FitError(path + ": the description file is not a regular file");
    std::ifstream f(path, std::ios::binary);
    if (!f) throw FitError(path + ": the description file cannot be read");
    std::string s;
    char buf[65536];
    while (f.read(buf, sizeof buf) || f.gcount() > 0) {
        s.append(buf, static_cast<size_t>(f.gcount()));
        if (s.size() > kMaxDescription) throw FitError(path + ": the description file is longer than 1 MB");
    }
    return parse_fit_description(s, path);
}

// ---------------------------------------------------------------------------
// Spectrum
// ---------------------------------------------------------------------------

Spectrum read_spectrum(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw FitError(path + ": no such spectrum file");
    std::FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) throw FitError(path + ": the spectrum file cannot be read");
    Spectrum sp;
    sp.path = path;
    char title[BNR_TITLE_LEN + 1] = {};
    int32_t count = 0;
    const int head = bnr_read_header(fp, title, &sp.first, &sp.last, &sp.spacing, &count);
    const std::string refusal = bnr_refusal(fp, path, head, count);
    if (!refusal.empty()) {
        std::fclose(fp);
        throw FitError(refusal);
    }
    sp.values.resize(static_cast<size_t>(count));
    const bool data = bnr_read_data(fp, sp.values.data(), count) == 1;
    std::fclose(fp);
    if (!data) throw FitError(path + ": the data record of the bnr file cannot be read");
    sp.title = trim(title);
    if (count < 2)
        throw FitError(path + ": the spectrum has " + std::to_string(count) +
                       " points; at least 2 are needed");
    if (!std::isfinite(sp.first) || !std::isfinite(sp.spacing) || !(sp.spacing > 0))
        throw FitError(path + ": the spectral axis is unusable (first " + fmt(sp.first) + ", spacing " +
                       fmt(sp.spacing) + " cm-1); the spacing must be a positive number");
    const double expect = sp.first + static_cast<double>(count - 1) * sp.spacing;
    if (!(std::fabs(expect - sp.last) <= 1e-6 * sp.spacing * static_cast<double>(count) + 1e-9))
        throw FitError(path + ": the last wavenumber " + fmt(sp.last, 12) +
                       " cm-1 does not agree with first + (N-1) spacing = " + fmt(expect, 12) + " cm-1");
    return sp;
}

// ---------------------------------------------------------------------------
// Interpolation
// ---------------------------------------------------------------------------

namespace {

// Weights of the cubic through points k-1 .. k+2 at fraction f of the way
// from k to k+1, and their derivatives by f.
void cubic_weights(double f, double w[4], double dw[4]) {
    const double fm = f - 1.0, fp = f + 1.0, f2 = f - 2.0;
    w[0] = -f * fm * f2 / 6.0;
    w[1] = fp * fm * f2 / 2.0;
    w[2] = -fp * f * f2 / 2.0;
    w[3] = fp * f * fm / 6.0;
    dw[0] = -(3.0 * f * f - 6.0 * f + 2.0) / 6.0;
    dw[1] = (3.0 * f * f - 4.0 * f - 1.0) / 2.0;
    dw[2] = -(3.0 * f * f - 2.0 * f - 2.0) / 2.0;
    dw[3] = (3.0 * f * f - 1.0) / 6.0;
}

// Cell k and fraction f of nu on the grid; false outside points 1 .. nmon-3.
bool cell(double wmon, double dn, size_t nmon, double nu, long& k, double& f) {
    const double t = (nu - wmon) / dn;
    if (!(t >= 1.0) || !(t < static_cast<double>(nmon) - 3.0)) return false;
    k = static_cast<long>(std::floor(t));
    f = t - static_cast<double>(k);
    return true;
}

}  // namespace

bool interpolate(const std::vector<double>& curve, double wmon, double dn, double nu, double& value,
                 double& slope) {
    long k;
    double f, w[4], dw[4];
    if (!cell(wmon, dn, curve.size(), nu, k, f)) return false;
    cubic_weights(f, w, dw);
    const double* c = curve.data() + (k - 1);
    value = w[0] * c[0] + w[1] * c[1] + w[2] * c[2] + w[3] * c[3];
    slope = (dw[0] * c[0] + dw[1] * c[1] + dw[2] * c[2] + dw[3] * c[3]) / dn;
    return true;
}

// ---------------------------------------------------------------------------
// The model and its Jacobian
// ---------------------------------------------------------------------------

namespace {

// The least-squares problem: residuals model - measured at the points of
// the windows, for parameters x = (scale of each fitted gas, continuum
// coefficients 0 .. K, shift when fitted).
class Problem {
public:
    Problem(const RunModel& m, std::vector<int> gas, int order, bool shift, std::vector<double> nu,
            std::vector<double> y, ContinuumAxis ax)
        : m_(m),
          deg_(m),
          gas_(std::move(gas)),
          order_(order),
          shift_(shift),
          nu_(std::move(nu)),
          y_(std::move(y)),
          ax_(ax) {
        const size_t nmon = static_cast<size_t>(m.nmon);
        mono_.resize(nmon);
        curve_.resize(nmon);
        work_.resize(nmon);
        gcurve_.assign(gas_.size(), std::vector<double>(nmon));
        fixed_.assign(nmon, 0.0);
        // Optical depth of everything not fitted: the other gases and the
        // retrieval gases at the run's own scale.
        for (size_t k = 0; k < nmon; ++k) fixed_[k] = m.tau_other[k];
        for (size_t j = 0; j < m.tau.size(); ++j) {
            if (std::find(gas_.begin(), gas_.end(), static_cast<int>(j)) != gas_.end()) continue;
            for (size_t k = 0; k < nmon; ++k) fixed_[k] += m.tau[j][k];
        }
    }
    int parameters() const { return static_cast<int>(gas_.size()) + order_ + 1 + (shift_ ? 1 : 0); }
    int points() const { return static_cast<int>(nu_.size()); }
    const std::vector<double>& nu() const { return nu_; }
    const std::vector<double>& y() const { return y_; }

    // eval: residuals f (when not null) and Jacobian J (when not null) at x;
    // false when a point moves off the monochromatic grid.
    bool eval(const Eigen::VectorXd& x, Eigen::VectorXd* f, Eigen::MatrixXd* J) {
        const size_t ng = gas_.size();
        const size_t nmon = mono_.size();
        if (!have_ || x != at_) {
            for (size_t k = 0; k < nmon; ++k) {
                double tau = fixed_[k];
                for (size_t g = 0; g < ng; ++g)
                    tau += x(static_cast<Eigen::Index>(g)) * m_.tau[static_cast<size_t>(gas_[g])][k];
                mono_[k] = transmission(tau) * m_.tco[k];
            }
            deg_.degrade(mono_.data(), curve_.data());
            at_ = x;
            have_ = true;
        }
        if (J) {
            // d/ds_g exp(-sum s tau) = -tau_g exp(-sum s tau) before the
            // degradation, which is linear.
            for (size_t g = 0; g < ng; ++g) {
                const std::vector<double>& tau = m_.tau[static_cast<size_t>(gas_[g])];
                for (size_t k = 0; k < nmon; ++k) work_[k] = -tau[k] * mono_[k];
                deg_.degrade(work_.data(), gcurve_[g].data());
            }
        }
        const double eps = shift_ ? x(parameters() - 1) : 0.0;
        const Eigen::Index c0 = static_cast<Eigen::Index>(ng);
        for (size_t i = 0; i < nu_.size(); ++i) {
            const double nus = nu_[i] * (1.0 + eps);
            long k;
            double fr, w[4], dw[4];
            if (!cell(m_.wmon, m_.dn, nmon, nus, k, fr)) return false;
            cubic_weights(fr, w, dw);
            const double* c = curve_.data() + (k - 1);
            const double I = w[0] * c[0] + w[1] * c[1] + w[2] * c[2] + w[3] * c[3];
            const double u = (nu_[i] - ax_.mid) / ax_.half;
            double P = 0, up = 1;
            for (int o = 0; o <= order_; ++o) {
                P += x(c0 + o) * up;
                up *= u;
            }
            const Eigen::Index r = static_cast<Eigen::Index>(i);
            if (f) (*f)(r) = P * I - y_[i];
            if (J) {
                for (size_t g = 0; g < ng; ++g) {
                    const double* gc = gcurve_[g].data() + (k - 1);
                    (*J)(r, static_cast<Eigen::Index>(g)) =
                        P * (w[0] * gc[0] + w[1] * gc[1] + w[2] * gc[2] + w[3] * gc[3]);
                }
                up = 1;
                for (int o = 0; o <= order_; ++o) {
                    (*J)(r, c0 + o) = up * I;
                    up *= u;
                }
                if (shift_) {
                    const double slope = (dw[0] * c[0] + dw[1] * c[1] + dw[2] * c[2] + dw[3] * c[3]) / m_.dn;
                    (*J)(r, parameters() - 1) = P * slope * nu_[i];
                }
            }
        }
        return true;
    }

private:
    const RunModel& m_;
    Degrader deg_;
    std::vector<int> gas_;  // retrieval gas index of each fitted gas
    int order_;
    bool shift_;
    std::vector<double> nu_, y_;
    ContinuumAxis ax_;
    std::vector<double> fixed_, mono_, curve_, work_;
    std::vector<std::vector<double>> gcurve_;
    Eigen::VectorXd at_;
    bool have_ = false;
};

// The functor the library's Levenberg-Marquardt minimiser calls; it keeps
// the time spent in the model, so that the minimiser's own share of an
// iteration is known.
struct Functor : Eigen::DenseFunctor<double> {
    Problem& p;
    double seconds = 0;  // in the model's residuals and Jacobians
    explicit Functor(Problem& pr) : Eigen::DenseFunctor<double>(pr.parameters(), pr.points()), p(pr) {}
    int operator()(const InputType& x, ValueType& f) {
        const double t0 = zelm::wall_seconds();
        const bool ok = p.eval(x, &f, nullptr);
        seconds += zelm::wall_seconds() - t0;
        return ok ? 0 : -1;
    }
    int df(const InputType& x, JacobianType& J) {
        const double t0 = zelm::wall_seconds();
        const bool ok = p.eval(x, nullptr, &J);
        seconds += zelm::wall_seconds() - t0;
        return ok ? 0 : -1;
    }
};

// Normal matrix with columns scaled to unit length: its inverse, the scale
// of each column, or the names of what cannot be told apart.
struct Normal {
    Eigen::MatrixXd inverse;  // of the scaled normal matrix
    Eigen::VectorXd scale;    // 1 / column norm
    std::string singular;     // empty when regular: why not
};

Normal normal_matrix(const Eigen::MatrixXd& J, const std::vector<std::string>& names) {
    Normal n;
    const Eigen::Index np = J.cols();
    n.scale.resize(np);
    for (Eigen::Index c = 0; c < np; ++c) {
        const double norm = J.col(c).norm();
        if (!(norm > 0) || !std::isfinite(norm)) {
            n.singular = names[static_cast<size_t>(c)] + " has no effect on the model in the fit windows" +
                         (names[static_cast<size_t>(c)].rfind("scale:", 0) == 0
                              ? " (the run has no lines of that gas there), so it cannot be fitted"
                              : ", so it cannot be fitted");
            return n;
        }
        n.scale(c) = 1.0 / norm;
    }
    const Eigen::MatrixXd Js = J * n.scale.asDiagonal();
    const Eigen::MatrixXd A = Js.transpose() * Js;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(A);
    const Eigen::VectorXd ev = es.eigenvalues();
    if (!(ev.minCoeff() > kSingular * ev.maxCoeff())) {
        // The pair with the largest correlation of their columns.
        double best = -1;
        Eigen::Index bi = 0, bj = 1;
        for (Eigen::Index i = 0; i < np; ++i)
            for (Eigen::Index j = i + 1; j < np; ++j)
                if (std::fabs(A(i, j)) > best) {
                    best = std::fabs(A(i, j));
                    bi = i;
                    bj = j;
                }
        n.singular = np == 1 ? names[0] + " cannot be determined"
                             : names[static_cast<size_t>(bi)] + " and " + names[static_cast<size_t>(bj)] +
                                   " cannot be told apart in the fit windows (their derivatives agree to a "
                                   "correlation of " +
                                   fmt(best, 12) + "); fit fewer parameters or widen the windows";
        return n;
    }
    n.inverse = A.inverse();
    return n;
}

const char* status_text(Eigen::LevenbergMarquardtSpace::Status st, bool& converged) {
    using namespace Eigen::LevenbergMarquardtSpace;
    converged = true;
    switch (st) {
        case RelativeReductionTooSmall:
            return "the relative reduction of the sum of squares fell below 1.5e-8";
        case RelativeErrorTooSmall:
            return "the relative change of the parameters fell below 1.5e-8";
        case RelativeErrorAndReductionTooSmall:
            return "the relative reduction of the sum of squares and the change of the parameters fell below "
                   "1.5e-8";
        case CosinusTooSmall:
            return "the residuals are orthogonal to the Jacobian";
        case FtolTooSmall:
        case XtolTooSmall:
        case GtolTooSmall:
            return "no further reduction of the sum of squares is possible at machine precision";
        default:
            break;
    }
    converged = false;
    switch (st) {
        case TooManyFunctionEvaluation:
            return "too many evaluations of the model";
        case UserAsked:
            return "the wavenumber scale moved the measured points off the model's monochromatic grid";
        case ImproperInputParameters:
            return "improper input to the minimiser";
        default:
            return "the minimiser stopped";
    }
}

}  // namespace

namespace {

// What a fit is made of before its first evaluation: the fitted gases'
// indices, the points in the windows, the continuum axis, the parameter
// names and their starting values. FitError for every refusal of the
// description against the run and the spectrum.
struct Setup {
    std::vector<int> gas;
    std::vector<double> nu, y;
    ContinuumAxis ax;
    std::vector<std::string> names;
    Eigen::VectorXd x;
};

Setup make_setup(const RunModel& m, const FitDescription& d, const Spectrum& sp) {
    // Gases.
    std::vector<int> gas;
    for (const std::string& g : d.fit) {
        auto it = std::find(m.gases.begin(), m.gases.end(), g);
        if (it == m.gases.end()) {
            std::string list;
            for (const std::string& r : m.gases) list += (list.empty() ? "" : " ") + r;
            throw FitError(d.path + " line " + std::to_string(d.fit_line) + ": " + g +
                           " is not a retrieval gas of the run " + m.run_dir +
                           " (its retrieval gases: " + (list.empty() ? "none" : list) + ")");
        }
        gas.push_back(static_cast<int>(it - m.gases.begin()));
    }
    // Windows: inside the band, covered by the spectrum.
    std::vector<Window> windows = d.windows;
    if (windows.empty()) windows.push_back({m.wstart, m.wstop, 0});
    const double tol = 1e-9 * std::max(1.0, m.wstop);
    for (const Window& w : windows) {
        const std::string where =
            w.line > 0
                ? d.path + " line " + std::to_string(w.line) + ": window " + fmt(w.lo) + " " + fmt(w.hi)
                : d.path + ": the default window (the band " + fmt(w.lo) + " " + fmt(w.hi) + ")";
        if (w.lo < m.wstart - tol || w.hi > m.wstop + tol)
            throw FitError(where + " lies outside the band " + fmt(m.wstart) + " - " + fmt(m.wstop) +
                           " cm-1 of the run " + m.run_dir);
        const double stol = 1e-6 * sp.spacing;
        if (sp.first > w.lo + stol || sp.last < w.hi - stol)
            throw FitError(where + " is not covered by the spectrum " + sp.path + ", which spans " +
                           fmt(sp.first, 12) + " - " + fmt(sp.last, 12) + " cm-1" +
                           (w.line == 0 ? "; give the windows with \"window = LOW HIGH\"" : ""));
    }
    // Points in the windows, each once, in order.
    std::set<size_t> idx;
    for (const Window& w : windows) {
        const double a = std::ceil((w.lo - sp.first) / sp.spacing - 1e-9);
        const double b = std::floor((w.hi - sp.first) / sp.spacing + 1e-9);
        for (double i = std::max(a, 0.0); i <= std::min(b, static_cast<double>(sp.values.size() - 1));
             i += 1.0)
            idx.insert(static_cast<size_t>(i));
    }
    std::vector<double> nu, y;
    for (size_t i : idx) {
        const float v = sp.values[i];
        if (!std::isfinite(v))
            throw FitError(sp.path + ": point " + std::to_string(i + 1) + " at " + fmt(sp.wavenumber(i), 12) +
                           " cm-1, inside a fit window, is " + (std::isnan(v) ? "NaN" : "infinite"));
        nu.push_back(sp.wavenumber(i));
        y.push_back(static_cast<double>(v));
    }
    ContinuumAxis ax;
    double lo = windows[0].lo, hi = windows[0].hi;
    for (const Window& w : windows) {
        lo = std::min(lo, w.lo);
        hi = std::max(hi, w.hi);
    }
    ax.mid = 0.5 * (lo + hi);
    ax.half = 0.5 * (hi - lo);

    // Parameter names and starting values.
    std::vector<std::string> names;
    for (const std::string& g : d.fit) names.push_back("scale:" + g);
    for (int k = 0; k <= d.continuum; ++k) names.push_back("continuum:" + std::to_string(k));
    if (d.shift) names.push_back("shift");
    const Eigen::Index np = static_cast<Eigen::Index>(names.size());
    Eigen::VectorXd x(np);
    for (Eigen::Index i = 0; i < np; ++i)
        x(i) = names[static_cast<size_t>(i)].rfind("scale:", 0) == 0 ||
                       names[static_cast<size_t>(i)] == "continuum:0"
                   ? 1.0
                   : 0.0;
    for (const Start& s : d.starts) {
        auto it = std::find(names.begin(), names.end(), s.name);
        if (it == names.end()) {
            std::string list;
            for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
            throw FitError(d.path + " line " + std::to_string(s.line) + ": start = " + s.name +
                           ": no such parameter in this fit (its parameters: " + list + ")");
        }
        x(it - names.begin()) = s.value;
    }
    if (static_cast<Eigen::Index>(nu.size()) <= np)
        throw FitError(sp.path + ": only " + std::to_string(nu.size()) +
                       " measured points lie in the fit windows, " + "too few for " + std::to_string(np) +
                       " parameters");
    return Setup{gas, nu, y, ax, names, x};
}

}  // namespace

FitResult fit_spectrum(const RunModel& m, const FitDescription& d, const Spectrum& sp,
                       const FitOptions& options) {
    Setup su = make_setup(m, d, sp);
    const std::vector<std::string>& names = su.names;
    const std::vector<int>& gas = su.gas;
    const std::vector<double>& nu = su.nu;
    const std::vector<double>& y = su.y;
    Eigen::VectorXd x = su.x;
    const Eigen::Index np = x.size();
    Problem pr(m, gas, d.continuum, d.shift, nu, y, su.ax);
    FitResult res;
    res.points = pr.points();
    res.seconds_model = m.seconds;
    {
        Eigen::MatrixXd J(pr.points(), np);
        if (!pr.eval(x, nullptr, &J))
            throw FitError(d.path + ": the starting shift moves the measured points off the model's grid");
        const Normal n0 = normal_matrix(J, names);
        if (!n0.singular.empty()) throw FitError(d.path + ": singular problem: " + n0.singular);
    }

    Functor fn(pr);
    Eigen::LevenbergMarquardt<Functor> lm(fn);
    lm.setMaxfev(10 * std::max(options.max_iterations, 1));
    Eigen::LevenbergMarquardtSpace::Status st = lm.minimizeInit(x);
    bool converged = false;
    if (st == Eigen::LevenbergMarquardtSpace::ImproperInputParameters) {
        res.reason = "improper input to the minimiser";
    } else {
        while (true) {
            if (res.iterations >= options.max_iterations) {
                res.reason =
                    "the iteration limit of " + std::to_string(options.max_iterations) + " was reached";
                converged = false;
                break;
            }
            const double t0 = zelm::wall_seconds();
            st = lm.minimizeOneStep(x);
            res.seconds_iteration.push_back(zelm::wall_seconds() - t0);
            ++res.iterations;
            if (st != Eigen::LevenbergMarquardtSpace::Running) {
                res.reason = status_text(st, converged);
                break;
            }
        }
    }
    res.converged = converged;
    res.seconds_model_in_iterations = fn.seconds;

    // Final state, errors and correlations.
    Eigen::VectorXd f(pr.points());
    Eigen::MatrixXd J(pr.points(), np);
    if (!pr.eval(x, &f, &J)) {
        // The last accepted state always evaluates; only a start off the grid fails.
        throw FitError(d.path + ": the fitted shift moves the measured points off the model's grid");
    }
    const double chi2 = f.squaredNorm();
    const double dof = static_cast<double>(pr.points() - np);
    res.chi2_per_dof = chi2 / dof;
    res.rms = std::sqrt(chi2 / static_cast<double>(pr.points()));
    const Normal nn = normal_matrix(J, names);
    if (!nn.singular.empty())
        throw FitError(d.path + ": singular problem at the fitted state: " + nn.singular);
    const Eigen::MatrixXd cov = nn.scale.asDiagonal() * nn.inverse * nn.scale.asDiagonal() * res.chi2_per_dof;
    for (Eigen::Index i = 0; i < np; ++i)
        res.parameters.push_back({names[static_cast<size_t>(i)], x(i), std::sqrt(std::max(cov(i, i), 0.0))});
    res.correlation.assign(static_cast<size_t>(np), std::vector<double>(static_cast<size_t>(np)));
    for (Eigen::Index i = 0; i < np; ++i)
        for (Eigen::Index j = 0; j < np; ++j)
            res.correlation[static_cast<size_t>(i)][static_cast<size_t>(j)] =
                cov(i, j) / std::sqrt(cov(i, i) * cov(j, j));
    res.nu = nu;
    res.measured = y;
    res.fitted.resize(nu.size());
    for (size_t i = 0; i < nu.size(); ++i) res.fitted[i] = f(static_cast<Eigen::Index>(i)) + y[i];

    // Columns: slant s sum x_k N_k; dry-air mole fraction over sum (1 - x_H2O,k) N_k.
    const size_t nlay = m.air_column.size();
    double h2o_scale = 1.0;
    for (size_t g = 0; g < gas.size(); ++g)
        if (gas[g] == m.h2o_gas) h2o_scale = x(static_cast<Eigen::Index>(g));
    double dry = 0;
    for (size_t k = 0; k < nlay; ++k) {
        const double xh2o = m.vmr_h2o.empty() ? 0.0 : h2o_scale * m.vmr_h2o[k];
        dry += (1.0 - xh2o) * m.air_column[k];
    }
    res.dry_air_has_h2o = !m.vmr_h2o.empty();
    for (size_t g = 0; g < gas.size(); ++g) {
        double s0 = 0;
        for (size_t k = 0; k < nlay; ++k) s0 += m.vmr[static_cast<size_t>(gas[g])][k] * m.air_column[k];
        const Parameter& p = res.parameters[g];
        Column c;
        c.gas = d.fit[g];
        c.slant = p.value * s0;
        c.slant_sigma = p.sigma * s0;
        c.xgas = c.slant / dry;
        c.xgas_sigma = c.slant_sigma / dry;
        res.columns.push_back(c);
    }
    return res;
}

Evaluation evaluate(const RunModel& m, const FitDescription& d, const Spectrum& sp,
                    const std::vector<double>& x) {
    Setup su = make_setup(m, d, sp);
    if (x.size() != static_cast<size_t>(su.x.size()))
        throw FitError("evaluate: " + std::to_string(x.size()) + " parameters given, the fit has " +
                       std::to_string(su.x.size()));
    Problem pr(m, su.gas, d.continuum, d.shift, su.nu, su.y, su.ax);
    Eigen::VectorXd xv(su.x.size()), f(pr.points());
    Eigen::MatrixXd J(pr.points(), su.x.size());
    for (size_t i = 0; i < x.size(); ++i) xv(static_cast<Eigen::Index>(i)) = x[i];
    Evaluation e;
    e.names = su.names;
    e.ok = pr.eval(xv, &f, &J);
    if (!e.ok) return e;
    e.residual.assign(f.data(), f.data() + f.size());
    e.jacobian = J;
    return e;
}

std::string singular_parameters(const Eigen::MatrixXd& J, const std::vector<std::string>& names) {
    return normal_matrix(J, names).singular;
}

// ---------------------------------------------------------------------------
// Result files
// ---------------------------------------------------------------------------

namespace {

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
    f.close();
    if (!f) throw FitError(p.string() + ": cannot be written");
}

std::string fit_txt(const FitResult& r, const FitDescription& d, const Spectrum& sp) {
    std::ostringstream o;
    char buf[256];
    o << "zelmfit: " << sp.path << " fitted with the run " << d.run << "\n";
    o << "spectrum title: " << sp.title << "\n";
    o << "converged: " << (r.converged ? "yes" : "no") << " (" << r.reason << ")\n";
    o << "iterations: " << r.iterations << "\n";
    o << "points: " << r.points << "  parameters: " << r.parameters.size()
      << "  degrees of freedom: " << r.points - static_cast<int>(r.parameters.size()) << "\n";
    std::snprintf(
        buf, sizeof buf,
        "chi2 per degree of freedom: %.6e (unit weights: the residual variance, spectrum units squared)\n",
        r.chi2_per_dof);
    o << buf;
    std::snprintf(buf, sizeof buf, "rms residual: %.6e (spectrum units)\n", r.rms);
    o << buf;
    o << "\nparameter                value            1-sigma\n";
    for (const Parameter& p : r.parameters) {
        std::snprintf(buf, sizeof buf, "%-16s %17.9e %17.9e\n", p.name.c_str(), p.value, p.sigma);
        o << buf;
    }
    o << "\ncolumns (slant: molecules/cm2 along the path; xgas: column-averaged dry-air mole fraction)\n";
    o << "gas                slant            1-sigma               xgas            1-sigma\n";
    for (const Column& c : r.columns) {
        std::snprintf(buf, sizeof buf, "%-8s %17.9e %17.9e %17.9e %17.9e\n", c.gas.c_str(), c.slant,
                      c.slant_sigma, c.xgas, c.xgas_sigma);
        o << buf;
    }
    if (!r.dry_air_has_h2o)
        o << "note: the run has no H2O lines, so its H2O profile is not known: the dry-air column is the "
             "whole air column\n";
    o << "\ncorrelation\n";
    for (size_t i = 0; i < r.parameters.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%-16s", r.parameters[i].name.c_str());
        o << buf;
        for (double c : r.correlation[i]) {
            std::snprintf(buf, sizeof buf, " %9.6f", c);
            o << buf;
        }
        o << "\n";
    }
    return o.str();
}

}  // namespace

std::string fit_json(const FitResult& r) {
    nlohmann::ordered_json j;
    j["converged"] = r.converged;
    j["reason"] = r.reason;
    j["iterations"] = r.iterations;
    j["points"] = r.points;
    j["chi2_per_dof"] = r.chi2_per_dof;
    j["rms"] = r.rms;
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    std::vector<std::string> names;
    for (const Parameter& q : r.parameters) {
        p[q.name] = {{"value", q.value}, {"sigma", q.sigma}};
        names.push_back(q.name);
    }
    j["parameters"] = p;
    j["correlation"] = {{"names", names}, {"matrix", r.correlation}};
    nlohmann::ordered_json c = nlohmann::ordered_json::object();
    for (const Column& q : r.columns)
        c[q.gas] = {{"slant", q.slant},
                    {"slant_sigma", q.slant_sigma},
                    {"xgas", q.xgas},
                    {"xgas_sigma", q.xgas_sigma}};
    j["columns"] = c;
    return j.dump(2) + "\n";
}

namespace {

std::string residual_dat(const FitResult& r, const Spectrum& sp) {
    std::string s =
        "# wavenumber (cm-1), measured, fitted, residual (measured - fitted), spectrum units;\n"
        "# a blank line separates points that are not neighbours (window gaps)\n";
    char buf[160];
    for (size_t i = 0; i < r.nu.size(); ++i) {
        if (i > 0 && r.nu[i] - r.nu[i - 1] > 1.5 * sp.spacing) s += "\n";
        std::snprintf(buf, sizeof buf, "%.6f %.9g %.9g %.9g\n", r.nu[i], r.measured[i], r.fitted[i],
                      r.measured[i] - r.fitted[i]);
        s += buf;
    }
    return s;
}

// The picture: gnuplot on fit.gp in dir, when it is installed. Returns
// false (with a notice) when it is not or when it fails.
bool draw(const fs::path& dir, const std::string& name) {
    std::string label;
    for (char c : name) label += (c == '\'' || c == '"' || c == '\\' || c < ' ') ? '_' : c;
    const std::string gp =
        "set terminal pngcairo size 1000,750 noenhanced\n"
        "set output 'fit.png'\n"
        "set multiplot layout 2,1 title 'zelmfit: " +
        label +
        "'\n"
        "set grid\nset lmargin 14\n"
        "set xlabel 'wavenumber (cm-1)'\n"
        "set ylabel 'signal (spectrum units)'\n"
        "plot 'residual.dat' using 1:2 with lines lw 1 title 'measured', "
        "'' using 1:3 with lines lw 1 title 'fitted'\n"
        "set ylabel 'residual (spectrum units)'\n"
        "plot 'residual.dat' using 1:4 with lines lw 1 notitle\n"
        "unset multiplot\n";
    write_file(dir / "fit.gp", gp);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        std::FILE* null = std::fopen("/dev/null", "w");
        if (null) {
            ::dup2(::fileno(null), 1);
            ::dup2(::fileno(null), 2);
        }
        ::execlp("gnuplot", "gnuplot", "fit.gp", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        std::cerr << "zelmfit: fit.png not drawn: gnuplot is not installed (apt-get install gnuplot-nox)\n";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "zelmfit: fit.png not drawn: gnuplot failed on fit.gp\n";
        return false;
    }
    return true;
}

}  // namespace

int fit_into(const FitDescription& d, const std::string& outdir, const FitOptions& options, FitResult* result) {
    bool created = false;
    fs::path tmp;
    std::error_code ec;
    auto clean = [&] {
        if (!tmp.empty()) fs::remove_all(tmp, ec);
        if (created) fs::remove(outdir, ec);
    };
    try {
        if (fs::exists(fs::symlink_status(outdir, ec))) {
            if (!fs::is_directory(outdir, ec)) throw OutputError(outdir + ": exists and is not a directory");
            if (!fs::is_empty(outdir, ec)) throw OutputError(outdir + ": the output directory is not empty");
        } else {
            if (!fs::create_directory(outdir, ec) || ec)
                throw OutputError(outdir + ": cannot create the output directory: " + ec.message());
            created = true;
        }
        std::string tmpl = (fs::path(outdir) / ".zelmfit-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw OutputError(outdir + ": cannot write into the output directory");
        tmp = tmpl;
        const Spectrum sp = read_spectrum(d.spectrum);
        const RunModel model = load_run(d.run);
        const FitResult r = fit_spectrum(model, d, sp, options);

        write_file(tmp / "fit.txt", fit_txt(r, d, sp));
        write_file(tmp / "fit.json", fit_json(r));
        write_file(tmp / "residual.dat", residual_dat(r, sp));
        draw(tmp, fs::path(sp.path).filename().string());
        // Into OUTDIR by hard links, which never replace a file.
        for (const char* f : {"fit.txt", "fit.json", "residual.dat", "fit.gp", "fit.png"}) {
            if (!fs::exists(tmp / f, ec)) continue;
            if (::link((tmp / f).c_str(), (fs::path(outdir) / f).c_str()) != 0)
                throw OutputError((fs::path(outdir) / f).string() +
                               ": cannot be written: " + std::strerror(errno));
        }
        fs::remove_all(tmp, ec);
        tmp.clear();
        std::cout << "zelmfit: " << (r.converged ? "converged" : "NOT converged") << " after " << r.iterations
                  << " iterations (" << r.reason << "); results in " << outdir << std::endl;
        if (const char* t = std::getenv("ZELM_TIMES"); t && std::string_view(t) == "1") {
            // The phase times, as the synthesizer reports its own.
            char buf[160];
            double sum = 0;
            auto item = [&](const std::string& name, double v) {
                std::snprintf(buf, sizeof buf, " ZELMFIT_TIMES %-28s %12.6f s\n", name.c_str(), v);
                std::cerr << buf;
            };
            item("synthesizer_run", model.seconds);
            item("lines_partition_solar", model.seconds_setup);
            item("optical_depths", model.seconds_optical);
            for (size_t i = 0; i < r.seconds_iteration.size(); ++i) {
                item("iteration_" + std::to_string(i + 1), r.seconds_iteration[i]);
                sum += r.seconds_iteration[i];
            }
            item("iterations_total", sum);
            item("model_in_iterations", r.seconds_model_in_iterations);
            item("minimiser_in_iterations", sum - r.seconds_model_in_iterations);
        }
        if (result) *result = r;
        return r.converged ? 0 : 3;
    } catch (const FitError&) {
        if (!tmp.empty()) {
            // A partial result is never left: our files go, OUTDIR too when we made it.
            for (const char* f : {"fit.txt", "fit.json", "residual.dat", "fit.gp", "fit.png"}) {
                const fs::path p = fs::path(outdir) / f;
                if (fs::exists(tmp / f, ec) && fs::equivalent(p, tmp / f, ec)) fs::remove(p, ec);
            }
        }
        clean();
        throw;
    } catch (const std::exception& e) {
        clean();
        throw FitError(e.what());
    }
}

int run_fit(const std::string& description, const std::string& outdir, const FitOptions& options) {
    try {
        return fit_into(read_fit_description(description), outdir, options);
    } catch (const std::exception& e) {
        std::cerr << "zelmfit: " << e.what() << "\n";
        return 1;
    }
}

int zelmfit_main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: zelmfit DESCRIPTION OUTDIR\n"
                     "  fits the measured spectrum named in DESCRIPTION with the synthesizer run it names;\n"
                     "  OUTDIR is created or must be empty (see docs/formats.md)\n";
        return 2;
    }
    return run_fit(argv[1], argv[2]);
}

}  // namespace zelmfit
