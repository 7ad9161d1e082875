// Outputs of the built zelm on a full file system. The run directory lies
// on a small tmpfs (mounted by the test, which needs the right to mount;
// skipped without it) that is filled to leave 0, 1, 2, ... pages free, so
// that each output in turn meets the full disk. Every run either ends
// normally with every file as on a roomy disk, or ends with status 1 and a
// message naming the file that could not be written; the files left are
// complete (the listing as far as the run got), the one that failed is not
// there, and no temporary file is left. The same with a file-size limit
// (ulimit -f), which needs no rights.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fsutil.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::lines_of;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

const std::string kRunDir = std::string(FIXTURE_DIR) + "/data/run_basic";

// The inputs of a run with solar lines, in a directory of their own; the
// run directory needs only sinput, plax.dir and obs.dat, which name them.
struct Inputs {
    TempDir dir;
    Inputs() {
        for (const auto& e : fs::directory_iterator(kRunDir))
            fs::copy_file(e.path(), dir.file(e.path().filename().string()));
        write_file(dir.file("sollines.dat"),
                   "solar lines of the band\n$\n"
                   " 2146.500000  5.000E-01  2.000E-02  1.000E-01 -2.000E-01  1.000E-01\n"
                   " 2148.300000  8.000E-01  1.500E-02  0.000E+00  0.000E+00  0.000E+00\n");
    }
    // Writes the three files of a run directory, with or without solar
    // lines.
    void place(const std::string& run, bool solar) const {
        std::vector<std::string> in = testutil::run_basic_sinput(solar, "4.600");
        in[1] = dir.file("masspath.dat");
        in[2] = dir.file("profile.dat");
        in[3] = dir.file("vmr.dat");
        in[4] = dir.file("sollines.dat");
        write_file(run + "/sinput", testutil::join_records(in));
        write_file(run + "/plax.dir", dir.path() + "/\n");
        write_file(run + "/obs.dat", "2005 6 21 10 15 0\n47.8 -11.0\n");
    }
};

bool is_input(const std::string& name) {
    return name == "sinput" || name == "plax.dir" || name == "obs.dat";
}

// The files a run left, by name, with their content.
std::map<std::string, std::string> outputs(const std::string& run) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(run)) {
        const std::string n = e.path().filename().string();
        if (!is_input(n)) out[n] = read_file(e.path().string());
    }
    return out;
}

