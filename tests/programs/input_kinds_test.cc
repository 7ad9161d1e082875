// Inputs that are not regular files, across the programs: each input of
// zelmprep, zelmfit, zelm, rumo and kapo replaced by a FIFO that nobody
// writes (a plain open or read of it waits for ever), a directory or a
// device (a link to /dev/zero, which never ends). Every program refuses it
// at once, saying what it is, with its failure status; each run has a time
// limit, so that a wait fails the test instead of hanging it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

const std::string kSource = std::string(FIXTURE_DIR) + "/../..";
const std::string kExample = kSource + "/examples/zelm-co";

// The example run's description with its files beside it: the line files,
// the solar lines and the atmosphere table (copied), and for zelmfit the
// measured spectrum of the fit example.
void example_files(const TempDir& t) {
    fs::copy(kExample + "/lines", t.file("lines"), fs::copy_options::recursive);
    fs::copy_file(kExample + "/sollines.dat", t.file("sollines.dat"));
    fs::copy_file(kSource + "/tools/zelmprep/data/us_standard.csv", t.file("atm.csv"));
    const std::string shipped = read_file(kExample + "/run.txt");
    const std::string key = "atmosphere  = us_standard";
    const size_t at = shipped.find(key);
    ASSERT_NE(at, std::string::npos);
    const std::string run = shipped.substr(0, at) + "atmosphere = atm.csv" + shipped.substr(at + key.size());
    write_file(t.file("run.txt"), run);
    fs::copy_file(kSource + "/examples/zelmfit/measured.bnr", t.file("measured.bnr"));
    write_file(t.file("fit.txt"), "run = run\nspectrum = measured.bnr\nfit = CO\nwindow = 2051 2069\n");
    write_file(t.file("spectrum.txt"), run + "spectrum = s.bnr\n");
}

// The example run directory made by zelmprep (for zelmfit and zelm).
void example_run(const TempDir& t) {
    example_files(t);
    const testutil::RunResult r = testutil::run_args(t.path(), ZELMPREP_EXE, {"run.txt", "run"});
    ASSERT_EQ(r.status, 0) << r.err;
}

// The rumo example, and kapo's answer file with three bnr files.
void rumo_files(const TempDir& t) {
    for (const char* f : {"rumo.inp", "scpd_test.0000"})
        fs::copy_file(kSource + "/examples/rumo/" + f, t.file(f));
}
void kapo_files(const TempDir& t) {
    fs::copy_file(kSource + "/examples/kapo/kapo.i", t.file("kapo.i"));
    for (const char* f : {"a.bnr", "b.bnr", "c.bnr"})
        fs::copy_file(kSource + "/examples/zelmfit/measured.bnr", t.file(f));
}

// Runs a program in dir with its arguments under a time limit of 60 s
// (status 124 when it is reached).
testutil::RunResult run_limited(const std::string& dir, const std::string& exe,
                                const std::vector<std::string>& args) {
    std::string cmd = "exec timeout 60 ";
    cmd += testutil::shell_quote(exe);
    for (const std::string& a : args) cmd.append(" ").append(testutil::shell_quote(a));
    return testutil::run_args(dir, "/bin/sh", {"-c", cmd});
}

TEST(InputKinds, EveryProgramRefusesAnInputThatIsNotARegularFileAtOnce) {
    struct Input {
        const char* what;
        std::function<void(const TempDir&)> files;  // a working directory where the program succeeds
        std::string exe;
        std::vector<std::string> args;
        std::string input;  // the input replaced, relative to the working directory
        bool baseline;      // the program succeeds on the files as made (checked once)
    };
    const Input inputs[] = {
        {"zelmprep's description", example_files, ZELMPREP_EXE, {"run.txt", "run"}, "run.txt", true},
        {"zelmprep's atmosphere table", example_files, ZELMPREP_EXE, {"run.txt", "run"}, "atm.csv", false},
        {"zelmprep's line file", example_files, ZELMPREP_EXE, {"run.txt", "run"}, "lines/cfgl2060", false},
        {"zelmprep's solar lines", example_files, ZELMPREP_EXE, {"run.txt", "run"}, "sollines.dat", false},
        {"zelmprep's spectrum", example_files, ZELMPREP_EXE, {"spectrum.txt", "run"}, "s.bnr", false},
        {"zelmfit's description", example_run, ZELMFIT_EXE, {"fit.txt", "out"}, "fit.txt", true},
        {"zelmfit's spectrum", example_run, ZELMFIT_EXE, {"fit.txt", "out"}, "measured.bnr", false},
        {"zelmfit's run-control file", example_run, ZELMFIT_EXE, {"fit.txt", "out"}, "run/sinput", false},
        {"zelmfit's mass paths", example_run, ZELMFIT_EXE, {"fit.txt", "out"}, "run/masspath.dat", false},
        {"zelmfit's run record", example_run, ZELMFIT_EXE, {"fit.txt", "out"}, "run/zelmprep.out", false},
        {"zelm's mass paths", example_run, ZELM_EXE, {}, "run/masspath.dat", false},
        {"rumo's answer file", rumo_files, RUMO_EXE, {}, "rumo.inp", true},
        {"rumo's spectrometer file", rumo_files, RUMO_EXE, {}, "scpd_test.0000", false},
        {"kapo's answer file", kapo_files, KAPO_EXE, {}, "kapo.i", false},
        {"kapo's bnr file", kapo_files, KAPO_EXE, {}, "b.bnr", false},
    };
    for (const Input& in : inputs) {
        // zelm runs in the run directory zelmprep made.
        const bool in_run = in.exe == ZELM_EXE;
        if (in.baseline) {
            SCOPED_TRACE(std::string(in.what) + " as made");
            TempDir t;
            in.files(t);
            const testutil::RunResult r = run_limited(in_run ? t.file("run") : t.path(), in.exe, in.args);
            EXPECT_EQ(r.status, 0) << r.err;
        }
        for (const testutil::NotRegular& k : testutil::not_regular_kinds()) {
            SCOPED_TRACE(std::string(in.what) + " is " + k.kind);
            TempDir t;
            in.files(t);
            fs::remove(t.file(in.input));
            k.make(t.file(in.input));
            const testutil::RunResult r = run_limited(in_run ? t.file("run") : t.path(), in.exe, in.args);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(std::string("it is ") + k.kind + ", not a regular file"), std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
