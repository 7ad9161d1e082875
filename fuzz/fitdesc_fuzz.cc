// Fuzz target of zelmfit's inputs: the fit description, parsed as zelmfit
// parses it, and the measured spectrum it names, read by read_spectrum with
// its checks of size, markers, point count and axis.
#include <cstdint>
#include <string>

#include "fuzzutil.h"
#include "zelmfit.h"

// Input: the description, then (after a "@@@" record) the bnr file "m.bnr".
// Every "/" of the description is turned into "_", so that the files it
// names are those of the private directory. The spectrum the description
// names is read when it parses; "m.bnr" is read when it does not.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzutil::enter_private_dir("fitdesc");
    fuzzutil::clear_dir();
    const auto parts = fuzzutil::split_parts(data, size);
    const std::string text = fuzzutil::private_paths(parts[0]);
    if (parts.size() > 1) fuzzutil::write_file("m.bnr", parts[1]);

    std::string spectrum = "m.bnr";
    try {
        const zelmfit::FitDescription d = zelmfit::parse_fit_description(text, "fit.txt");
        spectrum = d.spectrum;
    } catch (const zelmfit::FitError&) {
    }
    try {
        const zelmfit::Spectrum sp = zelmfit::read_spectrum(spectrum);
        (void)sp.wavenumber(sp.values.size() - 1);
    } catch (const zelmfit::FitError&) {
    }
    return 0;
}
