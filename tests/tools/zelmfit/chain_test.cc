// From a spectrometer file to columns: rumo converts the example's OPUS
// file, zelmprep takes the observation's date, time, zenith angle and field
// of view from the bnr title (spectrum = FILE), zelmfit fits the spectrum
// with that run. The run equals one described with those values written
// out, file for file. zelmfit then compares the spectrum with the run: its
// resolution R:4.0 matches the run's pmax 0.9/4.0, its apodization B3 is none
// the synthesizer models, and its point spacing of 1.29 cm-1 is coarser than
// the run's output spacing 0.1/pmax, so it refuses the fit, naming both.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::run_args;
using testutil::TempDir;
using testutil::write_file;

const std::string kExamples = std::string(FIXTURE_DIR) + "/../../../examples";

// A run of CO and H2O near 2060 cm-1 at the converted spectrum's low
// resolution (pmax 0.9/4.0 = 0.225 cm), the site of rumo.inp (47.8 N, 11 W west
// positive there, so 11 E), with the line margin of 2 cm-1 that the example's
// two bands and their empty neighbours cover, plus `extra`.
std::string description(const std::string& extra) {
    return "band = 2050 2070\npmax = 0.225\napodization = 2\ndn = 0.01\ndelnu = 0.15\ngas = CO 1.0\n"
           "gas = H2O 1.0\nsolar = N\nlinedir = lines\natmosphere = us_standard\n"
           "latitude = 47.800 N\nlongitude = 11.000 E\nline_margin = 2\n" +
           extra;
}

TEST(ZelmfitChain, SpectrometerFileToColumns) {
    TempDir t;
    fs::copy(kExamples + "/rumo", t.path(), fs::copy_options::recursive);
    const testutil::RunResult rumo = testutil::run_in(t.path(), RUMO_EXE);
    ASSERT_EQ(rumo.status, 0) << read_file(t.file("rumo.err"));
    // The line files the low resolution's wide margins need: the example's
    // two and empty neighbours.
    fs::create_directory(t.file("lines"));
    for (const char* f : {"cfgl2040", "cfgl2060"})
        fs::copy(kExamples + "/zelm-co/lines/" + f, t.file("lines"));
    write_file(t.file("lines/cfgl2020"), "");
    write_file(t.file("lines/cfgl2080"), "");

    // The title of the example's conversion, as formats.md shows it:
    // 02/06/2020 12:09:58UT Z:64.114 ... F:15.0000mr.
    write_file(t.file("from_title.txt"), description("spectrum = temp.bnr\n"));
    write_file(t.file("written.txt"),
               description("date = 2020-02-06\ntime = 12:09:58\nzenith = 64.114\nfov = 15.000\n"));
    ASSERT_EQ(run_args(t.path(), ZELMPREP_EXE, {"from_title.txt", "a"}).status, 0);
    ASSERT_EQ(run_args(t.path(), ZELMPREP_EXE, {"written.txt", "b"}).status, 0);
    for (const char* f : {"sinput", "masspath.dat", "profile.dat", "vmr.dat", "obs.dat"})
        EXPECT_EQ(read_file(t.file(std::string("a/") + f)), read_file(t.file(std::string("b/") + f))) << f;

    write_file(t.file("fit.txt"),
               "run = a\nspectrum = temp.bnr\nfit = H2O\ncontinuum = 1\nwindow = 2052 2068\n");
    const testutil::RunResult fit = run_args(t.path(), ZELMFIT_EXE, {"fit.txt", "out"});
    EXPECT_EQ(fit.status, 1) << fit.err;
    EXPECT_NE(fit.err.find("fit.txt: the spectrum temp.bnr does not belong to the run a: its point spacing "
                           "1.2856415 cm-1 is coarser than the run's output spacing 0.44444444 cm-1"),
              std::string::npos)
        << fit.err;
    EXPECT_FALSE(fs::exists(t.file("out")));
}

}  // namespace
