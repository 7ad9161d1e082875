// Malformed input to the synthesizer, end to end: the built zelm runs on a
// small complete run (three layers, CO lines near 2147 cm-1, two solar lines)
// with one input damaged per case: cut at a record boundary, emptied, put
// in place as a directory or without read permission, or holding a number out
// of range or no number at all. Each case names the message the run must end
// with and its exit status. Also: CRLF inputs, and the guard of the files a
// run creates as new (an existing file or link is left byte for byte).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::file_exists;
using testutil::lines_of;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

const std::string kRunDir = std::string(FIXTURE_DIR) + "/data/run_basic";

std::vector<std::string> sinput_records(bool solar) {
    return testutil::run_basic_sinput(solar, "4.600");
}

std::string join(const std::vector<std::string>& recs, size_t n = std::string::npos) {
    return testutil::join_records(recs, n);
}

// The first n records of a text (each with its line end).
std::string first_records(const std::string& text, size_t n) {
    std::string s;
    size_t pos = 0;
    for (size_t k = 0; k < n && pos < text.size(); ++k) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        s += text.substr(pos, end - pos);
        pos = end;
    }
    return s;
}

// Record k (1-based) of a text with its columns c1..c2 replaced.
std::string patch(const std::string& text, int k, int c1, const std::string& cols) {
    std::vector<std::string> recs = lines_of(text);
    std::string& r = recs.at(static_cast<size_t>(k - 1));
    if (r.size() < static_cast<size_t>(c1 - 1) + cols.size())
        r.resize(static_cast<size_t>(c1 - 1) + cols.size(), ' ');
    r.replace(static_cast<size_t>(c1 - 1), cols.size(), cols);
    return join(recs);
}

// A fresh run directory: the fixture, the solar line file and "obs.dat".
struct RunDir {
    TempDir dir;
    explicit RunDir(bool solar = false) {
        for (const auto& e : fs::directory_iterator(kRunDir))
            fs::copy_file(e.path(), dir.file(e.path().filename().string()));
        write_file(dir.file("sinput"), join(sinput_records(solar)));
        write_file(dir.file("sollines.dat"),
                   "solar lines of the band\n$\n"
                   " 2146.500000  5.000E-01  2.000E-02  1.000E-01 -2.000E-01  1.000E-01\n"
                   " 2148.300000  8.000E-01  1.500E-02  0.000E+00  0.000E+00  0.000E+00\n");
        write_file(dir.file("obs.dat"), "2005 6 21 10 15 0\n47.8 -11.0\n");
    }
    std::string file(const std::string& name) const { return dir.file(name); }
    std::string text(const std::string& name) const { return read_file(dir.file(name)); }
    void put(const std::string& name, const std::string& content) const {
        write_file(dir.file(name), content);
    }
    // Replaces a file by an empty directory of the same name.
    void make_dir(const std::string& name) const {
        fs::remove(dir.file(name));
        fs::create_directory(dir.file(name));
    }
    testutil::RunResult go() const { return testutil::run_in(dir.path(), ZELM_EXE); }
};

bool has_line(const std::string& text, const std::string& line) {
    for (const std::string& l : lines_of(text))
        if (l == line) return true;
    return false;
}

const std::string kDone = "STOP  Zelm .DONE.";

// One malformed input and how the run must end.
struct Case {
    std::string what;
    bool solar;                           // the run asks for solar lines
    std::function<void(RunDir&)> damage;  // changes the run directory
    int status;                           // 0 normal end, 1 any other stop, 2 unreadable input
    std::string err;                      // status 2: part of the error report; else the whole
                                          // stop line of the error stream ("" for a plain stop),
                                          // the last but for the stop's reason after it
    std::string line;                     // a line of the listing, or of the standard output
                                          // when the run ends before the listing exists ("" none)
};

// Runs every case and checks its ending. The error report of unreadable
// input is the last line of the error stream and names file and record. A
// stop other than the normal end is followed by its reason ("zelm: ..."),
// the last line, unless its text says it all.
void check_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunDir run(c.solar);
        c.damage(run);
        const testutil::RunResult r = run.go();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
        const std::vector<std::string> err = lines_of(r.err);
        ASSERT_FALSE(err.empty());
        if (c.status == 2) {
            EXPECT_EQ(err.back().rfind("zelm: unreadable input in file ", 0), 0u) << err.back();
            EXPECT_NE(err.back().find(c.err), std::string::npos) << err.back();
        } else if (c.err.empty()) {
            EXPECT_EQ(r.err.find("STOP"), std::string::npos) << r.err;
            EXPECT_EQ(err.back().rfind("zelm: ", 0), 0u) << err.back();
        } else if (err.back() == c.err) {
            EXPECT_TRUE(c.err == kDone || c.err.find(':') != std::string::npos)
                << "no reason after " << c.err;
        } else {
            ASSERT_GE(err.size(), 2u);
            EXPECT_EQ(err[err.size() - 2], c.err);
            EXPECT_EQ(err.back().rfind("zelm: ", 0), 0u) << err.back();
        }
        if (!c.line.empty()) {
            const std::string listing =
                file_exists(run.file("zelm.lst")) && fs::is_regular_file(run.file("zelm.lst"))
                    ? run.text("zelm.lst")
                    : std::string();
            EXPECT_TRUE(has_line(listing, c.line) || has_line(r.out, c.line))
                << "wants line \"" << c.line << "\"";
        }
    }
}

