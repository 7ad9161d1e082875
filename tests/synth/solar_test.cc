// The solar component: Julian dates, the ephemeris against an independent
// Keplerian and almanac computation, the line-list selection at its margins,
// the line profile's worked values, the disk sampling and the solar driver
// with its listing lines, "solspec.dat" and tco.
#include "solar.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::file_exists;
using testutil::lines_of;
using testutil::read_file;
using testutil::ScopedChdir;
using testutil::TempDir;
using testutil::write_file;
using zelm::SolarLine;

constexpr double kPi = 3.141592653589793;
constexpr double kDeg = kPi / 180.0;

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// One line record in the file layout: F12.6 and five E11.3 fields.
std::string line_record(double nue, double strength, double halfwidth, double wing = 0.0, double sclv = 0.0,
                        double wclv = 0.0) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%12.6f%11.3E%11.3E%11.3E%11.3E%11.3E", nue, strength, halfwidth, wing,
                  sclv, wclv);
    return buf;
}

// A solar line file: a header of comment records, the "$" marker, the records.
std::string line_file(const std::vector<std::string>& records) {
    std::string text = "solar line list for the tests\n  $ not a marker: the marker is in column 1\n$\n";
    for (const std::string& r : records) text += r + "\n";
    return text;
}

// A state in a fresh working directory with the listing on channel 6, the
// solar line file "lines.dat" and the monochromatic grid wmon + (j - 1) dn.
struct SolarRun {
    TempDir dir;
    ScopedChdir cd{dir.path()};
    std::unique_ptr<zelm::State> s = std::make_unique<zelm::State>();

    SolarRun(double wmon, double dn, int nmon) {
        s->jmix.wmon = wmon;
        s->jmix.dn = dn;
        s->jmix.nmon = nmon;
        s->bfile.tfil16 = zelm::pad("lines.dat", 200);
        s->solar.lindatei = s->bfile.tfil16;
        s->solar.firstnue = wmon;
        s->solar.dnue = dn;
        s->solar.nptsmw = nmon;
        s->solar.fovdia = 4.6;
        if (!s->io.open_new(6, dir.file("listing"))) throw std::runtime_error("listing");
    }
    std::vector<std::string> listing() {
        s->io.flush();
        return lines_of(read_file(dir.file("listing")));
    }
    int count(const std::vector<std::string>& lst, const std::string& text) {
        int n = 0;
        for (const std::string& l : lst) n += l == text;
        return n;
    }
};

// Runs f and returns the text of the stop it makes ("" when none).
template <class F>
std::string stop_text(F f) {
    try {
        f();
    } catch (const zelm::Stop& st) {
        return st.has_text ? st.text : "(plain stop)";
    }
    return "";
}

// Radial velocity in m/s that a Doppler factor stands for (1/c as the
// ephemeris takes it).
double velocity(double nueskal) {
    return (1.0 - nueskal) / 3.33564e-9;
}

// ---------------------------------------------------------------------------
// Independent astronomy: Keplerian orbit and a low-precision almanac, in
// degrees as the almanacs give them, coded apart from the component.
// ---------------------------------------------------------------------------

struct Almanac {
    double v_orbit;  // radial velocity of the sun from the earth, m/s, receding positive
    double r;        // earth-sun distance, au
    double gmst;     // Greenwich mean sidereal time, rad
    double alpha;    // right ascension of the sun, rad
    double delta;    // declination of the sun, rad
    double b0;       // heliographic latitude of the disk centre, rad
    double nu;       // true anomaly, rad
};

Almanac almanac(double jd) {
    const double d = jd - 2451545.0;
    const double t = d / 36525.0;
    const double e = 0.016708634 - 0.000042037 * t;
    const double m = std::fmod(357.52911 + 35999.05029 * t - 0.0001537 * t * t, 360.0) * kDeg;
    double ea = m;
    for (int k = 0; k < 50; ++k) ea = m + e * std::sin(ea);
    const double nu =
        2.0 * std::atan2(std::sqrt(1.0 + e) * std::sin(ea / 2), std::sqrt(1.0 - e) * std::cos(ea / 2));
    const double a = 1.495978707e11 * 1.00000261;         // m
    const double n = 2.0 * kPi / (365.259636 * 86400.0);  // anomalistic mean motion, rad/s
    Almanac out;
    out.v_orbit = n * a * e * std::sin(nu) / std::sqrt(1.0 - e * e);
    out.r = 1.00000261 * (1.0 - e * std::cos(ea));
    out.nu = nu;
    const double l0 = 280.46646 + 36000.76983 * t + 0.0003032 * t * t;
    const double lambda = (l0 + (nu - m) / kDeg) * kDeg;  // true longitude
    const double eps = (23.439291 - 0.0130042 * t) * kDeg;
    out.alpha = std::atan2(std::cos(eps) * std::sin(lambda), std::cos(lambda));
    out.delta = std::asin(std::sin(eps) * std::sin(lambda));
    out.gmst = std::fmod(280.46061837 + 360.98564736629 * d + 0.000387933 * t * t, 360.0) * kDeg;
    const double node = (73.6667 + 1.3958333 * (jd - 2396758.0) / 36525.0) * kDeg;
    out.b0 = std::asin(std::sin(lambda - node) * std::sin(7.25 * kDeg));
    return out;
}

// Julian date from the proleptic Gregorian civil calendar of <chrono>.
double civil_jd(int y, int m, int d, int hour, int minute, double secs) {
    using namespace std::chrono;
    const sys_days day =
        year_month_day{year{y}, month{static_cast<unsigned>(m)}, std::chrono::day{static_cast<unsigned>(d)}};
    return static_cast<double>(day.time_since_epoch().count()) + 2440587.5 +
           (hour * 3600.0 + minute * 60.0 + secs) / 86400.0;
}

// ---------------------------------------------------------------------------
// Julian date
// ---------------------------------------------------------------------------

TEST(Juldat, WorkedValuesAreExact) {
    EXPECT_EQ(zelm::juldat(2005, 1, 1, 12, 0, 0.0), 2453372.0);
    EXPECT_EQ(zelm::juldat(2000, 1, 1, 12, 0, 0.0), 2451545.0);
}

