// zelmprep's "spectrum = FILE": the date, time, zenith angle and field of
// view of a bnr title (as rumo and kapo write it) fill the keys the
// description leaves out; keys it gives win; the site stays its own; a
// title of another form is refused.
#include <gtest/gtest.h>

#include <cstdio>

#include "bnr.h"
#include "testutil.h"
#include "zelmprep.h"

namespace {

using testutil::TempDir;

const std::string kExample = std::string(FIXTURE_DIR) + "/../../../examples/zelm-co";

void write_bnr(const std::string& path, const char* title) {
    FILE* fp = nullptr;
    ASSERT_EQ(bnr_write_init(&fp, path.c_str()), 1);
    const float v[3] = {1, 1, 1};
    ASSERT_EQ(bnr_write_header(fp, title, 2050, 2050.004, 0.002, 3), 1);
    ASSERT_NE(bnr_write_data(fp, v, 3), 0);
    ASSERT_EQ(bnr_write_done(fp), 1);
}

// The description without date, time, zenith and fov, plus `extra`.
std::string desc(const std::string& extra) {
    return "band = 2050 2070\npmax = 50\napodization = 2\ndn = 0.0005\ndelnu = 0.15\ngas = CO 1.0\n"
           "linedir = " +
           kExample + "/lines\natmosphere = us_standard\nspectrum = m.bnr\n" + extra;
}

TEST(ZelmprepSpectrum, TitleFillsTheKeysNotGiven) {
    TempDir t;
    // The title rumo writes for the example's observation (the template
    // of the bnr title, field by field).
    char title[128];
    ASSERT_EQ(bnr_format_title(title, sizeof title, 3, 5, 2005, 11, 0, 0.0, 60.0, 170.5, 12.15, 0.002, "NB",
                               2.3456),
              1);
    write_bnr(t.file("m.bnr"), title);
    const std::string path = t.file("run.txt");

    const zelmprep::Description d =
        zelmprep::parse_description(desc("solar = Y\nsolar_lines = " + kExample +
                                         "/sollines.dat\nlatitude = 53.104 N\nlongitude = 8.850 E\n"),
                                    path);
    EXPECT_DOUBLE_EQ(d.zenith, 60.0);
    EXPECT_DOUBLE_EQ(d.fov, 2.346);  // the title's 2.3456 mrad to the 3 decimals of its field
    ASSERT_TRUE(d.has_obs);
    EXPECT_EQ(d.year, 2005);
    EXPECT_EQ(d.month, 3);
    EXPECT_EQ(d.day, 5);
    EXPECT_EQ(d.hour, 11);
    EXPECT_EQ(d.minute, 0);
    EXPECT_DOUBLE_EQ(d.lat, 53.104);

    // Keys the description gives itself win over the title.
    const zelmprep::Description g =
        zelmprep::parse_description(desc("solar = N\nzenith = 45.5\nfov = 1.5\n"), path);
    EXPECT_DOUBLE_EQ(g.zenith, 45.5);
    EXPECT_DOUBLE_EQ(g.fov, 1.5);
    // Without the site, the title's date and time are not used.
    EXPECT_FALSE(g.has_obs);
}

TEST(ZelmprepSpectrum, TitleOfAnotherFormIsRefused) {
    TempDir t;
    write_bnr(t.file("m.bnr"), " SIMULATION");
    const std::string path = t.file("run.txt");
    for (const char* file : {"m.bnr", "none.bnr"}) {
        std::string text = desc("solar = N\n");
        text.replace(text.find("m.bnr"), 5, file);
        try {
            zelmprep::parse_description(text, path);
            ADD_FAILURE() << file << " accepted";
        } catch (const zelmprep::PrepError& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find(path + " line 9: spectrum = " + file + ": "), std::string::npos) << m;
            EXPECT_NE(m.find(std::string(file) == "m.bnr" ? "is not of the form rumo and kapo write"
                                                          : "can be read"),
                      std::string::npos)
                << m;
        }
    }
}

}  // namespace
