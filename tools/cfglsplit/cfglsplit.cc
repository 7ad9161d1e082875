// cfglsplit: turns HITRAN line lists (100- or 160-character records, LF or
// CRLF line ends) into the 20 cm-1 line files the synthesizer reads, named as
// it names them, sorted by position, with HITRAN molecule numbers above 21
// mapped to this system's numbers by molecule name. Records the molecule
// table cannot take are counted and reported, never silently dropped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "atline.h"
#include "fortio.h"
#include "state.h"

namespace {

// HITRAN molecule numbers 22 and above with the name this system's molecule
// table gives them; 0 where the table has no such molecule.
struct HitranName {
    int number;
    const char* hitran;  // HITRAN's name
    const char* ours;    // name in the molecule table, or nullptr
};
const HitranName kHitranAbove21[] = {
    {22, "N2", "N2"},     {23, "HCN", "HCN"},       {24, "CH3Cl", "CH3CL"}, {25, "H2O2", "H2O2"},
    {26, "C2H2", "C2H2"}, {27, "C2H6", "C2H6"},     {28, "PH3", nullptr},   {29, "COF2", "COF2"},
    {30, "SF6", "SF6"},   {31, "H2S", "H2S"},       {32, "HCOOH", "HCOOH"}, {33, "HO2", "HO2"},
    {34, "O", nullptr},   {35, "ClONO2", "CLONO2"}, {36, "NO+", nullptr},   {37, "HOBr", nullptr},
    {38, "C2H4", "C2H4"}, {39, "CH3OH", "CH3OH"},   {40, "CH3Br", "CH3BR"}, {41, "CH3CN", "CH3CN"},
    {42, "CF4", "CF4"},   {43, "C4H2", nullptr},    {44, "HC3N", nullptr},  {45, "H2", nullptr},
    {46, "CS", nullptr},  {47, "SO3", nullptr},     {48, "C2N2", nullptr},  {49, "COCl2", "COCL2"},
    {50, "SO", nullptr},  {51, "CH3F", "CH3F"},     {52, "GeH4", nullptr},  {53, "CS2", nullptr},
    {54, "CH3I", "CH3I"}, {55, "NF3", nullptr},
};

struct Tables {
    zelm::gsm_dat_m gsm;
    zelm::molec_dat_m molec;
    int ours[100] = {};  // this system's molecule number of HITRAN molecule n

    Tables() {
        for (int n = 1; n <= 21; ++n) ours[n] = n;
        for (const HitranName& h : kHitranAbove21) {
            if (h.ours == nullptr) continue;
            std::string want = zelm::pad(h.ours, 7);
            for (int m = 1; m <= zelm::MAXMOL; ++m)
                if (gsm.name[static_cast<size_t>(m - 1)] == want) ours[h.number] = m;
        }
    }
    const char* hitran_name(int n) const {
        if (n >= 1 && n <= 21) return nullptr;
        for (const HitranName& h : kHitranAbove21)
            if (h.number == n) return h.hitran;
        return nullptr;
    }
};

// HITRAN writes isotope numbers 10, 11, 12 as 0, A, B in its one column.
int isotope_number(char c) {
    if (c >= '1' && c <= '9') return c - '0';
    if (c == '0') return 10;
    if (c == 'A') return 11;
    if (c == 'B') return 12;
    return -1;
}

// Whether the synthesizer stores a line of molecule m with isotope code i:
// H2O codes 4 and 5 become HDO codes 1 and 2 in the line reader, every other
// molecule takes the codes 1 to its isotope count.
bool isotope_known(const Tables& t, int m, int i) {
    if (m == 1) return i >= 1 && i <= 5;
    return i >= 1 && i <= t.molec.nhiso(m);
}

// The position field (F12.6) as a double. The usual form, digits with an
// optional point and at most six decimals, is taken as a whole number of
// millionths and divided once: the same correctly rounded value the shared
// field reader gives, which handles every other form.
bool position_of(std::string_view f, double& pos) {
    size_t i = 0;
    while (i < f.size() && f[i] == ' ') ++i;
    long long v = 0;
    int frac = -1;  // decimals seen after a point, -1 without a point
    size_t digits = 0;
    for (; i < f.size(); ++i) {
        const char c = f[i];
        if (c >= '0' && c <= '9') {
            if (digits++ >= 15) return zelm::convert_real(f, 6, 0, pos);
            v = v * 10 + (c - '0');
            if (frac >= 0) ++frac;
        } else if (c == '.' && frac < 0) {
            frac = 0;
        } else {
            break;
        }
    }
    if (i != f.size() || digits == 0 || frac > 6) return zelm::convert_real(f, 6, 0, pos);
    for (int k = frac < 0 ? 6 : frac; k < 6; ++k) v *= 10;
    pos = static_cast<double>(v) / 1e6;
    return true;
}

struct Line {
    double position;  // cm-1
    size_t offset;    // record text in the band's buffer
    size_t length;
};

struct Band {
    std::string text;         // records, each ending in '\n'
    std::vector<Line> lines;  // in input order
    bool sorted = true;
};

struct Counts {
    long read = 0, written = 0, malformed = 0, empty = 0;
    std::map<int, long> unknown_molecule;                 // by HITRAN number
    std::map<std::pair<int, int>, long> unknown_isotope;  // by (our molecule, isotope)
    std::string first_malformed;
};

class Splitter {
public:
    explicit Splitter(std::string outdir) : dir_(std::move(outdir)) {}

