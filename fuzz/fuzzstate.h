// The synthesizer state of a fuzz target: built once per process (it is
// large), with the listing and the error stream sent to /dev/null; each
// input resets only what the reader under test takes from it.
#pragma once

#include <memory>

#include "fuzzutil.h"
#include "state.h"

namespace fuzzutil {

inline zelm::State& quiet_state() {
    static std::unique_ptr<zelm::State> s = [] {
        auto p = std::make_unique<zelm::State>();
        p->io.set_stdout(devnull());
        p->io.set_stderr(devnull());
        return p;
    }();
    return *s;
}

}  // namespace fuzzutil
