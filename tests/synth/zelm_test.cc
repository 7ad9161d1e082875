// The run driver end to end: the built zelm runs in a fresh directory made
// from a small complete run (three layers, real CO lines near 2147 cm-1),
// with the run-control file varied per case; the listing echo, the stop
// texts, the exit statuses and the files left behind are checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::lines_of;
using testutil::read_file;
using testutil::write_file;

const std::string kRunDir = std::string(FIXTURE_DIR) + "/data/run_basic";

// The run-control records of the fixture, one string per record.
std::vector<std::string> base_sinput() {
    return testutil::run_basic_sinput();
}

std::string join(const std::vector<std::string>& recs) {
    return testutil::join_records(recs);
}

// A fresh run directory holding the fixture, with sinput replaced.
struct RunDir {
    testutil::TempDir dir;
    explicit RunDir(const std::vector<std::string>& sinput) {
        for (const auto& e : fs::directory_iterator(kRunDir))
            fs::copy_file(e.path(), dir.file(e.path().filename().string()));
        write_file(dir.file("sinput"), join(sinput));
    }
    testutil::RunResult go() { return testutil::run_in(dir.path(), ZELM_EXE); }
    std::string listing() { return read_file(dir.file("zelm.lst")); }
};

// True when every line of `want` appears in `text`, in this order.
::testing::AssertionResult has_lines_in_order(const std::string& text, const std::vector<std::string>& want) {
    std::vector<std::string> got = lines_of(text);
    size_t k = 0;
    for (const std::string& w : want) {
        while (k < got.size() && got[k] != w) ++k;
        if (k == got.size())
            return ::testing::AssertionFailure() << "missing line (in order): \"" << w << "\"";
        ++k;
    }
    return ::testing::AssertionSuccess();
}

TEST(ZelmDriver, CompleteRunEchoesEveryInputAndEnds) {
    RunDir run(base_sinput());
    testutil::RunResult r = run.go();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_lines_in_order(
        r.out,
        {"", " INPUT AND OUTPUT FILE NAMES", " UNIT  DESCRIPTION", "   6   zelm.lst" + std::string(52, ' '),
         "   7   masspath.dat" + std::string(48, ' '), "  16   sollines.dat" + std::string(188, ' ')}));
    std::vector<std::string> err = lines_of(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.front().size(), 32u);  // one blank and the 31-character banner
    EXPECT_EQ(err.back(), "STOP  Zelm .DONE.");
    EXPECT_TRUE(has_lines_in_order(
        r.err, {"  Call SETUP...", "  SETUP Returned...", "  Call IFABS...", "  IFABS Returned..."}));
    EXPECT_TRUE(
        has_lines_in_order(run.listing(), {err.front(),
                                           "",
                                           " NUMBER OF SIMULATION GASES (0-10)    1",
                                           " NAME OF GAS #  1 CO     VMR SCALE=      1.00",
                                           "",
                                           " HALF WIDTH OF INTEGRATION INTERVAL(CM-1)       :     0.1000",
                                           " POINT SPACING FOR MONOCHROMATIC CALCULATIONS   :   0.005000",
                                           " APPLY PRESSURE SHIFTS (0-YES, 1-NO)            :     0",
                                           " MOLECULAR MASS SUBSTITUTION FLAG (0=NO SUBST.) :     0",
                                           "",
                                           " PRESSURE-TEMPERATURE PROFILE FROM TAPE9",
                                           "      0.50 9.540E+02   285.000",
                                           "      3.00 6.500E+02   265.000",
                                           "      8.00 3.000E+02   235.000",
                                           "",
                                           " MASS PATH DATA FROM TAPE7 IN CM*ATM",
                                           "",
                                           "    1    3",
                                           "  3.0000E+05  2.5000E+05  2.5000E+05",
                                           "",
                                           " MAXIMUM PATH DIFFERENCE OF INTERFEROMETER (CM)",
                                           " APODIZATION CODE (0 TO 7)",
                                           " ISOR - CH3D AND HEAVY OZONE ISOTOPES",
                                           "   ISOR=0 DO NOT TREAT AS SEPARATE SPECIES",
                                           "   ISOR=1 TREAT AS SEPARATE SPECIES",
                                           " DIAMETER OF FIELD OF VIEW (MRAD)",
                                           "     5.000    2    0     3.000",
                                           "",
                                           " INPUT BEGINNING, ENDING WAVENUMBERS FOR BANDPASS",
                                           "  2145.000  2150.000",
                                           "",
                                           " DO YOU WISH TO SIMULATE SOLAR LINES? (Y OR N)",
                                           " N",
                                           "",
                                           " INPUT SPECTRUM CODE",
                                           "    1",
                                           "",
                                           " LAY1 =   1 LAY2 =   3"}));
}

