// Tests of the line-list reader: line-file names and the window, the
// isotopic-species mapping, gas slots and profile lookup with its layout
// rule, mass substitution, the stored values, capacities, the density rule
// for taumin, the summary and listing, unreadable input and real line files.
#include "atline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "synthcase.h"
#include "testutil.h"

// Counts every allocation of the test program, to show that reading line
// records allocates nothing per record. (The compiler takes the malloc/free
// pair of these replacements, once inlined, for a mismatch.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<long> g_allocations{0};
}
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using testutil::lines_of;
using testutil::read_file;
using testutil::write_file;
using zelm::pad;

std::string rec(int mo, int iso, double pos, double sint = 1.0e-20, double aaa = 0.05, double e = 100.0,
                double n = 0.75, double shift = -0.002) {
    return testutil::line_record(mo, iso, pos, sint, aaa, e, n, shift);
}

// A profile in layout 0 (8 values of 10 columns per record) or 1 (6 of 12).
std::string profile(const std::string& name, const std::vector<double>& v, int flag = 0, int layout = 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%-7s%5d\n", name.c_str(), flag);
    std::string out = buf;
    const int per = layout == 1 ? 6 : 8;
    for (size_t k = 0; k < v.size(); ++k) {
        std::snprintf(buf, sizeof buf, layout == 1 ? "%12.4E" : "%10.3E", v[k]);
        out += buf;
        if ((k + 1) % per == 0 || k + 1 == v.size()) out += "\n";
    }
    return out;
}

// A run directory with "plax.dir" pointing at itself, the mixing-ratio file
// "vmr", three layers, the listing on channel 6 and the error stream caught.
class Reader : public testutil::SynthCase {
public:
    Reader() {
        write_file("plax.dir", "./\n");
        s->bfile.tfil12 = pad("vmr", 60);
        s->jmix.kmax = 3;
        for (int k = 1; k <= 3; ++k) s->slat.t(k) = 250.0;
    }
    // Runs atline; returns the stop it ended with, or nullptr.
    std::unique_ptr<zelm::Stop> run(double wave1, double wave2) {
        return catch_stop([&] { zelm::atline(*s, wave1, wave2); });
    }
    // The region summary on channel 18, "fort.18" (in place once closed).
    std::string summary() {
        s->io.close(18);
        return read_file("fort.18");
    }
    std::vector<double> positions() const {
        std::vector<double> v;
        for (int n = 1; n <= s->slat.nmax; ++n) v.push_back(s->line.azero(n));
        return v;
    }
};

// The last `n` lines of a listing.
std::vector<std::string> tail(const std::vector<std::string>& l, size_t n) {
    return std::vector<std::string>(l.end() - static_cast<long>(std::min(n, l.size())), l.end());
}

bool contains(const std::vector<std::string>& l, const std::string& line) {
    for (const auto& x : l)
        if (x == line) return true;
    return false;
}

const std::vector<double> kVmr = {1e-6, 2e-6, 3e-6};

// ---------------------------------------------------------------------------

TEST(Numchr, TrailingBlanksOnly) {
    struct Case {
        const char* text;
        int n, want;
    } cases[] = {
        {"abc  ", 5, 3}, {"abc  ", 2, 2},  {"     ", 5, 0}, {"abc", 0, 0},
        {"abc", -4, 0},  {"a b\t ", 5, 4}, {"ab", 60, 2},   {"/xq/tools/hitran/hitn96/   ", 27, 24},
    };
    for (const Case& c : cases) EXPECT_EQ(zelm::numchr(c.text, c.n), c.want) << '"' << c.text << "\" " << c.n;
}

// The band's lower edge right-aligned in 3 columns below 1000 cm-1 and in 4
// otherwise; at 10 000 cm-1 and above the edge's own digits.
TEST(Atline, LineFileNames) {
    struct Case {
        double wave1, wave2;
        const char* file;
    } cases[] = {
        {63.0, 70.0, "cfgl 60"},
        {983.0, 990.0, "cfgl980"},
        {2003.0, 2010.0, "cfgl2000"},
        {10003.0, 10010.0, "cfgl10000"},
    };
    for (const Case& c : cases) {
        Reader r;
        write_file("vmr", profile("CO", kVmr));
        write_file(c.file, rec(5, 1, c.wave1 + 1.0));
        EXPECT_EQ(r.run(c.wave1, c.wave2), nullptr) << c.file;
        EXPECT_EQ(r.positions(), std::vector<double>{c.wave1 + 1.0}) << c.file;
        EXPECT_EQ(r.s->bfile.tfil14, pad(c.file, 60));
    }
}

