// Fuzz target of the solar component's inputs: "obs.dat" and the solar line
// file, read by the solar driver for a grid of 200 points from 2000 cm-1,
// which then computes the solar transmittance from the lines it selected.
#include <cstdint>
#include <memory>

#include "fuzzstate.h"
#include "fuzzutil.h"
#include "solar.h"
#include "state.h"

namespace {

zelm::State& state() {
    return fuzzutil::quiet_state();
}

}  // namespace

// Input: the solar line file "sollines", then (after a "@@@" record)
// "obs.dat"; without that part the observation takes its defaults.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzutil::enter_private_dir("solar");
    fuzzutil::clear_dir();
    const auto parts = fuzzutil::split_parts(data, size);
    fuzzutil::write_file("sollines", parts[0]);
    if (parts.size() > 1) fuzzutil::write_file("obs.dat", parts[1]);

    zelm::State& s = state();
    // The grid and settings the synthesizer hands to the solar driver.
    s.jmix.wmon = 2000.0;
    s.jmix.dn = 0.005;
    s.jmix.nmon = 200;
    s.solar.fovdia = 2.0;
    s.solar.sparm(4) = 0.0;
    s.bfile.tfil16 = zelm::pad("sollines", 200);
    try {
        zelm::solarqz(s, 0);
        zelm::solarqz(s, 1);
    } catch (const zelm::Stop&) {
    } catch (const zelm::ReadError&) {
    }
    zelm::solarqz(s, 2);
    return 0;
}