TEST(ZelmDriver, SubstitutionTableAndOtherSolarAnswersReadTheirRecords) {
    std::vector<std::string> in = base_sinput();
    in[7] = "    0.1000  0.005000    1    1";  // no pressure shifts, substitution
    in.insert(in.begin() + 8, "    5   2.                                                      ");
    in.insert(in.begin() + 9, "   29 28.5");
    in[12] = "X";  // neither Y nor N: the shift record follows
    in.insert(in.begin() + 13, "     0.010");
    RunDir run(in);
    testutil::RunResult r = run.go();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_lines_in_order(
        run.listing(),
        {" APPLY PRESSURE SHIFTS (0-YES, 1-NO)            :     1",
         " MOLECULAR MASS SUBSTITUTION FLAG (0=NO SUBST.) :     1", " MASS ID#'S AND VALUES:",
         "   5.   2.   0.   0.   0.   0.   0.   0.   0.   0.   0.   0.   0.   0.   0.",
         "29.0028.50 0.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00", " X", "",
         " INPUT SOLAR LINE SIMULATION PARAMETERS", " DIFFERENTIAL SOLAR LINE WAVENUMBER SHIFT", "     0.010",
         "", " INPUT SPECTRUM CODE"}));
}

TEST(ZelmDriver, NoGasesAndGasCountLimits) {
    // Count 0: record 8 follows record 6 directly.
    std::vector<std::string> none = base_sinput();
    none[5] = "    0";
    none.erase(none.begin() + 6);
    RunDir r0(none);
    testutil::RunResult a = r0.go();
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_TRUE(
        has_lines_in_order(r0.listing(), {" NUMBER OF SIMULATION GASES (0-10)    0", "",
                                          " HALF WIDTH OF INTEGRATION INTERVAL(CM-1)       :     0.1000"}));

    // Count 11 stops before any gas record is read.
    std::vector<std::string> many = base_sinput();
    many[5] = "   11";
    RunDir r11(many);
    testutil::RunResult b = r11.go();
    EXPECT_EQ(b.status, 1);
    const std::vector<std::string> berr = lines_of(b.err);
    ASSERT_GE(berr.size(), 2u);
    EXPECT_EQ(berr[berr.size() - 2], "STOP Too Many Gases");
    EXPECT_EQ(berr.back(), "zelm: Too many Retrieval Gases; Max is 10");
    EXPECT_TRUE(has_lines_in_order(r11.listing(), {" NUMBER OF SIMULATION GASES (0-10)   11",
                                                   " Too many Retrieval Gases", " Max is 10"}));
}

TEST(ZelmDriver, UnknownGasNameIsAPlainStop) {
    std::vector<std::string> in = base_sinput();
    in[6] = "co                1.0";  // names are upper case in the molecule table
    RunDir run(in);
    testutil::RunResult r = run.go();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("STOP"), std::string::npos);
    EXPECT_EQ(lines_of(run.listing()).back(), " GAS NOT IN INPUT LIST *** ABORT");
}

