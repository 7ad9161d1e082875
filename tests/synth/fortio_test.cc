// Fixed-column field conversion, the listing formatter (fixed-width fields,
// overflow asterisks, free-form digits), molecule lookup and the channels.
#include "fortio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "state.h"
#include "testutil.h"

namespace {

using zelm::convert_int;
using zelm::convert_real;

// Expected values are decimal literals: the reader must give the correctly
// rounded double of the decimal the field stands for, so equality is exact.
struct RealCase {
    const char* field;
    int decimals;
    int scale;
    double expected;
};

TEST(FieldReader, RealFieldsFollowImpliedDecimalsExponentsAndScale) {
    const RealCase cases[] = {
        {"       123", 4, 0, 0.0123},      // implied decimals
        {"      0.05", 4, 0, 0.05},        // a written point overrides them
        {"  1 2 3   ", 4, 0, 0.0123},      // blanks inside are ignored
        {"          ", 3, 0, 0.0},         // all blank is zero
        {"    1.5E2 ", 3, 0, 150.0},       // exponent letter E
        {"      15E2", 3, 0, 1.5},         // implied decimals apply to the mantissa
        {"   1.5D-03", 3, 0, 0.0015},      // exponent letter D
        {"    1.5e+2", 3, 0, 150.0},       // lower case letter, signed exponent
        {"    -2.500", 3, 0, -2.5},        // sign
        {"   1013.25", 3, 1, 101.325},     // scale 1 without exponent: divided by 10
        {" 1.01325E3", 3, 1, 1013.25},     // scale 1 with exponent: as written
        {"    101325", 3, 1, 10.1325},     // implied decimals and scale together
        {"2.776E-126", 0, 1, 2.776e-126},  // three-digit exponent
        {"2142.388435", 6, 0, 2142.388435}, {"   2142388435", 6, 0, 2142.388435},
    };
    for (const RealCase& c : cases) {
        double v = -99;
        ASSERT_TRUE(convert_real(c.field, c.decimals, c.scale, v)) << c.field;
        EXPECT_EQ(v, c.expected) << "field \"" << c.field << "\"";
    }
}

TEST(FieldReader, NonNumericRealFieldsAreRefused) {
    for (const char* f : {"abc", "1.2.3", "1E", "1E+", "+", "-", ".", "1,5", "1.5E2x", "E5", "1-5"}) {
        double v;
        EXPECT_FALSE(convert_real(f, 3, 0, v)) << "field \"" << f << "\"";
    }
}

// Real fields in every form the fixed-column convention allows (with and
// without a point, exponent letters E, D, e, d, signs, blanks inside, 1 to
// 4 exponent digits, and long digit strings and 5-digit exponents that the
// fast path leaves to the general one) convert to the correctly rounded
// double of the decimal they stand for. The reference is formed here: the
// field without blanks, rewritten as sign, digits and the power of ten that
// the point, the implied decimals and the scale give, read by std::strtod.
double reference_real(const std::string& field, int decimals, int scale) {
    std::string f;
    for (char c : field)
        if (c != ' ') f += c;
    size_t p = 0;
    std::string sign = "+";
    if (p < f.size() && (f[p] == '+' || f[p] == '-')) sign = std::string(1, f[p++]);
    std::string digits;
    long frac = -1;
    for (; p < f.size() && (std::isdigit(static_cast<unsigned char>(f[p])) || f[p] == '.'); ++p) {
        if (f[p] == '.') {
            frac = 0;
        } else {
            digits += f[p];
            if (frac >= 0) ++frac;
        }
    }
    long e = 0;
    const bool has_exp = p < f.size();
    if (has_exp) e = std::stol(f.substr(p + 1));
    const long power = e - (frac >= 0 ? frac : decimals) - (scale == 1 && !has_exp ? 1 : 0);
    return std::strtod((sign + digits + "e" + std::to_string(power)).c_str(), nullptr);
}

TEST(FieldReader, EveryRealFormGivesTheCorrectlyRoundedValue) {
    std::mt19937 gen(20240611);
    auto pick = [&](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
    auto digits = [&](int n) {
        std::string d;
        for (int i = 0; i < n; ++i) d += static_cast<char>('0' + pick(10));
        return d;
    };
    // A field of exactly `width` columns in one of the forms.
    auto field = [&](int width) {
        for (;;) {
            std::string f = pick(4) == 0 ? "-" : pick(8) == 0 ? "+" : "";
            const int form = pick(5);
            if (form == 0) f += digits(1 + pick(width - 1));
            if (form == 1) f += digits(pick(3)) + "." + digits(1 + pick(width - 3));
            if (form == 2 || form == 3) {
                f += digits(1) + (pick(2) ? "." + digits(pick(3)) : "");
                f += "EDed"[pick(4)];
                if (form == 2)
                    f += (pick(2) ? (pick(2) ? "-" : "+") : "") + digits(1 + pick(4));
                else
                    f += "-" + std::to_string(100 + pick(200));
            }
            if (form == 4) f += digits(pick(2) ? 45 : 20) + "E" + (pick(2) ? "-" : "") + "000" + digits(2);
            if (pick(5) == 0 && f.size() > 1)
                f.insert(1 + static_cast<size_t>(pick(static_cast<int>(f.size()) - 1)), " ");
            if (form == 4 || static_cast<int>(f.size()) <= width)
                return std::string(static_cast<size_t>(std::max(0, width - static_cast<int>(f.size()))),
                                   ' ') +
                       f;
        }
    };
    for (int n = 0; n < 20000; ++n) {
        const int width = 4 + pick(9);
        const int decimals = pick(7);
        const int scale = pick(2);
        const std::string f = field(width);
        double v = -99;
        ASSERT_TRUE(convert_real(f, decimals, scale, v)) << "\"" << f << "\"";
        const double want = reference_real(f, decimals, scale);
        ASSERT_EQ(std::memcmp(&v, &want, sizeof v), 0)
            << "\"" << f << "\" decimals " << decimals << " scale " << scale;
    }
}

TEST(FieldReader, IntegerFields) {
    struct Case {
        const char* field;
        bool ok;
        long value;
    } cases[] = {
        {"   12", true, 12}, {"  -3 ", true, -3}, {"     ", true, 0}, {" 1 2 ", true, 12},
        {"+7", true, 7},     {"1.0", false, 0},   {"x", false, 0},    {"-", false, 0},
    };
    for (const Case& c : cases) {
        long v = -99;
        EXPECT_EQ(convert_int(c.field, v), c.ok) << c.field;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.field;
        }
    }
}

TEST(FieldReader, ShortRecordsArePaddedAndErrorsNameFileRecordAndColumns) {
    zelm::Record r{"   42", "sinput", 8};
    EXPECT_EQ(zelm::read_int(r, 1, 5), 42);
    EXPECT_EQ(zelm::read_int(r, 6, 10), 0);        // beyond the record: blank
    EXPECT_EQ(zelm::read_text(r, 4, 8), "42   ");  // text padded with blanks
    zelm::Record bad{"    0.1000   abc  ", "sinput", 8};
    try {
        zelm::read_real(bad, 11, 20, 6);
        FAIL() << "no error";
    } catch (const zelm::ReadError& e) {
        EXPECT_EQ(e.file, "sinput");
        EXPECT_EQ(e.record, 8);
        EXPECT_EQ(e.col1, 11);
        EXPECT_EQ(e.col2, 20);
    }
}

TEST(FieldReader, CarriageReturnsAreNotPartOfTheRecord) {
    testutil::TempDir d;
    testutil::write_file(d.file("f"), "    1    2\r\n    3\r\n");
    zelm::InFile f;
    ASSERT_TRUE(f.open(d.file("f")));
    zelm::Record r = f.require();
    EXPECT_EQ(zelm::read_int(r, 6, 10), 2);
    r = f.require();
    EXPECT_EQ(r.text, "    3");
    EXPECT_EQ(r.number, 2);
    EXPECT_THROW(f.require(), zelm::ReadError);
}

TEST(Formatter, FixedWidthFieldsAndOverflow) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {zelm::fmt_i(42, 5), "   42"},
        {zelm::fmt_i(-1234, 5), "-1234"},
        {zelm::fmt_i(123456, 5), "*****"},
        {zelm::fmt_i(-12345, 5), "*****"},
        {zelm::fmt_f(0.05, 10, 4), "    0.0500"},
        {zelm::fmt_f(12.0, 5, 0), "  12."},
        {zelm::fmt_f(2.5, 5, 2), " 2.50"},
        {zelm::fmt_f(0.5, 3, 2), ".50"},        // leading zero dropped to fit
        {zelm::fmt_f(-0.001, 6, 2), "  0.00"},  // no minus sign on a printed zero
        {zelm::fmt_f(1.0e6, 5, 2), "*****"},
        {zelm::fmt_f(2145.0, 12, 8), "************"},
        {zelm::fmt_f(0.02, 12, 8), "  0.02000000"},
        {zelm::fmt_e(1013.25, 10, 3), " 1.013E+03"},
        {zelm::fmt_e(0.000123, 12, 4), "  1.2300E-04"},
        {zelm::fmt_e(0.0, 12, 4), "  0.0000E+00"},
        {zelm::fmt_e(-2.5e5, 12, 4), " -2.5000E+05"},
        {zelm::fmt_e(1.0e-105, 12, 4), "  1.0000-105"},
        {zelm::fmt_e(1.0, 5, 3), "*****"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Formatter, FreeFormRealsCarryAllDigitsOfTheirType) {
    struct Case {
        double v;
        int digits;
        const char* want;
    } cases[] = {
        {1.0, 7, "1.000000"},
        {0.5, 7, "0.5000000"},
        {1.0e-7, 7, "1.000000E-7"},
        {-2.5, 7, "-2.500000"},
        {1.5e10, 7, "1.500000E+10"},
        {0.0, 7, "0.000000"},
        {1234567.0, 7, "1234567."},
        {12345678.0, 7, "1.234568E+7"},
        {9.999999e-7, 7, "9.999999E-7"},
        {1.0e-6, 7, "0.000001000000"},
        {4000.0, 15, "4000.00000000000"},
        {0.0013, 15, "0.00130000000000000"},
        {2145.0, 15, "2145.00000000000"},
    };
    for (const Case& c : cases) EXPECT_EQ(zelm::fmt_free_real(c.v, c.digits), c.want) << c.v;
}

TEST(Formatter, FreeFormLines) {
    EXPECT_EQ(zelm::Fmt().ff("Max is").ff(10).str(), " Max is 10");
    EXPECT_EQ(zelm::Fmt().ff("Too many Retrieval Gases").str(), " Too many Retrieval Gases");
    EXPECT_EQ(zelm::Fmt().ff(4000.0).ff(4010.0).ff(0.0013).ff(5001).str(),
              " 4000.00000000000 4010.00000000000 0.00130000000000000 5001");
    EXPECT_EQ(zelm::Fmt().ff(0.5f).str(), " 0.5000000");
    EXPECT_EQ(zelm::Fmt().a(" LAY1 =").i(1, 4).str(), " LAY1 =   1");
}

TEST(MoleculeTable, NameLookup) {
    auto s = std::make_unique<zelm::State>();
    EXPECT_EQ(zelm::molecule_number(*s, "OTHER  "), 68);  // first of the three
    EXPECT_EQ(zelm::molecule_number(*s, "CH3CCL3"), 34);  // fills all seven columns
    EXPECT_EQ(zelm::molecule_number(*s, "H2O    "), 1);
    EXPECT_EQ(zelm::molecule_number(*s, "h2o    "), 0);  // case matters
    EXPECT_EQ(zelm::molecule_number(*s, "H2O"), 0);      // whole 7-character fields
    EXPECT_EQ(s->name(41), "N2     ");
    // The four single-precision exponents, widened.
    EXPECT_EQ(s->molec.tdep(8), 1.2300000190734863);
    EXPECT_EQ(s->molec.tdep(13), 1.0499999523162842);
    EXPECT_EQ(s->molec.tdep(27), 2.2300000190734863);
    EXPECT_EQ(s->molec.tdep(38), 1.899999976158142);
    EXPECT_EQ(s->molec.xmass(1, 64), 32.04);
    EXPECT_EQ(s->molec.nhiso(68), 0);
    EXPECT_EQ(s->vibfn.nmode(34), 12);
    EXPECT_EQ(s->vibfn.ivib_at(1, 12, 34), 239);
    EXPECT_EQ(s->vibfn.ivib_at(2, 12, 34), 2);
    EXPECT_EQ(s->vibfn.nmode(64), 0);
}

TEST(Channels, FilesOpenedAsNewNeverReplaceAnExistingFileOrLink) {
    testutil::TempDir d;
    testutil::ScopedChdir cd(d.path());
    testutil::write_file("old", "keep me\n");
    testutil::write_file("target", "target\n");
    ASSERT_EQ(::symlink("target", "link"), 0);
    ASSERT_EQ(::symlink("nowhere", "dangling"), 0);
    zelm::Io io;
    EXPECT_FALSE(io.open_new(20, "old"));
    EXPECT_FALSE(io.open_new(20, "link"));
    EXPECT_FALSE(io.open_new(20, "dangling"));
    EXPECT_EQ(testutil::read_file("old"), "keep me\n");
    EXPECT_EQ(testutil::read_file("target"), "target\n");
    EXPECT_FALSE(testutil::file_exists("nowhere"));
    ASSERT_TRUE(io.open_new(20, "new"));
    io.line(20, "x");
    io.close(20);
    EXPECT_EQ(testutil::read_file("new"), "x\n");
}

// The names in a directory.
std::set<std::string> names_here() {
    std::set<std::string> n;
    for (const auto& e : std::filesystem::directory_iterator(".")) n.insert(e.path().filename().string());
    return n;
}

// An output written under a temporary name comes into place only when it
// is committed complete. A new file never lands on one that appeared while
// it was written (that one is left, the output is not made); a replaced
// file is replaced whole, and only a regular file; a discarded output
// leaves nothing; and nothing is left under a temporary name.
TEST(OutputFiles, ComeIntoPlaceCompleteAndNeverOverAFileThatAppeared) {
    testutil::TempDir d;
    testutil::ScopedChdir cd(d.path());
    {
        zelm::OutFile f;
        ASSERT_TRUE(f.open("gas1", zelm::Place::new_file));
        ASSERT_TRUE(f.write("complete\n"));
        EXPECT_FALSE(testutil::file_exists("gas1"));  // not under its name until complete
        ASSERT_TRUE(f.commit());
        EXPECT_EQ(testutil::read_file("gas1"), "complete\n");
    }
    {
        zelm::OutFile f;
        ASSERT_TRUE(f.open("gas2", zelm::Place::new_file));
        ASSERT_TRUE(f.write("ours\n"));
        testutil::write_file("gas2", "appeared meanwhile\n");
        EXPECT_FALSE(f.commit());
        EXPECT_EQ(f.error(), EEXIST);
        EXPECT_EQ(testutil::read_file("gas2"), "appeared meanwhile\n");
    }
    {
        zelm::OutFile f;
        ASSERT_TRUE(f.open("gas3", zelm::Place::new_file));
        ASSERT_TRUE(f.write("cut short"));
        f.discard();
        EXPECT_FALSE(testutil::file_exists("gas3"));
    }
    {
        zelm::OutFile f;
        ASSERT_TRUE(f.open("listing", zelm::Place::new_in_place));
        ASSERT_TRUE(f.write("in place\n"));
        f.flush();
        EXPECT_EQ(testutil::read_file("listing"), "in place\n");
        f.discard();  // made in this run: removed
        EXPECT_FALSE(testutil::file_exists("listing"));
    }
    testutil::write_file("solspec.dat", "old\n");
    {
        zelm::OutFile f;
        ASSERT_TRUE(f.open("solspec.dat", zelm::Place::replace));
        ASSERT_TRUE(f.write("new\n"));
        EXPECT_EQ(testutil::read_file("solspec.dat"), "old\n");
        ASSERT_TRUE(f.commit());
        EXPECT_EQ(testutil::read_file("solspec.dat"), "new\n");
        ASSERT_TRUE(f.open("solspec.dat", zelm::Place::replace));
        ASSERT_TRUE(f.write("never"));
    }  // destroyed without commit: the old file stays
    EXPECT_EQ(testutil::read_file("solspec.dat"), "new\n");
    ASSERT_EQ(::mkfifo("fifo", 0644), 0);
    ASSERT_EQ(::symlink("solspec.dat", "link"), 0);
    for (const char* name : {"fifo", "link"}) {
        zelm::OutFile f;
        EXPECT_FALSE(f.open(name, zelm::Place::replace)) << name;
    }
    EXPECT_EQ(names_here(), (std::set<std::string>{"gas1", "gas2", "solspec.dat", "fifo", "link"}));
}

TEST(Channels, AChannelNeverOpenedWritesFortFile) {
    testutil::TempDir d;
    testutil::ScopedChdir cd(d.path());
    {
        zelm::Io io;
        io.put(18, "Gases in Region :");
        io.line(18, "  1 : CO ");
    }
    EXPECT_EQ(testutil::read_file("fort.18"), "Gases in Region :  1 : CO \n");
}

}  // namespace
