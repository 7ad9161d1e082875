// Entry point of kapo, the co-adder of bnr spectra: runs the co-adder and
// returns its exit status.
#include <cstdio>
#include <exception>

#include "interrupt.h"
#include "kapo.h"

// The run catches its own failures; this is the last guard, so that no
// exception ends the program with an abort.
int main() {
    interrupt::install("kapo");
    try {
        return kapo_main();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kapo: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kapo: unexpected failure\n");
    }
    return 1;
}
