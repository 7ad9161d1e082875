// Record input and output of the synthesizer: the fixed-column field
// conversions, the line formatter of the listing and the numbered channels.
// Every conversion is bounded by its field; nothing here allocates per field.
#include "fortio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "regular.h"

namespace zelm {

ReadError::ReadError(const std::string& f, long rec, int c1, int c2, const std::string& fault)
    : std::runtime_error(fault), file(f), record(rec), col1(c1), col2(c2) {}

WriteError::WriteError(const std::string& f, const std::string& reason)
    : std::runtime_error(reason), file(f) {}

void stop(std::string_view text) {
    throw Stop{true, std::string(text), {}};
}
void stop() {
    throw Stop{false, {}, {}};
}
void stop(std::string_view text, std::string message) {
    throw Stop{true, std::string(text), std::move(message)};
}
void plain_stop(std::string message) {
    throw Stop{false, {}, std::move(message)};
}

std::string one_line(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (std::string_view l : lines) {
        std::string one;
        bool blank = false;
        for (char c : l) {
            if (c == ' ') {
                blank = !one.empty();
                continue;
            }
            if (blank) one += ' ';
            blank = false;
            one += c;
        }
        if (one.empty()) continue;
        if (!out.empty()) out += "; ";
        out += one;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Field conversions
// ---------------------------------------------------------------------------

namespace {

// The field's characters without blanks, at most 64 of them (a field wider
// than that holding more non-blank characters does not convert).
bool squeeze(std::string_view field, char* buf, size_t cap, size_t& len) {
    len = 0;
    for (char c : field) {
        if (c == ' ') continue;
        if (len + 1 >= cap) return false;
        buf[len++] = c;
    }
    buf[len] = '\0';
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The mantissa of a real field from p on, its characters without blanks:
// the digits copied to digits (nd of them, at most cap), how many of them
// follow the point and whether a point was written; p is left at the first
// character after the mantissa. False when there is no digit or more than cap.
bool scan_mantissa(std::string_view f, size_t& p, char* digits, size_t cap, size_t& nd, int& frac,
                   bool& point) {
    nd = 0;
    frac = 0;
    point = false;
    bool any = false;
    for (; p < f.size(); ++p) {
        const char c = f[p];
        if (is_digit(c)) {
            if (nd >= cap) return false;
            digits[nd++] = c;
            any = true;
            if (point) ++frac;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    return any;
}

// The fast path of convert_real for the usual field, on its characters
// without blanks: the digits and the combined power of ten are gathered on
// the stack and handed to std::from_chars, which rounds correctly, as the
// strtod of the general path does, so the two give the same value. Anything
// this does not take (a syntax error, more than 40 digits, an exponent of
// more than 4 digits, a value out of range) is left to the general path,
// which decides.
bool quick_real(std::string_view f, int decimals, int scale, double& out) {
    char buf[64];
    size_t nb = 0;
    size_t p = 0;
    const size_t n = f.size();
    bool neg = false;
    if (p < n && (f[p] == '+' || f[p] == '-')) neg = f[p++] == '-';
    int frac;
    bool point;
    if (!scan_mantissa(f, p, buf, 40, nb, frac, point)) return false;
    int exp10 = 0;
    bool has_exp = false;
    if (p < n) {
        const char c = f[p++];
        if (c != 'E' && c != 'e' && c != 'D' && c != 'd') return false;
        has_exp = true;
        bool eneg = false;
        if (p < n && (f[p] == '+' || f[p] == '-')) eneg = f[p++] == '-';
        int ed = 0;
        for (; p < n; ++p) {
            const char e = f[p];
            if (e < '0' || e > '9' || ++ed > 4) return false;
            exp10 = exp10 * 10 + (e - '0');
        }
        if (ed == 0) return false;
        if (eneg) exp10 = -exp10;
    }
    int power = exp10 - (point ? frac : decimals);
    if (scale == 1 && !has_exp) power -= 1;
    buf[nb++] = 'e';
    const auto [end, ec] = std::to_chars(buf + nb, buf + sizeof buf, power);
    if (ec != std::errc()) return false;
    double v;
    const auto res = std::from_chars(buf, end, v);
    if (res.ec != std::errc() || res.ptr != end) return false;
    out = neg ? -v : v;
    return true;
}

}  // namespace

// Integer field: optional sign and digits, blanks ignored, all blank is 0.
bool convert_int(std::string_view field, long& out) {
    char buf[65];
    size_t len;
    if (!squeeze(field, buf, sizeof buf, len)) return false;
    out = 0;
    if (len == 0) return true;
    size_t p = 0;
    bool neg = false;
    if (buf[p] == '+' || buf[p] == '-') neg = buf[p++] == '-';
    if (p == len) return false;
    long v = 0;
    for (; p < len; ++p) {
        if (!is_digit(buf[p])) return false;
        if (v > 100000000000L) return false;  // far beyond any field width used
        v = v * 10 + (buf[p] - '0');
    }
    out = neg ? -v : v;
    return true;
}

// Real field. The value is assembled as a decimal string (mantissa digits and
// a combined power of ten from the written exponent, the implied decimals
// and the scale) and converted once, so it is the correctly rounded double of
// the decimal the field stands for.
bool convert_real(std::string_view field, int decimals, int scale, double& out) {
    char buf[65];
    size_t len;
    if (!squeeze(field, buf, sizeof buf, len)) return false;
    out = 0.0;
    if (len == 0) return true;
    if (quick_real(std::string_view(buf, len), decimals, scale, out)) return true;
    size_t p = 0;
    char sign = '+';
    if (buf[p] == '+' || buf[p] == '-') sign = buf[p++];
    char digits[70];
    size_t nd;
    bool point;
    int frac;  // digits written after the point
    if (!scan_mantissa(std::string_view(buf, len), p, digits, sizeof digits, nd, frac, point)) return false;
    long exp10 = 0;
    bool has_exp = false;
    if (p < len) {
        char c = buf[p];
        if (c != 'E' && c != 'e' && c != 'D' && c != 'd') return false;
        has_exp = true;
        ++p;
        bool eneg = false;
        if (p < len && (buf[p] == '+' || buf[p] == '-')) eneg = buf[p++] == '-';
        if (p == len) return false;  // an exponent letter needs its digits
        long ev = 0;
        for (; p < len; ++p) {
            if (!is_digit(buf[p])) return false;
            if (ev > 100000) return false;
            ev = ev * 10 + (buf[p] - '0');
        }
        exp10 = eneg ? -ev : ev;
    }
    long power = exp10 - (point ? frac : decimals);
    if (scale == 1 && !has_exp) power -= 1;
    char text[100];
    std::snprintf(text, sizeof text, "%c%.*se%ld", sign, static_cast<int>(nd), digits, power);
    errno = 0;
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end != text;
}

namespace {

std::string_view columns(const Record& r, int col1, int col2, std::string& storage) {
    storage.assign(static_cast<size_t>(col2 - col1 + 1), ' ');
    for (int c = col1; c <= col2; ++c) {
        size_t k = static_cast<size_t>(c - 1);
        if (k < r.text.size()) storage[static_cast<size_t>(c - col1)] = r.text[k];
    }
    return storage;
}

[[noreturn]] void bad_field(const Record& r, int col1, int col2, const char* kind, std::string_view field) {
    throw ReadError(r.file, r.number, col1, col2,
                    std::string("field is not ") + kind + ": \"" + std::string(field) + "\"");
}

}  // namespace

int read_int(const Record& r, int col1, int col2) {
    std::string s;
    std::string_view f = columns(r, col1, col2, s);
    long v;
    if (!convert_int(f, v) || v > 2147483647L || v < -2147483647L) bad_field(r, col1, col2, "an integer", f);
    return static_cast<int>(v);
}

double read_real(const Record& r, int col1, int col2, int decimals, int scale) {
    std::string s;
    std::string_view f = columns(r, col1, col2, s);
    double v;
    if (!convert_real(f, decimals, scale, v) || !std::isfinite(v))
        bad_field(r, col1, col2, "a real number", f);
    return v;
}

std::string read_text(const Record& r, int col1, int col2) {
    std::string s;
    columns(r, col1, col2, s);
    return s;
}

std::string rtrim(std::string_view s) {
    size_t n = s.size();
    while (n > 0 && s[n - 1] == ' ') --n;
    return std::string(s.substr(0, n));
}

std::string pad(std::string_view s, size_t n) {
    std::string out(s.substr(0, std::min(n, s.size())));
    out.resize(n, ' ');
    return out;
}

// ---------------------------------------------------------------------------
// InFile
// ---------------------------------------------------------------------------

namespace {

[[noreturn]] void record_too_long(const std::string& file, long record) {
    throw ReadError(file, record, 0, 0,
                    "record longer than " + std::to_string(kMaxRecord) +
                        " characters; no input layout is that wide (is it a text file of "
                        "the right kind?)");
}

}  // namespace

InFile::~InFile() {
    close();
}

bool InFile::open(const std::string& path, int dir) {
    close();
    name_ = path;
    count_ = 0;
    err_ = 0;
    why_.clear();
    const int fd = open_regular(path.c_str(), dir, &err_, &why_);
    if (fd < 0) return false;
    fp_ = ::fdopen(fd, "r");
    if (fp_ == nullptr) {
        err_ = errno;
        why_ = std::strerror(errno);
        ::close(fd);
        return false;
    }
    return true;
}

std::string InFile::failure(std::string_view what, std::string_view fix) const {
    std::string m = "cannot open " + std::string(what) + " \"" + name_ + "\": " + why_;
    if (err_ != 0) m += ": " + std::string(fix);
    return m;
}

void InFile::close() {
    if (fp_ != nullptr) std::fclose(fp_);
    fp_ = nullptr;
}

void InFile::rewind() {
    if (fp_ != nullptr) std::rewind(fp_);
    count_ = 0;
}

bool InFile::read(Record& r) {
    if (fp_ == nullptr) return false;
    r.text.clear();
    int c;
    bool any = false;
    while ((c = getc_unlocked(fp_)) != EOF) {
        any = true;
        if (c == '\n') break;
        // One more than the limit is allowed for the carriage return of a
        // CRLF line end.
        if (r.text.size() > kMaxRecord) {
            record_too_long(name_, count_ + 1);
        }
        r.text.push_back(static_cast<char>(c));
    }
    if (!any) return false;
    if (!r.text.empty() && r.text.back() == '\r') r.text.pop_back();
    if (r.text.size() > kMaxRecord) {
        record_too_long(name_, count_ + 1);
    }
    if (r.file != name_) r.file = name_;
    r.number = ++count_;
    return true;
}

Record InFile::require() {
    Record r;
    if (!read(r)) throw ReadError(name_, count_ + 1, 0, 0, "end of file where a record is required");
    return r;
}

// ---------------------------------------------------------------------------
// Formatter
// ---------------------------------------------------------------------------

std::string fmt_i(long v, int w) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%*ld", w, v);
    if (n > w) return std::string(static_cast<size_t>(w), '*');
    return buf;
}

std::string fmt_f(double v, int w, int d) {
    if (!std::isfinite(v)) return std::string(static_cast<size_t>(w), '*');
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, "%.*f", d, v);
    std::string s(buf, static_cast<size_t>(n));
    if (d == 0) s += '.';  // Fw.0 still writes the decimal point
    // A value that rounds to zero prints without a minus sign.
    if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
    if (static_cast<int>(s.size()) > w) {
        // The leading zero of a magnitude below 1 is the first thing to go.
        if (s.rfind("0.", 0) == 0)
            s.erase(0, 1);
        else if (s.rfind("-0.", 0) == 0)
            s.erase(1, 1);
    }
    if (static_cast<int>(s.size()) > w) return std::string(static_cast<size_t>(w), '*');
    return std::string(static_cast<size_t>(w) - s.size(), ' ') + s;
}

std::string fmt_e(double v, int w, int d) {
    if (!std::isfinite(v)) return std::string(static_cast<size_t>(w), '*');
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*E", d, v);
    std::string s(buf);
    // C writes the exponent with at least two digits: E+05, E-105.
    size_t epos = s.find('E');
    std::string mant = s.substr(0, epos);
    int ex = std::atoi(s.c_str() + epos + 1);
    char ebuf[16];
    if (std::abs(ex) <= 99)
        std::snprintf(ebuf, sizeof ebuf, "E%c%02d", ex < 0 ? '-' : '+', std::abs(ex));
    else
        std::snprintf(ebuf, sizeof ebuf, "%c%03d", ex < 0 ? '-' : '+', std::abs(ex));
    s = mant + ebuf;
    if (static_cast<int>(s.size()) > w) return std::string(static_cast<size_t>(w), '*');
    return std::string(static_cast<size_t>(w) - s.size(), ' ') + s;
}

// Free-form real: `digits` significant digits, trailing zeros kept; plain
// decimal form when the decimal exponent of the rounded value is -6 to 6,
// otherwise d.dddE+x with the exponent's sign and no leading zeros.
std::string fmt_free_real(double v, int digits) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, v);
    std::string s(buf);
    size_t epos = s.find('e');
    int ex = std::atoi(s.c_str() + epos + 1);
    if (v == 0.0) ex = 0;
    bool neg = s[0] == '-';
    std::string mant = s.substr(neg ? 1 : 0, epos - (neg ? 1 : 0));
    std::string ds;  // the significant digits alone
    for (char c : mant)
        if (c != '.') ds.push_back(c);
    std::string out = neg ? "-" : "";
    if (ex >= -6 && ex <= 6) {
        if (ex >= 0) {
            size_t ip = static_cast<size_t>(ex) + 1;
            if (ip >= ds.size()) {
                out += ds + std::string(ip - ds.size(), '0') + ".";
            } else {
                out += ds.substr(0, ip) + "." + ds.substr(ip);
            }
        } else {
            out += "0." + std::string(static_cast<size_t>(-ex - 1), '0') + ds;
        }
    } else {
        out +=
            ds.substr(0, 1) + "." + ds.substr(1) + "E" + (ex < 0 ? "-" : "+") + std::to_string(std::abs(ex));
    }
    return out;
}

Fmt& Fmt::a(std::string_view text) {
    s_ += text;
    return *this;
}
Fmt& Fmt::i(long v, int w) {
    s_ += fmt_i(v, w);
    return *this;
}
Fmt& Fmt::f(double v, int w, int d) {
    s_ += fmt_f(v, w, d);
    return *this;
}
Fmt& Fmt::e(double v, int w, int d) {
    s_ += fmt_e(v, w, d);
    return *this;
}
Fmt& Fmt::x(int n) {
    s_.append(static_cast<size_t>(n), ' ');
    return *this;
}
Fmt& Fmt::ff(std::string_view text) {
    if (!ff_started_) s_ += ' ';
    ff_started_ = true;
    s_ += text;
    return *this;
}
Fmt& Fmt::ff(long v) {
    s_ += ' ';
    ff_started_ = true;
    s_ += std::to_string(v);
    return *this;
}
Fmt& Fmt::ff(double v) {
    s_ += ' ';
    ff_started_ = true;
    s_ += fmt_free_real(v, 15);
    return *this;
}
Fmt& Fmt::ff(float v) {
    s_ += ' ';
    ff_started_ = true;
    s_ += fmt_free_real(static_cast<double>(v), 7);
    return *this;
}

// ---------------------------------------------------------------------------
// Output files
// ---------------------------------------------------------------------------

namespace {

// A temporary name beside path: ".NAME.zelm-PID-K" in the same directory,
// so that bringing the file into place is a rename within one file system.
std::string temp_name(const std::string& path, int k) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + base + ".zelm-" + std::to_string(::getpid()) + "-" + std::to_string(k);
}

// Renames from to to unless to exists: renameat2 with RENAME_NOREPLACE,
// or, where the file system does not offer it, a hard link and the removal
// of the old name. Returns 0 or the errno (EEXIST when to exists).
// Both names are taken from dir.
int rename_noreplace(int dir, const std::string& from, const std::string& to) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return errno;
    ::unlinkat(dir, from.c_str(), 0);
    return 0;
}

}  // namespace

