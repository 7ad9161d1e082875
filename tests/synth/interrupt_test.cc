// What an interrupted run leaves: the registry's removal in a process that
// a signal ends (in a forked child), and every program killed by SIGINT,
// SIGTERM and SIGHUP in the middle of a run (held by the test hook
// ZELMTOOLS_PAUSE_BEFORE_PLACING once its temporaries exist) leaving its
// directory as it was, with an exit status that says "killed by signal".
// A file size limit is a write failure of the program's own, never SIGXFSZ.
#include "interrupt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../tools/bnrbytes.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

const std::string kSource = std::string(FIXTURE_DIR) + "/../..";
const std::string kExample = kSource + "/examples/zelm-co";

// Every entry under dir (hidden ones too) with what it is: a directory, a
// link and its target, or a file and its content.
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        if (e.is_symlink())
            out[rel] = "link to " + fs::read_symlink(e.path()).string();
        else if (e.is_directory())
            out[rel] = "directory";
        else
            out[rel] = "file: " + read_file(e.path().string());
    }
    return out;
}

// The names of a tree, for messages.
std::string names(const std::map<std::string, std::string>& t) {
    std::string s;
    for (const auto& [name, what] : t) s += " " + name;
    return s;
}

// ---------------------------------------------------------------------------
// The registry, in a child process that a signal ends

// Runs body in a forked child that installed the handler, then raises sig
// there; returns the child's wait status.
int in_child(const std::function<void()>& body, int sig) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        interrupt::install("interrupt_test");
        body();
        ::raise(sig);
        ::_exit(0);  // reached only when the signal did not end the process
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(Interrupt, TheHandlerRemovesWhatIsRegisteredAndEndsByTheSignal) {
    TempDir d;
    const std::string a = d.file("a.tmp"), kept = d.file("kept"), tree_dir = d.file(".build"),
                      parent = d.file("parent"), busy = d.file("busy");
    const int status = in_child(
        [&] {
            write_file(a, "temporary");
            static interrupt::Made ma(a, interrupt::Kind::file);
            write_file(kept, "finished");
            static interrupt::Made mk(kept, interrupt::Kind::file);
            mk.release();  // finished: stays
            fs::create_directories(tree_dir + "/sub/deeper");
            write_file(tree_dir + "/x", "1");
            write_file(tree_dir + "/sub/deeper/y", "2");
            fs::create_symlink(d.path(), tree_dir + "/sub/link");  // not followed
            static interrupt::Made mt(tree_dir, interrupt::Kind::tree);
            fs::create_directory(parent);
            static interrupt::Made mp(parent, interrupt::Kind::empty_dir);
            fs::create_directory(busy);
            write_file(busy + "/theirs", "someone else's");
            static interrupt::Made mb(busy, interrupt::Kind::empty_dir);  // not empty: stays
        },
        SIGTERM);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(testutil::file_exists(a));
    EXPECT_FALSE(testutil::file_exists(tree_dir));
    EXPECT_FALSE(testutil::file_exists(parent));
    EXPECT_EQ(read_file(kept), "finished");
    EXPECT_EQ(read_file(busy + "/theirs"), "someone else's");
}

TEST(Interrupt, RegistrationsFromManyThreadsAreAllRemoved) {
    TempDir d;
    const int status = in_child(
        [&] {
            static std::vector<interrupt::Made> made(8 * 200);
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t)
                threads.emplace_back([&, t] {
                    for (int k = 0; k < 200; ++k) {
                        char name[32];
                        std::snprintf(name, sizeof name, "f%d_%d", t, k);
                        const std::string p = d.file(name);
                        interrupt::Hold h;
                        write_file(p, "x");
                        made[static_cast<size_t>(t * 200 + k)].set(p, interrupt::Kind::file);
                        if (k % 2 == 1) made[static_cast<size_t>(t * 200 + k - 1)].release();
                    }
                });
            for (std::thread& t : threads) t.join();
        },
        SIGINT);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    // The odd ones stay registered and go; the released even ones stay.
    size_t left = 0;
    for (const auto& e : fs::directory_iterator(d.path())) {
        const std::string n = e.path().filename().string();
        EXPECT_EQ((std::stoi(n.substr(n.find('_') + 1)) % 2), 0) << n;
        ++left;
    }
    EXPECT_EQ(left, 8u * 100u);
}

