// The fit of the module: zelmfit's description from a dictionary, the
// measured spectrum, the synthesizer's model of the run and the least-squares
// fit, in process; the result as the dictionary fit.json holds, with the
// arrays of residual.dat. With an output directory, zelmfit's own files too.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <stdlib.h>

#include <filesystem>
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

// result_dict: the keys and values of fit.json, read from the text the
// program writes (so the two never differ), the correlation matrix as a
// 2-D array, and the points of residual.dat as arrays (nu cm-1; measured,
// fitted in spectrum units).
py::dict result_dict(zelmfit::FitResult&& r) {
    py::dict j = py::module_::import("json").attr("loads")(zelmfit::fit_json(r));
    const size_t n = r.correlation.size();
    py::array_t<double> matrix({n, n});
    auto m = matrix.mutable_unchecked<2>();
    for (size_t a = 0; a < n; ++a)
        for (size_t b = 0; b < n; ++b)
            m(static_cast<py::ssize_t>(a), static_cast<py::ssize_t>(b)) = r.correlation[a][b];
    j["correlation"].attr("__setitem__")("matrix", matrix);
    j["nu"] = owned(std::move(r.nu));
    j["measured"] = owned(std::move(r.measured));
    j["fitted"] = owned(std::move(r.fitted));
    return j;
}

// fit
// Purpose:  zelmfit's fit from a dictionary of its keys.
// Given:    description ("window" and "start" may be lists); outdir, where the
//           program's files are also written (None: nowhere); base, the directory
//           run and spectrum are taken relative to (None: the working directory).
// Returned: what fit.json holds, with nu (cm-1), measured and fitted arrays.
//           ValueError with zelmfit's message for a refusal; OSError when outdir
//           cannot take the files. The synthesizer's phases and the fit run
//           without the GIL; the process's working directory is never changed.
// Notes:    with outdir the fit goes through the program's own writer, so the
//           files are those zelmfit writes.
py::dict fit(const py::dict& description, py::object outdir, py::object base) {
    const std::string text = description_text(description, {"window", "start"});
    const fs::path dir = base.is_none() ? fs::path() : base.cast<fs::path>();
    const std::string where = (dir / "description").string();
    zelmfit::FitResult r;
    try {
        const zelmfit::FitDescription d = zelmfit::parse_fit_description(text, where);
        if (outdir.is_none()) {
            const zelmfit::Spectrum sp = zelmfit::read_spectrum(d.spectrum);
            py::gil_scoped_release nogil;
            const zelmfit::RunModel model = zelmfit::load_run(d.run);
            r = zelmfit::fit_spectrum(model, d, sp);
        } else {
            // The program's own writer puts its files into outdir from this one fit.
            const std::string out = outdir.cast<fs::path>().string();
            CapturedStreams cap;
            py::gil_scoped_release nogil;
            zelmfit::fit_into(d, out, {}, &r);
        }
    } catch (const zelmfit::OutputError& e) {
        raise(PyExc_OSError, e.what());
    } catch (const zelmfit::FitError& e) {
        raise(PyExc_ValueError, e.what());
    }
    return result_dict(std::move(r));
}

}  // namespace

void bind_fit(py::module_& m) {
    m.def("fit", &fit, "Fit a measured bnr spectrum with a run's model, as zelmfit does: dict of fit.json.",
          py::arg("description"), py::arg("outdir") = py::none(), py::arg("base") = py::none());
}

}  // namespace zelmtools
