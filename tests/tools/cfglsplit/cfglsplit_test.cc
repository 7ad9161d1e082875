// cfglsplit end to end on real HITRAN extracts: 160-character records, the
// 100-character HITRAN96 layout, HITEMP with CRLF line ends and 3-digit
// exponents; molecule numbers above 21 mapped by name, unknown molecules and
// isotopes reported with counts, existing files kept, out-of-order input
// merged, and the synthesizer giving identical spectra on split files. Then
// larger lists built from the real records in several orders, split in a
// small sort buffer with few open files allowed; full file systems, file-size
// limits and signals in the middle of a run; --range and --continue; inputs
// without line ends and positions outside the line files' range.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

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

// ---------------------------------------------------------------------------
// Larger lists, failures in the middle of a run

// The 160-character CO records of the fixture.
const std::vector<std::string>& co_records() {
    static const std::vector<std::string> r = lines_of(read_file(kData + "co_2130_2170.par"));
    return r;
}

// Record k of the fixture (cycling) moved to the position pos, written as
// the line lists write it (F12.6).
std::string moved(size_t k, double pos) {
    const std::string& base = co_records()[k % co_records().size()];
    char field[32];
    std::snprintf(field, sizeof field, "%12.6f", pos);
    return base.substr(0, 3) + field + base.substr(15);
}

double position(const std::string& rec) {
    return std::stod(rec.substr(3, 12));
}

// The line files a list must give, computed here: records grouped by
// floor(position / 20), each group in position order, equal positions in
// the order of the list.
std::map<std::string, std::string> expected_files(std::vector<std::string> recs) {
    std::stable_sort(recs.begin(), recs.end(),
                     [](const std::string& a, const std::string& b) { return position(a) < position(b); });
    std::map<std::string, std::string> out;
    for (const std::string& r : recs) {
        long edge = 20 * static_cast<long>(std::floor(position(r) / 20.0));
        char name[32];
        std::snprintf(name, sizeof name, edge < 1000 ? "cfgl%3ld" : "cfgl%4ld", edge);
        out[name] += r + "\n";
    }
    return out;
}

// Every entry of a directory (hidden ones too) with its content.
std::map<std::string, std::string> directory(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out[e.path().filename().string()] =
            e.is_regular_file() ? read_file(e.path().string()) : "<not a file>";
    return out;
}

// The program run through bash with limits set first ("ulimit -n 11", ...).
testutil::RunResult split_limited(const std::string& dir, const std::string& limits,
                                  const std::vector<std::string>& args) {
    std::vector<std::string> a = {"-c", limits + " && exec \"$0\" \"$@\"", CFGLSPLIT_EXE};
    a.insert(a.end(), args.begin(), args.end());
    return testutil::run_args(dir, "/bin/bash", a);
}

// About 5 MB: 27 000 records in the band 2000-2020 (more than a 1 MB sort
// buffer holds), about 6000 spread from 100 to 9000 cm-1 and one at
// 12 345 cm-1; positions all different, in ascending order.
std::vector<std::string> big_sorted_list() {
    std::vector<std::string> recs;
    for (size_t i = 0; i < 27000; ++i) recs.push_back(moved(i, 2000.0001 + 0.0007 * static_cast<double>(i)));
    for (size_t j = 0; j < 6000; ++j) {
        double pos = 100.0 + 1.48 * static_cast<double>(j);
        if (pos < 2000 || pos >= 2020) recs.push_back(moved(j, pos));
    }
    recs.push_back(moved(7, 12345.678));
    std::sort(recs.begin(), recs.end(),
              [](const std::string& a, const std::string& b) { return position(a) < position(b); });
    return recs;
}

