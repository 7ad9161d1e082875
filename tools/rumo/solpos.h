// Calendar arithmetic and the sun's position for rumo: stepping a date and
// time of day by a clock correction, the Julian Date, the sun's equatorial
// coordinates (low-accuracy solar formulas), its azimuth and zenith angle for
// a site, and the earth's radius of curvature towards the sun.
#pragma once

#include <cstdint>

// A calendar date.
struct DateRecord {
    int32_t year;   // four-digit year
    int32_t month;  // 1-12
    int32_t day;    // day of the month, 1-based
};

// A time of day.
struct TimeRecord {
    double day_fraction;  // fraction of the day, 0 <= f < 1; written by az_and_zen
    int32_t hour;         // 0-23
    int32_t minute;       // 0-59
    double second;        // 0 <= s < 60, s; a whole number after adjust_date_time
};

// Where the sun stands for a site and moment.
struct SolarGeometry {
    double julian_date;      // Julian Date of the moment, days
    double right_ascension;  // sun's right ascension, degrees in [0, 360)
    double declination;      // sun's declination, degrees
    double azimuth;          // degrees in [0, 360) from south through west (0 S, 90 W, 180 N, 270 E)
    double zenith;           // 90 minus the sun's geometric altitude, degrees; no refraction
    double earth_radius;     // earth's radius of curvature towards the sun, km
};

// days_in_month
// Purpose:  number of days of a month.
// Given:    month, 1-12; year, four-digit (Gregorian leap rule).
// Returned: the number of days, or -1 (with a log line) for a month outside 1-12.
int32_t days_in_month(int32_t month, int32_t year);

// adjust_date
// Purpose:  bring a day of 0, or one past the month's last day, back into the calendar.
// Given/Returned: date, stepped by at most one day across a month or year end.
void adjust_date(DateRecord* date);

// adjust_date_time
// Purpose:  add a clock correction to a time of day, moving the date over midnight.
// Given:    date, time; correction, whole seconds (may be negative, within one day).
// Returned: date and time moved; the second is a whole number (any fraction is lost).
void adjust_date_time(DateRecord* date, TimeRecord* time, long correction);

// jul_date
// Purpose:  Julian Date of a date plus the time record's day fraction.
// Returned: the Julian Date, days.
// Notes:    Meeus's calendar formula with the factor 30.601; on or before
//           JD 2299160.5 the Julian calendar applies (the Gregorian term B is 0).
double jul_date(const DateRecord* date, const TimeRecord* time);

// reduce
// Purpose:  bring an angle into [0, 360). Given/Returned: *angle, degrees.
void reduce(double* angle);

// mod
// Purpose:  x less the whole multiples of n that bring it into [0, n).
double mod(double x, int n);

// az_and_zen
// Purpose:  the sun's position for a site and moment.
// Given:    date; time (UT); lat, north latitude, degrees; lon, west longitude, degrees.
// Returned: time->day_fraction; geo's Julian date, right ascension, declination,
//           azimuth and zenith angle.
// Notes:    mean longitude, mean anomaly and equation of centre, mean obliquity and
//           Greenwich mean sidereal time of Meeus (Astronomical Algorithms, ch. 12 and
//           25); the true longitude and mean obliquity enter without nutation or
//           aberration.
void az_and_zen(const DateRecord* date, TimeRecord* time, double lat, double lon, SolarGeometry* geo);

// rad_of_earth
// Purpose:  radius of curvature of the earth ellipsoid in the vertical plane towards the sun.
// Given:    lat, north latitude, degrees; geo->azimuth, degrees from south.
// Returned: geo->earth_radius, km.
// Notes:    semi-axes 6378.135 and 6356.766 km; Euler's formula from the meridional
//           and prime-vertical radii of curvature.
void rad_of_earth(double lat, SolarGeometry* geo);
