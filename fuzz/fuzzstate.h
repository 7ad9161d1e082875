// The synthesizer state of a fuzz target: built once per process (it is
// large), with the listing and the error stream sent to /dev/null; each
// input resets only what the reader under test takes from it.
#pragma once

#include <memory>

#include "atline.h"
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

// Runs the line reader on the grid 2002-2017 cm-1 with what it takes from the
// run before it set as in a fresh run (kmax layers, isotope treatment isor,
// the mixing-ratio file "tape12", no mass substitutions, the layout flag and
// threshold of a start); a stop or unreadable input ends it as in zelm.
inline void run_atline(zelm::State& s, int kmax, int isor) {
    s.jmix.kmax = kmax;
    s.jmix.isor = isor;
    s.jmix.taumin = 0.000001;
    s.bfile.tfil12 = zelm::pad("tape12", 60);
    for (int m = 1; m <= zelm::MAXSUB; ++m) s.line.pline(1, m) = s.line.pline(2, m) = 0.0;
    s.atw.mixformat = 0;
    s.atw.amass.fill(0.0);
    try {
        zelm::atline(s, 2002.0, 2017.0);
    } catch (const zelm::Stop&) {
    } catch (const zelm::ReadError&) {
    }
    s.io.close(18);
}

}  // namespace fuzzutil