bool OutFile::fail(int err, std::string reason) {
    err_ = err;
    reason_ = std::move(reason);
    return false;
}

bool OutFile::open(const std::string& path, Place how, int dir) {
    discard();
    made_.release();
    path_ = path;
    dir_ = dir;
    how_ = how;
    existed_ = false;
    err_ = 0;
    reason_.clear();
    if (how != Place::new_in_place) {
        struct stat st;
        if (::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (how == Place::new_file) return fail(EEXIST, "it exists");
            if (S_ISLNK(st.st_mode)) return fail(ELOOP, "it is a symbolic link, which is not followed");
            if (!S_ISREG(st.st_mode)) return fail(EINVAL, "it is not a regular file");
            existed_ = true;
        } else if (errno != ENOENT) {
            const int err = errno;
            return fail(err, std::strerror(err));
        }
    }
    // Exclusive creation: fails on an existing file and on any link; a new
    // file cannot be a FIFO, and O_NONBLOCK keeps even that from blocking.
    // Created and registered in one step, so an interrupting signal never
    // finds the file unregistered.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = -1;
    int err = 0;
    auto create = [&](const std::string& name) {
        interrupt::Hold h;
        fd = ::openat(dir, name.c_str(), kFlags, 0666);
        err = fd < 0 ? errno : 0;
        if (fd >= 0) made_.set(name, interrupt::Kind::file, dir);
    };
    if (how == Place::new_in_place) {
        create(path);
        if (fd < 0) return fail(err, err == EEXIST ? "it exists" : std::strerror(err));
    } else {
        // The first free name of the process's series (exclusive creation
        // decides, so outputs made at once take different names).
        for (int k = 0; k < 100 && fd < 0 && (k == 0 || err == EEXIST); ++k) {
            tmp_ = temp_name(path, k);
            create(tmp_);
        }
        if (fd < 0) {
            tmp_.clear();
            return fail(err, std::strerror(err));
        }
    }
    fp_ = ::fdopen(fd, "w");
    if (fp_ == nullptr) {
        err = errno;
        ::close(fd);
        ::unlinkat(dir, how == Place::new_in_place ? path.c_str() : tmp_.c_str(), 0);
        made_.release();
        tmp_.clear();
        return fail(err, std::strerror(err));
    }
    return true;
}

