// The worker threads of the built zelm: a run with solar lines and two
// retrieval gases writes the same files, listing and error stream to the
// byte with ZELM_THREADS 1, 2 and 7; the phase report of ZELM_TIMES=1 only
// adds its own lines; thread counts that are not whole numbers are refused.
// In process, the optical depths of that run and the solar disk mean are
// the same bits on every thread count (the printed files round away most
// changes of the last bit, so these are compared directly).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cross.h"
#include "runenv.h"
#include "solar.h"
#include "state.h"
#include "testutil.h"
#include "zelm.h"

namespace {

namespace fs = std::filesystem;
using testutil::files_of;
using testutil::lines_of;
using testutil::read_file;
using testutil::RunResult;
using testutil::TempDir;

const std::string kExample =
    fs::weakly_canonical(std::string(FIXTURE_DIR) + "/../../examples/zelm-co").string();

// The example's CO window with H2O as a second retrieval gas, so that the
// optical-depth pass fills three accumulators and the synthesis makes four
// curves (gas1, gas2, allgases, solar); a 2 mrad field of view samples nine
// disk positions.
std::string description() {
    return "band = 2052 2066\npmax = 50\napodization = 2\nfov = 2.0\ndn = 0.0005\ndelnu = 0.15\n"
           "gas = CO 1.0\ngas = H2O 1.0\nsolar = Y\nsolar_shift = 0.0\n"
           "solar_lines = " +
           kExample + "/sollines.dat\nzenith = 60.0\nlinedir = " + kExample +
           "/lines\natmosphere = us_standard\n"
           "date = 2005-03-05\ntime = 11:00:00\nlatitude = 53.104 N\nlongitude = 8.850 E\n";
}

struct Outcome {
    RunResult result;
    std::map<std::string, std::string> files;
};

// Makes a fresh run directory with zelmprep and runs zelm in it with the
// given environment settings.
Outcome run_with(const TempDir& tmp, const std::string& name, const std::vector<std::string>& env) {
    const std::string dir = tmp.file(name);
    const RunResult prep = testutil::run_args(tmp.path(), ZELMPREP_EXE, {"run.txt", name});
    EXPECT_EQ(prep.status, 0) << prep.err;
    std::vector<std::string> args = env;
    args.push_back(ZELM_EXE);
    Outcome r;
    r.result = testutil::run_args(dir, "/usr/bin/env", args);
    r.files = files_of(dir);
    return r;
}

TEST(Threads, EveryThreadCountWritesTheSameBytes) {
    TempDir tmp;
    testutil::write_file(tmp.file("run.txt"), description());
    const Outcome one = run_with(tmp, "t1", {"ZELM_THREADS=1"});
    ASSERT_EQ(one.result.status, 0) << one.result.err;
    ASSERT_NE(one.result.err.find(" Zelm .DONE."), std::string::npos) << one.result.err;
    for (const char* f : {"zelm.lst", "gas1", "gas2", "allgases", "solar", "solspec.dat"})
        ASSERT_EQ(one.files.count(f), 1u) << f;

    // The comparison means something only if the run absorbs: some output
    // point of gas1 and of the solar curve lies below 0.95.
    for (const char* f : {"gas1", "solar"}) {
        const std::vector<std::string> l = lines_of(one.files.at(f));
        ASSERT_GT(l.size(), 100u) << f;
        double lowest = 1.0;
        for (size_t i = 2; i < l.size(); ++i) lowest = std::min(lowest, std::stod(l[i]));
        EXPECT_LT(lowest, 0.95) << f;
    }

    for (const char* n : {"2", "7"}) {
        SCOPED_TRACE(std::string("ZELM_THREADS=") + n);
        const Outcome r = run_with(tmp, std::string("t") + n, {std::string("ZELM_THREADS=") + n});
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        EXPECT_EQ(r.result.out, one.result.out);
        EXPECT_EQ(r.result.err, one.result.err);
        ASSERT_EQ(r.files.size(), one.files.size());
        for (const auto& [name, content] : one.files) {
            auto it = r.files.find(name);
            ASSERT_NE(it, r.files.end()) << name;
            EXPECT_TRUE(it->second == content) << name << " differs";
        }
    }

    // ZELM_TIMES=1 appends its report to the error stream and changes
    // nothing else; the pass counted its Voigt evaluations.
    const Outcome timed = run_with(tmp, "timed", {"ZELM_THREADS=3", "ZELM_TIMES=1"});
    ASSERT_EQ(timed.result.status, 0) << timed.result.err;
    ASSERT_EQ(timed.result.err.compare(0, one.result.err.size(), one.result.err), 0) << timed.result.err;
    const std::vector<std::string> report = lines_of(timed.result.err.substr(one.result.err.size()));
    ASSERT_FALSE(report.empty());
    long long evaluations = -1;
    for (const std::string& l : report) {
        ASSERT_EQ(l.rfind(" ZELM_TIMES ", 0), 0u) << l;
        std::istringstream in(l);
        std::string tag, name;
        in >> tag >> name;
        if (name == "voigt_evaluations") in >> evaluations;
    }
    EXPECT_GT(evaluations, 0);
    EXPECT_EQ(timed.files, one.files);
}

// Under an address-space limit such as batch systems set, the system
// refuses some worker threads (their stacks and heaps do not fit). The run
// then goes on with the threads that did start, with one note on the error
// stream, and writes the same bytes as on one thread. 1024 threads never
// fit in 300 MB; 8 may or may not, depending on the system.
TEST(Threads, ThreadsThatCannotStartLeaveTheirWorkToTheOthers) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory does not fit an address-space limit";
#endif
    TempDir tmp;
    testutil::write_file(tmp.file("run.txt"), description());
    const Outcome one = run_with(tmp, "t1", {"ZELM_THREADS=1"});
    ASSERT_EQ(one.result.status, 0) << one.result.err;
    const std::string note = "zelm: a worker thread could not be started (";
    for (const char* n : {"1", "8", "1024"}) {
        SCOPED_TRACE(std::string("ZELM_THREADS=") + n + " under ulimit -v 300000");
        const std::string dir = std::string("limited") + n;
        ASSERT_EQ(testutil::run_args(tmp.path(), ZELMPREP_EXE, {"run.txt", dir}).status, 0);
        const RunResult r = testutil::run_args(tmp.file(dir), "/bin/sh",
                                               {"-c", std::string("ulimit -v 300000 && ZELM_THREADS=") + n +
                                                          " exec " + testutil::shell_quote(ZELM_EXE)});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string err = r.err;
        const size_t at = err.find(note);
        if (std::string(n) == "1024") {
            ASSERT_NE(at, std::string::npos) << err;
        }
        if (std::string(n) == "1") {
            EXPECT_EQ(at, std::string::npos) << err;
        }
        if (at != std::string::npos) {
            const size_t end = err.find('\n', at);
            ASSERT_NE(end, std::string::npos);
            EXPECT_NE(err.substr(at, end - at).find(" threads that did; the results are the same"),
                      std::string::npos)
                << err;
            err.erase(at, end + 1 - at);
            EXPECT_EQ(err.find(note), std::string::npos) << "one note per run";
        }
        EXPECT_EQ(err, one.result.err);
        EXPECT_EQ(r.out, one.result.out);
        EXPECT_EQ(files_of(tmp.file(dir)), one.files);
    }
}