// The files a failed run names: "zelm: cannot write NAME: REASON", and the
// solar driver's stop for solspec.dat. (After the run has stopped on one,
// the files still open are closed and may fail too.)
std::set<std::string> failed_files(const std::string& err, const std::string& reason) {
    const std::string solar =
        "STOP tofile_spec: cannot write the solar spectrum file \"solspec.dat\": " + reason;
    const std::string head = "zelm: cannot write ";
    const std::string tail = ": " + reason;
    std::set<std::string> out;
    for (const std::string& l : lines_of(err)) {
        if (l == solar) out.insert("solspec.dat");
        if (l.rfind(head, 0) == 0 && l.size() > head.size() + tail.size() &&
            l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
            out.insert(l.substr(head.size(), l.size() - head.size() - tail.size()));
    }
    return out;
}

// Checks one run against the run on a roomy disk; returns the files that
// failed (none after a normal end).
std::set<std::string> check_run(const testutil::RunResult& r, const std::string& run,
                                const std::map<std::string, std::string>& want, const std::string& reason) {
    const std::map<std::string, std::string> got = outputs(run);
    for (const auto& [name, content] : got) EXPECT_NE(name[0], '.') << "temporary file left: " << name;
    if (r.status == 0) {
        EXPECT_EQ(got, want);
        return {};
    }
    EXPECT_EQ(r.status, 1) << r.err;
    const std::set<std::string> failed = failed_files(r.err, reason);
    EXPECT_FALSE(failed.empty()) << r.err;
    for (const auto& [name, content] : got) {
        auto it = want.find(name);
        if (it == want.end()) {
            ADD_FAILURE() << "unexpected file " << name;
            continue;
        }
        if (name == "zelm.lst") {
            EXPECT_EQ(it->second.compare(0, content.size(), content), 0) << "the listing is not a prefix";
        } else {
            EXPECT_EQ(content, it->second) << name << " is not complete";
        }
    }
    // A file written twice (solspec.dat) may stand complete from its first
    // writing; any other failed file is not there.
    for (const std::string& f : failed) {
        if (f != "solspec.dat") {
            EXPECT_EQ(got.count(f), 0u) << f << " left behind";
        }
    }
    return failed;
}

TEST(DiskFull, EveryOutputMeetsAFullFileSystem) {
    TempDir top;
    fsutil::SmallFs mnt(top.file("mnt"), 1 << 20, "mode=0700");
    if (!mnt.ok()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
    Inputs in;
    // Without solar lines the listing, gas1, allgases and fort.18 meet the
    // full disk in turn; with them, solspec.dat (the largest file, written
    // in the grid setup) comes first.
    const struct {
        bool solar;
        size_t outputs;
        std::vector<std::string> meet;
    } sweeps[] = {{false, 4, {"zelm.lst", "gas1", "allgases", "fort.18"}},
                  {true, 6, {"zelm.lst", "solspec.dat"}}};
    for (const auto& sw : sweeps) {
        SCOPED_TRACE(sw.solar ? "solar lines" : "no solar lines");
        TempDir ref;
        in.place(ref.path(), sw.solar);
        const testutil::RunResult r0 = testutil::run_in(ref.path(), ZELM_EXE);
        ASSERT_EQ(r0.status, 0) << r0.err;
        const std::map<std::string, std::string> want = outputs(ref.path());
        ASSERT_EQ(want.size(), sw.outputs);

        const std::string run = top.file("mnt/run");
        const std::string filler = top.file("mnt/filler");
        std::set<std::string> failed;
        bool completed = false;
        for (int pages = 0; pages < 40 && !completed; ++pages) {
            SCOPED_TRACE(std::to_string(pages) + " pages free");
            fs::remove_all(run);
            fs::remove(filler);
            fs::create_directory(run);
            in.place(run, sw.solar);
            struct statvfs st;
            ASSERT_EQ(::statvfs(run.c_str(), &st), 0);
            ASSERT_GE(st.f_bavail, static_cast<fsblkcnt_t>(pages));
            write_file(filler, std::string((st.f_bavail - static_cast<fsblkcnt_t>(pages)) * st.f_bsize, 'x'));
            const testutil::RunResult r = testutil::run_in(run, ZELM_EXE);
            const std::set<std::string> f = check_run(r, run, want, "No space left on device");
            completed = r.status == 0;
            failed.insert(f.begin(), f.end());
        }
        fs::remove_all(run);
        fs::remove(filler);
        EXPECT_TRUE(completed) << "no fill level left room for the whole run";
        for (const std::string& name : sw.meet)
            EXPECT_EQ(failed.count(name), 1u) << name << " never met the full disk";
    }
}

// The same with a limit on the size of any file the run writes (zelm
// ignores SIGXFSZ itself, so that a write beyond it fails with EFBIG): each
// output larger than the limit fails in turn, from the largest down.
TEST(DiskFull, EveryOutputMeetsAFileSizeLimit) {
    Inputs in;
    TempDir ref;
    in.place(ref.path(), false);
    ASSERT_EQ(testutil::run_in(ref.path(), ZELM_EXE).status, 0);
    const std::map<std::string, std::string> want = outputs(ref.path());
    size_t largest = 0;
    for (const auto& [name, content] : want) largest = std::max(largest, content.size());

    std::set<std::string> failed;
    bool completed = false;
    // ulimit -f counts blocks of 512 bytes in this shell (POSIX sh: dash);
    // the last limit holds the largest file.
    for (size_t blocks = 1; !completed && blocks <= 2 * (largest / 512 + 1); blocks *= 2) {
        SCOPED_TRACE(std::to_string(blocks) + " blocks of 512 bytes");
        TempDir run;
        in.place(run.path(), false);
        const testutil::RunResult r =
            testutil::run_args(run.path(), "/bin/sh",
                               {"-c", "ulimit -f " + std::to_string(blocks) + " && exec " +
                                          testutil::shell_quote(ZELM_EXE)});
        const std::set<std::string> f = check_run(r, run.path(), want, "File too large");
        completed = r.status == 0;
        failed.insert(f.begin(), f.end());
    }
    EXPECT_TRUE(completed);
    for (const char* name : {"zelm.lst", "gas1"})
        EXPECT_EQ(failed.count(name), 1u) << name << " never met the limit";
}

}  // namespace