bool OutFile::write(std::string_view text) {
    if (fp_ == nullptr) return fail(EBADF, "it is not open");
    if (text.empty()) return true;
    if (std::fwrite(text.data(), 1, text.size(), fp_) != text.size() || std::ferror(fp_)) {
        const int err = errno;
        return fail(err, std::strerror(err));
    }
    return true;
}

bool OutFile::commit() {
    if (fp_ == nullptr) return true;
    bool ok = std::fflush(fp_) == 0 && std::ferror(fp_) == 0;
    int err = ok ? 0 : errno;
    if (std::fclose(fp_) != 0 && ok) {
        ok = false;
        err = errno;
    }
    fp_ = nullptr;
    const std::string made = how_ == Place::new_in_place ? path_ : tmp_;
    if (!ok) {
        ::unlinkat(dir_, made.c_str(), 0);
        made_.release();
        tmp_.clear();
        return fail(err, std::strerror(err));
    }
    if (how_ == Place::new_in_place) return true;
    err = 0;
    interrupt::placing(path_);
    {
        // The move and the change of what is registered in one step: the
        // file made new stays registered under its name, a replaced one is
        // finished.
        interrupt::Hold h;
        if (how_ == Place::replace) {
            if (::renameat(dir_, tmp_.c_str(), dir_, path_.c_str()) != 0) err = errno;
        } else {
            err = rename_noreplace(dir_, tmp_, path_);
        }
        if (err != 0 || existed_)
            made_.release();
        else
            made_.set(path_, interrupt::Kind::file, dir_);
    }
    if (err != 0) {
        ::unlinkat(dir_, tmp_.c_str(), 0);
        tmp_.clear();
        return fail(err, err == EEXIST ? "a file of this name appeared while it was written; that file was "
                                         "left as it is"
                                       : std::strerror(err));
    }
    tmp_.clear();
    return true;
}