// Run settings of n threads.
zelm::RunSettings with_threads(int n) {
    zelm::RunSettings set;
    set.threads = n;
    return set;
}

TEST(Threads, OpticalDepthsAreTheSameBitsOnEveryThreadCount) {
    TempDir tmp;
    testutil::write_file(tmp.file("run.txt"), description());
    ASSERT_EQ(testutil::run_args(tmp.path(), ZELMPREP_EXE, {"run.txt", "run"}).status, 0);
    auto s = std::make_unique<zelm::State>();
    std::FILE* null = std::fopen("/dev/null", "w");
    ASSERT_NE(null, nullptr);
    s->io.set_stderr(null);
    s->io.set_stdout(null);
    {
        testutil::ScopedChdir in(tmp.file("run"));
        ASSERT_EQ(zelm::zelm_main(*s), 0);
    }
    const int nmon = s->jmix.nmon;
    const int nacc = s->jmix.nret + 1;
    ASSERT_EQ(nacc, 3);
    auto depths = [&] {
        std::vector<double> v;
        for (int a = 1; a <= nacc; ++a) v.insert(v.end(), s->cross.row(a), s->cross.row(a) + nmon);
        return v;
    };
    std::vector<double> one;
    {
        zelm::ifabs(*s, 1, with_threads(1));
        one = depths();
    }
    // CO and H2O, the retrieval gases, hold optical depth; the example's
    // line files have no line of any other gas.
    for (int a = 0; a < 2; ++a) {
        const auto first = one.begin() + static_cast<long>(a) * nmon;
        EXPECT_GT(*std::max_element(first, first + nmon), 1e-3) << "accumulator " << a + 1;
    }
    // With the per-layer values kept for the threads and, below the limit,
    // formed again by each thread.
    for (size_t limit : {size_t{1} << 17, size_t{0}}) {
        for (int n : {2, 7, 64}) {
            zelm::RunSettings set = with_threads(n);
            set.kept_limit = limit;
            zelm::ifabs(*s, 1, set);
            const std::vector<double> many = depths();
            ASSERT_EQ(many.size(), one.size());
            EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size() * sizeof(double)), 0)
                << n << " threads, kept limit " << limit;
        }
    }
    std::fclose(null);
}

