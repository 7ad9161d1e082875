// Helpers of the module's bindings: Python exceptions, NumPy arrays that own
// vectors, the library logs handed to Python's logging, and key = value
// descriptions made from dictionaries, the thread count an argument gives.
// Conversions only.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runenv.h"

namespace zelmtools {

namespace py = pybind11;

// raise
// Purpose:  raise a Python exception of the given type with a message.
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// chomp
// Returned: text without its trailing line ends.
inline std::string chomp(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// log_lines
// Purpose:  each non-empty line of text to the logger "zelmtools" at the
//           given logging level (10 DEBUG, 20 INFO, 30 WARNING); the GIL
//           must be held.
inline void log_lines(const std::string& text, int level) {
    if (text.empty()) return;
    py::object logger = py::module_::import("logging").attr("getLogger")("zelmtools");
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty()) logger.attr("log")(level, line);
        at = end + 1;
    }
}

// A stream in memory that collects what a library writes as its log or
// progress; emit hands the lines written since the last call to the logger
// "zelmtools" (the GIL must be held).
class LogStream {
public:
    LogStream() {
        fp_ = open_memstream(&buf_, &len_);
        if (fp_ == nullptr) throw std::bad_alloc();
    }
    ~LogStream() {
        std::fclose(fp_);
        std::free(buf_);
    }
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    FILE* fp() const { return fp_; }

    // emit: every complete line written since the last call, at the given
    // logging level (10 DEBUG, 20 INFO).
    void emit(int level) {
        std::fflush(fp_);
        std::string text(buf_ + done_, len_ - done_);
        done_ = len_;
        log_lines(text, level);
    }

private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    size_t done_ = 0;
    FILE* fp_ = nullptr;
};

// A file opened by a library's open routine, closed on every way out.
struct FileCloser {
    void operator()(FILE* fp) const {
        if (fp != nullptr) std::fclose(fp);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// owned
// Purpose:  a NumPy array over the elements of a vector that it takes over:
//           no copy; the capsule frees the vector with the last array.
template <typename T>
py::array_t<T> owned(std::vector<T>&& v) {
    auto* p = new std::vector<T>(std::move(v));
    py::capsule base(p, [](void* q) { delete static_cast<std::vector<T>*>(q); });
    return py::array_t<T>(static_cast<py::ssize_t>(p->size()), p->data(), base);
}

// axis
// Purpose:  the positions first + i spacing of count points (cm-1), as the
//           readers of bnr files and rumo's log place them.
inline py::array_t<double> axis(double first, double spacing, size_t count) {
    std::vector<double> w(count);
    for (size_t i = 0; i < count; ++i) w[i] = first + static_cast<double>(i) * spacing;
    return owned(std::move(w));
}

// scalar_text: a value of the description as zelmprep reads it.
inline std::string scalar_text(const py::handle& v) {
    if (py::isinstance<py::bool_>(v)) return v.cast<bool>() ? "Y" : "N";
    if (py::isinstance<py::str>(v)) return v.cast<std::string>();
    if (py::isinstance<py::float_>(v) || py::isinstance<py::int_>(v)) return py::str(v).cast<std::string>();
    if (py::hasattr(v, "__fspath__")) return py::module_::import("os").attr("fspath")(v).cast<std::string>();
    raise(PyExc_TypeError, "a description value must be a text, a number or a sequence of them, not " +
                               py::str(py::type::of(v)).cast<std::string>());
}

// value_text: a scalar, or the words of a tuple or list joined by blanks.
inline std::string value_text(const py::handle& v) {
    if (py::isinstance<py::tuple>(v) || py::isinstance<py::list>(v)) {
        std::string s;
        for (const py::handle& w : v) {
            if (!s.empty()) s += ' ';
            s += scalar_text(w);
        }
        return s;
    }
    return scalar_text(v);
}

// description_text
// Purpose:  the key = value lines of a dictionary, in its order.
// Given:    description; repeated, the keys that may be given more than once:
//           a list is one line per entry (each entry a text, a
//           number or a tuple of words).
// Returned: the text; ValueError for a key or value holding a line end or
//           "#" (they would make other lines) or a key holding "=".
inline std::string description_text(const py::dict& description, const std::set<std::string>& repeated) {
    std::string text;
    for (const auto& [k, v] : description) {
        if (!py::isinstance<py::str>(k)) raise(PyExc_TypeError, "description keys must be texts");
        const std::string key = k.cast<std::string>();
        std::vector<std::string> values;
        if (repeated.count(key) && py::isinstance<py::list>(v)) {
            for (const py::handle& g : v) values.push_back(value_text(g));
        } else {
            values.push_back(value_text(v));
        }
        if (key.find_first_of("\n\r#=") != std::string::npos)
            raise(PyExc_ValueError, "description key " + key + ": a key holds a line end, \"#\" or \"=\"");
        for (const std::string& value : values) {
            if (value.find_first_of("\n\r#") != std::string::npos)
                raise(PyExc_ValueError, "description key " + key + ": a value holds a line end or \"#\"");
            text += key + " = " + value + "\n";
        }
    }
    return text;
}

// thread_count
// Purpose:  the worker threads a run is asked for, checked as the programs
//           check ZELM_THREADS: a whole number (an int or anything with
//           __index__) from 1 to zelm::kMaxThreads, whatever its size.
// Returned: the count; ValueError out of range, TypeError for no whole number.
inline int thread_count(const py::object& threads) {
    const py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(threads.ptr()));
    if (!n) {
        PyErr_Clear();
        raise(PyExc_TypeError, "threads = " + py::repr(threads).cast<std::string>() +
                                   " is not a thread count: give " + zelm::thread_count_range());
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (overflow != 0 || v < 1 || v > zelm::kMaxThreads)
        raise(PyExc_ValueError, "threads = " + py::str(n).cast<std::string>() +
                                    " is not a thread count: give " + zelm::thread_count_range());
    return static_cast<int>(v);
}

}  // namespace zelmtools