void OutFile::discard() {
    if (fp_ == nullptr) return;
    std::fclose(fp_);
    fp_ = nullptr;
    ::unlinkat(dir_, how_ == Place::new_in_place ? path_.c_str() : tmp_.c_str(), 0);
    made_.release();
    tmp_.clear();
}

// ---------------------------------------------------------------------------
// Channels
// ---------------------------------------------------------------------------

Io::Io() : stdout_(stdout), stderr_(stderr) {}

Io::~Io() {
    // The run finishes its files itself and reports a failure; here a file
    // that fails is removed and the others come into place. The two
    // streams are not touched: they may belong to a caller that has closed
    // them.
    while (!files_.empty()) {
        try {
            close(files_.begin()->first);
        } catch (const WriteError&) {
        }
    }
    kept_.clear();
    if (base_ >= 0) ::close(base_);
}

bool Io::set_base(const std::string& dir) {
    if (dir.empty()) {
        if (base_ >= 0) ::close(base_);
        base_ = -1;
        return true;
    }
    const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        open_err_ = errno;
        return false;
    }
    if (base_ >= 0) ::close(base_);
    base_ = fd;
    return true;
}

bool Io::open_new(int unit, const std::string& path) {
    close(unit);
    auto f = std::make_unique<OutFile>();
    if (!f->open(path, unit == 6 ? Place::new_in_place : Place::new_file, base())) {
        open_err_ = f->error();
        failed_ = true;
        return false;
    }
    files_[unit] = std::move(f);
    return true;
}