const std::string kEof = ": end of file where a record is required";
const std::string kLineFileOpen =
    " ATLINE: INPUT FILE OPEN ERROR UNIT 14-LINE FILE = cfgl2140" + std::string(17, ' ');

std::function<void(RunDir&)> replace(std::string name, std::string content) {
    return [=](RunDir& run) { run.put(name, content); };
}
std::function<void(RunDir&)> keep_records(std::string name, size_t n) {
    return [=](RunDir& run) { run.put(name, first_records(run.text(name), n)); };
}
std::function<void(RunDir&)> patch_record(std::string name, int k, int c1, std::string cols) {
    return [=](RunDir& run) { run.put(name, patch(run.text(name), k, c1, cols)); };
}

// Truncation at every record boundary of every input, and empty inputs.
TEST(ZelmMalformed, FilesCutAtEveryRecordBoundary) {
    std::vector<Case> cases;
    for (size_t k = 0; k < 12; ++k) {
        cases.push_back({"sinput of " + std::to_string(k) + " records", false, keep_records("sinput", k), 2,
                         "\"sinput\", record " + std::to_string(k + 1) + kEof, ""});
    }
    cases.push_back({"sinput without the solar shift record", true, keep_records("sinput", 11), 2,
                     "\"sinput\", record 12" + kEof, ""});
    for (size_t k = 0; k < 3; ++k) {
        cases.push_back({"profile of " + std::to_string(k) + " records", false,
                         keep_records("profile.dat", k), 2,
                         "mass-path block of 3 layers but the profile profile.dat has only " +
                             std::to_string(k) + " layers",
                         ""});
    }
    cases.push_back({"empty mass-path file", false, replace("masspath.dat", ""), 1, "",
                     " ABORT ** SPECTRUM NOT IN MASS PATH DATA"});
    cases.push_back({"mass-path header alone", false, keep_records("masspath.dat", 1), 2,
                     "\"masspath.dat\", record 2" + kEof, ""});
    // The H2O profile is not wanted: a file ending in it or after it lacks CO.
    for (size_t k = 0; k < 3; ++k) {
        cases.push_back({"mixing ratios of " + std::to_string(k) + " records", false,
                         keep_records("vmr.dat", k), 1, "STOP ABORT", " ATLINE: LINE FILE IS EMPTY"});
    }
    cases.push_back({"mixing ratios ending after the CO header", false, keep_records("vmr.dat", 3), 2,
                     "\"vmr.dat\", record 4: end of file inside the mixing-ratio profile of CO", ""});
    cases.push_back(
        {"empty line file", false, replace("cfgl2140", ""), 1, "STOP ABORT", " ATLINE: LINE FILE IS EMPTY"});
    cases.push_back(
        {"empty plax.dir", false, replace("plax.dir", ""), 2, "\"plax.dir\", record 1" + kEof, ""});
    cases.push_back({"no plax.dir: the built-in line directory", false,
                     [](RunDir& run) { fs::remove(run.file("plax.dir")); }, 1, "STOP ABORT", kLineFileOpen});
    cases.push_back({"empty obs.dat", true, replace("obs.dat", ""), 2,
                     "\"obs.dat\", record 1: end of file where the value of year is required", ""});
    cases.push_back({"obs.dat without its second record", true, keep_records("obs.dat", 1), 2,
                     "\"obs.dat\", record 2: end of file where the value of lat is required", ""});
    cases.push_back({"empty solar line file", true, replace("sollines.dat", ""), 2,
                     "end of file before the \"$\" record that ends the header of the solar line file", ""});
    cases.push_back({"solar line file ending after its header", true, keep_records("sollines.dat", 2), 0,
                     kDone, "    Band:   1Number of lines read + alloc     :         0"});
    // A record cut short reads as padded with blanks: the last mass path is 0.
    cases.push_back({"mass-path record cut inside", false,
                     replace("masspath.dat", "    1    3    0\n3.0000E+052.5000E+05\n"), 0, kDone,
                     "  3.0000E+05  2.5000E+05  0.0000E+00"});
    check_cases(cases);
}

// The run directory's line margin: a number of cm-1 from 2 to 1000 in
// columns 1-20 of its first record, else unreadable input naming the file;
// a margin of 2 runs (the fixture's one line file holds its window), and the
// listing says where the margin came from.
TEST(ZelmMalformed, LineMarginFile) {
    const std::string bad = "the line margin must be a number of cm-1 from 2 to 1000: ";
    std::vector<Case> cases = {
        {"empty linemargin", false, replace("linemargin", ""), 2, "\"linemargin\", record 1" + kEof, ""},
        {"linemargin not a number", false, replace("linemargin", "wide\n"), 2,
         "\"linemargin\", record 1, columns 1-20: " + bad + "\"wide\"", ""},
        {"linemargin below 2", false, replace("linemargin", "1.999\n"), 2, bad + "\"1.999\"", ""},
        {"linemargin above 1000", false, replace("linemargin", "1000.5\n"), 2, bad + "\"1000.5\"", ""},
        {"linemargin not finite", false, replace("linemargin", "nan\n"), 2, bad + "\"nan\"", ""},
        {"linemargin of 2", false, replace("linemargin", "     2.000\n"), 0, kDone,
         " LINE WINDOW MARGIN (CM-1) FROM linemargin     :     2.0000"},
    };
    check_cases(cases);
}