// A grid of 2000 to 2100 cm-1 reads cfgl1980 to cfgl2100 in that order.
TEST(Atline, WindowSpansFiles) {
    Reader r;
    write_file("vmr", profile("CO", kVmr));
    std::vector<double> want;
    for (int f = 99; f <= 105; ++f) {
        const double pos = f == 99 ? 1999.0 : 20.0 * f + 1.0;
        write_file("cfgl" + std::to_string(20 * f), rec(5, 1, pos - 2.0) + rec(5, 1, pos));
        if (f > 99) want.push_back(pos - 2.0);  // 1997 is below the window
        want.push_back(pos);
    }
    ASSERT_EQ(r.run(2000.0, 2100.0), nullptr);
    EXPECT_DOUBLE_EQ(r.s->jmix.wave5, 1998.0);
    EXPECT_DOUBLE_EQ(r.s->jmix.wave6, 2102.0);
    EXPECT_EQ(r.positions(), want);
    auto l = r.listing();
    ASSERT_GE(l.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(l.begin(), l.begin() + 5),
              (std::vector<std::string>{"", "", " LINE PARAMETERS   (LIMITS= 1998.0000 2102.0000)", "",
                                        " CFGL file directory: " + pad("./", 60)}));
}

// Lines exactly at wave5 and wave6 are kept; the first line above wave6 ends
// the file, so a later record back in the window, and even an unreadable
// one, is never read.
TEST(Atline, WindowEdges) {
    Reader r;
    write_file("vmr", profile("CO", kVmr));
    write_file("cfgl2000", rec(5, 1, 2007.999999) + rec(5, 1, 2008.0) + rec(5, 1, 2012.5) +
                               rec(5, 1, 2017.0) + rec(5, 1, 2017.000001) + rec(5, 1, 2015.0) +
                               " 51 not a number\n");
    ASSERT_EQ(r.run(2010.0, 2015.0), nullptr);
    EXPECT_EQ(r.positions(), (std::vector<double>{2008.0, 2012.5, 2017.0}));
}

// Isotopic species: H2O codes above 3 are HDO (4 -> 1, 5 -> 2, others kept);
// with isor = 1 CH4 code 3 is CH3D and O3 codes 2-5 the heavy ozones, and
// every CH3D or heavy-ozone line gets code 1. A record with no entry in
// the molecule tables is refused with the isotope message.
TEST(Atline, IsotopeMapping) {
    struct Case {
        int isor, mo, iso;
        int want_m;        // molecule of the slot; 0 when the run stops
        float want_mass;   // amu
        int msg_m, msg_i;  // the isotope message's numbers
    } cases[] = {
        {0, 1, 4, 49, 19.0f, 0, 0},  {1, 1, 4, 49, 19.0f, 0, 0}, {0, 1, 5, 49, 21.0f, 0, 0},
        {0, 49, 4, 49, 19.0f, 0, 0}, {0, 1, 6, 0, 0.0f, 49, 6},  {0, 6, 3, 6, 17.0f, 0, 0},
        {1, 6, 3, 53, 17.0f, 0, 0},  {1, 6, 2, 6, 17.0f, 0, 0},  {0, 3, 2, 3, 50.0f, 0, 0},
        {1, 3, 1, 3, 48.0f, 0, 0},   {1, 3, 2, 54, 50.0f, 0, 0}, {1, 3, 3, 55, 50.0f, 0, 0},
        {1, 3, 4, 56, 49.0f, 0, 0},  {1, 3, 5, 57, 49.0f, 0, 0}, {1, 57, 3, 57, 49.0f, 0, 0},
        {0, 57, 3, 0, 0.0f, 57, 3},  {0, 68, 1, 0, 0.0f, 68, 1}, {0, 5, 0, 0, 0.0f, 5, 0},
        {0, 0, 1, 0, 0.0f, 0, 1},    {0, 71, 1, 0, 0.0f, 71, 1},
    };
    std::string vmr;
    for (const char* g :
         {"H2O", "O3", "CH4", "CO", "HDO", "CH3D", "O3668", "O3686", "O3667", "O3676", "OTHER"})
        vmr += profile(g, kVmr);
    for (const Case& c : cases) {
        Reader r;
        r.s->jmix.isor = c.isor;
        write_file("vmr", vmr);
        write_file("cfgl2000", rec(c.mo, c.iso, 2010.0));
        auto st = r.run(2010.0, 2010.0);
        std::string what = "isor " + std::to_string(c.isor) + " (" + std::to_string(c.mo) + "," +
                           std::to_string(c.iso) + ")";
        if (c.want_m != 0) {
            ASSERT_EQ(st, nullptr) << what;
            ASSERT_EQ(r.s->jmix.ngas, 1) << what;
            EXPECT_EQ(r.s->jmix.icode(1), c.want_m) << what;
            EXPECT_EQ(r.s->line.gmass(1), c.want_mass) << what;
            continue;
        }
        ASSERT_NE(st, nullptr) << what;
        EXPECT_EQ(st->text, "ABORT");
        char msg[100];
        std::snprintf(msg, sizeof msg,
                      "  MOLECULE # =%3d  ISOTOPE CODE NUMBER =%3d  WAVENUMBER = 2010.000000", c.msg_m,
                      c.msg_i);
        EXPECT_EQ(tail(r.listing(), 3),
                  (std::vector<std::string>{"", " ATLINE: ISOTOPE CODE NUMBER OUT OF RANGE", msg}))
            << what;
    }
}