    // Takes one record (without its line end); returns false on a write error.
    bool take(std::string_view rec, const std::string& file, long number) {
        ++c_.read;
        if (!rec.empty() && rec.back() == '\r') rec.remove_suffix(1);
        if (rec.find_first_not_of(' ') == std::string_view::npos) {
            ++c_.empty;
            return true;
        }
        long hmol = 0;
        double pos = 0;
        int iso = rec.size() >= 3 ? isotope_number(rec[2]) : -1;
        if (rec.size() < 67 || !zelm::convert_int(rec.substr(0, 2), hmol) || iso < 0 ||
            !position_of(rec.substr(3, 12), pos) || pos < 0 || hmol < 0 || hmol > 99) {
            if (c_.malformed++ == 0)
                c_.first_malformed = file + " record " + std::to_string(number) + ": \"" +
                                     std::string(rec.substr(0, 40)) + (rec.size() > 40 ? "...\"" : "\"");
            return true;
        }
        int m = t_.ours[hmol];
        if (m == 0) {
            ++c_.unknown_molecule[static_cast<int>(hmol)];
            return true;
        }
        if (!isotope_known(t_, m, iso)) {
            ++c_.unknown_isotope[{m, iso}];
            return true;
        }
        long band = static_cast<long>(pos / 20.0);
        if (sorted_step(pos)) {
            // Input in ascending order: every band below this one is complete.
            while (!bands_.empty() && bands_.begin()->first < band)
                if (!finish(bands_.begin())) return false;
        }
        Band& b = bands_[band];
        const char head[3] = {m < 10 ? ' ' : static_cast<char>('0' + m / 10), static_cast<char>('0' + m % 10),
                              rec[2]};
        Line l{pos, b.text.size(), rec.size() + 1};
        b.text.append(head, 3);
        b.text.append(rec.substr(3));
        b.text.push_back('\n');
        if (!b.lines.empty() && pos < b.lines.back().position) b.sorted = false;
        b.lines.push_back(l);
        buffered_ += l.length;
        if (buffered_ > kBudget) {
            while (!bands_.empty())
                if (!finish(bands_.begin())) return false;
        }
        return true;
    }

    bool finish_all() {
        while (!bands_.empty())
            if (!finish(bands_.begin())) return false;
        return true;
    }

    const Counts& counts() const { return c_; }
    const std::map<long, long>& files() const { return done_; }
    const std::string& error() const { return error_; }
    const Tables& tables() const { return t_; }

private:
    static constexpr size_t kBudget = size_t(512) << 20;  // bytes held before bands are written