// The inputs a run opens for reading, and how the run ends when each cannot
// be read.
struct Unreadable {
    const char* name;
    bool solar;
    int status;
    const char* err;
    std::string line;
};
const Unreadable kUnreadable[] = {
    {"sinput", false, 1, "STOP TFILE13", "INPUT FILE OPEN ERROR"},
    {"masspath.dat", false, 1, "STOP TFILE7", "INPUT FILE OPEN ERROR"},
    {"profile.dat", false, 1, "STOP TFILE9", "INPUT FILE OPEN ERROR"},
    {"vmr.dat", false, 1, "STOP ABORT", " ATLINE: INPUT FILE OPEN ERROR UNIT 12-INPUT VMR FILE"},
    {"cfgl2140", false, 1, "STOP ABORT", kLineFileOpen},
    {"plax.dir", false, 2, "\"plax.dir\": the line-directory file cannot be read", ""},
    {"linemargin", false, 2, "\"linemargin\": the line-margin file cannot be read", ""},
    {"obs.dat", true, 2, "\"obs.dat\": the observation file exists but cannot be read", ""},
    {"sollines.dat", true, 2, "the solar line file cannot be opened", " Cannot find solar linedata file"},
};

TEST(ZelmMalformed, DirectoriesInPlaceOfInputFiles) {
    std::vector<Case> cases;
    for (const Unreadable& u : kUnreadable) {
        const std::string name = u.name;
        cases.push_back({name + " is a directory", u.solar, [name](RunDir& run) { run.make_dir(name); },
                         u.status, u.err, u.line});
    }
    // The listing's name taken by a directory: it is not created.
    cases.push_back({"zelm.lst is a directory", false, [](RunDir& run) { run.make_dir("zelm.lst"); }, 1, "",
                     "OUTPUT FILE OPEN ERROR"});
    check_cases(cases);
}

TEST(ZelmMalformed, InputFilesWithoutReadPermission) {
    if (::geteuid() == 0) GTEST_SKIP() << "running as root: permission 000 does not keep root from reading";
    std::vector<Case> cases;
    for (const Unreadable& u : kUnreadable) {
        const std::string name = u.name;
        cases.push_back({name + " has permission 000", u.solar,
                         [name](RunDir& run) { fs::permissions(run.file(name), fs::perms::none); }, u.status,
                         u.err, u.line});
    }
    check_cases(cases);
}