// Gas slots come in order of first line; a gas without a profile keeps its
// slot with zero mixing ratios, its lines are skipped, and it is listed with
// mass 0.0 and no lines. Progress, summary and listing lines as written.
TEST(Atline, SlotsProfilesAndListing) {
    Reader r;
    write_file("vmr", profile("CO", kVmr) + profile("H2O", {5e-3, 4e-3, 3e-3}));
    write_file("cfgl2000", rec(4, 1, 2009.0) + rec(5, 1, 2009.5) + rec(4, 1, 2010.0) + rec(1, 1, 2010.5) +
                               rec(5, 2, 2011.0));
    ASSERT_EQ(r.run(2010.0, 2010.0), nullptr);
    const auto& jm = r.s->jmix;
    ASSERT_EQ(jm.ngas, 3);
    EXPECT_EQ(jm.icode(1), 4);  // N2O, no profile
    EXPECT_EQ(jm.icode(2), 5);
    EXPECT_EQ(jm.icode(3), 1);
    EXPECT_EQ(r.s->slat.nmax, 3);
    EXPECT_EQ(r.positions(), (std::vector<double>{2009.5, 2010.5, 2011.0}));
    EXPECT_EQ(r.s->line.lgas(1), 2);
    EXPECT_EQ(r.s->line.lgas(2), 3);
    EXPECT_EQ(r.s->line.lgas(3), 2);
    for (int k = 1; k <= 3; ++k) {
        EXPECT_EQ(r.s->slat.xgas(1, k), 0.0);
        EXPECT_DOUBLE_EQ(r.s->slat.xgas(2, k), kVmr[static_cast<size_t>(k - 1)]);
    }
    EXPECT_DOUBLE_EQ(r.s->slat.xgas(3, 1), 5e-3);
    EXPECT_EQ(r.err(), "     NGAS:  1 N2O    \n     NGAS:  2 CO     \n     NGAS:  3 H2O    \n");
    EXPECT_EQ(r.summary(), "Gases in Region :  3 : N2O CO H2O \n");

    auto l = r.listing();
    std::vector<std::string> want = {
        "",
        " MIXING RATIO PROFILE IS NOT ON TAPE12 FOR N2O    ",
        " SETTING MIXING RATIO TO ZERO FOR ALL LAYERS",
        "",
        " NLINES =     3",
        " NGAS   =     3",
        "",
        " MIXING RATIO PROFILE FOR: N2O     ID:   4 MASS:   0.0 LINES:     0",
        "  0.0000E+00  0.0000E+00  0.0000E+00",
        "",
        " MIXING RATIO PROFILE FOR: CO      ID:   5 MASS:  29.0 LINES:     2",
        "  1.0000E-06  2.0000E-06  3.0000E-06",
        "",
        " MIXING RATIO PROFILE FOR: H2O     ID:   1 MASS:  18.0 LINES:     1",
        "  5.0000E-03  4.0000E-03  3.0000E-03",
        "",
        " LINE DENSITY (LINES/WAVENUMBER) =    0.8",
    };
    EXPECT_EQ(tail(l, want.size()), want);
    EXPECT_EQ(jm.taumin, 0.000001);
}