// The open errors name no file; the error stream gets one more line that
// does, with what to do: the stop's reason, just after the stop text.
TEST(ZelmDriver, OpenFailuresStopWithTheChannelsText) {
    const std::string tail = "(columns 1-60, relative to the working directory)";
    struct Case {
        const char* remove;
        const char* stop;
        std::string named;    // the line naming the file
        std::string opening;  // the open error, on the standard output or in the listing
    } cases[] = {
        {"sinput", "STOP TFILE13",
         "zelm: cannot open the run-control file \"sinput\": No such file or directory: run zelm in the run "
         "directory, where sinput is",
         "INPUT FILE OPEN ERROR"},
        {"masspath.dat", "STOP TFILE7",
         "zelm: cannot open the mass-path file \"masspath.dat\": No such file or directory: check record 2 "
         "of "
         "sinput " +
             tail,
         "INPUT FILE OPEN ERROR"},
        {"profile.dat", "STOP TFILE9",
         "zelm: cannot open the profile \"profile.dat\": No such file or directory: check record 3 of "
         "sinput " +
             tail,
         "INPUT FILE OPEN ERROR"},
        {"vmr.dat", "STOP ABORT",
         "zelm: cannot open the mixing-ratio file \"vmr.dat\": No such file or directory: check record 4 of "
         "sinput " +
             tail,
         " ATLINE: INPUT FILE OPEN ERROR UNIT 12-INPUT VMR FILE"},
        {"cfgl2140", "STOP ABORT",
         "zelm: cannot open the line file \"./cfgl2140\": No such file or directory: the line directory "
         "comes "
         "from plax.dir (with its final \"/\"); every band file of the line window must be there",
         " ATLINE: INPUT FILE OPEN ERROR UNIT 14-LINE FILE = cfgl2140" + std::string(17, ' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remove);
        RunDir run(base_sinput());
        fs::remove(run.dir.file(c.remove));
        testutil::RunResult r = run.go();
        EXPECT_EQ(r.status, 1);
        const bool listed = testutil::file_exists(run.dir.file("zelm.lst"));
        EXPECT_EQ(listed, c.opening[0] == ' ');  // the first three come before the listing exists
        EXPECT_TRUE(has_lines_in_order(listed ? run.listing() : r.out, {"", c.opening}));
        const std::vector<std::string> err = lines_of(r.err);
        ASSERT_GE(err.size(), 2u);
        EXPECT_EQ(err[err.size() - 2], c.stop);
        EXPECT_EQ(err.back(), c.named);
    }
}

TEST(ZelmDriver, ExistingListingIsLeftUntouched) {
    RunDir run(base_sinput());
    const std::string old = "an earlier listing\n";
    write_file(run.dir.file("zelm.lst"), old);
    testutil::RunResult r = run.go();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_lines_in_order(r.out, {"", "OUTPUT FILE OPEN ERROR"}));
    EXPECT_EQ(r.err.find("STOP"), std::string::npos);  // a plain stop
    EXPECT_EQ(lines_of(r.err).back(),
              "zelm: zelm.lst exists: remove it or name another listing in sinput (record 1)");
    EXPECT_EQ(read_file(run.dir.file("zelm.lst")), old);
}

TEST(ZelmDriver, SpectrumCodeNotInMassPathData) {
    std::vector<std::string> in = base_sinput();
    in[11] = "    2";
    RunDir run(in);
    testutil::RunResult r = run.go();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_lines_in_order(run.listing(), {"", " ABORT ** SPECTRUM NOT IN MASS PATH DATA"}));
    EXPECT_EQ(lines_of(run.listing()).back(), " ABORT ** SPECTRUM NOT IN MASS PATH DATA");
    EXPECT_FALSE(testutil::file_exists(run.dir.file("allgases")));
}

// A bandpass ending before it begins (here within the margins, so the
// monochromatic grid is not empty) would give spectra without points.
TEST(ZelmDriver, ReversedBandpassEndsTheRunWithoutSpectra) {
    std::vector<std::string> in = base_sinput();
    in[9] = "  2150.000  2149.950";
    RunDir run(in);
    testutil::RunResult r = run.go();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(run.listing()).back(),
              " NO SPECTRAL POINTS - BANDPASS IN sinput ENDS BEFORE IT BEGINS . ABORT -SETUP-");
    EXPECT_FALSE(testutil::file_exists(run.dir.file("gas1")));
    EXPECT_FALSE(testutil::file_exists(run.dir.file("allgases")));
}

