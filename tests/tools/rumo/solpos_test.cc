// Tests of the calendar and solar position routines: published Julian Dates,
// month lengths and date steps, the sun's place against published solar
// coordinates and an independent sidereal time, and the earth's radii.
#include "solpos.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double rad = pi / 180.0;

// Angular distance of two azimuths, degrees, across the 0/360 seam.
double az_diff(double a, double b) {
    double d = std::fabs(std::fmod(a - b, 360.0));
    return d > 180.0 ? 360.0 - d : d;
}

// Greenwich mean sidereal time, degrees, from the IAU 1982 expression in
// seconds of the sidereal day at 0h UT plus the elapsed UT scaled to sidereal.
double gmst_iau1982(double jd) {
    double jd0 = std::floor(jd - 0.5) + 0.5;
    double ut = (jd - jd0) * 86400.0;
    double t = (jd0 - 2451545.0) / 36525.0;
    double s = 24110.54841 + 8640184.812866 * t + 0.093104 * t * t - 6.2e-6 * t * t * t + 1.00273790935 * ut;
    double deg = std::fmod(s / 240.0, 360.0);
    return deg < 0 ? deg + 360.0 : deg;
}

}  // namespace

// Julian Dates from Meeus, Astronomical Algorithms, ch. 7 (examples 7.a, 7.b and
// the table of the chapter), on both sides of the Gregorian reform.
TEST(JulDate, PublishedJulianDates) {
    struct Case {
        int32_t year, month, day;
        double fraction, jd;
    } cases[] = {
        {2000, 1, 1, 0.5, 2451545.0},  {1957, 10, 4, 0.81, 2436116.31}, {333, 1, 27, 0.5, 1842713.0},
        {1987, 6, 19, 0.5, 2446966.0}, {1988, 1, 27, 0.0, 2447187.5},   {1900, 1, 0, 0.5, 2415020.0},
        {1582, 10, 4, 0.0, 2299159.5}, {1582, 10, 15, 0.5, 2299161.0},  {-4712, 1, 1, 0.5, 0.0},
    };
    for (const Case& c : cases) {
        DateRecord d{c.year, c.month, c.day};
        TimeRecord t{c.fraction, 0, 0, 0.0};
        // The sums run near 2.4e6, where a double resolves about 5e-10 days.
        EXPECT_NEAR(jul_date(&d, &t), c.jd, 1e-8) << c.year << "-" << c.month << "-" << c.day;
    }
}

TEST(Reduce, BringsAnglesIntoOneTurn) {
    struct Case {
        double in, out;
    } cases[] = {{-30, 330}, {725, 5}, {360, 0}, {0, 0}, {359.5, 359.5}, {-720.25, 359.75}};
    for (const Case& c : cases) {
        double a = c.in;
        reduce(&a);
        EXPECT_DOUBLE_EQ(a, c.out) << c.in;
    }
}

TEST(Mod, RemovesWholeMultiples) {
    EXPECT_DOUBLE_EQ(mod(-30, 360), 330);
    EXPECT_DOUBLE_EQ(mod(725, 360), 5);
    EXPECT_DOUBLE_EQ(mod(7.5, 2), 1.5);
    EXPECT_DOUBLE_EQ(mod(-0.5, 1), 0.5);
}