// Stored values: position, Lorentz width and exponent in single precision,
// energy, shift, and the intensity per atm cm at 296 K (an intensity without
// exponent letter is one tenth of its digits).
TEST(Atline, StoredLineValues) {
    Reader r;
    write_file("vmr", profile("CO", kVmr));
    std::string r2 = rec(5, 1, 2010.25, 1.0, 0.0512, 1234.5678, 0.69, -0.00321);
    r2.replace(15, 10, "    1.2345");
    write_file("cfgl2000", rec(5, 1, 2009.123456, 3.456e-21, 0.0663, 806.3807, 0.73, -0.00275) + r2);
    ASSERT_EQ(r.run(2010.0, 2010.0), nullptr);
    const auto& ln = r.s->line;
    EXPECT_EQ(ln.azero(1), 2009.123456);
    EXPECT_EQ(ln.aaa(1), 0.066f);  // written as 0.066 by the %5.3f field
    EXPECT_EQ(ln.etwo(1), 806.3807);
    EXPECT_EQ(ln.tdlin(1), 0.73f);
    EXPECT_EQ(ln.pslin(1), -0.00275);
    EXPECT_EQ(ln.gmass(1), 28.0f);
    // Loschmidt's number 2.6867775e19 cm-3 at 273.15 K brought to 296 K.
    EXPECT_EQ(ln.st296(1), 3.456e-21 * 2.6867775e19 * 273.15 / 296.0);
    EXPECT_EQ(ln.st296(2), 0.12345 * 2.6867775e19 * 273.15 / 296.0);
}

// The last entry of the substitution table naming the molecule gives the
// mass, held in single precision.
TEST(Atline, MassSubstitution) {
    Reader r;
    auto& pl = r.s->line.pline;
    pl(1, 2) = 5.0, pl(2, 2) = 30.0;
    pl(1, 3) = 6.0, pl(2, 3) = 20.0;
    pl(1, 7) = 5.0, pl(2, 7) = 28.1;
    write_file("vmr", profile("CO", kVmr) + profile("N2O", kVmr));
    write_file("cfgl2000", rec(5, 1, 2009.0) + rec(5, 3, 2009.5) + rec(4, 1, 2010.0));
    ASSERT_EQ(r.run(2010.0, 2010.0), nullptr);
    EXPECT_EQ(r.s->line.gmass(1), 28.1f);
    EXPECT_EQ(r.s->line.gmass(2), 28.1f);
    EXPECT_EQ(r.s->line.gmass(3), 44.0f);
    EXPECT_EQ(r.s->atw.amass(5), static_cast<double>(28.1f));
    EXPECT_TRUE(contains(r.listing(), " MIXING RATIO PROFILE FOR: CO      ID:   5 MASS:  28.1 LINES:     2"));
}

// Only the "H2O" header sets the layout, for every profile read after it;
// before it the layout is 0 (8 x 10 columns, 4 implied decimals).
TEST(Atline, ProfileLayoutRule) {
    const std::vector<double> h2o = {1e-2, 9e-3, 8e-3, 7e-3, 6e-3, 5e-3, 4e-3};
    const std::vector<double> ch4 = {1.7e-6, 1.6e-6, 1.5e-6, 1.4e-6, 1.3e-6, 1.2e-6, 1.1e-6};
    struct Case {
        const char* what;
        std::string vmr;
        std::vector<double> co;
    } cases[] = {
        {"H2O first with flag 1",
         profile("H2O", h2o, 1, 1) + profile("CO", ch4, 0, 1) + profile("CH4", ch4, 0, 1), ch4},
        // CO before H2O in layout 0, its first value written as digits only;
        // a flag on a header other than H2O changes nothing.
        {"H2O later",
         "CO         1\n       123   1.1E-06   1.2E-06   1.3E-06   1.4E-06   1.5E-06   1.6E-06\n" +
             profile("H2O", h2o, 1, 1) + profile("CH4", ch4, 0, 1),
         {0.0123, 1.1e-6, 1.2e-6, 1.3e-6, 1.4e-6, 1.5e-6, 1.6e-6}},
    };
    for (const Case& c : cases) {
        Reader r;
        r.s->jmix.kmax = 7;
        write_file("vmr", c.vmr);
        write_file("cfgl2000", rec(5, 1, 2009.0) + rec(6, 1, 2010.0));
        ASSERT_EQ(r.run(2010.0, 2010.0), nullptr) << c.what;
        for (int k = 1; k <= 7; ++k) {
            EXPECT_DOUBLE_EQ(r.s->slat.xgas(1, k), c.co[static_cast<size_t>(k - 1)]) << c.what << " k " << k;
            EXPECT_DOUBLE_EQ(r.s->slat.xgas(2, k), ch4[static_cast<size_t>(k - 1)]) << c.what << " k " << k;
        }
        EXPECT_EQ(r.s->atw.mixformat, 1);
    }
}