TEST(Juldat, AgreesWithTheCivilCalendarAroundFebruary) {
    // January and February count as months 13 and 14 of the previous year;
    // the century rule makes 1900 and 2100 common years and 2000 a leap
    // year. The day fraction is summed in another order here, which moves
    // the last bit of a 2.4e6 value (4.7e-10 day): hence 1e-9 day.
    struct Case {
        int y, m, d, h, mi;
        double s;
    };
    const Case cases[] = {
        {2004, 2, 28, 0, 0, 0.0},    {2004, 2, 29, 6, 30, 15.5}, {2004, 3, 1, 0, 0, 0.0},
        {2005, 2, 28, 23, 59, 59.0}, {2005, 3, 1, 0, 0, 0.0},    {1900, 2, 28, 12, 0, 0.0},
        {1900, 3, 1, 12, 0, 0.0},    {2000, 2, 29, 12, 0, 0.0},  {2100, 2, 28, 18, 0, 0.0},
        {2100, 3, 1, 18, 0, 0.0},    {1999, 12, 31, 0, 0, 0.0},  {1582, 10, 15, 0, 0, 0.0},
        {2024, 1, 31, 1, 2, 3.25},   {2024, 7, 4, 9, 45, 30.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(zelm::juldat(c.y, c.m, c.d, c.h, c.mi, c.s), civil_jd(c.y, c.m, c.d, c.h, c.mi, c.s),
                    1e-9)
            << c.y << "-" << c.m << "-" << c.d;
    }
}

TEST(Juldat, CenturyTermUsesTheSinglePrecisionProduct) {
    // Year 16777299 (March, so Y is the year): in single precision it
    // becomes 16777300 and the product with 0.01f rounds to 167773.0,
    // although 16777299 / 100 = 167772.99: A = 167773 and B = 2 - 167773 +
    // 41943. A double product would give A = 167772 and one day more.
    const int y = 16777299;
    const double b = 2.0 - 167773.0 + 41943.0;
    const double expected = std::trunc(365.25 * (y + 4716)) + std::trunc(30.6001 * 4) + 1.5 + b - 1524.5;
    EXPECT_EQ(zelm::juldat(y, 3, 1, 12, 0, 0.0), expected);
}

// ---------------------------------------------------------------------------
// Ephemeris
// ---------------------------------------------------------------------------

TEST(Ephemerid, OrbitalRadialVelocityFollowsKeplerOverAYear) {
    // At the pole the diurnal term vanishes (cos 90 deg), leaving the
    // orbital one. The model takes the rate of the true anomaly, about
    // n (1 + 2e cos M), where Kepler has n / sqrt(1 - e^2): a difference of
    // at most e x 500 m/s = 8.4 m/s, plus 0.02 % in its rounded constants.
    double vmax = 0, vmin = 0;
    for (double jd = 2453371.5; jd < 2453371.5 + 366.0; jd += 0.25) {
        double nc, fr, ph;
        zelm::ephemerid(jd, kPi / 2, 0.3, 0.002, nc, fr, ph);
        const double v = velocity(nc);
        EXPECT_NEAR(v, almanac(jd).v_orbit, 10.0) << "JD " << jd;
        vmax = std::max(vmax, v);
        vmin = std::min(vmin, v);
    }
    EXPECT_LE(vmax, 500.0);
    EXPECT_GE(vmin, -500.0);
    EXPECT_GT(vmax, 490.0);  // e times the orbital speed, 497 m/s
    EXPECT_LT(vmin, -490.0);
}

TEST(Ephemerid, DiurnalVelocityFollowsTheHourAngle) {
    // The observer's rotation speed 463 cos(lat) m/s projected on the line
    // of sight: 463 cos(lat) cos(dec) sin(H), H the sun's hour angle from
    // the almanac's sidereal time and right ascension (west longitude
    // positive). Local noon gives 0, six hours later +463 cos(dec). The two
    // solar positions agree to about 1e-4 rad: 0.05 m/s; tolerance 0.5 m/s.
    const double hour_angles[] = {0.0, 90.0, -90.0, 180.0, 37.0, -123.0};
    for (double jd : {2453372.0, 2453470.3, 2453560.7, 2453650.1, 2451545.0}) {
        const Almanac al = almanac(jd);
        for (double hdeg : hour_angles) {
            for (double lat : {0.0, 47.8}) {
                const double lon = al.gmst - al.alpha - hdeg * kDeg;  // west positive
                double nc, npole, fr, ph;
                zelm::ephemerid(jd, lat * kDeg, lon, 0.002, nc, fr, ph);
                zelm::ephemerid(jd, kPi / 2, lon, 0.002, npole, fr, ph);
                const double v_diurnal = velocity(nc) - velocity(npole);
                const double expected =
                    463.0 * std::cos(lat * kDeg) * std::cos(al.delta) * std::sin(hdeg * kDeg);
                EXPECT_NEAR(v_diurnal, expected, 0.5) << "JD " << jd << " H " << hdeg << " lat " << lat;
                EXPECT_LE(std::fabs(v_diurnal), 463.0);
            }
        }
    }
}

TEST(Ephemerid, FieldOfViewRatioFollowsTheSunsApparentRadius) {
    // The half field over the sun's apparent radius asin(R / r), with the
    // nominal radius 6.957e8 m and the almanac's Kepler distance r. 214.86
    // stands for 960.0" against the nominal 959.2" at 1 au (0.08 %) and the
    // first-order distance factor 1 - e cos v leaves e^2 (0.03 %): 0.15 %.
    for (double jd = 2453371.5; jd < 2453371.5 + 366.0; jd += 5.0) {
        double nc, fr, ph;
        zelm::ephemerid(jd, 0.8, 0.2, 0.002, nc, fr, ph);
        const double apparent = std::asin(6.957e8 / (almanac(jd).r * 1.495978707e11));
        EXPECT_NEAR(fr, 0.002 / apparent, 1.5e-3 * fr) << "JD " << jd;
    }
    // A 4.6 mrad half field gives 0.972 at perihelion (early January, the sun
    // largest) and 1.005 at aphelion, clamped to 1: the clamp depends on the season.
    double nc, fr, ph;
    zelm::ephemerid(2453373.5, 0.8, 0.2, 0.0046, nc, fr, ph);
    EXPECT_LT(fr, 0.98);
    zelm::ephemerid(2453556.0, 0.8, 0.2, 0.0046, nc, fr, ph);
    EXPECT_EQ(fr, 1.0);
    zelm::ephemerid(2453373.5, 0.8, 0.2, 0.05, nc, fr, ph);
    EXPECT_EQ(fr, 1.0);
}

TEST(Ephemerid, SolarAxisInclinationIsTheDiskCentreLatitude) {
    // B0 = asin(sin(lambda - K) sin 7.25 deg) of the almanac; the model's
    // 0.1265 sin(lambda - K) against sin 7.25 deg = 0.12620 is up to 3e-4
    // rad apart, the longitudes add about 1e-5.
    for (double jd = 2453371.5; jd < 2453371.5 + 366.0; jd += 7.0) {
        double nc, fr, ph;
        zelm::ephemerid(jd, 0.8, 0.2, 0.002, nc, fr, ph);
        EXPECT_NEAR(ph, almanac(jd).b0, 4e-4) << "JD " << jd;
    }
}

// ---------------------------------------------------------------------------
// Observation step
// ---------------------------------------------------------------------------

TEST(Observation, DefaultsWithoutObsDat) {
    SolarRun run(2000.0, 0.01, 10);
    zelm::observation(*run.s);
    EXPECT_EQ(run.s->solar.juld, 2453372.0);
    const std::vector<std::string> expected = {
        "",
        " SOLARQZ - Setting default lat, lon, date",
        "   Observation Date (y/m/d)        : 2005/ 1/ 1",
        "   Observation Time (h:m:s)        : 12: 0: 0.0",
        "   Observation Location (lat, lon) :   0.000N   0.000W",
    };
    EXPECT_EQ(run.listing(), expected);
}

TEST(Observation, FreeFormLayoutsOfObsDat) {
    // Blanks, commas and record ends all separate values; each of the two
    // reads drops what is left of its last record.
    const char* layouts[] = {
        "2004 2 29 6 30 15.5\n47.8 -11.25\n",
        "2004,2,29,6,30,15.5\n47.8,-11.25\n",
        "  2004 , 2 ,29\n6\n30   15.5 ignored words\n 4.78e1\n -11.25 more\n",
        "2004\t2 29 6 30 15.5 99 99\n47.8 -11.25, 0\n",
    };
    for (const char* text : layouts) {
        SolarRun run(2000.0, 0.01, 10);
        write_file("obs.dat", text);
        zelm::observation(*run.s);
        const zelm::solar_dat& so = run.s->solar;
        EXPECT_NEAR(so.juld, civil_jd(2004, 2, 29, 6, 30, 15.5), 1e-9) << text;
        EXPECT_EQ(so.lat, 47.8) << text;
        EXPECT_EQ(so.lon, -11.25) << text;
        EXPECT_NEAR(so.latrad, 47.8 * kDeg, 1e-15);
        EXPECT_NEAR(so.longrad, -11.25 * kDeg, 1e-15);
        const std::vector<std::string> expected = {
            "",
            "SOLARQZ - Reading lat, lon, date, time from \"obs.dat\"",
            "   Observation Date (y/m/d)        : 2004/ 2/29",
            "   Observation Time (h:m:s)        :  6:30:15.5",
            "   Observation Location (lat, lon) :  47.800N -11.250W",
        };
        EXPECT_EQ(run.listing(), expected) << text;
    }
}

TEST(Observation, MalformedObsDatIsUnreadableInput) {
    struct Case {
        const char* text;
        const char* names;  // the value the message must name
    };
    const Case cases[] = {
        {"2004 2 29 6 30 15.5 47.8 -11.25\n", "lat"},  // all on one record: the rest is dropped
        {"2004 2 29 6 30\n", "secs"},
        {"", "year"},
        {"2004 feb 29 6 30 15.5\n47.8 -11.25\n", "month"},
        {"2004 2 29.5 6 30 15.5\n47.8 -11.25\n", "day"},
        {"2004 2 29 6 30 15.5\n47.8,,-11.25\n", "lon"},
        {"2004 2 29 6 30 15.5\n47.8 W11\n", "lon"},
    };
    for (const Case& c : cases) {
        SolarRun run(2000.0, 0.01, 10);
        write_file("obs.dat", c.text);
        try {
            zelm::observation(*run.s);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const zelm::ReadError& e) {
            EXPECT_EQ(e.file, "obs.dat");
            const std::string msg = e.what();
            const bool named = msg.find(std::string("of ") + c.names + " ") != std::string::npos ||
                               msg.find(std::string("for ") + c.names + " ") != std::string::npos;
            EXPECT_TRUE(named) << c.names << ": " << msg;
        }
    }
}

// ---------------------------------------------------------------------------
// Line list: selection, reading, ranges
// ---------------------------------------------------------------------------

TEST(Lookatlines, SelectionAtTheTwentyWavenumberMargins) {
    // Grid 2000 .. 2010 cm-1 (1001 points of 0.01): lower limit 1980,
    // upper limit 2030 exactly.
    struct Case {
        const char* what;
        std::vector<double> nue;
        int nlnfst, nlnlst;
    };
    const Case cases[] = {
        {"limits: 1980 excluded, 2030 included",
         {1970, 1980, 1980.000001, 2005, 2030, 2030.000001, 2040},
         3,
         5},
        {"first record already inside", {1995, 2000, 2031}, 1, 2},
        {"lines only above the grid: the first is selected", {2100, 2200, 2300}, 1, 1},
        {"a record beyond both limits ends the lower search", {1900, 2050, 2060}, 2, 2},
        {"file ends inside the window", {1950, 1990, 2000, 2010}, 2, 4},
        {"no line above the lower limit: none", {1900, 1950, 1979.5}, 4, 3},
        {"no line at all: none", {}, 1, 0},
    };
    for (const Case& c : cases) {
        SolarRun run(2000.0, 0.01, 1001);
        std::vector<std::string> recs;
        for (double v : c.nue) recs.push_back(line_record(v, 0.5, 0.02));
        write_file("lines.dat", line_file(recs));
        int first = -99, last = -99;
        zelm::lookatlines(*run.s, first, last);
        EXPECT_EQ(first, c.nlnfst) << c.what;
        EXPECT_EQ(last, c.nlnlst) << c.what;
    }
}

TEST(Lookatlines, UnreadableRecordIsListedCountedAndSkipped) {
    SolarRun run(2000.0, 0.01, 1001);
    write_file("lines.dat",
               line_file({line_record(1900, 1, 0.01), "  not a line", line_record(1990, 1, 0.01),
                          "  19x5.000000", line_record(2005, 1, 0.01), line_record(2100, 1, 0.01)}));
    int first = 0, last = 0;
    zelm::lookatlines(*run.s, first, last);
    EXPECT_EQ(first, 3);  // the bad record 2 is counted but cannot end the lower search
    EXPECT_EQ(last, 5);   // the bad record 4 is counted inside the window
    EXPECT_EQ(run.count(run.listing(), " Sub lookatlines: Cannot read solar lines!"), 2);

    std::vector<SolarLine> lines(3);
    zelm::readlines(*run.s, first, last, lines);
    EXPECT_EQ(lines[0].nue, 1990.0);
    EXPECT_EQ(lines[1].nue, 0.0);  // left empty: no strength, no range
    EXPECT_EQ(lines[1].strength, 0.0);
    EXPECT_EQ(lines[2].nue, 2005.0);
    EXPECT_EQ(run.count(run.listing(), " Sub readsolarlines: Cannot read solar line!"), 1);
}

TEST(Readlines, FieldsWithImpliedDecimalsAndExponents) {
    SolarRun run(2000.0, 0.01, 1001);
    // Columns: nue 1-12 (6 implied decimals), five fields of 11 (3 implied);
    // blanks inside a field are ignored, blank is 0, beyond 67 is ignored.
    const std::string rec = std::string("  2000123456") + "        500" + " 2 5E-3    " + "  -0.125   " +
                            "           " + "  1.5D+0   " + "trailing text 12345";
    write_file("lines.dat",
               line_file({line_record(1970, 1, 0.01), rec, line_record(2001, 0.25, 0.03, 0.1, -0.2, 0.3)}));
    std::vector<SolarLine> lines(2);
    zelm::readlines(*run.s, 2, 3, lines);
    EXPECT_EQ(lines[0].nue, 2000.123456);
    EXPECT_EQ(lines[0].strength, 0.5);
    EXPECT_EQ(lines[0].halfwidth, 0.025e-3);
    EXPECT_EQ(lines[0].wing, -0.125);
    EXPECT_EQ(lines[0].strength_clv, 0.0);
    EXPECT_EQ(lines[0].width_clv, 1.5);
    EXPECT_EQ(lines[1].nue, 2001.0);
    EXPECT_EQ(lines[1].strength, 0.25);
    EXPECT_EQ(lines[1].halfwidth, 0.03);
    EXPECT_EQ(lines[1].wing, 0.1);
    EXPECT_EQ(lines[1].strength_clv, -0.2);
    EXPECT_EQ(lines[1].width_clv, 0.3);
}

TEST(LineFile, MissingFileOrMarkerIsUnreadableInput) {
    {
        SolarRun run(2000.0, 0.01, 1001);
        run.s->solar.lindatei = zelm::pad("absent.dat", 200);
        int a, b;
        try {
            zelm::lookatlines(*run.s, a, b);
            ADD_FAILURE() << "missing file accepted";
        } catch (const zelm::ReadError& e) {
            EXPECT_EQ(e.file, "absent.dat");
        }
        EXPECT_EQ(run.count(run.listing(), " Cannot find solar linedata file"), 1);
    }
    {
        SolarRun run(2000.0, 0.01, 1001);
        write_file("lines.dat", "header without marker\n" + line_record(2000, 1, 0.01) + "\n");
        int a, b;
        EXPECT_THROW(zelm::lookatlines(*run.s, a, b), zelm::ReadError);
    }
    {
        SolarRun run(2000.0, 0.01, 1001);
        write_file("lines.dat", line_file({line_record(2000, 1, 0.01)}));
        std::vector<SolarLine> lines(2);
        EXPECT_THROW(zelm::readlines(*run.s, 1, 2, lines),
                     zelm::ReadError);  // file shorter than the selection
    }
}

TEST(Linebounds, RangesRoundHalvesAwayFromZeroAndClamp) {
    // Grid 1000 + (j - 1) 0.5, 101 points. With strength 0.75 and halfwidth
    // 0.125 the window is R = 36 * 0.125 * 1 = 4.5 cm-1, doubled by wing 0.2
    // (1 + 5 * 0.2). (nue * factor - 1000 -+ R) / 0.5 then falls on halves:
    // (10.25 - 9) / 0.5 = 2.5 and (10.25 + 9) / 0.5 = 38.5.
    zelm::solar_dat so;
    so.firstnue = 1000.0;
    so.dnue = 0.5;
    so.nptsmw = 101;
    struct Case {
        const char* what;
        double nue, strength, halfwidth, wing, factor;
        int nfirst, nlast;
    };
    const Case cases[] = {
        {"2.5 -> 3 and 38.5 -> 39", 1010.25, 0.75, 0.125, 0.2, 1.0, 3, 39},
        {"negative strength and wing count by magnitude", 1010.25, -0.75, 0.125, -0.2, 1.0, 3, 39},
        {"Doppler factor scales the centre", 2020.5, 0.75, 0.125, 0.2, 0.5, 3, 39},
        {"no wing: 11.5 -> 12 and 29.5 -> 30", 1010.25, 0.75, 0.125, 0.0, 1.0, 12, 30},
        {"strong wide line at the lower edge", 1001.0, 5.0, 0.5, 0.5, 1.0, 1, 101},
        {"line at the upper edge", 1049.0, 0.75, 0.125, 0.0, 1.0, 89, 101},
        {"far above: one point, drops out", 1200.0, 0.75, 0.125, 0.2, 1.0, 101, 101},
        {"far below: one point, drops out", 800.0, 0.75, 0.125, 0.2, 1.0, 1, 1},
    };
    for (const Case& c : cases) {
        std::vector<SolarLine> lines(1);
        lines[0].nue = c.nue;
        lines[0].strength = c.strength;
        lines[0].halfwidth = c.halfwidth;
        lines[0].wing = c.wing;
        zelm::linebounds(so, 7, 7, c.factor, lines);
        EXPECT_EQ(lines[0].nfirst, c.nfirst) << c.what;
        EXPECT_EQ(lines[0].nlast, c.nlast) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Line and disk model
// ---------------------------------------------------------------------------

// Residual intensity: the Planck ratio B(nu, 4000 K) / B(nu, T_up), formed
// with expm1 rather than exp - 1.
double planck_ratio(double nu) {
    const double t_up = 5700.0 + 0.28 * (nu - 2000.0);
    return std::expm1(1.4387 * nu / t_up) / std::expm1(1.4387 * nu / 4000.0);
}

SolarLine lone_line(double nue, double strength, double halfwidth, double wing, int n) {
    SolarLine l;
    l.nue = nue;
    l.strength = strength;
    l.halfwidth = halfwidth;
    l.wing = wing;
    l.nfirst = 1;
    l.nlast = n;
    return l;
}

TEST(Makesolspec, LoneLineWorkedValues) {
    // Grid 2000 + (j - 1) / 16 cm-1, 1024 points; line at 2001 (point 17) of
    // halfwidth 0.25 (4 points), all exact binary values. The depth at h
    // from the centre is S exp(-h^2/q): 1 at the centre, e^-1 one width
    // away; with wing 0.5, q = w^2 sqrt(1 + 0.5 (0.33 + 0.12 + 0.342 - 0.54))
    // there. The value is r + (1 - r) exp(-depth); 1e-13 covers exp - 1
    // against expm1 in r.
    const double wshift_none = 0.0;
    struct Case {
        const char* what;
        SolarLine line;
        double wshift, radius, nueskal;
        int j;
        double depth;
    };
    SolarLine clv = lone_line(2001.0, 1.0, 0.25, 0.0, 1024);
    clv.width_clv = 3.0;      // width 0.25 (1 + 3 / 4) = 0.4375 at radius 1/2
    clv.strength_clv = -0.5;  // strength 1 - 1/8
    const Case cases[] = {
        {"centre", lone_line(2001.0, 1.0, 0.25, 0.0, 1024), wshift_none, 0.0, 1.0, 17, 1.0},
        {"one width away", lone_line(2001.0, 1.0, 0.25, 0.0, 1024), wshift_none, 0.0, 1.0, 21,
         std::exp(-1.0)},
        {"one width below", lone_line(2001.0, 1.0, 0.25, 0.0, 1024), wshift_none, 0.0, 1.0, 13,
         std::exp(-1.0)},
        {"wing at the centre", lone_line(2001.0, 1.0, 0.25, 0.5, 1024), wshift_none, 0.0, 1.0, 17, 1.0},
        {"wing one width away", lone_line(2001.0, 1.0, 0.25, -0.5, 1024), wshift_none, 0.0, 1.0, 21,
         std::exp(-1.0 / std::sqrt(1.126))},
        {"strength 0.4 at its centre", lone_line(2001.0, 0.4, 0.25, 0.0, 1024), wshift_none, 0.0, 1.0, 17,
         0.4},
        // (1 - 2^-10) (2047.5 + 0.5) = 2046: point 737.
        {"shift and Doppler factor", lone_line(2047.5, 1.0, 0.25, 0.0, 1024), 0.5, 0.0, 1.0 - 1.0 / 1024, 737,
         1.0},
        {"centre-to-limb at radius 1/2", clv, wshift_none, 0.5, 1.0, 17 + 7, 0.875 * std::exp(-1.0)},
    };
    const zelm::SolarGrid g = zelm::solargrid(2000.0, 1.0 / 16, 1024);
    std::vector<double> soltrm(1024);
    for (const Case& c : cases) {
        zelm::makesolspec(g, c.wshift, c.radius, c.nueskal, {&c.line, 1}, soltrm.data());
        const double nu = 2000.0 + (c.j - 1) / 16.0;
        const double r = planck_ratio(nu);
        EXPECT_NEAR(soltrm[c.j - 1], r + (1.0 - r) * std::exp(-c.depth), 1e-13) << c.what;
    }
}

TEST(Makesolspec, CasesThatGiveExactlyOne) {
    const zelm::SolarGrid g = zelm::solargrid(2500.0, 0.01, 3000);
    std::vector<double> soltrm(3000);
    auto all_one = [&] {
        for (double v : soltrm)
            if (v != 1.0) return false;
        return true;
    };
    // No lines: restwert + (1 - restwert) * 1.
    zelm::makesolspec(g, 0.0, 0.3, 1.0, {}, soltrm.data());
    EXPECT_TRUE(all_one()) << "no lines";
    // strength_clv = -1 makes the line vanish at the limb.
    SolarLine l = lone_line(2510.0, 2.0, 0.05, 0.3, 3000);
    l.strength_clv = -1.0;
    zelm::makesolspec(g, 0.0, 1.0, 1.0, {&l, 1}, soltrm.data());
    EXPECT_TRUE(all_one()) << "strength_clv -1 at the limb";
    // A range of a single point adds nothing, even at the line's centre.
    SolarLine one = lone_line(2510.0, 2.0, 0.05, 0.0, 1);
    one.nfirst = one.nlast = 1001;
    zelm::makesolspec(g, 0.0, 0.0, 1.0, {&one, 1}, soltrm.data());
    EXPECT_TRUE(all_one()) << "single-point range";
    // Away from the limb the same line is there.
    zelm::makesolspec(g, 0.0, 0.5, 1.0, {&l, 1}, soltrm.data());
    EXPECT_LT(soltrm[1000], 0.9);
}

TEST(Nueskaldisk, RotationDopplerFactor) {
    // Outside the disk and on the central meridian: exactly 1.
    EXPECT_EQ(zelm::nueskaldisk(0.9, 0.5, 0.0), 1.0);
    EXPECT_EQ(zelm::nueskaldisk(0.0, 0.7, 0.1), 1.0);
    // Equator at the limb: v = 2 pi 4.2711e-7 Hz x R_sun, R_sun = 6.957e8 m
    // (2.3225 s x c is 6.963e8 m: 0.1 % apart).
    const double v = 2.0 * kPi * 4.2711e-7 * 6.957e8;
    const double limb = zelm::nueskaldisk(1.0, 0.0, 0.0);
    EXPECT_NEAR(limb, 1.0 - v / 299792458.0, 1e-3 * v / 299792458.0);
    // The other limb approaches; 1 + a rounds to 1.1e-16.
    EXPECT_NEAR(1.0 - zelm::nueskaldisk(-1.0, 0.0, 0.0), -(1.0 - limb), 2.3e-16);
    // Towards the pole the rotation is slower.
    EXPECT_LT(1.0 - zelm::nueskaldisk(0.5, 0.8, 0.0), 1.0 - zelm::nueskaldisk(0.5, 0.0, 0.0));
    EXPECT_GT(1.0 - zelm::nueskaldisk(0.5, 0.8, 0.0), 0.0);
}

TEST(Diskpositions, CountsPositionsAndWeights) {
    struct Case {
        double fovratio;
        size_t n;
    };
    // nint(20 fovratio) with halves away from zero: 0.025 -> 1.
    const Case cases[] = {{1.0, 41}, {0.5, 21}, {0.025, 3}, {0.0249, 1}, {0.0, 1}};
    for (const Case& c : cases) {
        const std::vector<zelm::DiskPosition> p = zelm::diskpositions(c.fovratio, 0.999);
        ASSERT_EQ(p.size(), c.n) << c.fovratio;
        for (const zelm::DiskPosition& d : p) {
            EXPECT_LE(std::fabs(d.xpos), c.fovratio);
            EXPECT_GT(d.weight, 0.0);
        }
    }
    // fovratio 1: xznorm = 1/20.5; the centre position lies half way up the
    // row's half chord, the end positions on the axis' perpendicular.
    const std::vector<zelm::DiskPosition> p = zelm::diskpositions(1.0, 0.999);
    EXPECT_EQ(p[20].xpos, 0.0);
    EXPECT_NEAR(p[20].zpos, 0.5 * 20 / 20.5, 1e-15);
    EXPECT_EQ(p[20].weight, 1.0);
    EXPECT_EQ(p[20].nueskal, 0.999);
    EXPECT_NEAR(p[0].xpos, -20 / 20.5, 1e-15);
    EXPECT_EQ(p[0].zpos, 0.0);
    EXPECT_NEAR(p[0].weight, std::sqrt(1.0 - (20 / 20.5) * (20 / 20.5)), 1e-15);
    EXPECT_NEAR(p[25].radius, std::hypot(5 / 20.5, 0.5 / 20.5 * std::sqrt(400.0 - 25.0)), 1e-15);
    EXPECT_GT(p[40].nueskal, 0.0);
    EXPECT_LT(p[40].nueskal, 0.999);  // the receding limb
}

TEST(Solardisk, WeightedMeanOverThePositions) {
    const zelm::SolarGrid g = zelm::solargrid(3000.0, 0.01, 200);
    std::vector<double> mean(200), centre(200);
    // No field of view: one position at the centre, the centre spectrum.
    SolarLine l = lone_line(3001.0, 0.8, 0.02, 0.2, 200);
    zelm::solardisk(g, 0.1, zelm::diskpositions(0.0, 0.9995), {&l, 1}, mean.data());
    zelm::makesolspec(g, 0.1, 0.0, 0.9995, {&l, 1}, centre.data());
    EXPECT_EQ(mean, centre);
    // No lines over the whole disk: exactly 1.
    zelm::solardisk(g, 0.0, zelm::diskpositions(1.0, 0.9995), {}, mean.data());
    for (double v : mean) EXPECT_EQ(v, 1.0);
    // A line so wide (width 1e6 cm-1) that its depth is strength (1 -
    // rho^2) at every point and position (h^2/w^2 < 1e-11): the mean is
    // sum sqrt(1 - x^2) (r + (1 - r) exp(-(1 - rho^2))) / sum sqrt(1 - x^2)
    // over the 41 positions x = i / 20.5, z = sqrt(400 - i^2) / 41.
    SolarLine wide = lone_line(3001.0, 1.0, 1e6, 0.0, 200);
    wide.strength_clv = -1.0;
    zelm::solardisk(g, 0.0, zelm::diskpositions(1.0, 0.9995), {&wide, 1}, mean.data());
    for (int j : {1, 100, 200}) {
        const double r = planck_ratio(3000.0 + (j - 1) * 0.01);
        double sum = 0, sumw = 0;
        for (int i = -20; i <= 20; ++i) {
            const double x = i / 20.5, z = std::sqrt(400.0 - i * i) / 41.0;
            const double w = std::sqrt(1.0 - x * x);
            sum += w * (r + (1.0 - r) * std::exp(-(1.0 - (x * x + z * z))));
            sumw += w;
        }
        EXPECT_NEAR(mean[static_cast<size_t>(j - 1)], sum / sumw, 1e-11) << "point " << j;
    }
}

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------

// Lines for a grid of 2000 .. 2010 cm-1: one below the 20 cm-1 margin, two
// in the window, one beyond the upper margin (it ends the scan).
std::string window_lines() {
    return line_file({line_record(1970.0, 0.3, 0.02), line_record(2003.0, 0.8, 0.02, 0.1, -0.2, 0.1),
                      line_record(2006.5, 0.4, 0.015, 0.0, 0.1, -0.1), line_record(2040.0, 0.3, 0.02)});
}

TEST(Solarqz, ModesZeroAndOneWriteTheSpectrumAndTheListing) {
    SolarRun run(2000.0, 0.005, 2001);
    write_file("lines.dat", window_lines());
    write_file("obs.dat", "2005 6 21 10 15 0.0\n47.8 -11.0\n");
    zelm::State& s = *run.s;
    zelm::solarqz(s, 0);
    const std::string first = read_file("solspec.dat");
    std::vector<double> tco0(s.solar.tco.data(), s.solar.tco.data() + 2001);
    zelm::solarqz(s, 1);
    EXPECT_EQ(read_file("solspec.dat"), first);
    EXPECT_EQ(std::vector<double>(s.solar.tco.data(), s.solar.tco.data() + 2001), tco0);
    EXPECT_EQ(s.solar.ncolns, 2);

    const std::vector<std::string> lst = run.listing();
    ASSERT_GE(lst.size(), 12u);
    EXPECT_EQ(lst[1], "SOLARQZ - Reading lat, lon, date, time from \"obs.dat\"");
    EXPECT_EQ(lst[2], "   Observation Date (y/m/d)        : 2005/ 6/21");
    EXPECT_EQ(lst[3], "   Observation Time (h:m:s)        : 10:15: 0.0");
    EXPECT_EQ(lst[4], "   Observation Location (lat, lon) :  47.800N -11.000W");
    EXPECT_EQ(lst[5], "     Calculation of astronomical quantities ...");
    const char* labels[] = {"      Radial velocity (pos. receding) [km/s]  : ",
                            "      Scaling factor due to Doppler effect    : ",
                            "      FOV in relative units of solar diameter : ",
                            "      Inclination of solar axis [deg.]        : "};
    const double values[] = {(1.0 - s.solar.nueskalcenter) * 299792.0, s.solar.nueskalcenter,
                             s.solar.fovratio, s.solar.phisol / kDeg};
    for (int k = 0; k < 4; ++k) {
        const std::string& l = lst[static_cast<size_t>(6 + k)];
        ASSERT_EQ(l.size(), 48u + 21u) << l;
        EXPECT_EQ(l.substr(0, 48), labels[k]);
        EXPECT_NE(l.find('E', 48), std::string::npos) << l;  // exponent form
        const double v = std::stod(l.substr(48));
        EXPECT_NEAR(v, values[k], 5e-7 * std::fabs(values[k])) << l;  // 7 significant digits
    }
    EXPECT_LT(std::fabs(values[0]), 0.963);  // orbital 0.5 plus diurnal 0.463 km/s
    EXPECT_EQ(lst[10], "    Band:   1Number of lines read + alloc     :         2");
    EXPECT_EQ(lst[11], "  Solar spectrum calculation completed.");
    EXPECT_EQ(lst.size(), 12u);  // mode 1 adds nothing to the listing

    // "solspec.dat": one line per point, F12.6, a blank, F7.4, the values
    // of tco rounded to 4 decimals.
    const std::vector<std::string> solspec = lines_of(first);
    ASSERT_EQ(solspec.size(), 2001u);
    for (size_t j = 0; j < solspec.size(); j += 50) {
        ASSERT_EQ(solspec[j].size(), 20u) << solspec[j];
        EXPECT_EQ(solspec[j][12], ' ');
        EXPECT_NEAR(std::stod(solspec[j].substr(0, 12)), 2000.0 + 0.005 * static_cast<double>(j), 5e-7);
        EXPECT_NEAR(std::stod(solspec[j].substr(13)), tco0[j], 5e-5 + 1e-12);
    }
    // The line at 2003 cm-1 appears, Doppler shifted by the disk centre's
    // factor (within the rotation spread of 0.02 cm-1), between flat 1s.
    const size_t jmin =
        static_cast<size_t>(std::min_element(tco0.begin(), tco0.begin() + 1000) - tco0.begin());
    EXPECT_NEAR(2000.0 + 0.005 * static_cast<double>(jmin), 2003.0 * s.solar.nueskalcenter, 0.02);
    EXPECT_LT(tco0[jmin], 0.85);
    EXPECT_EQ(tco0[0], 1.0);  // outside every line's range
    for (double v : tco0) {
        EXPECT_GT(v, 0.0);
        EXPECT_LE(v, 1.0);
    }
    EXPECT_EQ(s.solar.tco(2002), 0.0);  // beyond nmon

    zelm::solarqz(s, 2);
    EXPECT_FALSE(s.solar.have_lines);
    EXPECT_TRUE(s.solar.lines.empty());
}

// The driver runs modes 0 and 1 on the same inputs: mode 1 takes mode 0's
// disk average (no second integration: the time of the disk integration
// does not grow) and gives the same tco; a later mode 1 with another shift
// integrates again, and the solar lines move.
TEST(Solarqz, ModeOneReusesModeZerosDiskAverageOnTheSameInputs) {
    SolarRun run(2000.0, 0.005, 2001);
    write_file("lines.dat", window_lines());
    zelm::State& s = *run.s;
    zelm::RunTimes times;
    zelm::RunSettings set;
    set.times = &times;
    zelm::solarqz(s, 0, set);
    const double disk0 = times.solar_disk;
    EXPECT_GT(disk0, 0.0);
    const std::vector<double> tco0(s.solar.tco.data(), s.solar.tco.data() + 2001);
    s.solar.tco.fill(5.0);
    zelm::solarqz(s, 1, set);
    EXPECT_EQ(times.solar_disk, disk0);
    EXPECT_EQ(std::vector<double>(s.solar.tco.data(), s.solar.tco.data() + 2001), tco0);
    EXPECT_TRUE(s.solar.disk_mean.empty());  // taken once

    s.solar.sparm(4) = 0.05;  // cm-1
    zelm::solarqz(s, 1, set);
    EXPECT_GT(times.solar_disk, disk0);
    const std::vector<double> tco1(s.solar.tco.data(), s.solar.tco.data() + 2001);
    const auto lowest = [](const std::vector<double>& v) {
        return std::min_element(v.begin(), v.end()) - v.begin();
    };
    EXPECT_NEAR(static_cast<double>(lowest(tco1) - lowest(tco0)), 10.0, 1.0);  // 0.05 cm-1: 10 points
    zelm::solarqz(s, 2, set);
    EXPECT_TRUE(s.solar.disk_mean.empty());
}

TEST(Solarqz, LineFarAboveTheGridGivesExactlyOne) {
    SolarRun run(2000.0, 0.005, 2001);
    write_file("lines.dat", line_file({line_record(1900.0, 0.3, 0.02), line_record(2500.0, 0.9, 0.02, 0.2)}));
    zelm::solarqz(*run.s, 0);
    zelm::solarqz(*run.s, 1);
    const std::vector<std::string> lst = run.listing();
    EXPECT_EQ(run.count(lst, "    Band:   1Number of lines read + alloc     :         1"), 1);
    for (int j = 1; j <= 2001; ++j) ASSERT_EQ(run.s->solar.tco(j), 1.0) << j;
    for (const std::string& l : lines_of(read_file("solspec.dat"))) ASSERT_EQ(l.substr(12), "  1.0000") << l;
}

TEST(Solarqz, BandOfNoLines) {
    SolarRun run(2000.0, 0.005, 2001);
    write_file("lines.dat", line_file({line_record(1900.0, 0.3, 0.02), line_record(1950.0, 0.3, 0.02)}));
    run.s->solar.tco.fill(7.0);  // mode 0 clears it even when it then returns
    zelm::solarqz(*run.s, 0);
    EXPECT_FALSE(file_exists("solspec.dat"));
    EXPECT_FALSE(run.s->solar.have_lines);
    for (int j = 1; j <= 2001; ++j) ASSERT_EQ(run.s->solar.tco(j), 0.0) << j;
    const std::vector<std::string> lst = run.listing();
    EXPECT_EQ(run.count(lst, "    Band:   1Number of lines read + alloc     :         0"), 1);
    EXPECT_EQ(run.count(lst, "  Solar spectrum calculation completed."), 0);
    zelm::solarqz(*run.s, 1);
    for (int j = 1; j <= 2001; ++j) ASSERT_EQ(run.s->solar.tco(j), 1.0) << j;
    const std::vector<std::string> solspec = lines_of(read_file("solspec.dat"));
    ASSERT_EQ(solspec.size(), 2001u);
    for (const std::string& l : solspec) ASSERT_EQ(l.substr(12), "  1.0000") << l;
    zelm::solarqz(*run.s, 2);  // no table to free
    EXPECT_FALSE(run.s->solar.have_lines);
}

TEST(Solarqz, ModeTwoAloneDoesNothing) {
    SolarRun run(2000.0, 0.005, 2001);
    run.s->solar.tco(1) = 0.5;
    zelm::solarqz(*run.s, 2);
    EXPECT_EQ(run.s->solar.tco(1), 0.5);
    EXPECT_TRUE(run.listing().empty());
    EXPECT_FALSE(file_exists("solspec.dat"));
}

TEST(Solarqz, WingBeyondTheProfileLimitStops) {
    struct Case {
        double wing, nue;
        bool stops;
    };
    // 1/0.54 = 1.85185...: 1.85 is still defined; a line outside the grid
    // is never evaluated and does not stop the run.
    const Case cases[] = {
        {1.9, 2003.0, true}, {-1.86, 2004.25, true}, {1.85, 2003.0, false}, {1.9, 2025.0, false}};
    for (const Case& c : cases) {
        SolarRun run(2000.0, 0.005, 2001);
        write_file("lines.dat",
                   line_file({line_record(2001.0, 0.3, 0.01), line_record(c.nue, 0.5, 0.01, c.wing)}));
        const std::string text = stop_text([&] { zelm::solarqz(*run.s, 0); });
        if (c.stops) {
            char nue[32];
            std::snprintf(nue, sizeof nue, "%.6f", c.nue);
            EXPECT_NE(text.find(nue), std::string::npos) << text;
            EXPECT_NE(text.find("wing"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "") << c.wing;
            for (int j = 1; j <= 2001; ++j) ASSERT_TRUE(std::isfinite(run.s->solar.tco(j)));
        }
    }
}

TEST(Solarqz, SolspecDatIsReplacedButNeverThroughALink) {
    {
        SolarRun run(2000.0, 0.005, 201);
        write_file("lines.dat", window_lines());
        write_file("solspec.dat", "an older spectrum\n");
        zelm::solarqz(*run.s, 0);
        EXPECT_EQ(lines_of(read_file("solspec.dat")).size(), 201u);
    }
    {
        SolarRun run(2000.0, 0.005, 201);
        write_file("lines.dat", window_lines());
        write_file("target", "keep me\n");
        ASSERT_EQ(::symlink("target", "solspec.dat"), 0);
        const std::string text = stop_text([&] { zelm::solarqz(*run.s, 0); });
        EXPECT_NE(text.find("solspec.dat"), std::string::npos) << text;
        EXPECT_NE(text.find("symbolic link"), std::string::npos) << text;
        EXPECT_EQ(read_file("target"), "keep me\n");
    }
    {
        SolarRun run(2000.0, 0.005, 201);
        write_file("lines.dat", window_lines());
        ASSERT_EQ(::mkdir("solspec.dat", 0700), 0);
        const std::string text = stop_text([&] { zelm::solarqz(*run.s, 0); });
        EXPECT_NE(text.find("solspec.dat"), std::string::npos) << text;
    }
}

// ---------------------------------------------------------------------------
// The built zelm on a run directory: three layers, CO with its R(0) line at
// 2147.08 cm-1, band 2145-2150 cm-1 at pmax 5 cm, field of view 4.6 mrad,
// two solar lines in the band, and the solar answer of the case.
// ---------------------------------------------------------------------------

struct ZelmRun {
    TempDir dir;
    explicit ZelmRun(const std::string& answer) {
        const bool no = answer == "N" || answer == "n";
        write_file(dir.file("sinput"),
                   "zelm.lst\nmasspath.dat\nprofile.dat\nvmr.dat\nsollines.dat\n"
                   "    1\nCO                1.0\n"
                   "    0.1000  0.005000    0    0\n"
                   "     5.000    2    0     4.600\n"
                   "  2145.000  2150.000\n" +
                       answer + "\n" + (no ? "" : "     0.000\n") + "    1\n");
        write_file(dir.file("profile.dat"),
                   "      0.50 9.540E+02   285.000\n      3.00 6.500E+02   265.000\n      8.00 3.000E+02   "
                   "235.000\n");
        write_file(dir.file("masspath.dat"), "    1    3    0\n3.0000E+052.5000E+052.5000E+05\n");
        write_file(dir.file("vmr.dat"), "CO         0\n 1.500E-07 1.300E-07 9.000E-08\n");
        write_file(dir.file("plax.dir"), "./\n");
        write_file(dir.file("cfgl2140"),
                   " 51 2147.081134 9.480E-20 1.195E+01.07970.086    0.00000.76-.002100              1"
                   "              0   \n");
        write_file(dir.file("sollines.dat"), line_file({line_record(2146.5, 0.5, 0.02, 0.1, -0.2, 0.1),
                                                        line_record(2148.3, 0.8, 0.015)}));
        write_file(dir.file("obs.dat"), "2005 6 21 10 15 0\n47.8 -11.0\n");
    }
    std::vector<std::string> lines(const std::string& name) const {
        return lines_of(read_file(dir.file(name)));
    }
    bool has(const std::string& name) const { return file_exists(dir.file(name)); }
};

// The values of a spectrum file after its title and axis lines.
std::vector<double> spectrum(const std::vector<std::string>& lines) {
    std::vector<double> v;
    for (size_t i = 2; i < lines.size(); ++i) v.push_back(std::strtod(lines[i].c_str(), nullptr));
    return v;
}

TEST(ZelmSolarRun, AnswerYesWritesSolspecTheSolarCurveAndTheTotalWithIt) {
    for (const char* answer : {"Y", "y"}) {
        ZelmRun run(answer);
        const testutil::RunResult r = testutil::run_in(run.dir.path(), ZELM_EXE);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(lines_of(r.err).back(), "STOP  Zelm .DONE.");

        const std::vector<std::string> lst = run.lines("zelm.lst");
        int nmon = 0, completed = 0, obs = 0;
        for (const std::string& l : lst) {
            if (l.rfind(" NMON =", 0) == 0) nmon = std::atoi(l.c_str() + 7);
            completed += l == "  Solar spectrum calculation completed.";
            obs += l == "SOLARQZ - Reading lat, lon, date, time from \"obs.dat\"";
        }
        ASSERT_GT(nmon, 1000);
        EXPECT_EQ(completed, 1);
        EXPECT_EQ(obs, 1);
        EXPECT_NE(
            std::find(lst.begin(), lst.end(), "    Band:   1Number of lines read + alloc     :         2"),
            lst.end());

        // solspec.dat covers the monochromatic grid, 1.2 cm-1 beyond the band
        // on either side (6 / pmax), with both solar lines in it.
        const std::vector<std::string> solspec = run.lines("solspec.dat");
        ASSERT_EQ(solspec.size(), static_cast<size_t>(nmon));
        EXPECT_NEAR(std::stod(solspec.front().substr(0, 12)), 2145.0 - 1.2, 0.0051);
        EXPECT_NEAR(std::stod(solspec.back().substr(0, 12)), 2150.0 + 1.2, 0.0051);
        double deepest = 2.0, where = 0.0;
        for (const std::string& l : solspec) {
            const double v = std::stod(l.substr(13));
            if (v < deepest) {
                deepest = v;
                where = std::stod(l.substr(0, 12));
            }
        }
        EXPECT_NEAR(where, 2148.3, 0.03);
        EXPECT_LT(deepest, 0.8);

        // The "solar" curve dips at the solar lines, and the total carries the
        // solar factor: below the gas alone there, equal to it (within the
        // tails of the degraded lines) well away from both solar lines.
        const std::vector<double> solar = spectrum(run.lines("solar"));
        const std::vector<double> gas = spectrum(run.lines("gas1"));
        const std::vector<double> total = spectrum(run.lines("allgases"));
        ASSERT_EQ(solar.size(), 251u);
        ASSERT_EQ(gas.size(), 251u);
        ASSERT_EQ(total.size(), 251u);
        const size_t at_line = static_cast<size_t>(std::lround((2148.3 - 2145.0) / 0.02));
        // (At 0.1 cm-1 resolution the 0.015 cm-1 wide line is a 4 % dip.)
        EXPECT_LT(solar[at_line], 0.98);
        EXPECT_LT(total[at_line], gas[at_line] - 0.02);
        EXPECT_NEAR(total[at_line], gas[at_line] * solar[at_line], 0.01);  // the CO wing is nearly flat here
        EXPECT_NEAR(total[5], gas[5], 1e-3);
    }
}

TEST(ZelmSolarRun, AnswersOtherThanYesComputeNoSolarLines) {
    // "N": no shift record, no solar call, no "solar" file. Any other
    // character: the shift record is read and the "solar" file written, but
    // the solar transmittance stays 1 and no solar spectrum is computed.
    for (const char* answer : {"N", "n", "X"}) {
        ZelmRun run(answer);
        const testutil::RunResult r = testutil::run_in(run.dir.path(), ZELM_EXE);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines_of(r.err).back(), "STOP  Zelm .DONE.");
        EXPECT_FALSE(run.has("solspec.dat")) << answer;
        const bool no = answer[0] == 'N' || answer[0] == 'n';
        EXPECT_EQ(run.has("solar"), !no) << answer;
        for (const std::string& l : run.lines("zelm.lst"))
            EXPECT_EQ(l.find("SOLARQZ"), std::string::npos) << l;
        EXPECT_EQ(spectrum(run.lines("allgases")), spectrum(run.lines("gas1"))) << answer;
        if (!no) {
            for (double v : spectrum(run.lines("solar"))) ASSERT_EQ(v, 1.0) << answer;
        }
    }
}

}  // namespace
