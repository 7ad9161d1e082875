// Line-list reader throughput: one 20 cm-1 line file of 100 000 records in
// the 100-character HITRAN layout (five gases), read whole and read up to
// the middle of the band, where the first line above the window ends it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "atline.h"
#include "state.h"

namespace {

constexpr int kRecords = 100000;

// A run directory in the temporary directory, made once: the line files
// cfgl2000 (the records, 2000-2020 cm-1) and cfgl2020 (empty), "plax.dir",
// the mixing-ratio file, and the State with its listing sent to /dev/null.
struct Bench {
    std::string dir;
    std::unique_ptr<zelm::State> s = std::make_unique<zelm::State>();
    std::FILE* null = std::fopen("/dev/null", "w");

    Bench() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "atlinebench.XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        std::filesystem::current_path(dir);
        std::ofstream("plax.dir") << "./\n";
        std::ofstream lines("cfgl2000");
        const int mols[] = {1, 2, 3, 4, 5};
        char buf[160];
        for (int i = 0; i < kRecords; ++i) {
            const double pos = 2000.0 + 20.0 * (i + 0.5) / kRecords;
            // HITRAN writes the widths without their leading zero (.0712).
            std::snprintf(buf, sizeof buf, "%2d%1d%12.6f%10.3E%10.3E%5s%5s%10.4f%4.2f%8.5f", mols[i % 5],
                          1 + i % 2, pos, 1.234e-21 * (1 + i % 7), 2.5e-2, ".0712", ".3401", 1234.5678, 0.75,
                          -0.0031);
            std::string rec(buf);
            rec.resize(100, ' ');
            lines << rec << '\n';
        }
        lines.close();
        std::ofstream("cfgl2020").close();
        std::ofstream vmr("vmr");
        for (const char* g : {"H2O", "CO2", "O3", "N2O", "CO"}) {
            std::snprintf(buf, sizeof buf, "%-7s%5d\n", g, 0);
            vmr << buf;
            for (int k = 1; k <= 10; ++k) vmr << " 1.000E-06" << (k % 8 == 0 || k == 10 ? "\n" : "");
        }
        vmr.close();
        s->bfile.tfil12 = zelm::pad("vmr", 60);
        s->jmix.kmax = 10;
        s->io.set_stdout(null);
        s->io.set_stderr(null);
    }
    ~Bench() {
        s.reset();
        std::fclose(null);
        std::filesystem::current_path("/");
        std::filesystem::remove_all(dir);
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

// The whole file: grid 2002..2018 cm-1, window 2000..2020.
void BM_atline_whole_file(benchmark::State& st) {
    Bench& b = bench();
    for (auto _ : st) {
        zelm::atline(*b.s, 2002.0, 2018.0);
        benchmark::DoNotOptimize(b.s->slat.nmax);
    }
    if (b.s->slat.nmax != kRecords) st.SkipWithError("not every line stored");
    st.SetItemsProcessed(st.iterations() * kRecords);
    st.counters["records/s"] =
        benchmark::Counter(static_cast<double>(st.iterations()) * kRecords, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_atline_whole_file)->Unit(benchmark::kMillisecond);

// Half the file: grid 2002..2008 cm-1, window 2000..2010; the first record
// above 2010 ends the reading.
void BM_atline_half_file(benchmark::State& st) {
    Bench& b = bench();
    for (auto _ : st) {
        zelm::atline(*b.s, 2002.0, 2008.0);
        benchmark::DoNotOptimize(b.s->slat.nmax);
    }
    if (b.s->slat.nmax != kRecords / 2) st.SkipWithError("unexpected line count");
    st.SetItemsProcessed(st.iterations() * (kRecords / 2 + 1));
}
BENCHMARK(BM_atline_half_file)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