TEST(DaysInMonth, LengthsAndTheLeapRule) {
    struct Case {
        int32_t month, year, days;
    } cases[] = {{2, 1900, 28}, {2, 2000, 29}, {2, 2004, 29}, {2, 2001, 28},  {12, 2001, 31},
                 {1, 2001, 31}, {4, 2001, 30}, {9, 2001, 30}, {11, 2001, 30}, {7, 2001, 31}};
    for (const Case& c : cases) EXPECT_EQ(days_in_month(c.month, c.year), c.days) << c.month << "/" << c.year;
    for (int32_t bad : {13, 0, -1}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(days_in_month(bad, 2001), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Error:  Bad month number given:  " + std::to_string(bad) + "\n");
    }
}

TEST(AdjustDate, StepsOneDayOverMonthAndYearEnds) {
    struct Case {
        DateRecord in, out;
    } cases[] = {
        {{2004, 3, 0}, {2004, 2, 29}},  {{2003, 3, 0}, {2003, 2, 28}}, {{2004, 1, 0}, {2003, 12, 31}},
        {{2004, 12, 32}, {2005, 1, 1}}, {{2004, 4, 31}, {2004, 5, 1}}, {{2004, 2, 30}, {2004, 3, 1}},
        {{2004, 4, 30}, {2004, 4, 30}}, {{2004, 7, 1}, {2004, 7, 1}},
    };
    for (const Case& c : cases) {
        DateRecord d = c.in;
        adjust_date(&d);
        EXPECT_EQ(d.year, c.out.year) << c.in.year << "-" << c.in.month << "-" << c.in.day;
        EXPECT_EQ(d.month, c.out.month) << c.in.year << "-" << c.in.month << "-" << c.in.day;
        EXPECT_EQ(d.day, c.out.day) << c.in.year << "-" << c.in.month << "-" << c.in.day;
    }
}

TEST(AdjustDateTime, MovesTheClockAndTheDateOverMidnight) {
    struct Case {
        DateRecord date;
        int32_t hour, minute;
        double second;
        long correction;
        DateRecord out_date;
        int32_t out_hour, out_minute;
        double out_second;
    } cases[] = {
        {{2004, 6, 21}, 23, 59, 30.0, 60, {2004, 6, 22}, 0, 0, 30.0},
        {{2004, 6, 21}, 0, 0, 10.0, -7200, {2004, 6, 20}, 22, 0, 10.0},
        {{2004, 6, 21}, 12, 34, 56.9, 0, {2004, 6, 21}, 12, 34, 56.0},
        {{2004, 6, 21}, 9, 5, 7.0, -7200, {2004, 6, 21}, 7, 5, 7.0},
        {{2004, 3, 1}, 1, 0, 0.0, -7200, {2004, 2, 29}, 23, 0, 0.0},
        {{2004, 12, 31}, 23, 59, 59.0, 1, {2005, 1, 1}, 0, 0, 0.0},
        {{2005, 1, 1}, 0, 0, 0.0, -1, {2004, 12, 31}, 23, 59, 59.0},
        {{2004, 6, 21}, 12, 0, 0.0, 86399 - 43200, {2004, 6, 21}, 23, 59, 59.0},
    };
    for (const Case& c : cases) {
        DateRecord d = c.date;
        TimeRecord t{0.0, c.hour, c.minute, c.second};
        adjust_date_time(&d, &t, c.correction);
        std::string at =
            std::to_string(c.hour) + ":" + std::to_string(c.minute) + " " + std::to_string(c.correction);
        EXPECT_EQ(d.year, c.out_date.year) << at;
        EXPECT_EQ(d.month, c.out_date.month) << at;
        EXPECT_EQ(d.day, c.out_date.day) << at;
        EXPECT_EQ(t.hour, c.out_hour) << at;
        EXPECT_EQ(t.minute, c.out_minute) << at;
        EXPECT_EQ(t.second, c.out_second) << at;
    }
}

// 1 January 2000, 12:00:00 UT, 45 N on the Greenwich meridian: the sun a little
// east of south, declination about -23 degrees, zenith angle 68 to 69 degrees.
TEST(AzAndZen, NoonAtFortyFiveNorth) {
    DateRecord d{2000, 1, 1};
    TimeRecord t{0.0, 12, 0, 0.0};
    SolarGeometry g{};
    az_and_zen(&d, &t, 45.0, 0.0, &g);
    EXPECT_DOUBLE_EQ(t.day_fraction, 0.5);
    EXPECT_DOUBLE_EQ(g.julian_date, 2451545.0);
    EXPECT_GT(g.azimuth, 355.0);
    EXPECT_LT(g.azimuth, 360.0);
    EXPECT_NEAR(g.declination, -23.0, 0.1);
    EXPECT_GT(g.zenith, 68.0);
    EXPECT_LT(g.zenith, 69.0);
}

// Meeus, example 25.a: 1992 October 13.0, true longitude 199.90988 and mean
// obliquity 23.440230 degrees (published to 5 and 6 decimals). The geometric
// right ascension and declination follow from these two by the rotation to the
// equator, computed here.
TEST(AzAndZen, SolarCoordinatesOfAPublishedExample) {
    const double sun = 199.90988 * rad, eps = 23.440230 * rad;
    double ra = std::atan2(std::cos(eps) * std::sin(sun), std::cos(sun)) / rad;
    if (ra < 0) ra += 360.0;
    const double dec = std::asin(std::sin(eps) * std::sin(sun)) / rad;
    DateRecord d{1992, 10, 13};
    TimeRecord t{0.0, 0, 0, 0.0};
    SolarGeometry g{};
    az_and_zen(&d, &t, 0.0, 0.0, &g);
    EXPECT_DOUBLE_EQ(g.julian_date, 2448908.5);
    // Half a unit of the published fifth decimal, carried through the rotation.
    EXPECT_NEAR(g.right_ascension, ra, 2e-5);
    EXPECT_NEAR(g.declination, dec, 2e-5);
}

// The site's longitude is placed so that the sun stands at a chosen hour angle,
// using an independent sidereal time (IAU 1982); the azimuth and zenith angle
// must then be those of a plain rotation from the equator to the horizon. West
// longitude positive, azimuth from south through west.
TEST(AzAndZen, HourAngleToHorizonAgainstAnIndependentSiderealTime) {
    DateRecord d{2004, 6, 21};
    for (double lat : {45.0, -33.0, 10.0}) {
        for (double h : {0.0, 30.0, 90.0, 150.0, -60.0}) {
            TimeRecord t{0.0, 14, 30, 0.0};
            SolarGeometry g{};
            az_and_zen(&d, &t, lat, 0.0, &g);
            double lon = gmst_iau1982(g.julian_date) - g.right_ascension - h;
            az_and_zen(&d, &t, lat, lon, &g);
            double phi = lat * rad, dec = g.declination * rad, hr = h * rad;
            double south = std::sin(phi) * std::cos(dec) * std::cos(hr) - std::cos(phi) * std::sin(dec);
            double west = std::cos(dec) * std::sin(hr);
            double up = std::sin(phi) * std::sin(dec) + std::cos(phi) * std::cos(dec) * std::cos(hr);
            // The two sidereal times agree to about 1e-6 degrees over these years.
            EXPECT_LT(az_diff(g.azimuth, std::atan2(west, south) / rad), 1e-4) << lat << " " << h;
            EXPECT_NEAR(g.zenith, std::acos(up) / rad, 1e-4) << lat << " " << h;
            EXPECT_GE(g.azimuth, 0.0);
            EXPECT_LT(g.azimuth, 360.0);
        }
    }
}

TEST(RadOfEarth, RadiiOfCurvatureOfTheEllipsoid) {
    const double a = 6378.135, b = 6356.766;
    // Meridional and prime-vertical radii at 45 degrees in the eccentricity form.
    const double e2 = 1.0 - b * b / (a * a), s2 = 0.5;
    const double m45 = a * (1.0 - e2) / std::pow(1.0 - e2 * s2, 1.5);
    const double n45 = a / std::sqrt(1.0 - e2 * s2);
    struct Case {
        double lat, azimuth, radius;
    } cases[] = {
        {0, 0, b * b / a},  {0, 180, b * b / a}, {0, 90, a},          {0, 270, a},
        {90, 0, a * a / b}, {90, 45, a * a / b}, {90, 90, a * a / b}, {90, 200, a * a / b},
        {45, 0, m45},       {45, 180, m45},      {45, 90, n45},       {45, 270, n45},
    };
    for (const Case& c : cases) {
        SolarGeometry g{};
        g.azimuth = c.azimuth;
        rad_of_earth(c.lat, &g);
        // Rounding of a few operations on values near 6400 km.
        EXPECT_NEAR(g.earth_radius, c.radius, 1e-8) << c.lat << " " << c.azimuth;
    }
}
