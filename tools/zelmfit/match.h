// Does a measured spectrum belong to the run it is fitted with? The fields of
// its bnr title (resolution, apodization, field of view, zenith angle, date
// and time) against what the run was made for, and its point spacing against
// the run's output spacing. A fit of a spectrum with a run of another
// instrument or another observation converges to numbers that mean nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model.h"

namespace zelmfit {

struct Spectrum;

// The fields of a bnr title that the comparison uses, each one read on its
// own ("Z:", "R:", "P:", "F:" and the leading "month/day/year hh:mm:ssUT"),
// so that a title lacking one still gives the others.
struct TitleFields {
    std::optional<double> zenith;      // Z:, degrees
    std::optional<double> resolution;  // R:, the spectrometer's resolution RES, cm-1
    std::optional<std::string> apod;   // P:, the spectrometer's apodization text
    std::optional<double> fov;         // F:, field-of-view diameter, mrad
    bool has_time = false;             // the date and time were read
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;  // UT
};
TitleFields title_fields(const std::string& title);

// The apodization code of the synthesizer that a spectrometer's apodization
// text names: BX boxcar 0, NBW/NBM/NBS Norton-Beer weak/medium/strong 1/2/3,
// TR triangle 5; empty for a text none of the codes models (HG, B3, ...).
std::optional<int> apodization_code(const std::string& text);

// Tolerances of the comparison.
inline constexpr double kResolutionTolerance = 0.5e-4;  // |0.9/pmax - R|, cm-1: half the title's last digit
inline constexpr double kFovTolerance = 0.55e-3;        // mrad: the run's 3 decimals and the title's 4
inline constexpr double kZenithTolerance = 0.01;        // degrees: airmass within tan(z) 1.7e-4
inline constexpr double kTimeTolerance = 60;            // seconds

// check_match
// Purpose:  refuses a spectrum that does not belong to the run.
// Given:    the run, the spectrum, the description's path (for messages)
// Returned: the checks that could not be made, each a sentence saying why
//           (a field the title lacks, a run without zelmprep.out or without
//           an observation, an apodization no code models); FitError naming
//           both values, the tolerance and the key to change for a mismatch
//           beyond its tolerance, and for a spectrum whose spacing is coarser
//           than the run's output spacing.
std::vector<std::string> check_match(const RunModel& m, const Spectrum& sp, const std::string& desc_path);

}  // namespace zelmfit
