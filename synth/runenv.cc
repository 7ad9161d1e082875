// The run's settings from its environment (the thread count of ZELM_THREADS,
// the phase-time switch ZELM_TIMES) and the thread count of a phase.
#include "runenv.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zelm {

std::string thread_count_range() {
    return "a whole number from 1 (the default) to " + std::to_string(kMaxThreads);
}

int threads_from_env() {
    const char* v = std::getenv("ZELM_THREADS");
    if (v == nullptr || *v == '\0') return 1;
    const std::string_view text(v);
    long n = 0;
    // Six digits make at most 999999, so n cannot overflow; leading zeros count towards the
    // length, so "000008" gives 8 but "0000008" is refused.
    bool ok = text.size() <= 6;
    for (char c : text) {
        if (c < '0' || c > '9') ok = false;
        if (ok) n = n * 10 + (c - '0');
    }
    if (!ok || n > kMaxThreads) {
        throw SettingError("ZELM_THREADS=\"" + std::string(text) + "\" is not a thread count: give " +
                           thread_count_range() + ", or 0 for every processor");
    }
    if (n == 0) {
        // hardware_concurrency may return 0 when the count is not known, which becomes one thread.
        const unsigned hw = std::thread::hardware_concurrency();
        return hw == 0 ? 1 : static_cast<int>(std::min<unsigned>(hw, kMaxThreads));
    }
    return static_cast<int>(n);
}

int threads_for(const RunSettings& set, int items, size_t bytes) {
    // With no items the upper bound is still 1, since clamp needs it not to lie below the lower
    // one.
    int n = std::clamp(threads_of(set), 1, std::max(items, 1));
    // The first thread needs no extra arrays, hence the 1 +: at 10 MiB each, 24 / 10 gives 2 more,
    // 3 threads in all; above 24 MiB one thread is left.
    if (bytes > 0) n = static_cast<int>(std::min<size_t>(static_cast<size_t>(n), 1 + kThreadMemory / bytes));
    return n;
}

bool times_from_env() {
    const char* v = std::getenv("ZELM_TIMES");
    return v != nullptr && std::string_view(v) == "1";
}

int threads_of(const RunSettings& set) {
    const int n = std::max(set.threads, 1);
    return set.shortfall != nullptr ? std::min(n, set.shortfall->usable.load(std::memory_order_relaxed)) : n;
}

void note_threads_short(const RunSettings& set, int started, int wanted, const char* why) {
    // exchange returns the old value, so when several threads report at once only the first writes
    // the note.
    if (set.shortfall == nullptr || !set.shortfall->noted.exchange(true)) {
        std::fprintf(
            stderr,
            "zelm: a worker thread could not be started (%s): the work goes on with the %d of %d threads "
            "that did; the results are the same\n",
            why, started, wanted);
    }
    if (set.shortfall != nullptr) {
        // A failed exchange reloads u, so the count only goes down: from 1024 a report of 3 leaves
        // 3, and a later one of 5 changes nothing.
        int u = set.shortfall->usable.load();
        while (started < u && !set.shortfall->usable.compare_exchange_weak(u, started)) {
        }
    }
}

double wall_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

}  // namespace zelm
