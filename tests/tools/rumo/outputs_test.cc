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
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

const std::string kSpectrum = FIXTURE_DIR "/data/brukeropus_file.0";  // 4927 points, TIM of zone GMT-4
constexpr int32_t kPoints = 4927;
const fsutil::OutputProgram kRumo{"rumo", RUMO_EXE, "rumo.inp", 10, 132 + 4 * kPoints};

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
    fsutil::expect_full_disk_sweep(kRumo, small, inp_for(dir.file("obs.0")), [&] {
        const std::string log = read_file(small.file("rumo.err"));
        EXPECT_TRUE(log.size() > 26 && log.compare(log.size() - 26, 26, "Closed bnr file: temp.bnr\n") == 0);
    });
}

// temp.bnr, rumo.out and rumo.err are replaced, never written through: a link
// to another file leaves that file as it was, a dangling link creates nothing
// where it points, a FIFO does not hold the run.
TEST(RumoOutputs, LinksAndFifosAtTheOutputNamesAreReplaced) {
    fsutil::expect_outputs_replaced(kRumo, [](const TempDir& dir) {
        fs::copy_file(kSpectrum, dir.file("obs.0"));
        write_file(dir.file("rumo.inp"), inp_for("obs.0"));
    });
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
        fsutil::expect_refused_input(kRumo, dir.path(), c.reason);
    }
}

}  // namespace