    bool sorted_step(double pos) {
        bool up = pos >= last_;
        last_ = pos;
        return up;
    }

    std::string path_of(long band) const { return dir_ + "/" + zelm::cfgl_name(20LL * band); }

    // Writes a band's records in position order. A band already written in
    // this run (input out of order) is merged with what its file holds.
    bool finish(std::map<long, Band>::iterator it) {
        long band = it->first;
        Band& b = it->second;
        const size_t held = b.text.size();
        std::vector<Line> order = b.lines;
        if (!b.sorted)
            std::stable_sort(order.begin(), order.end(),
                             [](const Line& x, const Line& y) { return x.position < y.position; });
        std::string out;
        std::string path = path_of(band);
        bool again = done_.count(band) != 0;
        if (again) {
            // Merge with the file's records, which come first at equal positions.
            std::FILE* in = std::fopen(path.c_str(), "r");
            if (in == nullptr) return fail("cannot reopen " + path);
            std::string old;
            char buf[1 << 16];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) old.append(buf, n);
            std::fclose(in);
            std::vector<Line> olds;
            size_t p = 0;
            while (p < old.size()) {
                size_t e = old.find('\n', p);
                if (e == std::string::npos) e = old.size();
                double pos = 0;
                position_of(std::string_view(old).substr(p + 3, 12), pos);
                olds.push_back({pos, p, e - p + 1});
                p = e + 1;
            }
            size_t i = 0, j = 0;
            while (i < olds.size() || j < order.size()) {
                if (j == order.size() || (i < olds.size() && olds[i].position <= order[j].position)) {
                    out.append(old, olds[i].offset, olds[i].length);
                    ++i;
                } else {
                    out.append(b.text, order[j].offset, order[j].length);
                    ++j;
                }
            }
        } else if (!b.sorted) {
            out.reserve(b.text.size());
            for (const Line& l : order) out.append(b.text, l.offset, l.length);
        } else {
            out.swap(b.text);  // already in position order: written as collected
        }
        // A new file is created exclusively: an existing file is never replaced.
        int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (again ? O_TRUNC : O_EXCL);
        int fd = ::open(path.c_str(), flags, 0644);
        if (fd < 0) {
            if (errno == EEXIST || errno == ELOOP)
                return fail(path +
                            " exists; cfglsplit does not replace line files (choose an empty directory)");
            return fail("cannot create " + path + ": " + std::strerror(errno));
        }
        size_t off = 0;
        while (off < out.size()) {
            ssize_t w = ::write(fd, out.data() + off, out.size() - off);
            if (w <= 0) {
                ::close(fd);
                return fail("cannot write " + path + ": " + std::strerror(errno));
            }
            off += static_cast<size_t>(w);
        }
        if (::close(fd) != 0) return fail("cannot write " + path + ": " + std::strerror(errno));
        done_[band] += static_cast<long>(b.lines.size());
        c_.written += static_cast<long>(b.lines.size());
        buffered_ -= held;
        bands_.erase(it);
        return true;
    }

    bool fail(std::string why) {
        error_ = std::move(why);
        return false;
    }

    std::string dir_;
    Tables t_;
    Counts c_;
    std::map<long, Band> bands_;  // bands still being collected
    std::map<long, long> done_;   // bands written: lines per band
    size_t buffered_ = 0;
    double last_ = -1.0;
    std::string error_;
};