// More path-difference points within pmax than half the transform: the
// weights of the two sides of the interferogram would overlap, and from
// pmax = 2000 cm on (nstz1 > mpt) the weighting wrote below its array. The
// grid setup stops after listing the grid. The fixture's band (2145-2150
// cm-1, dn requested 0.005 cm-1) has dn = 0.0013 cm-1 above pmax = 76.9 cm,
// so the limit is the largest pmax of 3 decimals below 0.5/0.0013 =
// 384.6153... cm; each side of it, and the pmax = 2000 cm.
TEST(ZelmDriver, PathDifferencePointsBeyondHalfTheTransformStopTheGridSetup) {
    const double dn = 0.0013;
    for (const char* pmax : {"384.615", "384.616", "2000.000"}) {
        SCOPED_TRACE(pmax);
        std::vector<std::string> in = base_sinput();
        in[8] = std::string(10 - std::string(pmax).size(), ' ') + pmax + "    2    0     3.000";
        RunDir run(in);
        const testutil::RunResult r = run.go();
        // The grid as the setup forms it: margins of 6/pmax, the transform
        // the smallest power of two above the point count.
        const double p = std::stod(pmax);
        const int nextra = static_cast<int>(6.0 / p / dn);
        const int nmon = static_cast<int>((5.0 + 2 * nextra * dn) / dn + 1.000000001);
        int mpt = 1;
        while (mpt <= nmon) mpt *= 2;
        const int nstz1 = static_cast<int>(dn * p * mpt + 1.0);
        if (nstz1 <= mpt / 2) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(testutil::file_exists(run.dir.file("allgases")));
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        char text[200];
        std::snprintf(text, sizeof text,
                      " SETUP: NSTZ1 =%6d EXCEEDS MPT/2 =%6d - PMAX =%10.3f IS TOO LARGE FOR DN =%12.8f, AT "
                      "MOST   384.615 . ABORT -SETUP-",
                      nstz1, mpt / 2, p, dn);
        const std::vector<std::string> listing = lines_of(run.listing());
        ASSERT_GE(listing.size(), 5u);
        EXPECT_EQ(listing.back(), text);
        EXPECT_EQ(listing[listing.size() - 5], " NSTZ1 =" + std::string(6 - std::to_string(nstz1).size(), ' ') +
                                                   std::to_string(nstz1));
        const std::vector<std::string> err = lines_of(r.err);
        ASSERT_GE(err.size(), 2u);
        EXPECT_EQ(err[err.size() - 2], "STOP ABORT -SETUP-");
        std::string one;  // the listing's line with its runs of blanks made one
        for (char ch : std::string(text).substr(1))
            if (ch != ' ' || one.back() != ' ') one += ch;
        EXPECT_EQ(err.back(), "zelm: " + one);
        EXPECT_FALSE(testutil::file_exists(run.dir.file("gas1")));
    }
}

TEST(ZelmDriver, ProfileIsReadToSixtyRecordsAtMost) {
    RunDir run(base_sinput());
    std::string prof;
    for (int k = 0; k < 70; ++k) prof += "      1.00 5.000E+02   250.000\n";
    write_file(run.dir.file("profile.dat"), prof);
    // Every profile of the mixing-ratio file now needs 60 values.
    std::string vmr;
    for (const char* gas : {"H2O        0", "CO         0"}) {
        vmr += std::string(gas) + "\n";
        for (int k = 0; k < 60; ++k)
            vmr += std::string(k % 8 == 7 || k == 59 ? " 1.000E-07\n" : " 1.000E-07");
    }
    write_file(run.dir.file("vmr.dat"), vmr);
    testutil::RunResult r = run.go();
    ASSERT_EQ(r.status, 0) << r.err;
    int echoed = 0;
    for (const std::string& l : lines_of(run.listing()))
        if (l == "      1.00 5.000E+02   250.000") ++echoed;
    EXPECT_EQ(echoed, 60);
}

