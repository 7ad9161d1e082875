// zelm: the line-by-line transmission synthesizer. Takes no arguments and
// works in the current directory; the exit status says how the run ended.
#include <cstdio>
#include <exception>
#include <memory>
#include <new>

#include "interrupt.h"
#include "zelm.h"

int main() {
    interrupt::install("zelm");
    std::unique_ptr<zelm::State> s;
    try {
        s = std::make_unique<zelm::State>();
    } catch (const std::bad_alloc&) {
        std::fputs("zelm: out of memory\n", stderr);
        return 2;
    }
    try {
        return zelm::zelm_main(*s);
    } catch (const std::exception& e) {
        // zelm_main reports every failure of the run itself; this is the
        // last guard, so that no exception ends the process by abort.
        std::fprintf(stderr, "zelm: the run failed: %s\n", e.what());
    } catch (...) {
        std::fputs("zelm: the run failed\n", stderr);
    }
    return 1;
}
