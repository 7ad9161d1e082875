// Fuzz target of the mixing-ratio profile reader: the input is the profile
// file, read by the line-list reader for ten layers while it meets the lines
// of six gases in a small, valid line file.
#include <cstdint>
#include <memory>

#include "atline.h"
#include "fuzzstate.h"
#include "fuzzutil.h"
#include "state.h"

namespace {

// One line of H2O, CO2, O3, N2O, CO and CH4 each, in increasing position.
constexpr const char* kLines =
    " 11 2003.100000 1.000E-22 1.000E+00.07000.350  100.00000.75-.002000\n"
    " 21 2004.200000 2.000E-22 1.000E+00.07000.350  200.00000.75-.002000\n"
    " 31 2005.300000 3.000E-22 1.000E+00.07000.350  300.00000.75-.002000\n"
    " 41 2006.400000 4.000E-22 1.000E+00.07000.350  400.00000.75-.002000\n"
    " 51 2007.500000 5.000E-22 1.000E+00.07000.350  500.00000.75-.002000\n"
    " 61 2008.600000 6.000E-22 1.000E+00.07000.350  600.00000.75-.002000\n";

zelm::State& state() {
    return fuzzutil::quiet_state();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzutil::enter_private_dir("vmr");
    static bool files_written = false;
    if (!files_written) {
        fuzzutil::write_file("plax.dir", "./\n");
        fuzzutil::write_file("cfgl2000", kLines);
        files_written = true;
    }
    fuzzutil::write_file("tape12", std::string_view(reinterpret_cast<const char*>(data), size));

    fuzzutil::run_atline(state(), 10, 0);
    return 0;
}
