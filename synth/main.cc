// zelm: the line-by-line transmission synthesizer. Takes no arguments and
// works in the current directory; the exit status says how the run ended.
#include <memory>
#include <new>

#include "zelm.h"

int main() {
    std::unique_ptr<zelm::State> s;
    try {
        s = std::make_unique<zelm::State>();
    } catch (const std::bad_alloc&) {
        return 2;
    }
    return zelm::zelm_main(*s);
}
