// Fuzz target of zelmprep's inputs: the run description (its keys, the
// scale_gas factors and the keys a bnr title fills), the atmosphere table,
// and the composition of the run's files from both (grid, line directory
// and line capacities, layers, records), as zelmprep makes them before it
// writes anything.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzzutil.h"
#include "zelmprep.h"

namespace {

// The line directory "lines" of the private directory, once: the two line
// files of the example run (cfgl2040 and cfgl2060, 2040-2080 cm-1), so that
// a band there reaches the line reader's capacity checks.
void make_line_dir() {
    static bool done = false;
    if (done) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directory("lines", ec);
    for (const char* f : {"cfgl2040", "cfgl2060"}) {
        fs::copy_file(fs::path(FUZZ_EXAMPLES) / "zelm-co" / "lines" / f, fs::path("lines") / f,
                      fs::copy_options::overwrite_existing, ec);
        if (ec) std::abort();
    }
    done = true;
}

}  // namespace

// Input: the description "run.txt", a "@@@" record, the atmosphere table
// "atm.csv", a "@@@" record, the bnr file "s.bnr" (for "spectrum = s.bnr").
// Every "/" of the description is turned into "_", so that the files it
// names are those of the private directory.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzutil::enter_private_dir("prepdesc");
    make_line_dir();
    fuzzutil::clear_dir();
    const auto parts = fuzzutil::split_parts(data, size);
    const std::string text = fuzzutil::private_paths(parts[0]);
    if (parts.size() > 2) fuzzutil::write_file("s.bnr", parts[2]);

    zelmprep::Atmosphere atm;
    bool have_atm = false;
    if (parts.size() > 1) {
        try {
            atm = zelmprep::parse_atmosphere(parts[1], "atm.csv");
            have_atm = true;
        } catch (const zelmprep::PrepError&) {
        }
    }
    try {
        const zelmprep::Description d = zelmprep::parse_description(text, "run.txt");
        if (have_atm) (void)zelmprep::compose(d, atm, "run");
    } catch (const zelmprep::PrepError&) {
    }
    return 0;
}