// Line density d = lines / (wave6 - wave5): above 500 taumin drops to the
// single-precision 1e-7, from 1000 on to 1e-8, with a message only above.
TEST(Atline, DensityThresholds) {
    struct Case {
        int lines;
        double taumin;
        const char* density;
        const char* message;  // nullptr: none
    } cases[] = {
        {2000, 0.000001, "  500.0", nullptr},
        {2001, 1.0000000116860974e-07, "  500.2", " GT.500 LINES/WAVENUMBER-TAUMIN DECREASED TO 1.E-07"},
        {4000, 9.99999993922529e-09, " 1000.0", nullptr},
        {4001, 9.99999993922529e-09, " 1000.2", " GT.1000 LINES/WAVENUMBER-TAUMIN DECREASED TO 1.E-08"},
    };
    for (const Case& c : cases) {
        Reader r;
        write_file("vmr", profile("CO", kVmr));
        std::string body;
        // The window is 2008..2012, 4 cm-1 wide; lines 1 mK apart from 2008.
        for (int i = 0; i < c.lines; ++i) body += rec(5, 1, 2008.0 + 0.001 * i);
        write_file("cfgl2000", body);
        ASSERT_EQ(r.run(2010.0, 2010.0), nullptr) << c.lines;
        EXPECT_EQ(r.s->slat.nmax, c.lines);
        EXPECT_EQ(r.s->jmix.taumin, c.taumin) << c.lines;
        std::vector<std::string> want = {"", std::string(" LINE DENSITY (LINES/WAVENUMBER) =") + c.density};
        if (c.message) want.insert(want.end(), {"", c.message});
        EXPECT_EQ(tail(r.listing(), want.size()), want) << c.lines;
    }
}

// The 41st gas stops the run after its progress line; gases without a
// profile count. With 11 gases the summary names only the first 10.
TEST(Atline, GasCountLimitAndSummary) {
    {
        Reader r;
        write_file("vmr", "");
        std::string body;
        for (int m = 1; m <= 45; ++m) body += rec(m, 1, 2009.0 + 0.01 * m);
        write_file("cfgl2000", body);
        auto st = r.run(2010.0, 2010.0);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->text, "ABORT");
        EXPECT_EQ(tail(lines_of(r.err()), 1)[0], "     NGAS:  41 N2     ");
        EXPECT_EQ(tail(r.listing(), 2),
                  (std::vector<std::string>{"", " ATLINE: MAXIMUM NUMBER OF GASES EXCEEDED-MAXGAS =  40"}));
    }
    {
        Reader r;
        write_file("vmr", profile("PAN", kVmr));
        std::string body;
        for (int m = 1; m <= 10; ++m) body += rec(m, 1, 2009.0 + 0.01 * m);
        body += rec(67, 1, 2011.0);
        write_file("cfgl2000", body);
        ASSERT_EQ(r.run(2010.0, 2010.0), nullptr);
        EXPECT_EQ(r.summary(), "Gases in Region : 11 : H2O CO2 O3 N2O CO CH4 O2 NO SO2 NO2 \n");
    }
}

// Reading one file stops before its record number 200 000 is read: a file
// of 199 998 records is read to its end, one of 199 999 stops the run.
TEST(Atline, RecordLimitOfOneFile) {
    for (int nrec : {199998, 199999}) {
        Reader r;
        write_file("vmr", profile("CO", kVmr));
        std::string below = rec(5, 1, 2001.0).substr(0, 15) + "\n";  // short records read as blank-padded
        std::string body;
        body.reserve(static_cast<size_t>(nrec) * below.size() + 200);
        for (int i = 1; i < nrec; ++i) body += below;
        body += rec(5, 1, 2010.0);
        write_file("cfgl2000", body);
        auto st = r.run(2010.0, 2010.0);
        if (nrec == 199998) {
            EXPECT_EQ(st, nullptr);
            EXPECT_EQ(r.s->slat.nmax, 1);
            continue;
        }
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->text, "ABORT !!! OPTLIN");
        EXPECT_EQ(tail(r.listing(), 1)[0],
                  "LOOPTP OF     200000 EXCEEDED, SO CFGL WOULD BE TRUNCATED -- ABORTING");
    }
}

