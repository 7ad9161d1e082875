// cfglsplit end to end on real HITRAN extracts: 160-character records, the
// 100-character HITRAN96 layout, HITEMP with CRLF line ends and 3-digit
// exponents; molecule numbers above 21 mapped by name, unknown molecules and
// isotopes reported with counts, existing files kept, out-of-order input
// merged, and the synthesizer giving identical spectra on split files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::lines_of;
using testutil::read_file;
using testutil::run_in;
using testutil::TempDir;
using testutil::write_file;

const std::string kData = std::string(FIXTURE_DIR) + "/data/";

testutil::RunResult split(const std::string& dir, const std::vector<std::string>& args) {
    return testutil::run_args(dir, CFGLSPLIT_EXE, args);
}

// Band (lower edge / 20) of each record, computed from its position field.
std::map<long, std::vector<std::string>> bands_of(const std::string& text) {
    std::map<long, std::vector<std::string>> out;
    for (std::string l : lines_of(text)) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out[static_cast<long>(std::floor(std::stod(l.substr(3, 12)) / 20.0))].push_back(l);
    }
    return out;
}

TEST(Cfglsplit, RealListsSplitIntoNamedSortedBandFiles) {
    struct Case {
        const char* file;
        std::vector<std::string> names;  // expected line files
    } cases[] = {
        {"co_2130_2170.par", {"cfgl2120", "cfgl2140", "cfgl2160"}},
        {"h2o_hitran96_head.par", {"cfgl  0"}},
        {"h2o_hitran96_tail.par", {"cfgl140"}},
        {"co_hitemp_crlf.par", {"cfgl4100"}},
    };
    for (const Case& c : cases) {
        TempDir d;
        std::string src = read_file(kData + c.file);
        testutil::RunResult r = split(d.path(), {kData + c.file});
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<long, std::vector<std::string>> want = bands_of(src);
        ASSERT_EQ(want.size(), c.names.size()) << c.file;
        size_t k = 0;
        for (const auto& [band, recs] : want) {
            std::string path = d.file(c.names[k++]);
            ASSERT_TRUE(testutil::file_exists(path)) << path;
            std::vector<std::string> got = lines_of(read_file(path));
            ASSERT_EQ(got.size(), recs.size()) << path;
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i], recs[i]) << path << " line " << i;  // sorted input: same order
                EXPECT_EQ(got[i].find('\r'), std::string::npos);
            }
        }
        EXPECT_EQ(
            static_cast<size_t>(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator())),
            c.names.size());
    }
}

// A record of the fixture with its molecule number, isotope and position replaced.
std::string record(const std::string& base, const char* mol, char iso, const char* pos) {
    return std::string(mol) + std::string(1, iso) + std::string(pos) + base.substr(15);
}

