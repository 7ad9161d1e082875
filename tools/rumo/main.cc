// rumo: converts one single-channel spectrum of an OPUS file into a bnr file.
// Only the entry point; the run lives in rumo.cc.
#include <cstdio>
#include <exception>

#include "interrupt.h"
#include "rumo.h"

// The run catches its own failures; this is the last guard, so that no
// exception ends the program with an abort.
int main() {
    interrupt::install("rumo");
    try {
        return rumo_main();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rumo: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "rumo: unexpected failure\n");
    }
    return 1;
}
