// kapo's output files under pressure, end to end: a file system that fills up
// at every stage of the run, links and FIFOs planted where temp.bnr, kapo.out
// and kapo.err go, and FIFOs in place of the inputs. The program must never
// report a success it did not have, never write through a link, never block,
// and never leave a half-written file under an output's name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../bnrbytes.h"
#include "fsutil.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::write_file;

constexpr uint32_t kPoints = 6000;  // 24 132 bytes: six pages of the small file system
const fsutil::OutputProgram kKapo{"kapo", KAPO_EXE, "kapo.i", 9, 132 + 4 * kPoints};

// A bnr file of kPoints values on the axis 1000 + 0.01 k cm-1.
std::string bnr_file(const std::string& title) {
    std::vector<float> values;
    for (uint32_t k = 0; k < kPoints; ++k) values.push_back(1.0f - 0.25f * static_cast<float>(k % 7));
    return bnrbytes::bnr_bytes(title, 1000.0, 1000.0 + 0.01 * (kPoints - 1), 0.01, values);
}

// Two spectra in dir and a kapo.i naming them by the given paths.
std::string set_up_inputs(const TempDir& dir, const std::string& prefix) {
    write_file(dir.file("a.bnr"),
               bnr_file("03/15/2023 10:00:00UT Z:30.000 A:170.000 D:60.00 R:0.0050 P:B3 F:2.5000mr"));
    write_file(dir.file("b.bnr"),
               bnr_file("03/15/2023 10:01:00UT Z:31.000 A:172.000 D:60.00 R:0.0050 P:B3 F:2.5000mr"));
    return "45.5 -7.25\n2\n" + prefix + "a.bnr\n" + prefix + "b.bnr\n";
}

// The file system fills up at every stage: before the log, inside temp.bnr,
// before the listing. Each run either succeeds whole or fails with status 1,
// one line on the terminal naming the file, "-999" in kapo.out when it could be
// written, the old files under their names and no temporary file left.
TEST(KapoOutputs, AFullFileSystemIsAFailureAndLosesNoFile) {
    TempDir dir;
    const std::string input = set_up_inputs(dir, dir.path() + "/");
    fsutil::SmallFs small(dir.file("fs"), 64 * 1024);
    if (!small.ok()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root and the mount permission)";
    fsutil::expect_full_disk_sweep(kKapo, small, input);
}

// temp.bnr, kapo.out and kapo.err are replaced, never written through.
TEST(KapoOutputs, LinksAndFifosAtTheOutputNamesAreReplaced) {
    fsutil::expect_outputs_replaced(kKapo, [](const TempDir& dir) {
        write_file(dir.file("kapo.i"), set_up_inputs(dir, ""));
    });
}

// A FIFO in place of kapo.i or of a listed spectrum is refused at once with
// "-999", as is a device.
TEST(KapoOutputs, InputsThatAreNoRegularFilesAreRefusedWithoutWaiting) {
    struct Case {
        const char* what;
        const char* fifo;    // the name made a FIFO
        const char* second;  // the second file's name in kapo.i
        const char* reason;  // the terminal line's start
    } cases[] = {
        {"kapo.i a FIFO", "kapo.i", "b.bnr", "kapo: Cannot open kapo.i input file."},
        {"a spectrum a FIFO", "b.bnr", "b.bnr", "kapo: Cannot open b.bnr input file."},
        {"a spectrum a device", "", "/dev/zero", "kapo: Cannot open /dev/zero input file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        set_up_inputs(dir, "");
        write_file(dir.file("kapo.i"), std::string("45.5 -7.25\n2\na.bnr\n") + c.second + "\n");
        if (*c.fifo != '\0') {
            fs::remove(dir.file(c.fifo));
            ASSERT_EQ(::mkfifo(dir.file(c.fifo).c_str(), 0644), 0);
        }
        fsutil::expect_refused_input(kKapo, dir.path(), c.reason);
    }
}

}  // namespace