TEST(Cfglsplit, MoleculeNumbersMapByNameAndUnknownRecordsAreCounted) {
    TempDir d;
    std::string base = lines_of(read_file(kData + "co_2130_2170.par")).front();
    std::string in = record(base, "22", '1', " 2131.000000") + "\n" +  // N2 -> 41
                     record(base, "23", '1', " 2131.100000") + "\n" +  // HCN -> 28
                     record(base, "26", '2', " 2131.200000") + "\n" +  // C2H2 -> 40
                     record(base, "27", '1', " 2131.300000") + "\n" +  // C2H6 -> 38
                     record(base, "28", '1', " 2131.400000") + "\n" +  // PH3: not in the table
                     record(base, "28", '1', " 2131.500000") + "\n" +
                     record(base, " 2", 'A', " 2131.600000") + "\n" +  // CO2 isotope 11
                     record(base, " 1", '4', " 2131.700000") + "\n" +  // H2O isotope 4 (HDO): kept
                     record(base, " 1", '7', " 2131.800000") + "\n" +  // H2O isotope 7: unknown
                     "garbage\n";
    write_file(d.file("in.par"), in);
    testutil::RunResult r = split(d.path(), {"in.par"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = lines_of(read_file(d.file("cfgl2120")));
    ASSERT_EQ(got.size(), 5u);
    const char* want[] = {"411", "281", "402", "381", " 14"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(got[i].substr(0, 3), want[i]);
        EXPECT_EQ(got[i].substr(3), lines_of(in)[i < 4 ? i : 7].substr(3));
    }
    EXPECT_NE(r.err.find("2 records of HITRAN molecule 28 (PH3) skipped"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 records of CO2 isotope 11 skipped"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 records of H2O isotope 7 skipped"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 malformed records skipped"), std::string::npos) << r.err;
}

TEST(Cfglsplit, OutOfOrderInputIsMergedInPositionOrder) {
    TempDir d;
    // Two files, each sorted, together out of order (the second reaches back).
    testutil::RunResult r = split(d.path(), {kData + "h2o_hitran96_tail.par", kData + "co_2130_2170.par",
                                             kData + "h2o_hitran96_head.par"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string all = read_file(kData + "h2o_hitran96_head.par") + read_file(kData + "h2o_hitran96_tail.par");
    for (const auto& [band, recs] : bands_of(all)) {
        char name[16];
        std::snprintf(name, sizeof name, band * 20 < 1000 ? "cfgl%3ld" : "cfgl%4ld", band * 20);
        std::vector<std::string> got = lines_of(read_file(d.file(name)));
        ASSERT_EQ(got.size(), recs.size()) << name;
        for (size_t i = 1; i < got.size(); ++i)
            EXPECT_LE(std::stod(got[i - 1].substr(3, 12)), std::stod(got[i].substr(3, 12))) << name;
    }
}

TEST(Cfglsplit, ExistingLineFilesAndPlaxDirAreNeverReplaced) {
    TempDir d;
    write_file(d.file("cfgl2140"), "mine\n");
    testutil::RunResult r = split(d.path(), {kData + "co_2130_2170.par"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cfgl2140 exists"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(d.file("cfgl2140")), "mine\n");

    TempDir e;
    fs::create_directory(e.file("lines"));
    write_file(e.file("plax.dir"), "old/\n");
    r = split(e.path(), {"-o", "lines", "-p", kData + "co_2130_2170.par"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(e.file("plax.dir")), "old/\n");
    fs::remove(e.file("plax.dir"));
    fs::remove_all(e.file("lines"));
    fs::create_directory(e.file("lines"));
    r = split(e.path(), {"-o", "lines", "-p", kData + "co_2130_2170.par"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(e.file("plax.dir")), "lines/\n");
}

// The synthesizer reads split files exactly as files split by hand: the run
// fixture's cfgl2140 was cut from the same records to 100 columns.
TEST(Cfglsplit, SynthesizerGivesTheSameSpectraOnSplitFiles) {
    const std::string run = std::string(FIXTURE_DIR) + "/../../synth/data/run_basic";
    TempDir byhand, bysplit;
    for (const auto& e : fs::directory_iterator(run)) {
        fs::copy_file(e.path(), byhand.file(e.path().filename().string()));
        if (e.path().filename() != "cfgl2140")
            fs::copy_file(e.path(), bysplit.file(e.path().filename().string()));
    }
    ASSERT_EQ(split(bysplit.path(), {kData + "co_2130_2170.par"}).status, 0);
    fs::remove(bysplit.file("cfgl2120"));
    fs::remove(bysplit.file("cfgl2160"));
    testutil::RunResult a = run_in(byhand.path(), ZELM_EXE);
    testutil::RunResult b = run_in(bysplit.path(), ZELM_EXE);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    for (const char* f : {"gas1", "allgases", "zelm.lst"}) {
        ASSERT_TRUE(testutil::file_exists(byhand.file(f))) << f;
        EXPECT_EQ(read_file(byhand.file(f)), read_file(bysplit.file(f))) << f;
    }
}

}  // namespace
