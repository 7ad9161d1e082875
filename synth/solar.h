// The solar spectrum model: observation time and place, ephemeris and
// Doppler factor, the solar line list, line shapes with centre-to-limb
// variation, the disk integration over the field of view, and its driver.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "runenv.h"
#include "state.h"

namespace zelm {

// ---------------------------------------------------------------------------
// Observation and ephemeris
// ---------------------------------------------------------------------------

// Julian date of a Gregorian calendar date and universal time, days.
double juldat(int year, int month, int day, int hour, int minute, double secs);

// Doppler factor of the disk centre, field of view over the solar radius and
// inclination of the solar axis for Julian date juld at the observer's
// latitude latrad (rad, north positive) and longitude longrad (rad, west
// positive), with half field of view semiextfov (rad).
void ephemerid(double juld, double latrad, double longrad, double semiextfov, double& nueskalcenter,
               double& fovratio, double& phisol);

// The observation step: date, time and place from "obs.dat" or the defaults,
// the echo lines of the listing, and juld, latrad, longrad of the solar group.
void observation(State& s);

// ---------------------------------------------------------------------------
// Solar line list
// ---------------------------------------------------------------------------

// Reads records until one whose first character is "$" has been read.
void gonext(InFile& f);

// Indices (1-based, counted after the header) of the first and last line
// record within 20 cm-1 of the solar grid; nlnlst = nlnfst - 1 when none is.
void lookatlines(State& s, int& nlnfst, int& nlnlst);

// Reads records nlnfst..nlnlst into lines (which holds that many entries).
void readlines(State& s, int nlnfst, int nlnlst, std::span<SolarLine> lines);

// Sets nfirst and nlast of every entry for the Doppler factor nueskalcenter.
void linebounds(const solar_dat& so, int nlnfst, int nlnlst, double nueskalcenter,
                std::span<SolarLine> lines);

// ---------------------------------------------------------------------------
// Line and disk model
// ---------------------------------------------------------------------------

// The solar grid of one compute phase with what every disk position shares:
// the wavenumber of each point and its residual intensity.
struct SolarGrid {
    double firstnue = 0;             // wavenumber of point 1, cm-1
    double dnue = 0;                 // point spacing, cm-1
    int nptsmw = 0;                  // points
    std::vector<double> nue;         // nue[j - 1]: wavenumber of point j, cm-1
    std::vector<double> restwert;    // restwert[j - 1]: residual intensity at point j
    std::vector<double> unresolved;  // unresolved[j - 1]: 1 - restwert at point j
};
SolarGrid solargrid(double firstnue, double dnue, int nptsmw);

// Doppler factor of solar rotation at disk position (xpos, zpos), in solar
// radii, for the axis inclination phi (rad).
double nueskaldisk(double xpos, double zpos, double phi);

// Transmission soltrm[0 .. nptsmw - 1] at one disk position of radius
// `radius` (solar radii) and Doppler factor nueskal, from the lines with the
// differential shift wshift (cm-1).
void makesolspec(const SolarGrid& g, double wshift, double radius, double nueskal,
                 std::span<const SolarLine> lines, double* soltrm);

// One sample of the field of view on the solar disk.
struct DiskPosition {
    double xpos = 0;     // across the disk, perpendicular to the axis, solar radii
    double zpos = 0;     // along the axis, solar radii
    double radius = 0;   // distance from the disk centre, solar radii
    double nueskal = 0;  // Doppler factor of rotation and observer motion
    double weight = 0;   // weight in the mean
};
// The 2 nint(20 fovratio) + 1 positions, in order from the most negative xpos.
std::vector<DiskPosition> diskpositions(double fovratio, double nueskalcenter);

// Weighted mean of the transmission over the positions into soltrm_mean.
void solardisk(const SolarGrid& g, double wshift, const std::vector<DiskPosition>& positions,
               std::span<const SolarLine> lines, double* soltrm_mean, const RunSettings& set = RunSettings{});

// ---------------------------------------------------------------------------
// Driver and output
// ---------------------------------------------------------------------------

// Writes n points (wavenumber first + (j - 1) spacing, value) to the file
// `name`, created or replaced whole once complete; a link or any other file
// that is not a regular file of that name is refused. A relative name is
// taken from the directory dir.
void tofile_spec(const std::string& name, int n, double first, double spacing, const double* values,
                 const RunSettings& set = RunSettings{}, int dir = kWorkingDir);

// Solar driver: mode 0 observation, selection and computation; mode 1 the
// computation again (mode 0's result when its inputs are unchanged); mode 2
// releases the line table.
void solarqz(State& s, int mode, const RunSettings& set = RunSettings{});

}  // namespace zelm
