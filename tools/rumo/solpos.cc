// Calendar and solar position routines of rumo: month lengths, date and time
// steps over midnight, the Julian Date, the sun's azimuth and zenith angle
// from Meeus's low-accuracy solar formulas, and the earth's radius towards the sun.
#include "solpos.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr double deg_to_rad = 0.017453292519943295;  // pi/180
constexpr double rad_to_deg = 1.0 / deg_to_rad;

constexpr double jd_j2000 = 2451545.0;        // Julian Date of J2000.0
constexpr double days_per_century = 36525.0;  // Julian century
constexpr double jd_gregorian = 2299160.5;    // 1582 October 15.0, the Gregorian reform

}  // namespace

// days_in_month
int32_t days_in_month(int32_t month, int32_t year) {
    switch (month) {
        case 1:
        case 3:
        case 5:
        case 7:
        case 8:
        case 10:
        case 12:
            return 31;
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        case 2:
            return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 29 : 28;
        default:
            std::fprintf(stderr, "Error:  Bad month number given:  %d\n", month);
            return -1;
    }
}

// adjust_date
// Notes: only one day's step is handled; with a bad month (-1 days) every day of
//        1 or more counts as past the month's end.
void adjust_date(DateRecord* date) {
    int32_t d = days_in_month(date->month, date->year);
    if (date->day < 1) {
        if (date->month == 1) {
            date->month = 12;
            date->year -= 1;
            date->day = 31;
        } else {
            date->month -= 1;
            date->day = days_in_month(date->month, date->year);
        }
    } else if (date->day > d) {
        if (date->month == 12) {
            date->month = 1;
            date->year += 1;
        } else {
            date->month += 1;
        }
        date->day = 1;
    }
}

// adjust_date_time
// Notes: at most one day is stepped, so the correction is expected within a day.
void adjust_date_time(DateRecord* date, TimeRecord* time, long correction) {
    double total = time->hour * 3600.0 + time->minute * 60.0 + time->second;
    long long s = static_cast<long long>(std::trunc(total)) + correction;
    if (s < 0) {
        date->day -= 1;
        adjust_date(date);
        s += 86400;
    } else if (s > 86399) {
        date->day += 1;
        adjust_date(date);
        s -= 86400;
    }
    time->hour = static_cast<int32_t>(s / 3600);
    time->minute = static_cast<int32_t>((s % 3600) / 60);
    time->second = static_cast<double>(s % 60);
}

// jul_date
// Notes: Meeus, Astronomical Algorithms, ch. 7, with truncation toward zero. The
//        factor 30.601 gives the same whole numbers as 30.6001 for months 3-14.
double jul_date(const DateRecord* date, const TimeRecord* time) {
    int32_t y = date->year;
    int32_t m = date->month;
    if (m <= 2) {
        y -= 1;
        m += 12;
    }
    int32_t a = y / 100;
    int32_t b = 2 - a + a / 4;
    double base =
        std::trunc(365.25 * (y + 4716)) + std::trunc(30.601 * (m + 1)) + date->day + time->day_fraction;
    double j = base + b - 1524.5;
    if (j <= jd_gregorian) j = base + 0 - 1524.5;
    return j;
}

// reduce
void reduce(double* angle) {
    double r = std::fmod(*angle, 360.0);
    if (r < 0) r += 360.0;
    *angle = r;
}

// mod
double mod(double x, int n) {
    double r = std::fmod(x, static_cast<double>(n));
    if (r < 0) r += n;
    return r;
}

// az_and_zen
// Notes: azimuth counted from south through west, as the hour angle is; the
//        zenith angle is geometric (no refraction).
void az_and_zen(const DateRecord* date, TimeRecord* time, double lat, double lon, SolarGeometry* geo) {
    time->day_fraction = (time->hour + (time->minute + time->second / 60.0) / 60.0) / 24.0;
    double jd = jul_date(date, time);
    geo->julian_date = jd;
    double t = (jd - jd_j2000) / days_per_century;

    double l0 = 280.46645 + 36000.76983 * t + 0.0003032 * t * t;  // mean longitude
    reduce(&l0);
    double m = 357.5291 + 35999.0503 * t - 0.0001559 * t * t - 0.00000048 * t * t * t;  // mean anomaly
    reduce(&m);
    double mr = m * deg_to_rad;
    double c = (1.9146 - 0.004817 * t - 0.000014 * t * t) * std::sin(mr) +
               (0.019993 - 0.000101 * t) * std::sin(2 * mr) +
               0.00029 * std::sin(3 * mr);  // equation of centre
    double sun = l0 + c;                    // true longitude
    reduce(&sun);
    double eps = 23.439291111 - 0.013004167 * t - 0.000000164 * t * t + 0.000000504 * t * t * t;  // obliquity

    double sr = sun * deg_to_rad;
    double er = eps * deg_to_rad;
    double ra = std::atan2(std::cos(er) * std::sin(sr), std::cos(sr)) * rad_to_deg;
    reduce(&ra);
    double dec = std::asin(std::sin(er) * std::sin(sr)) * rad_to_deg;
    geo->right_ascension = ra;
    geo->declination = dec;

    double theta0 = 280.46061837 + 360.98564736629 * (jd - jd_j2000) + 0.000387933 * t * t -
                    t * t * t / 38710000.0;  // Greenwich mean sidereal time
    reduce(&theta0);
    double h = theta0 - lon - ra;  // local hour angle
    reduce(&h);

    double hr = h * deg_to_rad;
    double phi = lat * deg_to_rad;
    double dr = dec * deg_to_rad;
    double az =
        std::atan2(std::sin(hr), std::cos(hr) * std::sin(phi) - std::tan(dr) * std::cos(phi)) * rad_to_deg;
    reduce(&az);
    geo->azimuth = az;
    geo->zenith =
        90.0 -
        std::asin(std::sin(phi) * std::sin(dr) + std::cos(phi) * std::cos(dr) * std::cos(hr)) * rad_to_deg;
}

// rad_of_earth
// Notes: R = 1 / (cos^2 aN / M + sin^2 aN / N) with aN the azimuth from north,
//        M = (ab)^2 / (P + Q)^1.5 and N = a^2 / (P + Q)^0.5, P = (a cos lat)^2,
//        Q = (b sin lat)^2.
void rad_of_earth(double lat, SolarGeometry* geo) {
    const double a = 6378.135;  // equatorial semi-axis, km
    const double b = 6356.766;  // polar semi-axis, km
    double phi = lat * deg_to_rad;
    double p = std::pow(a * std::cos(phi), 2);
    double q = std::pow(b * std::sin(phi), 2);
    double rm = (a * b) * (a * b) / std::pow(p + q, 1.5);
    double rn = a * a / std::pow(p + q, 0.5);
    double an = geo->azimuth + 180.0;
    if (an > 360.0) an -= 360.0;
    double ar = an * deg_to_rad;
    geo->earth_radius = 1.0 / (std::cos(ar) * std::cos(ar) / rm + std::sin(ar) * std::sin(ar) / rn);
}