void Io::open_null(int unit) {
    close(unit);
    nulled_[unit] = true;
}

void Io::close(int unit) {
    nulled_.erase(unit);
    auto it = files_.find(unit);
    if (it == files_.end()) return;
    std::unique_ptr<OutFile> f = std::move(it->second);
    files_.erase(it);
    if (!f->commit()) {
        failed_ = true;
        throw WriteError(f->path(), f->reason());
    }
    kept_.push_back(f->take_made());
}

void Io::discard(int unit) {
    auto it = files_.find(unit);
    if (it == files_.end()) return;
    it->second->discard();
    files_.erase(it);
}

void Io::finish() {
    std::unique_ptr<WriteError> first;
    while (!files_.empty()) {
        try {
            close(files_.begin()->first);
        } catch (const WriteError& e) {
            if (!first) first = std::make_unique<WriteError>(e);
        }
    }
    if (std::fflush(stdout_) != 0 || std::ferror(stdout_)) {
        const int err = errno;
        std::clearerr(stdout_);
        failed_ = true;
        if (!first) first = std::make_unique<WriteError>("the standard output", std::strerror(err));
    }
    kept_.clear();  // the run is over: what it made is its result
    if (first) throw *first;
}

OutFile* Io::file(int unit) {
    auto it = files_.find(unit);
    if (it != files_.end()) return it->second.get();
    if (unit == 0 || unit == 6 || refused_.count(unit) != 0) return nullptr;
    // A channel written before it was opened goes to fort.N, created (or
    // replaced, a regular file only) in the run directory.
    std::string name = "fort." + std::to_string(unit);
    auto f = std::make_unique<OutFile>();
    if (!f->open(name, Place::replace, base())) {
        std::fprintf(stderr_, " cannot write channel %d to %s: %s\n", unit, name.c_str(),
                     f->reason().c_str());
        refused_[unit] = true;
        failed_ = true;
        return nullptr;
    }
    OutFile* p = f.get();
    files_[unit] = std::move(f);
    return p;
}

