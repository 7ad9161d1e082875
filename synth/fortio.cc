// Record input and output of the synthesizer: the fixed-column field
// conversions, the line formatter of the listing and the numbered channels.
// Every conversion is bounded by its field; nothing here allocates per field.
#include "fortio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zelm {

ReadError::ReadError(const std::string& f, long rec, int c1, int c2, const std::string& fault)
    : std::runtime_error(fault), file(f), record(rec), col1(c1), col2(c2) {}

void stop(std::string_view text) {
    throw Stop{true, std::string(text)};
}
void stop() {
    throw Stop{false, {}};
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
    int frac = 0;
    bool point = false, any = false;
    for (; p < n; ++p) {
        const char c = f[p];
        if (c >= '0' && c <= '9') {
            if (nb >= 40) return false;
            buf[nb++] = c;
            any = true;
            if (point) ++frac;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!any) return false;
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
    size_t nd = 0;
    bool point = false;
    long frac = 0;  // digits written after the point
    bool any = false;
    for (; p < len; ++p) {
        char c = buf[p];
        if (is_digit(c)) {
            digits[nd++] = c;
            any = true;
            if (point) ++frac;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!any) return false;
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

InFile::~InFile() {
    close();
}

bool InFile::open(const std::string& path) {
    close();
    name_ = path;
    count_ = 0;
    fp_ = std::fopen(path.c_str(), "r");
    if (fp_ == nullptr) return false;
    // A directory opens on some systems but cannot be read as records.
    int c = std::fgetc(fp_);
    if (c == EOF && std::ferror(fp_)) {
        close();
        return false;
    }
    if (c != EOF)
        std::ungetc(c, fp_);
    else
        std::rewind(fp_);
    return true;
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
        r.text.push_back(static_cast<char>(c));
    }
    if (!any) return false;
    if (!r.text.empty() && r.text.back() == '\r') r.text.pop_back();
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
// Channels
// ---------------------------------------------------------------------------

Io::Io() : stdout_(stdout), stderr_(stderr) {}

Io::~Io() {
    for (auto& [unit, fp] : files_) std::fclose(fp);
}

bool Io::open_new(int unit, const std::string& path) {
    close(unit);
    // Exclusive creation: fails on an existing file and on any symbolic link.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    std::FILE* fp = ::fdopen(fd, "w");
    if (fp == nullptr) {
        ::close(fd);
        return false;
    }
    files_[unit] = fp;
    return true;
}

void Io::discard(int unit) {
    close(unit);
    if (std::FILE* fp = std::fopen("/dev/null", "we")) files_[unit] = fp;
}

void Io::close(int unit) {
    auto it = files_.find(unit);
    if (it == files_.end()) return;
    std::fclose(it->second);
    files_.erase(it);
}

std::FILE* Io::stream(int unit) {
    auto it = files_.find(unit);
    if (it != files_.end()) return it->second;
    if (unit == 0) return stderr_;
    if (unit == 6) return stdout_;
    // A channel written before it was opened goes to fort.N, created (or
    // replaced) in the working directory; a link of that name is not followed.
    std::string name = "fort." + std::to_string(unit);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    std::FILE* fp = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (fp == nullptr) {
        if (fd >= 0) ::close(fd);
        std::fprintf(stderr_, " cannot write channel %d to %s: %s\n", unit, name.c_str(),
                     std::strerror(errno));
        return nullptr;
    }
    files_[unit] = fp;
    return fp;
}

void Io::line(int unit, std::string_view text) {
    std::FILE* fp = stream(unit);
    if (fp == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), fp);
    std::fputc('\n', fp);
}

void Io::put(int unit, std::string_view text) {
    std::FILE* fp = stream(unit);
    if (fp == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), fp);
}

void Io::flush() {
    for (auto& [unit, fp] : files_) std::fflush(fp);
    std::fflush(stdout_);
    std::fflush(stderr_);
}

}  // namespace zelm
