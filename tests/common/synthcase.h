// In-process runs of synthesizer routines: a fresh temporary working
// directory, a State whose listing (channel 6) goes to the file "listing"
// there and whose error stream is caught, and a runner that turns a stop
// into a value; plus a builder of 100-character line records.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fortio.h"
#include "state.h"
#include "testutil.h"

namespace testutil {

class SynthCase {
public:
    SynthCase() : cd_(dir_.path()), s(std::make_unique<zelm::State>()) {
        s->io.open_new(6, "listing");
        err_ = std::tmpfile();
        s->io.set_stderr(err_);
    }
    ~SynthCase() {
        s->io.set_stderr(stderr);
        std::fclose(err_);
    }
    SynthCase(const SynthCase&) = delete;
    SynthCase& operator=(const SynthCase&) = delete;

    // Runs f(); returns the stop it ended with, or nullptr.
    template <class F>
    std::unique_ptr<zelm::Stop> catch_stop(F&& f) {
        try {
            std::forward<F>(f)();
        } catch (const zelm::Stop& st) {
            return std::make_unique<zelm::Stop>(st);
        }
        return nullptr;
    }
    // The listing written so far (channel 6 is closed).
    std::vector<std::string> listing() {
        s->io.close(6);
        return lines_of(read_file("listing"));
    }
    // Everything written on the error stream so far.
    std::string err() { return stream_text(err_); }

private:
    TempDir dir_;
    ScopedChdir cd_;
    std::FILE* err_;

public:
    std::unique_ptr<zelm::State> s;
};

// A 100-character line record: molecule, isotope, position (cm-1) and the
// other fields in widths that fit their columns.
inline std::string line_record(int mo, int iso, double pos, double sint = 1.0e-20, double aaa = 0.05,
                               double e = 100.0, double n = 0.75, double shift = -0.002) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%2d%1d%12.6f%10.3E%10s%5.3f%5.3f%10.4f%4.2f%8.5f", mo, iso, pos, sint, "",
                  aaa, 0.06, e, n, shift);
    return zelm::pad(buf, 100) + "\n";
}

}  // namespace testutil