std::FILE* Io::stream(int unit) {
    if (unit == 0) return stderr_;
    return stdout_;
}

void Io::write(int unit, std::string_view a, std::string_view b) {
    if (nulled_.count(unit) != 0) return;
    OutFile* f = file(unit);
    if (f == nullptr) {
        if (unit != 0 && unit != 6) return;  // a fort.N that could not be made
        std::FILE* fp = stream(unit);
        if (!a.empty()) std::fwrite(a.data(), 1, a.size(), fp);
        if (!b.empty()) std::fwrite(b.data(), 1, b.size(), fp);
        return;
    }
    if (!f->write(a) || !f->write(b)) {
        const std::string path = f->path(), reason = f->reason();
        discard(unit);
        failed_ = true;
        throw WriteError(path, reason);
    }
}

void Io::line(int unit, std::string_view text) {
    write(unit, text, "\n");
}

std::string Io::reason(std::initializer_list<std::string_view> lines) {
    for (std::string_view l : lines) line(6, l);
    return one_line(lines);
}

void Io::put(int unit, std::string_view text) {
    write(unit, text, {});
}

void Io::flush() {
    for (auto& [unit, f] : files_) f->flush();
    std::fflush(stdout_);
    std::fflush(stderr_);
}

}  // namespace zelm