TEST(Interrupt, RemoveTreeTakesEverythingAndFollowsNoLink) {
    TempDir d, outside;
    write_file(outside.file("precious"), "keep");
    const std::string t = d.file("t");
    for (int i = 0; i < 300; ++i) {  // more entries than one directory read returns
        fs::create_directories(t + "/d" + std::to_string(i % 7) + "/e");
        write_file(t + "/d" + std::to_string(i % 7) + "/e/file_with_a_long_name_" + std::to_string(i), "x");
    }
    fs::create_directory_symlink(outside.path(), t + "/link");
    EXPECT_EQ(interrupt::remove_tree(AT_FDCWD, t.c_str()), 0);
    EXPECT_FALSE(testutil::file_exists(t));
    EXPECT_EQ(read_file(outside.file("precious")), "keep");
    EXPECT_EQ(interrupt::remove_tree(AT_FDCWD, t.c_str()), 0);  // gone already: nothing to do
}

// ---------------------------------------------------------------------------
// Every program, interrupted

// A program run to interrupt: what it is given in its directory.
struct Program {
    const char* what;
    std::string exe;
    std::function<std::vector<std::string>(const TempDir& dir, const TempDir& aux)> set_up;
    const char* pause_at;  // the placing to stop before
};

void copy_dir(const std::string& from, const std::string& to) {
    for (const auto& e : fs::directory_iterator(from))
        if (e.is_regular_file()) fs::copy_file(e.path(), to + "/" + e.path().filename().string());
}

// The example's run description with absolute file names and the line files
// copied (the largest run directory zelmprep writes).
std::string copying_description() {
    std::string out;
    for (const std::string& l : testutil::lines_of(read_file(kExample + "/run.txt"))) {
        if (l.rfind("linedir", 0) == 0)
            out += "linedir = " + kExample + "/lines\n";
        else if (l.rfind("solar_lines", 0) == 0)
            out += "solar_lines = " + kExample + "/sollines.dat\n";
        else
            out += l + "\n";
    }
    return out + "lines = copy\n";
}

std::string bnr(const std::string& title) {
    std::vector<float> v;
    for (int k = 0; k < 3000; ++k) v.push_back(1.0f - 0.1f * static_cast<float>(k % 5));
    return bnrbytes::bnr_bytes(title, 1000.0, 1000.0 + 0.01 * 2999, 0.01, v);
}

const std::vector<Program>& programs() {
    static const std::vector<Program> p = {
        {"zelm, its listing, fort.18 and gas1 under temporary names", ZELM_EXE,
         [](const TempDir& d, const TempDir&) {
             copy_dir(std::string(FIXTURE_DIR) + "/data/run_basic", d.path());
             return std::vector<std::string>{};
         },
         "1"},
        {"zelm with gas1 already in place", ZELM_EXE,
         [](const TempDir& d, const TempDir&) {
             copy_dir(std::string(FIXTURE_DIR) + "/data/run_basic", d.path());
             return std::vector<std::string>{};
         },
         "2"},
        {"zelmprep, its hidden run directory with copies of the line files and a missing parent", ZELMPREP_EXE,
         [](const TempDir&, const TempDir& aux) {
             write_file(aux.file("run.txt"), copying_description());
             return std::vector<std::string>{aux.file("run.txt"), "new/run"};
         },
         "1"},
        {"rumo, temp.bnr under a temporary name", RUMO_EXE,
         [](const TempDir& d, const TempDir&) {
             fs::copy_file(kSource + "/examples/rumo/rumo.inp", d.file("rumo.inp"));
             fs::copy_file(kSource + "/examples/rumo/scpd_test.0000", d.file("scpd_test.0000"));
             return std::vector<std::string>{};
         },
         "1"},
        {"kapo, its log under a temporary name", KAPO_EXE,
         [](const TempDir& d, const TempDir&) {
             write_file(d.file("a.bnr"),
                        bnr("03/15/2023 10:00:00UT Z:30.000 A:170.000 D:60.00 R:0.0050 P:B3 F:2.5000mr"));
             write_file(d.file("b.bnr"),
                        bnr("03/15/2023 10:01:00UT Z:31.000 A:172.000 D:60.00 R:0.0050 P:B3 F:2.5000mr"));
             write_file(d.file("kapo.i"), "45.5 -7.25\n2\na.bnr\nb.bnr\n");
             return std::vector<std::string>{};
         },
         "1"},
        {"cfglsplit, its private directory of bands", CFGLSPLIT_EXE,
         [](const TempDir& d, const TempDir&) {
             fs::create_directory(d.file("out"));
             return std::vector<std::string>{"-o", "out", "-p",
                                             kSource + "/tests/tools/cfglsplit/data/co_2130_2170.par"};
         },
         "1"},
        {"zelmfit, the output directory it made with the hidden one inside", ZELMFIT_EXE,
         [](const TempDir& d, const TempDir& aux) {
             const testutil::RunResult r =
                 testutil::run_args(aux.path(), ZELMPREP_EXE, {kExample + "/run.txt", "run"});
             EXPECT_EQ(r.status, 0) << r.err;
             fs::copy_file(kSource + "/examples/zelmfit/measured.bnr", d.file("measured.bnr"));
             write_file(d.file("fit.desc"), "run = " + aux.file("run") +
                                                "\nspectrum = measured.bnr\nfit = CO\nwindow = 2051 2069\n");
             return std::vector<std::string>{"fit.desc", "out"};
         },
         "1"},
    };
    return p;
}