// The 500 001st line to store stops the run; line 500 000 is stored.
TEST(Atline, StoredLineLimit) {
    Reader r;
    write_file("vmr", profile("CO", kVmr));
    write_file("cfgl2000", "");
    for (int f : {2020, 2040, 2060}) {
        std::string line = rec(5, 1, f + 5.0).substr(0, 15) + "\n";
        std::string body;
        body.reserve(170000 * line.size());
        for (int i = 0; i < 170000; ++i) body += line;
        write_file("cfgl" + std::to_string(f), body);
    }
    auto st = r.run(2020.0, 2070.0);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->text, "ABORT");
    EXPECT_EQ(r.s->slat.nmax, 340000);  // set after each complete file
    EXPECT_EQ(r.s->line.azero(500000), 2065.0);
    EXPECT_EQ(tail(r.listing(), 3), (std::vector<std::string>{"", " ATLINE: NUMBER OF LINES EXCEEDS LIMIT",
                                                              " MAXLIN =    500000"}));
}

// Open failures and an empty window, with their listing and stop texts.
TEST(Atline, OpenFailuresAndEmptyWindow) {
    {
        Reader r;  // no mixing-ratio file
        auto st = r.run(2010.0, 2010.0);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->text, "ABORT");
        EXPECT_EQ(r.listing(),
                  (std::vector<std::string>{"", " ATLINE: INPUT FILE OPEN ERROR UNIT 12-INPUT VMR FILE"}));
    }
    {
        Reader r;  // no plax.dir: the built-in directory, where nothing is
        std::remove("plax.dir");
        write_file("vmr", "");
        auto st = r.run(62.0, 70.0);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->text, "ABORT");
        auto l = r.listing();
        EXPECT_TRUE(contains(l, " CFGL file directory: " + pad("/xq/tools/hitran/hitn96/", 60)));
        EXPECT_EQ(tail(l, 2),
                  (std::vector<std::string>{
                      "", " ATLINE: INPUT FILE OPEN ERROR UNIT 14-LINE FILE = " + pad("cfgl 60", 25)}));
    }
    {
        Reader r;  // lines only outside the window
        write_file("vmr", profile("CO", kVmr));
        write_file("cfgl2000", rec(5, 1, 2001.0) + rec(5, 1, 2019.0));
        auto st = r.run(2010.0, 2010.0);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->text, "ABORT");
        EXPECT_EQ(tail(r.listing(), 5), (std::vector<std::string>{"", " NLINES =     0", " NGAS   =     0",
                                                                  "", " ATLINE: LINE FILE IS EMPTY"}));
    }
}

// Unreadable input names the file, the record and the columns: every record
// read is converted in full, whether or not its line is kept.
TEST(Atline, UnreadableInput) {
    struct Case {
        const char* what;
        std::string plax, vmr, lines;
        const char* file;
        long record;
        int col1;
    } cases[] = {
        {"position", "./\n", profile("CO", kVmr), rec(5, 1, 2009.0) + " 51 2009.5x0000\n", "./cfgl2000", 2,
         4},
        {"unused self width below the window", "./\n", profile("CO", kVmr),
         rec(5, 1, 2001.0).replace(40, 5, "..5.."), "./cfgl2000", 1, 41},
        {"intensity", "./\n", profile("CO", kVmr), rec(5, 1, 2009.0).replace(15, 10, " 1.0E-20X "),
         "./cfgl2000", 1, 16},
        {"wanted profile cut short", "./\n", "CO         0\n", rec(5, 1, 2009.0), "vmr", 2, 0},
        {"value of a skipped profile", "./\n", "N2O        0\n  1.0E-06  xx\n" + profile("CO", kVmr),
         rec(5, 1, 2009.0), "vmr", 2, 11},
        {"empty plax.dir", "", profile("CO", kVmr), rec(5, 1, 2009.0), "plax.dir", 1, 0},
    };
    for (const Case& c : cases) {
        Reader r;
        write_file("plax.dir", c.plax);
        write_file("vmr", c.vmr);
        write_file("cfgl2000", c.lines);
        try {
            r.run(2010.0, 2010.0);
            ADD_FAILURE() << c.what << ": no read error";
        } catch (const zelm::ReadError& e) {
            EXPECT_EQ(e.file, c.file) << c.what;
            EXPECT_EQ(e.record, c.record) << c.what;
            EXPECT_EQ(e.col1, c.col1) << c.what;
        }
    }
}