TEST(CfglsplitScale, EveryOrderGivesTheSameLineFilesInAnyMemoryAndWithFewFiles) {
    const std::vector<std::string> sorted = big_sorted_list();
    std::vector<std::string> runs8;  // record i in run i mod 8, the runs one after another
    for (size_t r = 0; r < 8; ++r)
        for (size_t i = r; i < sorted.size(); i += 8) runs8.push_back(sorted[i]);
    std::vector<std::string> shuffled = sorted;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(21));
    const std::map<std::string, std::string> want = expected_files(sorted);
    // More than four 1 MB buffers: five chunks or more, merged three at a time in two passes.
    ASSERT_GT(want.at("cfgl2000").size(), size_t(4) << 20);
    ASSERT_TRUE(want.count("cfgl  0") == 0 && want.count("cfgl100") == 1 && want.count("cfgl12340") == 1);

    TempDir d;
    const std::pair<const char*, const std::vector<std::string>*> orders[] = {
        {"sorted", &sorted}, {"runs8", &runs8}, {"shuffled", &shuffled}};
    for (const auto& [name, recs] : orders)
        write_file(d.file(std::string(name) + ".par"), testutil::join_records(*recs));
    // The default buffer holds everything; one of 1 MB with 11 open files
    // (chunks merged 3 at a time, in two passes) sorts the big band outside memory.
    const std::string settings[] = {"true", "ulimit -n 11"};
    for (const std::string& limits : settings) {
        for (const auto& [name, recs] : orders) {
            SCOPED_TRACE(limits + ", " + name);
            fs::remove_all(d.file("out"));
            fs::create_directory(d.file("out"));
            std::vector<std::string> args = {"-o", "out", std::string(name) + ".par"};
            if (limits != "true") args.insert(args.begin(), {"--memory", "1"});
            testutil::RunResult r = split_limited(d.path(), limits, args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_NE(
                r.err.find(std::to_string(sorted.size()) + " records read, " + std::to_string(sorted.size()) +
                           " lines written into " + std::to_string(want.size()) + " line files"),
                std::string::npos)
                << r.err;
            std::map<std::string, std::string> got = directory(d.file("out"));
            ASSERT_EQ(got.size(), want.size());  // nothing else left behind
            for (const auto& [file, text] : want) EXPECT_TRUE(got[file] == text) << file;
        }
    }
}