// Starts exe in dir with the arguments, the test hook set and the standard
// streams on files of aux; returns its process.
pid_t start(const std::string& dir, const std::string& exe, const std::vector<std::string>& args,
            const TempDir& aux, const char* pause_at) {
    std::vector<std::string> words = {exe};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string out = aux.file("stdout"), err = aux.file("stderr");
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::setenv("ZELMTOOLS_PAUSE_BEFORE_PLACING", pause_at, 1);
        ::dup2(::open("/dev/null", O_RDONLY), 0);
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

// Waits until the program reports its pause (true), or ends first (false).
bool wait_for_pause(pid_t pid, const std::string& err_file) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < until) {
        if (testutil::file_exists(err_file) && read_file(err_file).find("paused before placing") != std::string::npos)
            return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(Interrupt, EveryProgramKilledMidRunLeavesItsDirectoryAsItWas) {
    const struct {
        int sig;
        const char* name;
    } signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const Program& p : programs()) {
        for (const auto& s : signals) {
            SCOPED_TRACE(std::string(p.what) + ", " + s.name);
            TempDir d, aux;
            const std::vector<std::string> args = p.set_up(d, aux);
            const std::map<std::string, std::string> before = tree(d.path());
            const pid_t pid = start(d.path(), p.exe, args, aux, p.pause_at);
            ASSERT_GT(pid, 0);
            const bool paused = wait_for_pause(pid, aux.file("stderr"));
            if (!paused) ::kill(pid, SIGKILL);
            ASSERT_TRUE(paused) << read_file(aux.file("stderr"));
            const std::map<std::string, std::string> during = tree(d.path());
            EXPECT_NE(during, before) << "nothing made before the pause:" << names(during);
            ASSERT_EQ(::kill(pid, s.sig), 0);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
            EXPECT_EQ(WTERMSIG(status), s.sig);
            const std::map<std::string, std::string> after = tree(d.path());
            EXPECT_EQ(after, before) << "during:" << names(during) << "\nafter:" << names(after);
            EXPECT_NE(read_file(aux.file("stderr"))
                          .find(std::string(": interrupted by ") + s.name +
                                "; the temporary and unfinished files of this run were removed"),
                      std::string::npos)
                << read_file(aux.file("stderr"));
        }
    }
}

