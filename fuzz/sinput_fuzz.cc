// Fuzz target of the run-control input: a whole run of the synthesizer on a
// fuzzed "sinput" with the pressure-temperature profile and the mass-path
// file it names. There is no line directory, so a run that reads all of its
// input ends in the line-list reader, after the grid setup.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzzutil.h"
#include "state.h"
#include "zelm.h"

namespace {

// The names of the first five records are confined to the private directory:
// a '/' becomes '_', so no file outside it is read or created.
std::string confine_names(std::string_view sinput) {
    std::string out(sinput);
    int records = 0;
    for (char& c : out) {
        if (records >= 5) break;
        if (c == '\n') ++records;
        if (c == '/') c = '_';
    }
    return out;
}

}  // namespace

// Input: the run-control file, then (after a "@@@" record) the profile
// "tape9" and (after another) the mass-path file "tape7". Parts that are
// missing are not written, so their files do not exist.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzutil::enter_private_dir("sinput");
    fuzzutil::clear_dir();
    const auto parts = fuzzutil::split_parts(data, size);
    fuzzutil::write_file("sinput", confine_names(parts[0]));
    if (parts.size() > 1) fuzzutil::write_file("tape9", parts[1]);
    if (parts.size() > 2) fuzzutil::write_file("tape7", parts[2]);

    // One state for the process (building its 60 MB for every input would
    // take most of the time): a run writes every member it reads before it
    // reaches the line files, except the channels, which are closed here.
    static std::unique_ptr<zelm::State> s = [] {
        auto p = std::make_unique<zelm::State>();
        p->io.set_stdout(fuzzutil::devnull());
        p->io.set_stderr(fuzzutil::devnull());
        return p;
    }();
    for (int unit = 1; unit < 100; ++unit) s->io.close(unit);
    const int status = zelm::zelm_main(*s);
    if (status < 0 || status > 2) std::abort();
    return 0;
}
