// Co-adding speed of kapo: 100 bnr files of 500 000 points each, averaged by
// the co-adder in a child process, against cat reading the same files to
// /dev/null and against the disk read directly, in the same run. Reports the
// bytes per second and the child's peak resident memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bnr.h"
#include "kapo.h"

namespace {

constexpr int n_files = 100;
constexpr int32_t n_points = 500000;

std::string data_dir;                 // directory holding the files and kapo.i
std::vector<std::string> file_names;  // the bnr files, in kapo.i order
double total_mb = 0.0;                // bytes of all bnr files, MB (1e6 bytes)

// make_data
// Purpose:  write the bnr files and "kapo.i" into a fresh directory under
//           $KAPO_BENCH_DIR (default: the system's temporary directory).
// Returned: 1 on success, 0 with a message on failure.
int make_data() {
    const char* base = std::getenv("KAPO_BENCH_DIR");
    std::string tmpl =
        (std::filesystem::path(base != nullptr ? base : std::filesystem::temp_directory_path()) /
         "kapobench.XXXXXX")
            .string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        std::perror("mkdtemp");
        return 0;
    }
    data_dir = buf.data();
    std::vector<float> y(n_points);
    std::string input = "45.0 -7.0\n" + std::to_string(n_files) + "\n";
    for (int f = 0; f < n_files; ++f) {
        for (int32_t i = 0; i < n_points; ++i) {
            y[i] = 1.0f - 0.5f * std::exp(-std::pow(static_cast<float>(i % 1000 - 500) / 20.0f, 2.0f)) +
                   1e-3f * static_cast<float>(f);
        }
        char title[200];
        bnr_format_title(title, sizeof title, 6, 21, 2023, 10, f % 60, 0.0, 30.0 + 0.01 * f, 170.0, 60.0,
                         0.005, "B3", 2.5);
        char name_buf[32];
        std::snprintf(name_buf, sizeof name_buf, "s%d.bnr", f);
        std::string name = name_buf;
        FILE* fp = nullptr;
        if (!bnr_write_init(&fp, (data_dir + "/" + name).c_str()) ||
            !bnr_write_header(fp, title, 4000.0, 4000.0 + 0.001 * (n_points - 1), 0.001, n_points) ||
            !bnr_write_data(fp, y.data(), n_points) || !bnr_write_done(fp)) {
            std::fprintf(stderr, "cannot write %s\n", name.c_str());
            return 0;
        }
        file_names.push_back(name);
        input += name + "\n";
        total_mb += static_cast<double>(bnr_file_bytes(n_points)) / 1e6;
    }
    FILE* fp = std::fopen((data_dir + "/kapo.i").c_str(), "w");
    if (fp == nullptr) return 0;
    std::fputs(input.c_str(), fp);
    std::fclose(fp);
    return 1;
}

// run_child
// Purpose:  run one child in the data directory and wait for it.
// Given:    body, what the child does (returns its exit status).
// Returned: *maxrss_mb, the child's peak resident memory, MiB; the child's status.
// Notes:    buffered output is flushed first so the child does not write it twice.
template <class Body>
int run_child(Body body, double* maxrss_mb) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(data_dir.c_str()) != 0) _exit(127);
        int status = body();
        _exit(status);
    }
    int status = 0;
    struct rusage ru {};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return -1;
    *maxrss_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void report(benchmark::State& state, double rss_mb) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(n_files * bnr_file_bytes(n_points)));
    if (rss_mb < 0.0) return;
    state.counters["peak_rss_MiB"] = rss_mb;
    state.counters["two_arrays_MiB"] = 2.0 * 4.0 * n_points / (1024.0 * 1024.0);
}

// The co-adder itself, in a forked child so that its stream redirection stays
// out of this process. Its peak RSS is to be read against two_arrays_MiB, the
// sum array and read buffer of one file's size, and against cat's own RSS.
void BM_kapo_coadd(benchmark::State& state) {
    double rss = 0.0;
    for (auto _ : state) {
        int status = run_child([] { return kapo_main(); }, &rss);
        if (status != 0) {
            state.SkipWithError("kapo failed; see kapo.err in the data directory");
            return;
        }
    }
    report(state, rss);
}

// The yardstick: cat reading the same files once each, writing to /dev/null.
void BM_cat_same_files(benchmark::State& state) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("cat"));
    for (std::string& name : file_names) argv.push_back(name.data());
    argv.push_back(nullptr);
    double rss = 0.0;
    for (auto _ : state) {
        int status = run_child(
            [&argv] {
                if (!std::freopen("/dev/null", "w", stdout)) return 126;
                execvp("cat", argv.data());
                return 127;
            },
            &rss);
        if (status != 0) {
            state.SkipWithError("cat failed");
            return;
        }
    }
    report(state, rss);
}

// The disk itself: the same files read with O_DIRECT, past the page cache, in
// 1 MiB requests. The files of the other benchmarks come from the page cache,
// so this is the speed a co-add of files not yet cached is held to.
void BM_disk_direct_read(benchmark::State& state) {
    constexpr size_t chunk = 1 << 20;
    void* buf = std::aligned_alloc(4096, chunk);
    for (auto _ : state) {
        for (const std::string& name : file_names) {
            int fd = open((data_dir + "/" + name).c_str(), O_RDONLY | O_DIRECT);
            if (fd < 0) {
                state.SkipWithError("O_DIRECT not supported here");
                std::free(buf);
                return;
            }
            while (read(fd, buf, chunk) > 0) {
            }
            close(fd);
        }
    }
    std::free(buf);
    report(state, -1.0);  // in-process: no RSS of its own
}

BENCHMARK(BM_cat_same_files)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_kapo_coadd)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_cat_same_files)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_disk_direct_read)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!make_data()) return 1;
    std::printf("data: %d files of %d points, %.1f MB in %s\n", n_files, static_cast<int>(n_points), total_mb,
                data_dir.c_str());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
    return 0;
}
