// The settings of a run of the synthesizer (threads, switches of the
// optical-depth pass, the phase-time report) as one value passed to the
// phases, how the program takes them from its environment (ZELM_THREADS,
// ZELM_TIMES), and the helper that runs one task on several threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelm {

// A setting of the environment that the run refuses; the message is complete
// (it names the variable, the value and what is accepted). Ends the run with
// exit status 2, like unreadable input.
struct SettingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Largest thread count accepted from ZELM_THREADS.
inline constexpr int kMaxThreads = 1024;

// thread_count_range: the thread counts a run takes, in the words of every
// refusal of one: "a whole number from 1 (the default) to 1024".
std::string thread_count_range();

// threads_from_env: the worker-thread count the environment asks for.
// Given:    ZELM_THREADS, unset or empty for the default
// Returned: 1 by default; the value for 1 ... kMaxThreads; for 0 the
//           processors the system reports (at least 1).
// Notes:    Only digits are accepted: a sign, a blank, a fraction or a
//           value above kMaxThreads throws SettingError.
int threads_from_env();

// Wall-clock seconds spent in the phases of the run and the count of Voigt
// evaluations of the optical-depth pass, kept when a run asks for them.
struct RunTimes {
    double setup = 0;       // grid, apodization, lines, partition functions, solar
    double solar = 0;       // the solar driver (inside setup)
    double solar_disk = 0;  // its disk integration (inside solar)
    double optical = 0;     // the optical-depth pass
    double synthesis = 0;   // transmission curves: degradation and output files
    long long voigt = 0;    // Voigt evaluations: line centres and points in reach
};

// What a run remembers of worker threads that could not be started: the
// note on the error stream is written once per run, and later phases ask for
// no more threads than started.
struct ThreadShortfall {
    std::atomic<int> usable{kMaxThreads};  // threads the run's phases may ask for
    std::atomic<bool> noted{false};        // the note has been written
};

// The settings of one run, passed to every phase that uses them. The
// optical-depth pass, the solar disk and the transmission curves split their
// work over `threads`; every result is the same to the bit for every count
// and for both values of each switch.
struct RunSettings {
    int threads = 1;  // worker threads, 1 ... kMaxThreads
    // Whether the point loops of the optical-depth pass may take the
    // processor's 256-bit vector instructions when it has them; the switch
    // exists so that both forms can be compared on one machine.
    bool wide_vectors = true;
    // On more than one thread the pass first forms every line's per-layer
    // values once, to share the grid out, and keeps them for the threads
    // when they take at most this many entries (64 bytes each); beyond that
    // each thread forms those of the lines that reach its points again.
    size_t kept_limit = size_t{1} << 17;
    RunTimes* times = nullptr;             // the phase-time report, when not null
    ThreadShortfall* shortfall = nullptr;  // the run's record of threads that could not start
    // Whether the solar model writes its transmission to "solspec.dat" in
    // the working directory; off for callers that only take tco.
    bool solar_file = true;
};

// threads_of: the thread count a phase of the run may ask for: set.threads,
// lowered to what started when a phase before could not start them all.
int threads_of(const RunSettings& set);

// threads_for: how many threads a phase runs for `items` pieces of work
// when every thread past the first needs `bytes` of work arrays of its own:
// set.threads, at most one per item, and no more than keep the extra arrays
// within kThreadMemory (so that a run at full capacity stays small).
inline constexpr size_t kThreadMemory = size_t{24} << 20;  // bytes
int threads_for(const RunSettings& set, int items, size_t bytes);

// Whether the environment asks for the phase times: ZELM_TIMES=1.
bool times_from_env();

// Seconds on a monotonic clock, for differences.
double wall_seconds();

// note_threads_short: the note on the error stream when a worker thread
// could not be started (written once per run), and the run's thread count
// lowered to the threads that did start, so that later phases do not try
// again (both kept in set.shortfall; without one, the note is written each
// time and nothing is lowered).
// Given:    started, the threads running the phase (the calling one
//           included); wanted, the count asked for; why, the reason.
void note_threads_short(const RunSettings& set, int started, int wanted, const char* why);

// run_threads: fn(t) for t = 0 ... n - 1 at once, t = 0 on the calling
// thread and the others on threads of their own; returns when all have
// finished. An exception thrown by any task is rethrown here, the one of the
// lowest t first, so a failure reads as it would on one thread.
// Notes:    When a thread cannot be started (the system refuses it, e.g.
//           under an address-space limit), the tasks that have no thread run
//           on the calling thread after its own, in order, with a note on
//           the error stream. Every task does what it would on a thread of
//           its own (no task waits for another), so the results are the same.
template <class F>
void run_threads(const RunSettings& set, int n, F&& fn) {
    if (n <= 1) {
        fn(0);
        return;
    }
    std::vector<std::exception_ptr> err(static_cast<size_t>(n));
    std::vector<std::thread> pool;
    auto task = [&](int t) {
        try {
            fn(t);
        } catch (...) {
            err[static_cast<size_t>(t)] = std::current_exception();
        }
    };
    int started = 1;  // tasks 0 ... started - 1 have a thread
    try {
        pool.reserve(static_cast<size_t>(n - 1));
        for (int t = 1; t < n; ++t) {
            pool.emplace_back(task, t);
            started = t + 1;
        }
    } catch (const std::exception& e) {
        note_threads_short(set, started, n, e.what());
    }
    task(0);
    for (int t = started; t < n; ++t) task(t);
    for (std::thread& th : pool) th.join();
    for (const std::exception_ptr& e : err)
        if (e) std::rethrow_exception(e);
}

}  // namespace zelm