// A signal the caller ignores (nohup ignores SIGHUP) stays ignored: the run
// goes through it, and another signal still ends it and removes its files.
TEST(Interrupt, ASignalTheCallerIgnoresStaysIgnored) {
    const Program& zelm = programs()[0];
    TempDir d, aux;
    zelm.set_up(d, aux);
    const std::map<std::string, std::string> before = tree(d.path());
    std::signal(SIGHUP, SIG_IGN);  // inherited through exec, as nohup passes it on
    const pid_t pid = start(d.path(), zelm.exe, {}, aux, zelm.pause_at);
    std::signal(SIGHUP, SIG_DFL);
    ASSERT_TRUE(wait_for_pause(pid, aux.file("stderr"))) << read_file(aux.file("stderr"));
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "ended by the ignored SIGHUP";
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(tree(d.path()), before);
}

// zelmprep's hidden directory is private until the run directory inside it
// is renamed into place; the run directory itself is made as mkdir makes
// it, 0777 less the umask, whatever the umask.
TEST(Interrupt, ZelmprepBuildsPrivatelyAndMakesTheRunDirectoryByTheUmask) {
    for (const mode_t mask : {mode_t(022), mode_t(002), mode_t(077)}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        TempDir d, aux;
        write_file(aux.file("run.txt"), copying_description());
        const mode_t old = ::umask(mask);
        const pid_t pid = start(d.path(), ZELMPREP_EXE, {aux.file("run.txt"), "run"}, aux, "1");
        ::umask(old);
        ASSERT_TRUE(wait_for_pause(pid, aux.file("stderr"))) << read_file(aux.file("stderr"));
        std::vector<fs::path> hidden;
        for (const auto& e : fs::directory_iterator(d.path())) hidden.push_back(e.path());
        ASSERT_EQ(hidden.size(), 1u);
        struct stat st;
        ASSERT_EQ(::stat(hidden[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << hidden[0];
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);

        const mode_t was = ::umask(mask);
        const testutil::RunResult r = testutil::run_args(d.path(), ZELMPREP_EXE, {aux.file("run.txt"), "run"});
        ::umask(was);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(::stat(d.file("run").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0777u & ~mask);
        ASSERT_EQ(::stat(d.file("run/lines").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0777u & ~mask);
    }
}

// A file size limit (ulimit -f, as batch systems set) makes the write that
// meets it fail: each program ends with its own failure, status 1, the
// reason named, and no temporary left; no signal ends it.
TEST(Interrupt, AFileSizeLimitIsAWriteFailureOfEveryProgram) {
    struct Case {
        const char* what;
        std::string exe;
        std::function<std::vector<std::string>(const TempDir& d, const TempDir& aux)> set_up;
        const char* reason;  // in the terminal line; empty: not checked here
        std::function<void(const TempDir& d)> check;
    };
    const std::vector<Program>& p = programs();
    const Case cases[] = {
        {"rumo", RUMO_EXE, p[3].set_up, "File too large",
         [](const TempDir& d) { EXPECT_EQ(read_file(d.file("rumo.out")), "-999\n"); }},
        {"kapo", KAPO_EXE, p[4].set_up, "File too large",
         [](const TempDir& d) { EXPECT_EQ(read_file(d.file("kapo.out")).substr(0, 4), "-999"); }},
        {"zelmfit", ZELMFIT_EXE, p[6].set_up, "",
         [](const TempDir& d) { EXPECT_FALSE(testutil::file_exists(d.file("out"))); }},
        {"bnrdump", BNRDUMP_EXE,
         [](const TempDir& d, const TempDir&) {
             fs::copy_file(kSource + "/examples/zelmfit/measured.bnr", d.file("m.bnr"));
             return std::vector<std::string>{"m.bnr"};
         },
         "bnrdump: cannot write the standard output: File too large", [](const TempDir&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d, aux;
        std::vector<std::string> args = {"-c", "ulimit -f 1; exec \"$0\" \"$@\" >out.txt", c.exe};
        for (const std::string& a : c.set_up(d, aux)) args.push_back(a);
        const testutil::RunResult r = testutil::run_args(d.path(), "/bin/sh", args);
        EXPECT_EQ(r.status, 1) << r.err;  // killed by SIGXFSZ would be 153
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        for (const auto& e : fs::recursive_directory_iterator(d.path())) {
            const std::string n = e.path().filename().string();
            EXPECT_TRUE(n.find(".tmp.") == std::string::npos && n.find(".zelmfit-") == std::string::npos)
                << "left behind: " << n;
        }
        c.check(d);
    }
}

}  // namespace
