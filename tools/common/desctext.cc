// The text helpers of the key = value descriptions (desctext.h).
#include "desctext.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "regular.h"

namespace desctext {

std::string trim(std::string_view s) {
    const char* ws = " \t\r";
    size_t b = s.find_first_not_of(ws);
    // A text of white space alone ends here; going on with b at npos would make substr throw.
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// The explicit a-z range keeps the result independent of the locale, unlike toupper.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        size_t b = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
        // Trailing blanks leave i equal to b, so no empty word is added: " a  b " gives "a" and
        // "b".
        if (i > b) out.emplace_back(s.substr(b, i - b));
    }
    return out;
}

bool parse_real(std::string_view s, double& v) {
    if (s.empty() || s.size() > 64) return false;
    // strtod by itself would also take leading white space, hexadecimal, inf and nan; this filter
    // turns them away first.
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'))
            return false;
    // strtod needs a terminating null, which a string_view does not promise.
    std::string t(s);
    char* end = nullptr;
    v = std::strtod(t.c_str(), &end);
    // "1-2" passes the filter but stops strtod at the minus, so end falls short; "1e999" overflows
    // to infinity and fails isfinite.
    return end == t.c_str() + t.size() && std::isfinite(v);
}

std::string read_regular(const std::string& path, const std::string& what, size_t limit,
                         const std::string& limit_text, std::string& text) {
    int err = 0;
    std::string why;
    const int fd = zelm::open_regular(path.c_str(), AT_FDCWD, &err, &why);
    if (fd < 0) {
        if (err == ENOENT) return "no such " + what;
        if (err == 0) return "the " + what + " is not read: " + why;
        return "the " + what + " cannot be read (" + why + ")";
    }
    // A failed open leaves the caller's text as it was; later failures leave in it what was read
    // so far.
    text.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The message is taken before close, which may change errno.
            const std::string reason = std::strerror(errno);
            ::close(fd);
            return "the " + what + " cannot be read (" + reason + ")";
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Checking after each block bounds the excess to one buffer; a file of exactly limit bytes
        // passes.
        if (text.size() > limit) {
            ::close(fd);
            return "the " + what + " is longer than " + limit_text;
        }
    }
    ::close(fd);
    return {};
}

}  // namespace desctext