// Every stop puts the reason the listing gives on the error stream too: one
// line "zelm: " and the listing's message (its lines without the blanks at
// their ends and inside runs, joined by "; "), after the stop text, so that
// a batch log shows why the run ended. The listing keeps its lines.
TEST(ZelmMalformed, EveryStopPutsItsReasonOnTheErrorStream) {
    const struct {
        const char* what;
        std::function<void(RunDir&)> damage;
        const char* stop;                 // the stop line, "" for a plain stop
        std::vector<std::string> listed;  // the listing's lines of the message, in order
        std::string reason;               // the last line of the error stream
    } cases[] = {
        {"empty line file", replace("cfgl2140", ""), "STOP ABORT", {" ATLINE: LINE FILE IS EMPTY"},
         "zelm: ATLINE: LINE FILE IS EMPTY (no line of a gas with a profile in the line window 2141.8000 to "
         "2153.2000 cm-1)"},
        {"isotope code 9 of CO", patch_record("cfgl2140", 14, 3, "9"), "STOP ABORT",
         {" ATLINE: ISOTOPE CODE NUMBER OUT OF RANGE",
          "  MOLECULE # =  5  ISOTOPE CODE NUMBER =  9  WAVENUMBER = 2147.081134"},
         "zelm: ATLINE: ISOTOPE CODE NUMBER OUT OF RANGE; MOLECULE # = 5 ISOTOPE CODE NUMBER = 9 WAVENUMBER = "
         "2147.081134"},
        {"gas count 11", patch_record("sinput", 6, 1, "   11"), "STOP Too Many Gases",
         {" Too many Retrieval Gases", " Max is 10"}, "zelm: Too many Retrieval Gases; Max is 10"},
        {"unknown gas", patch_record("sinput", 7, 1, "XX     "), "", {" GAS NOT IN INPUT LIST *** ABORT"},
         "zelm: GAS NOT IN INPUT LIST *** ABORT"},
        {"apodization code 10", patch_record("sinput", 9, 11, "   10"), "",
         {" NO SUCH APODIZING FUNCTION - IAP = 10"}, "zelm: NO SUCH APODIZING FUNCTION - IAP = 10"},
        {"spectrum code 2", patch_record("sinput", 12, 1, "    2"), "", {" ABORT ** SPECTRUM NOT IN MASS PATH DATA"},
         "zelm: ABORT ** SPECTRUM NOT IN MASS PATH DATA"},
        {"bandpass reversed within the margins", patch_record("sinput", 10, 1, "  2150.000  2149.950"), "",
         {" NO SPECTRAL POINTS - BANDPASS IN sinput ENDS BEFORE IT BEGINS . ABORT -SETUP-"},
         "zelm: NO SPECTRAL POINTS - BANDPASS IN sinput ENDS BEFORE IT BEGINS . ABORT -SETUP-"},
        // pmax 5 cm: margins of 6/5 = 1.2 cm-1, dn 0.005 cm-1: (1555 + 2.4)/0.005 + 1 points.
        {"bandpass of 1555 cm-1", patch_record("sinput", 10, 1, "  2145.000  3700.000"), "",
         {" TOO MANY MONOCHROMATIC POINTS . ABORT -SETUP-", " WAVE1 = 2143.800000", " WAVE2 = 3701.200000",
          " DN =  0.005000", " NMON =311481"},
         "zelm: TOO MANY MONOCHROMATIC POINTS . ABORT -SETUP-; WAVE1 = 2143.800000; WAVE2 = 3701.200000; DN = "
         "0.005000; NMON =311481"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunDir run;
        c.damage(run);
        const testutil::RunResult r = run.go();
        EXPECT_EQ(r.status, 1) << r.err;
        const std::vector<std::string> err = lines_of(r.err);
        ASSERT_GE(err.size(), 2u);
        EXPECT_EQ(err.back(), c.reason);
        if (*c.stop != '\0') {
            EXPECT_EQ(err[err.size() - 2], c.stop);
        } else {
            EXPECT_EQ(r.err.find("STOP"), std::string::npos) << r.err;
        }
        const std::vector<std::string> listing = lines_of(run.text("zelm.lst"));
        auto at = std::search(listing.begin(), listing.end(), c.listed.begin(), c.listed.end(),
                              [](const std::string& a, const std::string& b) { return a == b; });
        if (c.listed.size() > 1 && at == listing.end()) {
            // The figures of a grid too large follow their head after a blank line.
            at = std::find(listing.begin(), listing.end(), c.listed.front());
            ASSERT_NE(at, listing.end());
            EXPECT_TRUE(std::equal(c.listed.begin() + 1, c.listed.end(), at + 2)) << *(at + 2);
        } else {
            EXPECT_NE(at, listing.end()) << c.listed.front();
        }
    }
}

TEST(ZelmMalformed, NumbersOutOfRangeAndNonNumericFields) {
    const std::vector<Case> cases = {
        {"spectrum code beyond int16", false, patch_record("sinput", 12, 1, "99999"), 2,
         "\"sinput\", record 12, columns 1-5: spectrum code 99999 is out of range", ""},
        {"negative mass-path layer count", false, patch_record("masspath.dat", 1, 6, "   -1"), 2,
         "\"masspath.dat\", record 1, columns 6-10: mass-path block of -1 layers; the layer count must be 0 "
         "to 60",
         ""},
        {"maximum path difference 0", false, patch_record("sinput", 9, 1, "     0.000"), 1,
         "STOP ABORT -SETUP-", " SETUP: MAXIMUM PATH DIFFERENCE IN sinput NOT POSITIVE - PMAX =     0.000"},
        {"line of molecule number 99", false,
         replace("cfgl2140", "991 2147.081134 9.480E-20 1.195E+01.07970.086    0.00000.76-.002100\n"), 1,
         "STOP ABORT", " ATLINE: ISOTOPE CODE NUMBER OUT OF RANGE"},
        {"pressure beyond the double range", false, patch_record("profile.dat", 1, 11, " 9.5E+9999"), 2,
         "\"profile.dat\", record 1, columns 11-20: field is not a real number", ""},
        {"non-numeric gas scale", false, patch_record("sinput", 7, 8, "           1.x0"), 2,
         "\"sinput\", record 7, columns 8-22: field is not a real number", ""},
        {"non-numeric maximum path difference", false, patch_record("sinput", 9, 1, "     5.x00"), 2,
         "\"sinput\", record 9, columns 1-10", ""},
        {"non-numeric bandpass end", false, patch_record("sinput", 10, 11, "  2150.0O0"), 2,
         "\"sinput\", record 10, columns 11-20", ""},
        {"non-numeric apodization code", false, patch_record("sinput", 9, 11, "   B3"), 2,
         "\"sinput\", record 9, columns 11-15: field is not an integer", ""},
        {"non-numeric temperature", false, patch_record("profile.dat", 2, 21, "   265.O00"), 2,
         "\"profile.dat\", record 2, columns 21-30", ""},
        {"non-numeric mass path", false, patch_record("masspath.dat", 2, 1, "3.00x0E+05"), 2,
         "\"masspath.dat\", record 2, columns 1-10", ""},
        {"non-numeric mixing ratio of CO", false, patch_record("vmr.dat", 4, 1, " 1.500F-07"), 2,
         "\"vmr.dat\", record 4, columns 1-10", ""},
        {"non-numeric line position", false, patch_record("cfgl2140", 1, 4, " 2140.8278O7"), 2,
         "\"./cfgl2140\", record 1, columns 4-15", ""},
        {"non-numeric month in obs.dat", true, replace("obs.dat", "2005 six 21 10 15 0\n47.8 -11.0\n"), 2,
         "\"obs.dat\", record 1: the value \"six\" for month is not an integer", ""},
        {"null value in obs.dat", true, replace("obs.dat", "2005,6,,21,10,15,0\n47.8 -11.0\n"), 2,
         "\"obs.dat\", record 1: no value for day", ""},
        // A solar line that does not read is listed and skipped; the run goes on.
        {"non-numeric solar line position", true, patch_record("sollines.dat", 3, 1, " 2146.5OOOOO"), 0,
         kDone, " Sub lookatlines: Cannot read solar lines!"},
    };
    check_cases(cases);
}

// Values no atmosphere, line list or observation has. Every field reads as
// a number, and each value made spectra that were not numbers (or, for a
// temperature of 0 K, left the layer out without a word); each is refused
// where it is read, naming file, record and field. Values at the edge of
// what is accepted run to the end.
TEST(ZelmMalformed, NonPhysicalValuesAreRefusedWhereRead) {
    const std::string year_max = std::to_string(2147483647 - 4716);  // year + 4716 fits an int32
    const std::string month_max = std::to_string(2147483647 - 1);    // month + 1 fits an int32
    const std::vector<Case> cases = {
        {"negative air-broadened width", false, patch_record("cfgl2140", 14, 36, "-.049"), 2,
         "\"./cfgl2140\", record 14, columns 36-40: air-broadened half width -0.04900000 cm-1/atm is "
         "negative",
         ""},
        {"air-broadened width 0", false, patch_record("cfgl2140", 14, 36, ".0000"), 0, kDone, ""},
        {"negative pressure", false, patch_record("profile.dat", 2, 11, "-6.500E+02"), 2,
         "\"profile.dat\", record 2, columns 11-20: pressure -650.000000000000 hPa is negative", ""},
        {"pressure 0", false, patch_record("profile.dat", 3, 11, " 0.000E+00"), 0, kDone, ""},
        {"temperature 0", false, patch_record("profile.dat", 2, 21, "     0.000"), 2,
         "\"profile.dat\", record 2, columns 21-30: temperature 0.00000000000000 K is not above 0 K", ""},
        {"blank temperature", false, patch_record("profile.dat", 3, 21, "          "), 2,
         "\"profile.dat\", record 3, columns 21-30: temperature 0.00000000000000 K is not above 0 K", ""},
        {"negative temperature", false, patch_record("profile.dat", 1, 21, "  -285.000"), 2,
         "\"profile.dat\", record 1, columns 21-30: temperature -285.000000000000 K is not above 0 K", ""},
        {"negative mass path", false, patch_record("masspath.dat", 2, 11, "-2.500E+05"), 2,
         "\"masspath.dat\", record 2, columns 11-20: mass path -250000.000000000 of layer 2 is negative", ""},
        {"solar shift 1.0E+300", true, patch_record("sinput", 12, 1, "  1.0E+300"), 2,
         "\"sinput\", record 12, columns 1-10: solar line shift 1.00000000000000E+300 cm-1 is wider than the "
         "bandpass (2145.00000000000 to 2150.00000000000 cm-1)",
         ""},
        {"solar shift -5.001", true, patch_record("sinput", 12, 1, "    -5.001"), 2,
         "\"sinput\", record 12, columns 1-10: solar line shift -5.00100000000000 cm-1 is wider", ""},
        {"solar shift of the bandpass width", true, patch_record("sinput", 12, 1, "     5.000"), 0, kDone,
         ""},
        {"obs.dat year beyond the calendar's integers", true,
         replace("obs.dat", "2147483647 6 21 10 15 0\n47.8 -11.0\n"), 2,
         "\"obs.dat\", record 1: year 2147483647 is too large for the calendar (at most " + year_max + ")",
         ""},
        {"obs.dat month beyond the calendar's integers", true,
         replace("obs.dat", "2005\n2147483647 21 10 15 0\n47.8 -11.0\n"), 2,
         "\"obs.dat\", record 2: month 2147483647 is too large for the calendar (at most " + month_max + ")",
         ""},
        {"obs.dat year at the calendar's limit", true,
         replace("obs.dat", year_max + " 6 21 10 15 0\n47.8 -11.0\n"), 0, kDone, ""},
        {"obs.dat February of the year at the calendar's limit", true,
         replace("obs.dat", year_max + " 2 21 10 15 0\n47.8 -11.0\n"), 0, kDone, ""},
        {"obs.dat month at the calendar's limit", true,
         replace("obs.dat", "2005 " + month_max + " 21 10 15 0\n47.8 -11.0\n"), 0, kDone, ""},
        // Seconds of the minute (a leap second included) and latitudes of
        // the globe; 1e308 seconds made the Julian date infinite, a latitude
        // of 1e308 dropped the solar lines without a word.
        {"obs.dat seconds 1e308", true, replace("obs.dat", "2005 6 21 10 15 1e308\n47.8 -11.0\n"), 2,
         "\"obs.dat\", record 1, columns 17-21: secs 1.00000000000000E+308 is out of range: seconds of the "
         "minute are 0 to below 61",
         ""},
        {"obs.dat seconds 61", true, replace("obs.dat", "2005 6 21 10 15 61\n47.8 -11.0\n"), 2,
         "\"obs.dat\", record 1, columns 17-18: secs 61.0000000000000 is out of range", ""},
        {"obs.dat seconds -0.5", true, replace("obs.dat", "2005 6 21 10 15 -0.5\n47.8 -11.0\n"), 2,
         "\"obs.dat\", record 1, columns 17-20: secs -0.500000000000000 is out of range", ""},
        {"obs.dat seconds 60.999", true, replace("obs.dat", "2005 6 21 10 15 60.999\n47.8 -11.0\n"), 0,
         kDone, ""},
        {"obs.dat latitude 1e308", true, replace("obs.dat", "2005 6 21 10 15 0\n1e308 -11.0\n"), 2,
         "\"obs.dat\", record 2, columns 1-5: lat 1.00000000000000E+308 is out of range: a latitude lies "
         "within -90 to 90 degrees",
         ""},
        {"obs.dat latitude -90.001", true, replace("obs.dat", "2005 6 21 10 15 0\n -90.001 -11.0\n"), 2,
         "\"obs.dat\", record 2, columns 2-8: lat -90.0010000000000 is out of range", ""},
        {"obs.dat latitude 90", true, replace("obs.dat", "2005 6 21 10 15 0\n90 -11.0\n"), 0, kDone, ""},
        {"obs.dat latitude -90", true, replace("obs.dat", "2005 6 21 10 15 0\n-90 -11.0\n"), 0, kDone, ""},
    };
    check_cases(cases);
}

// Names of a run directory that are not inputs of the fixture: what the
// run left.
std::vector<std::string> outputs_of(const RunDir& run) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(run.dir.path())) {
        const std::string n = e.path().filename().string();
        if (!file_exists(std::string(kRunDir) + "/" + n) && n != "sinput" && n != "sollines.dat" &&
            n != "obs.dat")
            out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A value that every reader accepts but that makes a curve not a number
// stops the run before its file is complete: the message names the curve
// and its first such point, and the file is not there (nor any temporary).
// (The transmission curves' own guard is tested in process, fsim_test.)
TEST(ZelmMalformed, NoOutputIsCompletedWithAValueThatIsNotFinite) {
    struct Guard {
        std::string what;
        bool solar;
        std::function<void(RunDir&)> damage;
        std::string err;                // the start of the last line of the error stream
        std::vector<std::string> left;  // the outputs left
    };
    const std::vector<Guard> guards = {
        // A solar line of strength -1e300: exp(-depth) overflows.
        {"solar line strength -1.000E+300",
         true,
         patch_record("sollines.dat", 4, 13, "-1.000E+300"),
         "STOP solarqz: solspec.dat: the solar transmission at point 1 (",
         {"fort.18", "zelm.lst"}},
    };
    for (const Guard& g : guards) {
        SCOPED_TRACE(g.what);
        RunDir run(g.solar);
        g.damage(run);
        const testutil::RunResult r = run.go();
        EXPECT_EQ(r.status, 1) << r.err;
        const std::vector<std::string> err = lines_of(r.err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back().rfind(g.err, 0), 0u) << err.back();
        EXPECT_NE(err.back().find("not a finite number"), std::string::npos) << err.back();
        EXPECT_EQ(outputs_of(run), g.left);
    }
}

// A band starting just above 0 cm-1 with solar lines: the monochromatic
// grid reaches 0 cm-1, where the solar continuum ratio is 0/0. The solar
// model refuses such a grid before it computes anything.
TEST(ZelmMalformed, SolarLinesOnAGridReachingZeroAreRefused) {
    RunDir run(true);
    std::vector<std::string> in = lines_of(run.text("sinput"));
    in[9] = "     0.001     3.000";
    run.put("sinput", join(in));
    // A line file for the bands the window needs (0-20 cm-1), one CO line.
    const std::string co = lines_of(run.text("cfgl2140"))[13];
    run.put("cfgl  0", co.substr(0, 3) + "    1.500000" + co.substr(15) + "\n");
    run.put("cfgl 20", "");
    const testutil::RunResult r = run.go();
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<std::string> err = lines_of(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back().rfind("STOP solarqz: the monochromatic grid starts at -", 0), 0u) << err.back();
    EXPECT_NE(err.back().find("solar lines need every grid point above 0 cm-1"), std::string::npos);
    for (const char* f : {"solspec.dat", "gas1", "allgases", "solar"})
        EXPECT_FALSE(file_exists(run.file(f))) << f;
}

// Runs the built zelm in the run directory under a time limit and, except
// under the address sanitizer (whose shadow memory needs far more address
// space), an address-space limit of 400 MB: a read without bound or an open
// that blocks ends the run by the limit (status 124 from timeout, or an
// allocation failure) instead of passing.
testutil::RunResult go_limited(const RunDir& run) {
#if defined(__SANITIZE_ADDRESS__)
    const std::string limit;
#else
    const std::string limit = "ulimit -v 400000 && ";
#endif
    return testutil::run_args(run.dir.path(), "/bin/sh",
                              {"-c", limit + "exec timeout 60 " + testutil::shell_quote(ZELM_EXE)});
}

// Inputs that are not regular files: a FIFO nobody writes (which would
// block a plain open or read), a directory and a device (a link to
// /dev/zero, which has no line ends) are refused at once, each named with
// what it is, under a time limit so that a wait fails instead of hanging.
// The run-control file, the files it names, the mixing ratios and the line
// files end with their channel's stop and its reason; plax.dir, obs.dat and
// the solar line file are unreadable input.
TEST(ZelmMalformed, InputsThatAreNotRegularFilesAreRefusedAtOnce) {
    const struct {
        const char* name;
        bool solar;
        int status;
        std::string stop;  // the stop line before the reason (status 1)
        std::string head;  // the start of the last line of the error stream
    } inputs[] = {
        {"sinput", false, 1, "STOP TFILE13", "zelm: cannot open the run-control file \"sinput\": "},
        {"masspath.dat", false, 1, "STOP TFILE7", "zelm: cannot open the mass-path file \"masspath.dat\": "},
        {"profile.dat", false, 1, "STOP TFILE9", "zelm: cannot open the profile \"profile.dat\": "},
        {"vmr.dat", false, 1, "STOP ABORT", "zelm: cannot open the mixing-ratio file \"vmr.dat\": "},
        {"cfgl2140", false, 1, "STOP ABORT", "zelm: cannot open the line file \"./cfgl2140\": "},
        {"plax.dir", false, 2, "",
         "zelm: unreadable input in file \"plax.dir\": the line-directory file cannot be read ("},
        {"obs.dat", true, 2, "",
         "zelm: unreadable input in file \"obs.dat\": the observation file exists but cannot be read ("},
        {"sollines.dat", true, 2, "",
         "zelm: unreadable input in file \"sollines.dat\": the solar line file cannot be opened ("},
    };
    for (const auto& in : inputs) {
        for (const testutil::NotRegular& k : testutil::not_regular_kinds()) {
            SCOPED_TRACE(std::string(in.name) + " is " + k.kind);
            RunDir run(in.solar);
            fs::remove(run.file(in.name));
            k.make(run.file(in.name));
            const testutil::RunResult r = go_limited(run);
            EXPECT_EQ(r.status, in.status) << r.err;
            const std::vector<std::string> err = lines_of(r.err);
            ASSERT_GE(err.size(), 2u);
            const std::string what = std::string("it is ") + k.kind + ", not a regular file";
            EXPECT_EQ(err.back().rfind(in.head, 0), 0u) << err.back();
            EXPECT_NE(err.back().find(what), std::string::npos) << err.back();
            if (in.status == 1) {
                EXPECT_EQ(err[err.size() - 2], in.stop);
            }
        }
    }
}

// Outputs whose names are taken by a FIFO that nobody reads: nothing is
// opened in a way that waits for a reader. A new file's name is taken, so
// it is not made; a file that is replaced (fort.18, solspec.dat) must be a
// regular file. The FIFO stays; the run ends with status 1.
TEST(ZelmMalformed, FifoOutputsDoNotBlock) {
    const struct {
        const char* name;
        std::string err;   // a line of the error stream
        std::string last;  // its last line
    } outputs[] = {
        {"zelm.lst", "zelm: zelm.lst exists: remove it or name another listing in sinput (record 1)",
         "zelm: zelm.lst exists: remove it or name another listing in sinput (record 1)"},
        {"gas1", "zelm: gas1 exists: remove it, or run in a fresh directory; no later spectrum is written",
         kDone},
        {"fort.18", " cannot write channel 18 to fort.18: it is not a regular file", kDone},
        {"solspec.dat",
         "STOP tofile_spec: cannot write the solar spectrum file \"solspec.dat\": it is not a "
         "regular file",
         "STOP tofile_spec: cannot write the solar spectrum file \"solspec.dat\": it is not a regular file"},
    };
    for (const auto& o : outputs) {
        SCOPED_TRACE(o.name);
        RunDir run(true);
        ASSERT_EQ(::mkfifo(run.file(o.name).c_str(), 0644), 0);
        const testutil::RunResult r = go_limited(run);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(has_line(r.err, o.err)) << r.err;
        const std::vector<std::string> err = lines_of(r.err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back(), o.last);
        EXPECT_TRUE(fs::is_fifo(run.file(o.name)));
    }
}

// Over-long names are cut to their field (60 columns; the solar line file
// 200) and over-long records are read in their columns only.
TEST(ZelmMalformed, OverLongNamesAndRecords) {
    const std::string name70(70, 'm');
    const std::vector<Case> cases = {
        {"mass-path name of 70 characters", false,
         [name70](RunDir& run) {
             fs::rename(run.file("masspath.dat"), run.file(name70));
             run.put("sinput", patch(run.text("sinput"), 2, 1, name70));
         },
         1, "STOP TFILE7", "INPUT FILE OPEN ERROR"},
        {"mass-path name of 60 characters", false,
         [name70](RunDir& run) {
             fs::rename(run.file("masspath.dat"), run.file(name70.substr(0, 60)));
             run.put("sinput", patch(run.text("sinput"), 2, 1, name70.substr(0, 60)));
         },
         0, kDone, ""},
        {"listing name of 70 characters", false,
         [name70](RunDir& run) { run.put("sinput", patch(run.text("sinput"), 1, 1, name70)); }, 0, kDone, ""},
        // A record longer than any layout is malformed, not read on.
        {"profile record of 100000 characters", false,
         [](RunDir& run) {
             std::string prof = run.text("profile.dat");
             prof.insert(prof.find('\n'), std::string(100000 - 30, 'x'));
             run.put("profile.dat", prof);
         },
         2, "\"profile.dat\", record 1: record longer than 1024 characters", ""},
        {"profile record of 1025 characters", false,
         [](RunDir& run) {
             std::string prof = run.text("profile.dat");
             prof.insert(prof.find('\n'), std::string(1025 - 30, ' '));
             run.put("profile.dat", prof);
         },
         2, "\"profile.dat\", record 1: record longer than 1024 characters", ""},
        {"profile record of 1024 characters and a carriage return", false,
         [](RunDir& run) {
             std::string prof = run.text("profile.dat");
             prof.insert(prof.find('\n'), std::string(1024 - 30, ' ') + "\r");
             run.put("profile.dat", prof);
         },
         0, kDone, ""},
        {"profile record of 1024 characters", false,
         [](RunDir& run) {
             std::string prof = run.text("profile.dat");
             prof.insert(prof.find('\n'), std::string(1024 - 30, ' '));
             run.put("profile.dat", prof);
         },
         0, kDone, ""},
    };
    check_cases(cases);
    // The listing of the 70-character name is the file of its first 60.
    RunDir run;
    run.put("sinput", patch(run.text("sinput"), 1, 1, name70));
    ASSERT_EQ(run.go().status, 0);
    EXPECT_TRUE(file_exists(run.file(name70.substr(0, 60))));
    EXPECT_FALSE(file_exists(run.file(name70)));
}

// Every input with CRLF line ends gives the run of the LF inputs, file for
// file and byte for byte.
TEST(ZelmMalformed, CrlfInputsRunAsLfInputs) {
    const char* inputs[] = {"sinput",   "profile.dat", "masspath.dat", "vmr.dat",
                            "plax.dir", "cfgl2140",    "sollines.dat", "obs.dat"};
    const char* outputs[] = {"zelm.lst", "gas1", "allgases", "solar", "solspec.dat"};
    RunDir lf(true), crlf(true);
    for (const char* name : inputs) {
        std::string t;
        for (const std::string& l : lines_of(crlf.text(name))) t += l + "\r\n";
        crlf.put(name, t);
    }
    const testutil::RunResult a = lf.go(), b = crlf.go();
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(lines_of(a.err).back(), kDone);
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.err, a.err);
    for (const char* name : outputs) {
        ASSERT_TRUE(file_exists(lf.file(name))) << name;
        EXPECT_EQ(crlf.text(name), lf.text(name)) << name;
    }
}