// Real HITEMP records with CRLF line ends and three-digit exponents; the
// lines of the window counted independently from the file.
TEST(Atline, RealRecordsWithCrlf) {
    Reader r;
    const std::string data = read_file(std::string(FIXTURE_DIR) + "/data/atline/cfgl4100");
    write_file("cfgl4100", data);
    write_file("vmr", profile("CO", kVmr));
    ASSERT_EQ(r.run(4102.0, 4102.4), nullptr);  // window 4100.0 .. 4104.4
    std::vector<double> want;
    for (const auto& line : lines_of(data)) want.push_back(std::strtod(line.substr(3, 12).c_str(), nullptr));
    EXPECT_EQ(want.size(), 40u);
    EXPECT_EQ(r.positions(), want);
    // First record: CO code 1, 3.186E-127, width .0451, E'' 51407.0769, n .67,
    // shift -.008358.
    const auto& ln = r.s->line;
    EXPECT_EQ(ln.st296(1), 3.186e-127 * 2.6867775e19 * 273.15 / 296.0);
    EXPECT_EQ(ln.aaa(1), 0.0451f);
    EXPECT_EQ(ln.etwo(1), 51407.0769);
    EXPECT_EQ(ln.tdlin(1), 0.67f);
    EXPECT_EQ(ln.pslin(1), -0.008358);
    EXPECT_EQ(ln.gmass(1), 28.0f);
}

// Reading records allocates nothing per record: a file ten times longer
// costs no more allocations.
TEST(Atline, NoAllocationPerRecord) {
    long count[2];
    int i = 0;
    for (int n : {200, 2000}) {
        Reader r;
        write_file("vmr", profile("CO", kVmr));
        std::string body;
        for (int k = 0; k < n; ++k) body += rec(5, 1 + k % 3, 2008.0 + 0.0001 * k);
        write_file("cfgl2000", body);
        long before = g_allocations.load();
        ASSERT_EQ(r.run(2010.0, 2010.0), nullptr);
        count[i++] = g_allocations.load() - before;
        EXPECT_EQ(r.s->slat.nmax, n);
    }
    EXPECT_EQ(count[0], count[1]);
}

}  // namespace

// The isotope remap on its own, as the line-file splitter also takes it:
// HDO from H2O codes above 3 (4 and 5 becoming 1 and 2) whatever isor is;
// with isor, CH4 code 3 as CH3D and O3 codes 2-5 as the heavy ozones, every
// species 53-57 with code 1; H218O and H217O only under their own numbers.
TEST(Atline, RemapIsotopeTable) {
    struct Case {
        int mo, iso;
        bool isor;
        int m, i;
    };
    const Case cases[] = {
        {1, 1, false, 1, 1},  {1, 3, true, 1, 3},    {1, 4, false, 49, 1},  {1, 5, true, 49, 2},
        {1, 6, false, 49, 6}, {49, 3, false, 49, 3}, {49, 4, false, 49, 1}, {6, 3, false, 6, 3},
        {6, 3, true, 53, 1},  {6, 2, true, 6, 2},    {3, 1, true, 3, 1},    {3, 2, true, 54, 1},
        {3, 3, true, 55, 1},  {3, 4, true, 56, 1},   {3, 5, true, 57, 1},   {3, 6, true, 3, 6},
        {3, 2, false, 3, 2},  {53, 4, true, 53, 1},  {53, 4, false, 53, 4}, {51, 1, true, 51, 1},
        {0, 1, false, 0, 1},  {5, 0, true, 5, 0},
    };
    for (const Case& c : cases) {
        const zelm::Species sp = zelm::remap_isotope(c.mo, c.iso, c.isor);
        EXPECT_EQ(sp.m, c.m) << c.mo << "/" << c.iso << (c.isor ? " isor" : "");
        EXPECT_EQ(sp.i, c.i) << c.mo << "/" << c.iso << (c.isor ? " isor" : "");
    }
}
