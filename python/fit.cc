// The fit of the module: zelmfit's description from a dictionary, the
// measured spectrum, the synthesizer's model of the run and the least-squares
// fit, in process; the result as the dictionary fit.json holds, with the
// arrays of residual.dat. With an output directory, zelmfit's own files too.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common.h"
#include "zelmfit.h"

namespace fs = std::filesystem;

namespace zelmtools {
namespace {

// A private directory under the system's temporary directory, removed with
// everything in it when the object ends.
class ScratchDir {
public:
    ScratchDir() {
        std::error_code ec;
        std::string tmpl = (fs::temp_directory_path(ec) / "zelmtools-XXXXXX").string();
        if (ec || ::mkdtemp(tmpl.data()) == nullptr)
            raise(PyExc_OSError, "cannot make a temporary directory for the synthesizer run");
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The standard streams of C++ taken into strings while the object lives
// (zelmfit's program writes its result line and refusals on them).
class CapturedStreams {
public:
    CapturedStreams() : out_(std::cout.rdbuf(out_text_.rdbuf())), err_(std::cerr.rdbuf(err_text_.rdbuf())) {}
    ~CapturedStreams() {
        std::cout.rdbuf(out_);
        std::cerr.rdbuf(err_);
    }
    CapturedStreams(const CapturedStreams&) = delete;
    CapturedStreams& operator=(const CapturedStreams&) = delete;
    std::string out() const { return out_text_.str(); }
    std::string err() const { return err_text_.str(); }

private:
    std::ostringstream out_text_, err_text_;
    std::streambuf* out_;
    std::streambuf* err_;
};

// result_dict: the keys and values of fit.json, and the points of
// residual.dat as arrays (nu cm-1; measured, fitted in spectrum units).
py::dict result_dict(zelmfit::FitResult&& r) {
    py::dict j;
    j["converged"] = r.converged;
    j["reason"] = r.reason;
    j["iterations"] = r.iterations;
    j["points"] = r.points;
    j["chi2_per_dof"] = r.chi2_per_dof;
    j["rms"] = r.rms;
    py::dict p;
    py::list names;
    for (const zelmfit::Parameter& q : r.parameters) {
        py::dict v;
        v["value"] = q.value;
        v["sigma"] = q.sigma;
        p[py::str(q.name)] = v;
        names.append(q.name);
    }
    j["parameters"] = p;
    const size_t n = r.correlation.size();
    py::array_t<double> matrix({n, n});
    auto m = matrix.mutable_unchecked<2>();
    for (size_t a = 0; a < n; ++a)
        for (size_t b = 0; b < n; ++b)
            m(static_cast<py::ssize_t>(a), static_cast<py::ssize_t>(b)) = r.correlation[a][b];
    py::dict corr;
    corr["names"] = names;
    corr["matrix"] = matrix;
    j["correlation"] = corr;
    py::dict c;
    for (const zelmfit::Column& q : r.columns) {
        py::dict v;
        v["slant"] = q.slant;
        v["slant_sigma"] = q.slant_sigma;
        v["xgas"] = q.xgas;
        v["xgas_sigma"] = q.xgas_sigma;
        c[py::str(q.gas)] = v;
    }
    j["columns"] = c;
    j["nu"] = owned(std::move(r.nu));
    j["measured"] = owned(std::move(r.measured));
    j["fitted"] = owned(std::move(r.fitted));
    return j;
}

// with_gil: runs the reading part of a synthesizer run (in the run
// directory, the process's working directory changed) with the GIL held, so
// that no other Python thread runs while the working directory is not its own.
void with_gil(const std::function<void()>& part) {
    py::gil_scoped_acquire gil;
    part();
}

// fit
// Purpose:  zelmfit's fit from a dictionary of its keys.
// Given:    description ("window" and "start" may be lists); outdir, where the
//           program's files are also written (None: nowhere); base, the directory
//           run and spectrum are taken relative to (None: the working directory).
// Returned: what fit.json holds, with nu (cm-1), measured and fitted arrays.
//           ValueError with zelmfit's message for a refusal; OSError when outdir
//           cannot take the files. The synthesizer's optical depths and the fit run
//           without the GIL; the reading of the run directory, which changes the
//           process's working directory, with it (with_gil).
// Notes:    with outdir the program itself runs on the same description (its run
//           and spectrum made absolute paths), so the files are its own.
py::dict fit(const py::dict& description, py::object outdir, py::object base) {
    const std::string text = description_text(description, {"window", "start"});
    const fs::path dir = base.is_none() ? fs::path() : base.cast<fs::path>();
    const std::string where = (dir / "description").string();
    zelmfit::FitResult r;
    zelmfit::FitDescription d;
    try {
        d = zelmfit::parse_fit_description(text, where);
        const zelmfit::Spectrum sp = zelmfit::read_spectrum(d.spectrum);
        py::gil_scoped_release nogil;
        const zelmfit::RunModel model = zelmfit::load_run(d.run, with_gil);
        r = zelmfit::fit_spectrum(model, d, sp);
    } catch (const zelmfit::FitError& e) {
        raise(PyExc_ValueError, e.what());
    }
    if (!outdir.is_none()) {
        // zelmfit's own files, by the program's own run on the same description
        // (its two paths made absolute, since it is read from another directory).
        ScratchDir scratch;
        std::string file_text;
        for (const std::string& line : {std::string("run = ") + fs::absolute(d.run).string(),
                                        std::string("spectrum = ") + fs::absolute(d.spectrum).string()})
            file_text += line + "\n";
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("run = ", 0) != 0 && line.rfind("spectrum = ", 0) != 0) file_text += line + "\n";
        const fs::path desc = scratch.path() / "fit.txt";
        std::ofstream(desc) << file_text;
        const std::string out = outdir.cast<fs::path>().string();
        int status;
        std::string err;
        {
            CapturedStreams cap;
            zelmfit::FitOptions options;
            options.reading = with_gil;
            py::gil_scoped_release nogil;
            status = zelmfit::run_fit(desc.string(), out, options);
            err = cap.err();
        }
        if (status == 1) raise(PyExc_OSError, chomp(err.rfind("zelmfit: ", 0) == 0 ? err.substr(9) : err));
    }
    return result_dict(std::move(r));
}

}  // namespace

void bind_fit(py::module_& m) {
    m.def("fit", &fit, "Fit a measured bnr spectrum with a run's model, as zelmfit does: dict of fit.json.",
          py::arg("description"), py::arg("outdir") = py::none(), py::arg("base") = py::none());
}

}  // namespace zelmtools
