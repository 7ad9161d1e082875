// Fuzz target of the line-record parser: the input is the 20 cm-1 line file
// of the band from 2000 cm-1, read by the line-list reader for a grid of
// 2002 to 2017 cm-1 with a small, valid mixing-ratio file beside it.
#include <cstdint>
#include <memory>

#include "atline.h"
#include "fuzzstate.h"
#include "fuzzutil.h"
#include "state.h"

namespace {

// Three layers of H2O, CO2, O3 and CO in the default layout.
constexpr const char* kMixing =
    "H2O        0\n 5.000E-03 2.000E-03 1.000E-03\n"
    "CO2        0\n 3.700E-04 3.700E-04 3.700E-04\n"
    "O3         0\n 1.000E-08 3.000E-08 5.000E-06\n"
    "CO         0\n 1.000E-07 8.000E-08 6.000E-08\n";

zelm::State& state() {
    return fuzzutil::quiet_state();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzutil::enter_private_dir("linefile");
    static bool files_written = false;
    if (!files_written) {
        fuzzutil::write_file("plax.dir", "./\n");
        fuzzutil::write_file("tape12", kMixing);
        files_written = true;
    }
    fuzzutil::write_file("cfgl2000", std::string_view(reinterpret_cast<const char*>(data), size));

    // The isotope treatment follows the input's length, so both are reached.
    fuzzutil::run_atline(state(), 3, static_cast<int>(size % 2));
    return 0;
}
