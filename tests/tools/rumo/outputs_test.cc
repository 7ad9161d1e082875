// rumo's output files under pressure, end to end: a file system that fills up
// at every stage of the run, links and FIFOs planted where temp.bnr, rumo.out
// and rumo.err go, and FIFOs in place of the inputs. The program must never
// report a success it did not have, never write through a link, never block,
// and never leave a half-written file under an output's name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fsutil.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::file_exists;
using testutil::lines_of;
using testutil::read_file;
using testutil::starts_with;
using testutil::TempDir;
using testutil::write_file;

const std::string kSpectrum = FIXTURE_DIR "/data/brukeropus_file.0";  // 4927 points, TIM of zone GMT-4
constexpr int32_t kPoints = 4927;

// rumo.inp for the spectrometer file at path, with the correction that takes its
// GMT-4 clock to UT.
std::string inp_for(const std::string& path) {
    return path + "\n14400\n47.8\n-11.0\n1\n";
}

// The file system fills up at every stage: before the log, inside the bnr file,
// before the listing. Each run either succeeds whole or fails with status 1,
// one line on the terminal naming the file that could not be written, "-999"
// in rumo.out when it could be written, the old files under their names and
// no temporary file left behind.
TEST(RumoOutputs, AFullFileSystemIsAFailureAndLosesNoFile) {
    TempDir dir;
    fs::copy_file(kSpectrum, dir.file("obs.0"));
    fsutil::SmallFs small(dir.file("fs"), 64 * 1024);
    if (!small.ok()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root and the mount permission)";
    int successes = 0, failures = 0;
    for (long pages = 0; pages <= 12; ++pages) {
        SCOPED_TRACE("pages free: " + std::to_string(pages));
        for (const std::string& n : fsutil::names_in(small.path())) fs::remove(small.file(n));
        write_file(small.file("rumo.inp"), inp_for(dir.file("obs.0")));
        write_file(small.file("rumo.out"), "old listing\n");
        write_file(small.file("temp.bnr"), "old bnr");
        small.fill(pages * 4096);
        testutil::RunResult r = fsutil::run_limited(small.path(), RUMO_EXE);
        const std::string out = read_file(small.file("rumo.out"));
        const std::string bnr = read_file(small.file("temp.bnr"));
        EXPECT_FALSE(fsutil::has_temporary(small.path()));
        if (r.status == 0) {
            ++successes;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(lines_of(out).size(), 10u);
            EXPECT_EQ(bnr.size(), static_cast<size_t>(132 + 4 * kPoints));
            const std::string log = read_file(small.file("rumo.err"));
            EXPECT_TRUE(log.size() > 26 &&
                        log.compare(log.size() - 26, 26, "Closed bnr file: temp.bnr\n") == 0);
        } else {
            ++failures;
            EXPECT_EQ(r.status, 1);
            ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
            EXPECT_TRUE(starts_with(r.err, "rumo: ")) << r.err;
            const bool names_a_file = r.err.find("temp.bnr") != std::string::npos ||
                                      r.err.find("rumo.out") != std::string::npos ||
                                      r.err.find("rumo.err") != std::string::npos;
            EXPECT_TRUE(names_a_file) << r.err;
            EXPECT_TRUE(out == "-999\n" || out == "old listing\n") << out;
            EXPECT_TRUE(bnr == "old bnr" || bnr.size() == static_cast<size_t>(132 + 4 * kPoints))
                << "temp.bnr is the old file or a complete new one, " << bnr.size() << " bytes";
        }
    }
    EXPECT_GT(failures, 0) << "the sweep never filled the file system";
    EXPECT_GT(successes, 0) << "the sweep never left room for the run";
}

// temp.bnr, rumo.out and rumo.err are replaced, never written through: a link
// to another file leaves that file as it was, a dangling link creates nothing
// where it points, a FIFO does not hold the run.
TEST(RumoOutputs, LinksAndFifosAtTheOutputNamesAreReplaced) {
    for (const char* name : {"temp.bnr", "rumo.out", "rumo.err"}) {
        for (fsutil::Planted p : {fsutil::Planted::symlink, fsutil::Planted::hardlink,
                                  fsutil::Planted::dangling, fsutil::Planted::fifo}) {
            SCOPED_TRACE(std::string(name) + " is " + fsutil::planted_name(p));
            TempDir dir, elsewhere;
            fs::copy_file(kSpectrum, dir.file("obs.0"));
            write_file(dir.file("rumo.inp"), inp_for("obs.0"));
            const std::string victim = elsewhere.file("victim");
            fsutil::plant(p, dir.file(name), victim);
            testutil::RunResult r = fsutil::run_limited(dir.path(), RUMO_EXE);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.file(name))));
            if (p == fsutil::Planted::dangling) {
                EXPECT_FALSE(file_exists(victim)) << "nothing is created where the link points";
            } else if (p != fsutil::Planted::fifo) {
                EXPECT_EQ(read_file(victim), "victim");
            }
            EXPECT_EQ(lines_of(read_file(dir.file("rumo.out"))).size(), 10u);
            EXPECT_EQ(fs::file_size(dir.file("temp.bnr")), static_cast<uintmax_t>(132 + 4 * kPoints));
            EXPECT_FALSE(fsutil::has_temporary(dir.path()));
        }
    }
}

// A FIFO in place of rumo.inp or of the spectrometer file is refused at once
// with "-999"; so is a directory or a device.
TEST(RumoOutputs, InputsThatAreNoRegularFilesAreRefusedWithoutWaiting) {
    struct Case {
        const char* what;
        std::string inp;     // rumo.inp's text ("" when rumo.inp is the FIFO)
        std::string fifo;    // the name made a FIFO
        std::string reason;  // the terminal line's start
    } cases[] = {
        {"rumo.inp a FIFO", "", "rumo.inp", "rumo: Cannot open rumo.inp input file."},
        {"the OPUS file a FIFO", inp_for("obs.0"), "obs.0", "rumo: Cannot open obs.0 opus file."},
        {"the OPUS file a device", inp_for("/dev/zero"), "", "rumo: Cannot open /dev/zero opus file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (!c.inp.empty()) write_file(dir.file("rumo.inp"), c.inp);
        if (!c.fifo.empty()) {
            ASSERT_EQ(::mkfifo(dir.file(c.fifo).c_str(), 0644), 0);
        }
        testutil::RunResult r = fsutil::run_limited(dir.path(), RUMO_EXE);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(read_file(dir.file("rumo.out")), "-999\n");
        EXPECT_TRUE(starts_with(r.err, c.reason)) << r.err;
        EXPECT_FALSE(file_exists(dir.file("temp.bnr")));
    }
}

}  // namespace