// Fault found by fuzzing the run-control input: a monochromatic spacing of 0
// (or one so fine that the margin of six resolutions holds more points than an
// int) saturated the margin's point count, and nstart = nextra + 1 overflowed;
// with a bandpass ending before it begins by the width of the margins, the
// grid passed the point-count test and the output grid started at a wrapped
// index. Such a grid is now refused as too many points.
TEST(ZelmRegression, SaturatedMarginOfAZeroSpacingIsRefusedNotOverflowed) {
    const std::vector<Case> cases = {
        {"spacing 0", false, patch_record("sinput", 8, 11, "  0.000000"), 1, "",
         " TOO MANY MONOCHROMATIC POINTS . ABORT -SETUP-"},
        {"spacing 0, bandpass ending two output spacings before it begins", false,
         [](RunDir& run) {
             run.put("sinput",
                     patch(patch(run.text("sinput"), 8, 11, "  0.000000"), 10, 1, "  2150.000  2149.960"));
         },
         1, "", " TOO MANY MONOCHROMATIC POINTS . ABORT -SETUP-"},
    };
    check_cases(cases);
}

// ---------------------------------------------------------------------------
// Files created as new: the listing and the output spectra
// ---------------------------------------------------------------------------

// What stands at the name of a file the run creates as new.
enum class Kind { File, LinkToFile, LinkToMissing };