// The exit status of every kind of end, as a batch system sees it: 0 only
// for the normal end with every output written; 1 for every other stop and
// for a normal end after an output could not be made; 2 for unreadable
// input and a thread count that is not one.
TEST(ZelmDriver, ExitStatusOfEveryKindOfEnd) {
    struct Case {
        const char* what;
        std::function<void(RunDir&)> change;  // of the run directory
        std::string shell;                    // redirections and settings of the run
        int status;
        std::string last;  // the last line of the error stream, "" when not checked
    };
    auto record = [](size_t k, std::string text) {
        return [k, text](RunDir& run) {
            std::vector<std::string> in = base_sinput();
            in[k] = text;
            write_file(run.dir.file("sinput"), join(in));
        };
    };
    auto remove = [](std::string name) { return [name](RunDir& run) { fs::remove(run.dir.file(name)); }; };
    auto put = [](std::string name) {
        return [name](RunDir& run) { write_file(run.dir.file(name), "there before\n"); };
    };
    const Case cases[] = {
        {"normal end", [](RunDir&) {}, "", 0, "STOP  Zelm .DONE."},
        {"stop with a text: Too Many Gases", record(5, "   11"), "", 1,
         "zelm: Too many Retrieval Gases; Max is 10"},
        {"plain stop: gas not in the table", record(6, "XX                1.0"), "", 1,
         "zelm: GAS NOT IN INPUT LIST *** ABORT"},
        {"stop ABORT: no mixing-ratio file", remove("vmr.dat"), "", 1,
         "zelm: cannot open the mixing-ratio file \"vmr.dat\": No such file or directory: check record 4 of "
         "sinput (columns 1-60, relative to the working directory)"},
        {"stop -SETUP-: pmax 0", record(8, "     0.000    2    0     3.000"), "", 1,
         "zelm: SETUP: MAXIMUM PATH DIFFERENCE IN sinput NOT POSITIVE - PMAX = 0.000"},
        {"missing input: mass-path file", remove("masspath.dat"), "", 1,
         "zelm: cannot open the mass-path file \"masspath.dat\": No such file or directory: check record 2 "
         "of sinput (columns 1-60, relative to the working directory)"},
        {"listing exists", put("zelm.lst"), "", 1,
         "zelm: zelm.lst exists: remove it or name another listing in sinput (record 1)"},
        {"normal end after a spectrum could not be made", put("allgases"), "", 1, "STOP  Zelm .DONE."},
        {"normal end with the standard output on a full device", [](RunDir&) {}, " >/dev/full", 1,
         "STOP  Zelm .DONE."},
        {"unreadable input", record(7, "    0.1000  0.00x000    0    0"), "", 2, ""},
        {"thread count that is not one", [](RunDir&) {}, "ZELM_THREADS=x ", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunDir run(base_sinput());
        c.change(run);
        // Settings go before the program, redirections after it.
        const bool redirect = !c.shell.empty() && c.shell[0] == ' ';
        const std::string cmd =
            (redirect ? "" : c.shell) + "exec " + testutil::shell_quote(ZELM_EXE) + (redirect ? c.shell : "");
        const testutil::RunResult r = testutil::run_args(run.dir.path(), "/bin/sh", {"-c", cmd});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.last.empty()) {
            const std::vector<std::string> err = lines_of(r.err);
            ASSERT_FALSE(err.empty());
            EXPECT_EQ(err.back(), c.last);
        }
        if (redirect) {
            EXPECT_TRUE(has_lines_in_order(
                r.err,
                {"zelm: cannot write the standard output: No space left on device", "STOP  Zelm .DONE."}));
        }
    }
}

// Unreadable or unusable input ends with status 2 and a report naming the
// file and the record.
TEST(ZelmDriver, UnreadableInputEndsWithStatusTwo) {
    struct Case {
        const char* what;
        int record;          // sinput record to replace (0-based), -1 none
        const char* sinput;  // its new text
        const char* file;    // or a data file to replace
        const char* content;
        const char* report;  // expected in the report
    } cases[] = {
        {"non-numeric spacing", 7, "    0.1000  0.00x000    0    0", nullptr, nullptr,
         "\"sinput\", record 8, columns 11-20"},
        {"negative gas count", 5, "   -1", nullptr, nullptr, "\"sinput\", record 6, columns 1-5"},
        {"missing record", 11, nullptr, nullptr, nullptr, "\"sinput\", record 12"},
        {"non-numeric pressure", -1, nullptr, "profile.dat", "      0.50 9.5x0E+02   285.000\n",
         "\"profile.dat\", record 1, columns 11-20"},
        {"mass paths beyond 60 layers", -1, nullptr, "masspath.dat", "    1   61    0\n",
         "\"masspath.dat\", record 1, columns 6-10"},
        {"mass paths missing", -1, nullptr, "masspath.dat", "    1    9    0\n 3.000E+05\n",
         "\"masspath.dat\", record 3"},
        {"more mass-path layers than profile layers", -1, nullptr, "masspath.dat",
         "    1    4    0\n3.0000E+052.5000E+052.5000E+052.5000E+05\n", "profile.dat has only 3 layers"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> in = base_sinput();
        if (c.record >= 0 && c.sinput) in[static_cast<size_t>(c.record)] = c.sinput;
        if (c.record >= 0 && !c.sinput) in.resize(static_cast<size_t>(c.record));
        RunDir run(in);
        if (c.file) write_file(run.dir.file(c.file), c.content);
        testutil::RunResult r = run.go();
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_NE(r.err.find(c.report), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_EQ(r.err.find("STOP"), std::string::npos) << c.what;
    }
}

}  // namespace