// Streams one input file through the splitter in large blocks.
bool split_file(Splitter& sp, const std::string& path, std::string& why) {
    std::FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<char> buf(size_t(4) << 20);
    std::string carry;
    long number = 0;
    size_t n;
    bool ok = true;
    while (ok && (n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
        size_t p = 0;
        while (ok) {
            const char* nl = static_cast<const char*>(std::memchr(buf.data() + p, '\n', n - p));
            if (nl == nullptr) {
                carry.append(buf.data() + p, n - p);
                break;
            }
            size_t e = static_cast<size_t>(nl - buf.data());
            ++number;
            if (carry.empty()) {
                ok = sp.take(std::string_view(buf.data() + p, e - p), path, number);
            } else {
                carry.append(buf.data() + p, e - p);
                ok = sp.take(carry, path, number);
                carry.clear();
            }
            p = e + 1;
        }
    }
    if (ok && std::ferror(in)) {
        why = "cannot read " + path;
        ok = false;
    } else if (ok && !carry.empty()) {
        ok = sp.take(carry, path, ++number);
    }
    if (!ok && why.empty()) why = sp.error();
    if (in != stdin) std::fclose(in);
    return ok;
}

void usage() {
    std::fprintf(stderr,
                 "usage: cfglsplit [-o DIR] [-p] FILE...\n"
                 "  Splits HITRAN line lists into the 20 cm-1 line files cfglNNNN of the synthesizer.\n"
                 "  -o DIR  directory for the line files (default: the current directory; it must exist)\n"
                 "  -p      also write plax.dir in the current directory, pointing at DIR\n"
                 "  FILE    HITRAN files, 100- or 160-character records; - reads standard input\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = ".";
    bool plax = false;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-o" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "-p")
            plax = true;
        else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            usage();
            return 1;
        } else
            inputs.push_back(a);
    }
    if (inputs.empty()) {
        usage();
        return 1;
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "cfglsplit: output directory %s does not exist\n", dir.c_str());
        return 1;
    }
    std::string plaxdir = dir + "/";
    if (plax && plaxdir.size() > 60) {
        std::fprintf(stderr, "cfglsplit: the directory %s is longer than the 60 characters plax.dir holds\n",
                     plaxdir.c_str());
        return 1;
    }

    Splitter sp(dir);
    std::string why;
    for (const std::string& in : inputs) {
        if (!split_file(sp, in, why)) {
            std::fprintf(stderr, "cfglsplit: %s\n", why.c_str());
            return 1;
        }
    }
    if (!sp.finish_all()) {
        std::fprintf(stderr, "cfglsplit: %s\n", sp.error().c_str());
        return 1;
    }
    if (plax) {
        int fd = ::open("plax.dir", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "cfglsplit: plax.dir exists; it was not replaced\n");
            return 1;
        }
        std::string line = plaxdir + "\n";
        bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        if (::close(fd) != 0 || !ok) {
            std::fprintf(stderr, "cfglsplit: cannot write plax.dir\n");
            return 1;
        }
    }

    const Counts& c = sp.counts();
    std::fprintf(stderr, "cfglsplit: %ld records read, %ld lines written into %zu line files in %s\n", c.read,
                 c.written, sp.files().size(), dir.c_str());
    for (const auto& [band, n] : sp.files())
        std::fprintf(stderr, "  %s: %ld lines\n", zelm::cfgl_name(20LL * band).c_str(), n);
    for (const auto& [num, n] : c.unknown_molecule) {
        const char* name = sp.tables().hitran_name(num);
        std::fprintf(
            stderr, "cfglsplit: %ld records of HITRAN molecule %d%s%s%s skipped: not in the molecule table\n",
            n, num, name ? " (" : "", name ? name : "", name ? ")" : "");
    }
    for (const auto& [key, n] : c.unknown_isotope) {
        std::string name = zelm::rtrim(sp.tables().gsm.name[static_cast<size_t>(key.first - 1)]);
        std::fprintf(stderr, "cfglsplit: %ld records of %s isotope %d skipped: not in the molecule table\n",
                     n, name.c_str(), key.second);
    }
    if (c.malformed > 0)
        std::fprintf(stderr, "cfglsplit: %ld malformed records skipped (the first: %s)\n", c.malformed,
                     c.first_malformed.c_str());
    if (c.empty > 0) std::fprintf(stderr, "cfglsplit: %ld blank records skipped\n", c.empty);
    return 0;
}