// 100 overlapping solar lines with wings on 10 000 points, over the 41
// positions of a field of view as wide as the sun.
TEST(Threads, SolarDiskMeanIsTheSameBitsOnEveryThreadCount) {
    const int n = 10000;
    const zelm::SolarGrid g = zelm::solargrid(4000.0, 0.0005, n);
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<zelm::SolarLine> lines(100);
    for (zelm::SolarLine& l : lines) {
        l.nue = 4000.0 + 5.0 * u(gen);
        l.strength = 0.01 + u(gen);
        l.halfwidth = 0.005 + 0.02 * u(gen);
        l.wing = 0.6 * u(gen);
        l.strength_clv = -0.3 * u(gen);
        l.width_clv = 0.3 * u(gen);
        l.nfirst = std::max(1, static_cast<int>((l.nue - 4000.0 - 0.25) / 0.0005));
        l.nlast = std::min(n, static_cast<int>((l.nue - 4000.0 + 0.25) / 0.0005));
    }
    const std::vector<zelm::DiskPosition> pos = zelm::diskpositions(1.0, 1.0 - 1e-6);
    ASSERT_EQ(pos.size(), 41u);
    std::vector<double> one(n), many(n);
    { zelm::solardisk(g, 0.001, pos, lines, one.data(), with_threads(1)); }
    EXPECT_LT(*std::min_element(one.begin(), one.end()), 0.9);
    for (int t : {2, 7, 41, 50}) {
        zelm::solardisk(g, 0.001, pos, lines, many.data(), with_threads(t));
        EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size() * sizeof(double)), 0) << t << " threads";
    }
}

// A thread count that is not a whole number from 0 to 1024 ends the run
// before anything is written: a message naming the variable, status 2.
TEST(Threads, CountsThatAreNotWholeNumbersAreRefused) {
    TempDir tmp;
    testutil::write_file(tmp.file("run.txt"), description());
    for (const char* v : {"abc", "-1", "2.5", " 2", "+2", "1025", "99999999999"}) {
        SCOPED_TRACE(std::string("ZELM_THREADS=\"") + v + "\"");
        const Outcome r = run_with(tmp, "bad", {std::string("ZELM_THREADS=") + v});
        EXPECT_EQ(r.result.status, 2);
        EXPECT_NE(r.result.err.find("ZELM_THREADS"), std::string::npos) << r.result.err;
        EXPECT_EQ(lines_of(r.result.err).size(), 1u) << r.result.err;
        EXPECT_EQ(r.files.count("zelm.lst"), 0u);
        fs::remove_all(tmp.file("bad"));
    }
}

}  // namespace