TEST(CfglsplitScale, EqualPositionsKeepTheirInputOrderThroughChunksAndMerges) {
    // 9000 shuffled records (1.4 MB) on 300 positions of one band: the 1 MB
    // buffer sorts it in chunks that are merged.
    std::vector<std::string> recs;
    std::mt19937 rng(16);
    for (size_t i = 0; i < 9000; ++i)
        recs.push_back(moved(i, 2140.0 + 0.05 * static_cast<double>(rng() % 300)));
    TempDir d;
    write_file(d.file("in.par"), testutil::join_records(recs));
    fs::create_directory(d.file("out"));
    testutil::RunResult r = split(d.path(), {"--memory", "1", "-o", "out", "in.par"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::string, std::string> want = expected_files(recs);
    ASSERT_EQ(want.size(), 1u);
    std::map<std::string, std::string> got = directory(d.file("out"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got["cfgl2140"] == want.at("cfgl2140"));
}

// A list of sorted bands 100-1900 cm-1 (95 files of 60 records) followed by
// a shuffled band 2000-2020 of 2000 records: the sorted bands need no space
// beyond their temporary files, the shuffled one needs its size again.
std::vector<std::string> sorted_then_shuffled() {
    std::vector<std::string> recs;
    for (size_t j = 0; j < 5700; ++j) recs.push_back(moved(j, 100.0 + 0.33 * static_cast<double>(j)));
    std::vector<std::string> last;
    for (size_t i = 0; i < 2000; ++i) last.push_back(moved(i, 2000.0 + 0.009 * static_cast<double>(i)));
    std::shuffle(last.begin(), last.end(), std::mt19937(9));
    recs.insert(recs.end(), last.begin(), last.end());
    return recs;
}

TEST(CfglsplitScale, AFullFileSystemLeavesOnlyCompleteLineFilesAndContinueFinishesThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const std::vector<std::string> recs = sorted_then_shuffled();
    const std::map<std::string, std::string> want = expected_files(recs);
    size_t total = 0;
    for (const auto& [f, t] : want) total += (t.size() + 4095) / 4096 * 4096;  // tmpfs counts whole pages
    const size_t last_band = want.at("cfgl2000").size();
    TempDir d;
    write_file(d.file("in.par"), testutil::join_records(recs));
    fs::create_directory(d.file("disk"));
    struct Case {
        size_t size;         // of the file system, bytes
        bool some_complete;  // line files complete before the failure
    } cases[] = {{total / 2, false}, {total + last_band / 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string opts = "size=" + std::to_string(c.size);
        if (::mount("tmpfs", d.file("disk").c_str(), "tmpfs", 0, opts.c_str()) != 0)
            GTEST_SKIP() << "mount not permitted here: " << std::strerror(errno);
        testutil::RunResult r = split(d.path(), {"-o", "disk", "in.par"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        std::map<std::string, std::string> got = directory(d.file("disk"));
        for (const auto& [file, text] : got) EXPECT_TRUE(want.count(file) && want.at(file) == text) << file;
        if (c.some_complete) {
            EXPECT_EQ(got.size(), want.size() - 1);  // every band before the shuffled one
            EXPECT_EQ(got.count("cfgl2000"), 0u);
            EXPECT_NE(r.err.find("cannot write disk/cfgl2000"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(std::to_string(want.size() - 1) + " of the " + std::to_string(want.size()) +
                                 " line files were completed"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("--continue"), std::string::npos) << r.err;
            // Room again: the same command with --continue writes what is missing.
            std::string more = "size=" + std::to_string(2 * total + 2 * last_band);
            ASSERT_EQ(::mount("tmpfs", d.file("disk").c_str(), "tmpfs", MS_REMOUNT, more.c_str()), 0);
            r = split(d.path(), {"--continue", "-o", "disk", "in.par"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("2000 lines written into 1 line files"), std::string::npos) << r.err;
            EXPECT_NE(
                r.err.find(std::to_string(want.size() - 1) + " line files were there already and are kept; " +
                           std::to_string(recs.size() - 2000) + " records of their bands skipped"),
                std::string::npos)
                << r.err;
            EXPECT_TRUE(directory(d.file("disk")) == want);
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_NE(r.err.find("no line file was written"), std::string::npos) << r.err;
        }
        ASSERT_EQ(::umount(d.file("disk").c_str()), 0);
    }
    // plax.dir on a full file system: refused with the reason, nothing left
    // under its name or a temporary one.
    ASSERT_EQ(::mount("tmpfs", d.file("disk").c_str(), "tmpfs", 0, "size=64k"), 0);
    fs::create_directory(d.file("out"));
    write_file(d.file("blank.par"), "\n\n");  // no line file to write, only plax.dir
    {
        std::ofstream fill(d.file("disk/fill"), std::ios::binary);
        std::string block(4096, 'x');
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    testutil::RunResult r =
        testutil::run_args(d.file("disk"), CFGLSPLIT_EXE, {"-o", "../out", "-p", "../blank.par"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write plax.dir: No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(directory(d.file("disk")).size(), 1u);
    EXPECT_TRUE(directory(d.file("out")).empty());
    ASSERT_EQ(::umount(d.file("disk").c_str()), 0);
}

TEST(CfglsplitScale, AFileSizeLimitLeavesNothingHalfWritten) {
    // Writes beyond 64 KB fail (no privileges needed): the shuffled band's
    // temporary file meets the limit while the input is read.
    const std::vector<std::string> recs = sorted_then_shuffled();
    TempDir d;
    write_file(d.file("in.par"), testutil::join_records(recs));
    fs::create_directory(d.file("out"));
    testutil::RunResult r = split_limited(d.path(), "ulimit -f 64", {"-o", "out", "-p", "in.par"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write out/.cfglsplit."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_TRUE(directory(d.file("out")).empty());
    EXPECT_FALSE(testutil::file_exists(d.file("plax.dir")));
}

TEST(CfglsplitScale, ASignalRemovesTheTemporaryFiles) {
    // The input comes through a FIFO that stays open: cfglsplit has spilled
    // records (1 MB buffer) and waits for more when it is stopped.
    TempDir d;
    std::vector<std::string> recs;
    for (size_t i = 0; i < 12000; ++i) recs.push_back(moved(i, 3000.0 + 0.001 * static_cast<double>(i)));
    write_file(d.file("recs.par"), testutil::join_records(recs));
    fs::create_directory(d.file("out"));
    const std::string script =
        "mkfifo in.fifo; (cat recs.par; sleep 30) >in.fifo & feeder=$!; \"$0\" --memory 1 "
        "-o out in.fifo 2>err.txt & pid=$!; "
        "for i in $(seq 100); do [ -n \"$(ls -A out/.cfglsplit.*/ 2>/dev/null)\" ] && break; "
        "sleep 0.1; done; sleep 0.2; kill -TERM $pid; wait $pid; echo $? >status.txt; "
        "kill $feeder";
    testutil::RunResult r = testutil::run_args(d.path(), "/bin/bash", {"-c", script, CFGLSPLIT_EXE});
    EXPECT_EQ(read_file(d.file("status.txt")), "143\n") << read_file(d.file("err.txt"));
    EXPECT_NE(read_file(d.file("err.txt"))
                  .find("interrupted by SIGTERM; the temporary and unfinished files of this run were removed"),
              std::string::npos);
    EXPECT_TRUE(directory(d.file("out")).empty());
}

TEST(CfglsplitRange, EveryLineFileOfTheRangeIsWrittenEmptyWhereNoLines) {
    const std::string co = read_file(kData + "co_2130_2170.par");  // bands 2120, 2140, 2160
    const std::map<std::string, std::string> bands = expected_files(lines_of(co));
    struct Case {
        std::vector<std::string> range;
        std::vector<std::string> files;  // written, in order
        long outside;                    // records skipped outside the range
    } cases[] = {
        // The line window of a grid from 2000 to 2100 cm-1 is 1998 to 2102: the synthesizer reads cfgl1980 to
        // cfgl2100.
        {{"1998", "2102"},
         {"cfgl1980", "cfgl2000", "cfgl2020", "cfgl2040", "cfgl2060", "cfgl2080", "cfgl2100"},
         93},
        {{"2100", "2190"}, {"cfgl2100", "cfgl2120", "cfgl2140", "cfgl2160", "cfgl2180"}, 0},
        {{"2140", "2150"}, {"cfgl2140"}, -1},
        {{"39", "60"}, {"cfgl 20", "cfgl 40", "cfgl 60"}, 93},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range[0] + " " + c.range[1]);
        TempDir d;
        testutil::RunResult r =
            split(d.path(), {"--range", c.range[0], c.range[1], kData + "co_2130_2170.par"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> got = directory(d.path());
        ASSERT_EQ(got.size(), c.files.size());
        for (const std::string& f : c.files) {
            ASSERT_EQ(got.count(f), 1u) << f;
            EXPECT_EQ(got[f], bands.count(f) ? bands.at(f) : "") << f;
            EXPECT_NE(r.err.find("  " + f + ": "), std::string::npos) << r.err;
        }
        long outside = c.outside;
        if (outside < 0) outside = 93 - static_cast<long>(lines_of(bands.at("cfgl2140")).size());
        if (outside > 0)
            EXPECT_NE(r.err.find(std::to_string(outside) + " records outside the range"), std::string::npos)
                << r.err;
        else
            EXPECT_EQ(r.err.find("outside the range"), std::string::npos) << r.err;
    }
    // A line file of the range that exists stops the run before anything is
    // written; with --continue it is kept and the others written.
    TempDir d;
    write_file(d.file("cfgl2180"), "mine\n");
    testutil::RunResult r = split(d.path(), {"--range", "2100", "2190", kData + "co_2130_2170.par"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cfgl2180 exists"), std::string::npos) << r.err;
    EXPECT_EQ(directory(d.path()).size(), 1u);
    r = split(d.path(), {"--continue", "--range", "2100", "2190", kData + "co_2130_2170.par"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d.file("cfgl2180")), "mine\n");
    EXPECT_EQ(directory(d.path()).size(), 5u);
    for (const char* bad :
         {"2100 x", "2190 2100", "-1 20", "0 100000", "nan 20", "99999.9999999 99999.9999999"}) {
        std::string lo = bad, hi = lo.substr(lo.find(' ') + 1);
        lo = lo.substr(0, lo.find(' '));
        TempDir e;
        r = split(e.path(), {"--range", lo, hi, kData + "co_2130_2170.par"});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_NE(r.err.find("--range"), std::string::npos) << r.err;
        EXPECT_TRUE(directory(e.path()).empty()) << bad;
    }
    // A range whose lines would all lie in cfgl100000, above the last line
    // file (band rule: trunc(edge / 20 + 1e-7)), names no line file at all.
    TempDir e;
    r = split(e.path(), {"--range", "99999.9999999", "99999.9999999", kData + "co_2130_2170.par"});
    EXPECT_NE(r.err.find("cfglsplit: --range 99999.9999999 99999.9999999 names no line file: its lines would "
                         "be in cfgl100000, above the last line file cfgl99980"),
              std::string::npos)
        << r.err;
    r = split(e.path(), {"--range", "99985", "99999.9999999", kData + "co_2130_2170.par"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(directory(e.path()).size(), 1u);
    EXPECT_EQ(read_file(e.file("cfgl99980")), "");
}

// What a kill -9 leaves (the private directory, named with its process) is
// named by the next run, and removed there since its process is gone; a
// directory of a run still going, or of a run that did not record its
// process, is named and left as it is.
TEST(CfglsplitRange, ContinueNamesAndRemovesWhatAKilledRunLeft) {
    TempDir d;
    fs::create_directory(d.file("out"));
    const std::string script =
        "ZELMTOOLS_PAUSE_BEFORE_PLACING=1 \"$0\" -o out \"$1\" 2>err.txt & pid=$!; "
        "for i in $(seq 1200); do grep -q paused err.txt && break; sleep 0.1; done; "
        "kill -KILL $pid; wait $pid; echo $pid >pid.txt";
    testutil::run_args(d.path(), "/bin/bash", {"-c", script, CFGLSPLIT_EXE, kData + "co_2130_2170.par"});
    const std::string pid = lines_of(read_file(d.file("pid.txt"))).at(0);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(d.file("out"))) left.push_back(e.path().filename().string());
    ASSERT_EQ(left.size(), 1u) << read_file(d.file("err.txt"));
    ASSERT_EQ(left[0].substr(0, 12 + pid.size()), ".cfglsplit." + pid + ".");
    write_file(d.file("out/" + left[0] + "/cfgl2120"), "half a band\n");
    // One of this (running) process, one without a process.
    const std::string mine = ".cfglsplit." + std::to_string(::getpid()) + ".AbCdEf", legacy = ".cfglsplit.Q1w2E3";
    fs::create_directory(d.file("out/" + mine));
    fs::create_directory(d.file("out/" + legacy));

    testutil::RunResult r = split(d.path(), {"--continue", "-o", "out", kData + "co_2130_2170.par"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("cfglsplit: removed out/" + left[0] + ", left by an earlier run (process " + pid +
                         ") that ended without removing it"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("cfglsplit: out/" + mine + " belongs to process " + std::to_string(::getpid()) +
                         ", still running; it was left as it is"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("cfglsplit: out/" + legacy +
                         " was left by an earlier run; remove it once no cfglsplit writes into out"),
              std::string::npos)
        << r.err;
    std::map<std::string, std::string> got = directory(d.file("out"));
    EXPECT_EQ(got.count(left[0]), 0u);
    EXPECT_EQ(got.count(mine), 1u);
    EXPECT_EQ(got.count(legacy), 1u);
    const std::map<std::string, std::string> want = expected_files(lines_of(read_file(kData + "co_2130_2170.par")));
    for (const auto& [name, content] : want) EXPECT_EQ(got[name], content) << name;
}

TEST(CfglsplitInput, AnInputWithoutLineEndsIsRefusedInBoundedMemory) {
    TempDir d;
    fs::create_directory(d.file("out"));
    // 300 MB of address space: an input read into memory without bound
    // would stop with an allocation failure, not the record message.
#if defined(__SANITIZE_ADDRESS__)
    const std::string limits = "true";  // the sanitizer's shadow memory needs more than any such limit
#else
    const std::string limits = "ulimit -v 300000";
#endif
    testutil::RunResult r = split_limited(d.path(), limits + " && ulimit -t 20", {"-o", "out", "/dev/zero"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/dev/zero record 1: longer than the 160 characters of a HITRAN record"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(directory(d.file("out")).empty());

    // The longest layout is 160 characters (and a CR before the line end): one more is refused with its
    // record.
    const std::string rec = co_records()[0];
    write_file(d.file("long.par"), rec + "\r\n" + rec + " \n" + rec + "\n");
    r = split(d.path(), {"-o", "out", "long.par"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("long.par record 2: longer than the 160 characters"), std::string::npos) << r.err;
    EXPECT_TRUE(directory(d.file("out")).empty());
}

TEST(CfglsplitInput, PositionsOutsideTheLineFilesAreMalformed) {
    // Positions an F12.6 field holds, 0 to 99 999.999999 cm-1, are filed by
    // band; any other value counts as malformed and never reaches a band.
    struct Case {
        const char* field;  // columns 4-15
        const char* file;   // line file, or nullptr for a malformed record
    } cases[] = {
        {"    1.0E+300", nullptr},   {"     1.0D+19", nullptr},     {"   -0.000001", nullptr},
        {"100000.00000", nullptr},   {"      1.0E+5", nullptr},     {"99999.999999", "cfgl99980"},
        {"    0.000000", "cfgl  0"}, {"   1.0E+04  ", "cfgl10000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        TempDir d;
        const std::string rec = co_records()[0].substr(0, 3) + c.field + co_records()[0].substr(15);
        write_file(d.file("in.par"), rec + "\n");
        testutil::RunResult r = split(d.path(), {"in.par"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> got = directory(d.path());
        if (c.file == nullptr) {
            EXPECT_EQ(got.size(), 1u);
            EXPECT_NE(r.err.find("1 malformed records skipped (the first: in.par record 1"),
                      std::string::npos)
                << r.err;
        } else {
            EXPECT_EQ(got.size(), 2u);
            EXPECT_EQ(got[c.file], rec + "\n");
        }
    }
}

}  // namespace

namespace {

TEST(CfglsplitInput, ProgressShowsOnATerminalForBigInputsOnly) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) for a terminal";
    // 280 MB of blank 160-character records from a pipe (size unknown until read).
    TempDir d;
    fs::create_directory(d.file("out"));
    const std::string feed = "yes \"$(printf '%160s' '')\" | head -n 1739131 | ";
    const std::string cmd = feed + testutil::shell_quote(CFGLSPLIT_EXE) + " -o out -";
    // On a terminal (script(1) gives the program one): the progress line, then
    // its erasure before the report.
    testutil::RunResult r = testutil::run_args(
        d.path(), "/bin/bash", {"-c", "script -qfec \"$0\" typescript >/dev/null </dev/null", cmd});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string tty = read_file(d.file("typescript"));
    EXPECT_NE(tty.find("\rcfglsplit: read 256 MB"), std::string::npos) << tty.substr(0, 400);
    EXPECT_NE(tty.find("\r                "), std::string::npos);
    EXPECT_NE(tty.find("1739131 blank records skipped"), std::string::npos) << tty.substr(0, 400);
    // The error stream a file: the report only.
    r = testutil::run_args(d.path(), "/bin/bash", {"-c", cmd});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    EXPECT_EQ(r.err,
              "cfglsplit: 1739131 records read, 0 lines written into 0 line files in out\n"
              "cfglsplit: 1739131 blank records skipped\n");
}

// A command line cfglsplit cannot take names what is wrong before the usage:
// an option it does not know, or a known one whose values the line lacks.
// Nothing is read and nothing written.
TEST(CfglsplitCommandLine, AWrongOptionIsNamedBeforeTheUsage) {
    const struct Case {
        std::vector<std::string> args;
        const char* first_line;
    } cases[] = {
        {{"--bogus", "in.par"}, "cfglsplit: unknown option \"--bogus\""},
        {{"in.par", "-x"}, "cfglsplit: unknown option \"-x\""},
        {{"in.par", "-o"}, "cfglsplit: -o needs a value: the directory DIR for the line files"},
        {{"in.par", "--range", "2000"}, "cfglsplit: --range needs two values: LOW and HIGH, cm-1"},
        {{"in.par", "--memory"}, "cfglsplit: --memory needs a value: MB for sorting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_line);
        testutil::TempDir d;
        testutil::write_file(d.file("in.par"), "");
        const testutil::RunResult r = testutil::run_args(d.path(), CFGLSPLIT_EXE, c.args);
        EXPECT_EQ(r.status, 1);
        const std::vector<std::string> l = lines_of(r.err);
        ASSERT_GE(l.size(), 2u) << r.err;
        EXPECT_EQ(l[0], c.first_line);
        EXPECT_EQ(l[1].rfind("usage: cfglsplit ", 0), 0u) << r.err;
        EXPECT_EQ(testutil::files_of(d.path()), (std::map<std::string, std::string>{{"in.par", ""}}));
    }
}

}  // namespace