TEST(ZelmGuard, ExistingFilesAndLinksAreLeftByteForByte) {
    struct Target {
        const char* name;
        bool solar;
        std::string message;                // the open error, on standard output or in the listing
        std::vector<const char*> not_made;  // the other outputs, never produced: the names are
                                            // tested before the run computes anything
    } targets[] = {
        {"zelm.lst", false, "OUTPUT FILE OPEN ERROR", {"gas1", "allgases", "fort.18"}},
        {"gas1", false, " OUTPUT FILE OPEN ERROR -TAPE20", {"allgases", "fort.18"}},
        {"allgases", false, " OUTPUT FILE OPEN ERROR -TAPE20", {"gas1", "fort.18"}},
        {"solar", true, " OUTPUT FILE OPEN ERROR -TAPE20", {"gas1", "allgases", "solspec.dat", "fort.18"}},
    };
    const std::string old = "written before this run\n\x01\x02 binary too\r\n";
    for (const Target& t : targets) {
        for (Kind kind : {Kind::File, Kind::LinkToFile, Kind::LinkToMissing}) {
            SCOPED_TRACE(std::string(t.name) + " as kind " + std::to_string(static_cast<int>(kind)));
            RunDir run(t.solar);
            TempDir elsewhere;  // link targets live outside the run directory
            const std::string target = elsewhere.file("other");
            if (kind == Kind::File) run.put(t.name, old);
            if (kind == Kind::LinkToFile) write_file(target, old);
            if (kind != Kind::File) fs::create_symlink(target, run.file(t.name));

            const testutil::RunResult r = run.go();
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(std::string("zelm: ") + t.name + " exists: remove it"), std::string::npos)
                << r.err;
            const bool listing_made = std::string(t.name) != "zelm.lst";
            const std::string where = listing_made ? run.text("zelm.lst") : r.out;
            EXPECT_TRUE(has_line(where, t.message)) << where;

            if (kind == Kind::File) {
                EXPECT_FALSE(fs::is_symlink(run.file(t.name)));
                EXPECT_EQ(run.text(t.name), old);
            } else {
                EXPECT_TRUE(fs::is_symlink(run.file(t.name)));
                EXPECT_EQ(fs::read_symlink(run.file(t.name)), target);
                if (kind == Kind::LinkToFile) {
                    EXPECT_EQ(read_file(target), old);
                } else {
                    EXPECT_FALSE(file_exists(target));
                }
            }
            for (const char* n : t.not_made) EXPECT_FALSE(file_exists(run.file(n))) << n;
        }
    }
}

}  // namespace
