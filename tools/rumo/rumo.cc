// The OPUS-to-bnr converter: reads the run's inputs and the spectrometer
// file's parameter blocks, moves the measurement time to UT, computes the sun's
// position and the field of view, writes temp.bnr and the result listing.
#include "rumo.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "bnr.h"
#include "opus.h"
#include "readnum.h"
#include "runfile.h"
#include "solpos.h"

namespace {

const char* const err_name = "rumo.err";
const char* const out_name = "rumo.out";
const char* const inp_name = "rumo.inp";
const char* const bnr_name = "temp.bnr";

// Longest OPUS file name taken from rumo.inp; the %199s below must agree.
constexpr int name_len = 199;

// Largest clock correction, s: the date is stepped by at most one day.
constexpr long max_correction = 86400;

// A clock correction undoes the zone offset TIM names when it moves the time by
// that offset to within this many seconds: zone offsets come in steps of 15
// minutes, so a smaller difference is the clock's own error, not the zone.
constexpr long zone_tolerance = 900;

// Fewest points of a spectrum: the spacing divides by NPT - 1 and the log lists
// the first three and the last three of the NPT points written.
constexpr int32_t min_points = 3;

// Title buffer: room for the template with every number at its widest
// (a float64 printed with %.4lf takes at most 315 characters).
constexpr size_t title_size = 2048;

// What the run holds; released on every way out.
struct Run {
    ReplacedFile log;            // rumo.err
    ReplacedFile out;            // rumo.out
    ReplacedFile bnr;            // temp.bnr while it is written
    FILE* inp = nullptr;         // rumo.inp
    FILE* opus = nullptr;        // the OPUS file
    std::vector<float> y;        // the spectrum, L values
    std::string reason;          // the failure's message, for the line on the terminal
    std::string listing;         // the result listing, written to rumo.out at the end
    std::string stdout_listing;  // the same for standard output (line 7 with a leading blank)
};

// fail
// Purpose:  end the run from the main flow: log the message and keep it as the reason.
// Given:    format and values of the message (printf-style, as logged).
// Returned: the exit status 1; the listing then holds "-999".
__attribute__((format(printf, 2, 3))) int fail(Run* run, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (run->log.fp() != nullptr) std::fputs(text, run->log.fp());
    run->reason = text;
    while (!run->reason.empty() && run->reason.back() == '\n') run->reason.pop_back();
    return 1;
}

// block_fail
// Purpose:  log a block reader's message, release its list and end the run (status 1).
[[noreturn]] void block_fail(ParamBlock* list, FILE* log, const char* message) {
    std::fputs(message, log);
    param_block_done(list);
    rumo_stop(1, message);
}

// block_missing
// Purpose:  end the run on a block the directory does not hold: the reader's
//           message, then on the next line why (opus_directory_diagnosis: the
//           wrong byte order, or no OPUS file); the reason carries both.
[[noreturn]] void block_missing(ParamBlock* list, FILE* fp, FILE* log, int32_t type, const char* message) {
    const std::string why = opus_directory_diagnosis(fp, type);
    std::fputs(message, log);
    std::fprintf(log, "%s\n", why.c_str());
    param_block_done(list);
    std::string reason = message;
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    rumo_stop(1, reason + ". " + why);
}

// find_item
// Purpose:  look a parameter up and check its type, or end the run.
// Given:    list; name; type, the wanted item type; wrong_type, the message for another.
// Returned: the item. Notes: a missing parameter logs "Could not find <name> in block".
const ParamItem& find_item(ParamBlock* list, FILE* log, const char* name, int32_t type,
                           const char* wrong_type) {
    const ParamItem* item = nullptr;
    if (!param_block_find(*list, name, &item)) {
        std::string message = std::string("Could not find ") + name + " in block\n";
        block_fail(list, log, message.c_str());
    }
    if (item->type != type) block_fail(list, log, wrong_type);
    return *item;
}

// copy_short_text
// Purpose:  take an enumeration's text into a buffer of RUMO_TEXT_LEN + 1.
// Given:    item, an OPUS_ENUM item; notice, printed on standard output when cut.
// Returned: out, the whole text when the payload is at most 10 bytes, else its
//           first 9 characters.
void copy_short_text(const ParamItem& item, const char* notice, char* out) {
    if (2 * item.length > RUMO_TEXT_LEN) {
        std::snprintf(out, RUMO_TEXT_LEN + 1, "%.9s", item.text.c_str());
        std::fputs(notice, stdout);
    } else {
        std::snprintf(out, RUMO_TEXT_LEN + 1, "%s", item.text.c_str());
    }
}

// read_channel_params
// Purpose:  FXV, LXV, NPT, DAT and TIM of a single-channel or emission parameter block.
// Given:    type, the block code; reading and unreadable, its two messages.
// Returned: as read_SCHN_block.
int read_channel_params(FILE* fp, FILE* log, int32_t type, const char* reading, const char* unreadable,
                        double* first, double* last, int32_t* count, char* date, char* time,
                        std::string* tim_text) {
    ParamBlock list;
    std::fputs(reading, log);
    if (!param_block_init(&list, fp, log, type)) block_missing(&list, fp, log, type, unreadable);
    *first = find_item(&list, log, "FXV", OPUS_REAL64, "FXV not a REAL64").dval;
    *last = find_item(&list, log, "LXV", OPUS_REAL64, "LXV not a REAL64").dval;
    *count = find_item(&list, log, "NPT", OPUS_INT32, "NPT not a INT32").ival;
    std::snprintf(date, RUMO_DAT_LEN + 1, "%.10s",
                  find_item(&list, log, "DAT", OPUS_STRING, "DAT not string type").text.c_str());
    const ParamItem& tim = find_item(&list, log, "TIM", OPUS_STRING, "TIM not string type");
    std::snprintf(time, RUMO_TIM_LEN + 1, "%.9s", tim.text.c_str());
    if (tim_text != nullptr) *tim_text = tim.text;
    param_block_done(&list);
    return 1;
}

// read_input
// Purpose:  read one number of rumo.inp with its conversion, or log why not.
// Given:    format, as read_number; what, the value's name for the message.
// Returned: 1 when the value was converted, 0 otherwise (logged as the reason).
template <typename T>
int read_input(Run* run, const char* format, T* value, const char* what) {
    if (read_number(run->inp, format, value)) return 1;
    fail(run, "Cannot read %s from %s input file.\n", what, inp_name);
    return 0;
}

// parse_date_time
// Purpose:  DAT as day/month/year and TIM as hours:minutes:seconds.
// Returned: date and time records (the day fraction 0). 1, or 0 when either does
//           not convert or names no moment of the calendar (logged).
int parse_date_time(Run* run, const char* dat, const char* tim, DateRecord* date, TimeRecord* time) {
    int day, month, year, hour, minute;
    double second;
    if (std::sscanf(dat, "%d/%d/%d", &day, &month, &year) != 3 || month < 1 || month > 12 || day < 1 ||
        day > days_in_month(month, year)) {
        fail(run, "Cannot take day/month/year from DAT '%s'.\n", dat);
        return 0;
    }
    if (std::sscanf(tim, "%d:%d:%lf", &hour, &minute, &second) != 3 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || !(second >= 0 && second < 60)) {
        fail(run, "Cannot take hours:minutes:seconds from TIM '%s'.\n", tim);
        return 0;
    }
    *date = DateRecord{year, month, day};
    *time = TimeRecord{0.0, hour, minute, second};
    return 1;
}

// appendf
// Purpose:  append printf-formatted text to a string.
__attribute__((format(printf, 2, 3))) void appendf(std::string* s, const char* format, ...) {
    char text[title_size + 64];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    s->append(text);
}

// format_listing
// Purpose:  the ten-line result listing.
// Given:    leading_blank, line 7 starts with a blank (the form for standard output).
// Returned: the ten lines. Notes: angles in degrees, F in mrad, radius in km.
std::string format_listing(bool leading_blank, const SolarGeometry* geo, double resolution, double fov,
                           const char* apodization, double first, double last, const DateRecord* date,
                           const TimeRecord* time, const char* title) {
    std::string s;
    appendf(&s, "%09.4lf\n", geo->zenith);
    appendf(&s, "%09.4lf\n", 0.9 / resolution);
    appendf(&s, "%05.3lf\n", fov);
    appendf(&s, "%s\n", apodization);
    appendf(&s, "%0.lf\n", first);
    appendf(&s, "%0.lf\n", last);
    appendf(&s, leading_blank ? " %i %i %i %i %i %4.1lf\n" : "%i %i %i %i %i %4.1lf\n", date->year,
            date->month, date->day, time->hour, time->minute, time->second);
    appendf(&s, "%s\n", title);
    appendf(&s, "%010.4lf\n", geo->azimuth);
    appendf(&s, "%010.4lf\n", geo->earth_radius);
    return s;
}

// log_points
// Purpose:  log three points of the spectrum: position and value.
// Given:    first, spacing (cm-1); y; from, the index of the first of the three.
void log_points(FILE* log, double first, double spacing, const float* y, int32_t from) {
    for (int32_t i = from; i < from + 3; ++i)
        std::fprintf(log, "\t%11.6f %11.9e\n", first + i * spacing, static_cast<double>(y[i]));
}

// warn_zone
// Purpose:  warn when TIM names a time zone that the clock correction does not undo.
// Given:    tim, the whole TIM text; correction, s.
// Returned: the warning on the log and on the process's error stream, or nothing.
// Notes:    the computation is not changed: the correction stays the user's.
void warn_zone(Run* run, const std::string& tim, long correction) {
    long offset = 0;
    std::string label;
    if (!tim_zone_offset(tim, &offset, &label)) return;
    long left = correction + offset;
    if (left >= -zone_tolerance && left <= zone_tolerance) return;
    char text[512];
    std::snprintf(text, sizeof text,
                  "Warning: TIM '%.60s' is the time of zone %s, and the clock correction %ld s of %s "
                  "does not undo it: a correction of %ld s gives UT.\n",
                  tim.c_str(), label.c_str(), correction, inp_name, -offset);
    std::fputs(text, run->log.fp());
    std::fprintf(stderr, "rumo: %s", text);
}

// check_positive / check_finite
// Purpose:  refuse a parameter of the file that the title and listing cannot carry.
// Returned: 1 when the value is positive and finite (finite), 0 after logging.
int check_positive(Run* run, const char* what, double value) {
    if (std::isfinite(value) && value > 0.0) return 1;
    fail(run, "%s = %g: it must be a positive finite number.\n", what, value);
    return 0;
}
int check_finite(Run* run, const char* what, double value) {
    if (std::isfinite(value)) return 1;
    fail(run, "%s = %g: it must be a finite number.\n", what, value);
    return 0;
}

// rumo_run
// Purpose:  the converter's main flow, step by step, after the log and the
//           listing are open.
// Returned: the exit status. Notes: the block readers end the run by rumo_stop.
int rumo_run(Run* run) {
    FILE* log = run->log.fp();
    std::string why;
    if (!open_regular_input(&run->inp, inp_name, "r", &why)) {
        fail(run, "Cannot open %s input file.\n", inp_name);
        run->reason += " (" + why + ")";
        return 1;
    }

    // The OPUS file name: one word of at most name_len characters.
    char name[name_len + 1];
    static_assert(name_len == 199, "the %199s below is the name's length");
    if (std::fscanf(run->inp, "%199s", name) != 1)
        return fail(run, "Cannot read %s from %s input file.\n", "the OPUS file name", inp_name);
    int next = std::fgetc(run->inp);
    if (next != EOF && !std::isspace(next))
        return fail(run, "OPUS file name in %s is longer than %d characters.\n", inp_name, name_len);
    if (!opus_init(&run->opus, name, &why)) {
        fail(run, "Cannot open %s opus file.\n", name);
        run->reason += " (" + why + ")";
        return 1;
    }
    std::fprintf(log, "Opened %s opus file.\n", name);

    static_assert(number_width == 400, "the widths below are number_width");
    long correction;
    if (!read_input(run, " %n%400ld%n", &correction, "the UTC correction")) return 1;
    if (correction < -max_correction || correction > max_correction)
        return fail(run, "UTC correction must be in the range -%ld to %ld seconds.\n", max_correction,
                    max_correction);
    std::fprintf(log, "Using UTC correction %ld\n", correction);

    double lat, lon;
    if (!read_input(run, " %n%400lf%n", &lat, "the north latitude")) return 1;
    if (!(lat >= -90.0 && lat <= 90.0))
        return fail(run, "North latitude must be in the range -90 to 90 degrees.\n");
    std::fprintf(log, "Using north latitude %lf\n", lat);
    if (!read_input(run, " %n%400lf%n", &lon, "the west longitude")) return 1;
    if (!(lon >= -360.0 && lon <= 360.0))
        return fail(run, "West longitude must be in the range -360 to 360 degrees.\n");
    std::fprintf(log, "Using west longitude %lf\n", lon);

    int swap;
    if (!read_input(run, " %n%400i%n", &swap, "the SWAP flag")) return 1;
    if (swap == 1) {
        std::printf(" Swapping bytes of OPUS file...\n");
    } else if (swap == 0) {
        std::printf(" Not swapping bytes of OPUS file...\n");
    } else {
        return fail(run, "SWAP flag must be in the range 0 : 1\n");
    }
    SWAP = swap;
    std::fclose(run->inp);
    run->inp = nullptr;

    double resolution, duration, focal_length;
    char apodization[RUMO_TEXT_LEN + 1];
    float aperture;
    read_AQPAR_block(run->opus, log, &resolution);
    read_FTPAR_block(run->opus, log, apodization);
    read_PRCPAR_block(run->opus, log, &aperture);
    if (!read_INSTR_block(run->opus, log, &duration, &focal_length)) {
        run->reason = "Could not read a value for FOC from standard input.";
        return 1;
    }
    if (!check_positive(run, "RES", resolution) || !check_finite(run, "0.9 / RES", 0.9 / resolution) ||
        !check_positive(run, "Aperture (mm) of APT", static_cast<double>(aperture)) ||
        !check_positive(run, "FOC", focal_length) || !check_finite(run, "DUR", duration))
        return 1;

    // Field of view: aperture diameter over collimator focal length, both mm.
    double fov = static_cast<double>(aperture) / focal_length * 1000.0;
    if (!check_finite(run, "Field of view (mrad)", fov)) return 1;

    double first, last;
    int32_t npt;
    char dat[RUMO_DAT_LEN + 1], tim[RUMO_TIM_LEN + 1];
    std::string tim_text;
    read_SCHN_block(run->opus, log, &first, &last, &npt, dat, tim, &tim_text);
    if (!check_finite(run, "FXV", first) || !check_finite(run, "LXV", last)) return 1;

    DateRecord date;
    TimeRecord time;
    SolarGeometry geo;
    if (!parse_date_time(run, dat, tim, &date, &time)) return 1;
    warn_zone(run, tim_text, correction);
    adjust_date_time(&date, &time, correction);
    az_and_zen(&date, &time, lat, lon, &geo);
    rad_of_earth(lat, &geo);
    if (!check_finite(run, "Solar zenith angle", geo.zenith) ||
        !check_finite(run, "Solar azimuth", geo.azimuth) ||
        !check_finite(run, "Earth radius", geo.earth_radius))
        return 1;

    char title[title_size];
    if (!bnr_format_title(title, sizeof title, date.month, date.day, date.year, time.hour, time.minute,
                          time.second, geo.zenith, geo.azimuth, duration, resolution, apodization, fov))
        return fail(run, "Cannot format the title line.\n");
    std::fprintf(log, "title length =%d\n'%s'\n", static_cast<int>(std::strlen(title)), title);
    std::fprintf(log, "%lf to %lf  %d points\n", first, last, npt);

    double spacing;
    std::string refusal =
        rumo_read_spectrum(run->opus, log, stdout, bnr_name, &first, &last, npt, &spacing, &run->y);
    std::fclose(run->opus);
    run->opus = nullptr;
    if (!refusal.empty()) return fail(run, "%s", refusal.c_str());
    const float* y = run->y.data();

    std::fprintf(log, "Opening bnr file: %s\n", bnr_name);
    if (!bnr_write_init(&run->bnr, bnr_name)) return fail(run, "Cannot create %s bnr file.\n", bnr_name);
    const char* failed = nullptr;
    errno = 0;
    if (!bnr_write_header(run->bnr.fp(), title, first, last, spacing, npt))
        failed = "Cannot write header of %s bnr file.\n";
    else if (!bnr_write_data(run->bnr.fp(), y, npt) || !bnr_write_done(&run->bnr))
        failed = "Cannot write data of %s bnr file.\n";
    if (failed != nullptr) {
        int e = errno;
        fail(run, failed, bnr_name);
        if (e != 0) run->reason += std::string(" (") + std::strerror(e) + ")";
        return 1;
    }
    std::fprintf(log, "Closed bnr file: %s\n", bnr_name);
    run->y = std::vector<float>();

    run->listing =
        format_listing(false, &geo, resolution, fov, apodization, first, last, &date, &time, title);
    run->stdout_listing =
        format_listing(true, &geo, resolution, fov, apodization, first, last, &date, &time, title);
    return 0;
}

// write_listing
// Purpose:  write rumo.out: the listing after a success, "-999" after a failure.
// Given:    status, the run's status so far.
// Returned: the status, 1 when rumo.out could not be written (logged).
int write_listing(Run* run, int status) {
    const std::string& text = status == 0 ? run->listing : std::string("-999\n");
    if (!run->out.open(out_name) || std::fputs(text.c_str(), run->out.fp()) == EOF || !run->out.commit()) {
        int e = errno;
        run->out.discard();
        if (run->log.fp() != nullptr) std::fprintf(run->log.fp(), "Cannot write %s output file.\n", out_name);
        run->reason = std::string("Cannot write ") + out_name + " output file. (" + std::strerror(e) + ")";
        return 1;
    }
    return status;
}

}  // namespace

// rumo_read_spectrum
// Notes: the messages are those of rumo's log, each with its line end.
std::string rumo_read_spectrum(FILE* fp, FILE* log, FILE* notes, const char* output, double* first,
                               double* last, int32_t npt, double* spacing, std::vector<float>* y) {
    char text[512];
    for (auto [what, value] : {std::pair<const char*, double>{"FXV", *first}, {"LXV", *last}}) {
        if (!std::isfinite(value)) {
            std::snprintf(text, sizeof text, "%s = %g: it must be a finite number.\n", what, value);
            return text;
        }
    }
    if (npt < min_points) {
        std::snprintf(text, sizeof text, "NPT = %d: a spectrum needs at least %d points.\n", npt, min_points);
        return text;
    }
    double step = (*last - *first) / (npt - 1);
    if (step < 0) step = (*first - *last) / (npt - 1);
    if (!std::isfinite(step)) {
        std::snprintf(text, sizeof text, "%s = %g: it must be a finite number.\n",
                      "Spacing (LXV - FXV) / (NPT - 1)", step);
        return text;
    }
    std::fprintf(log, "Calculated spacing = %lf\n", step);

    std::fprintf(log, "Reading Single Channel data block.\n");
    int32_t nvalues, offset;
    if (!opus_searchdir(fp, log, block_schn_data, &nvalues, &offset))
        return "Cannot find Single Channel data block.\n";
    if (npt > nvalues) {
        std::snprintf(text, sizeof text, "NPT = %d exceeds the %d values of the Single Channel data block.\n",
                      npt, nvalues);
        return text;
    }
    try {
        y->assign(static_cast<size_t>(nvalues), 0.0f);
    } catch (const std::bad_alloc&) {
        return "Could not allocate array for y data.\n";
    }
    if (!opus_read_floatdata(fp, nvalues, offset, y->data())) return "Cannot read data.\n";

    // The bnr file holds the NPT points from the lower position up; a data block
    // may carry padding words past NPT, which are not part of the spectrum.
    float* v = y->data();
    if (*last < *first) {
        std::fprintf(log, "Reversing order of data.\n");
        std::fprintf(notes, "top,bot = %f %f\n", static_cast<double>(v[0]), static_cast<double>(v[npt - 1]));
        for (int32_t i = 0, j = npt - 1; i < j; ++i, --j) {
            float t = v[i];
            v[i] = v[j];
            v[j] = t;
        }
        double t = *first;
        *first = *last;
        *last = t;
    }
    std::fprintf(log, "\tFirst Data points\n");
    log_points(log, *first, step, v, 0);
    std::fprintf(log, "\n\tLast Data points\n");
    log_points(log, *first, step, v, npt - 3);
    for (int32_t i = 0; i < npt; ++i) {
        if (!std::isfinite(v[i])) {
            std::snprintf(text, sizeof text,
                          "Point %d (%.6f cm-1) of the spectrum is not finite (%f)%s%s%s.\n", i + 1,
                          *first + i * step, static_cast<double>(v[i]), output ? "; " : "",
                          output ? output : "", output ? " is not written" : "");
            return text;
        }
    }
    *spacing = step;
    return std::string();
}

// read_AQPAR_block
int read_AQPAR_block(FILE* fp, FILE* log, double* resolution) {
    ParamBlock list;
    std::fputs("Reading Acquisition Parameter block\n", log);
    if (!param_block_init(&list, fp, log, block_aqpar))
        block_missing(&list, fp, log, block_aqpar, "Could not read AQPAR block\n");
    *resolution = find_item(&list, log, "RES", OPUS_REAL64, "RES not real64 type").dval;
    param_block_done(&list);
    return 1;
}

// read_FTPAR_block
int read_FTPAR_block(FILE* fp, FILE* log, char* apodization) {
    ParamBlock list;
    std::fputs("Reading FT Parameter block\n", log);
    if (!param_block_init(&list, fp, log, block_ftpar))
        block_missing(&list, fp, log, block_ftpar, "Could not read FTPAR block\n");
    copy_short_text(find_item(&list, log, "APF", OPUS_ENUM, "APF not enumeration type"),
                    "APODIZATION CODE TRUNCATED\n", apodization);
    param_block_done(&list);
    return 1;
}

// read_PRCPAR_block
// Notes: the text is parsed as "%f %s"; a text that yields no unit word counts as
//        a wrong unit.
int read_PRCPAR_block(FILE* fp, FILE* log, float* aperture) {
    ParamBlock list;
    char text[RUMO_TEXT_LEN + 1];
    char unit[RUMO_TEXT_LEN + 1] = "";
    static_assert(RUMO_TEXT_LEN == 10, "the %10s below is the text's length");
    std::fputs("Reading Optic Parameter block\n", log);
    if (!param_block_init(&list, fp, log, block_prcpar))
        block_missing(&list, fp, log, block_prcpar, "Could not read PRCPAR block\n");
    copy_short_text(find_item(&list, log, "APT", OPUS_ENUM, "APT not enumeration type"),
                    "APERATURE FIELD TRUNCATED\n", text);
    float value = 0.0f;
    if (std::sscanf(text, "%f %10s", &value, unit) != 2) unit[0] = '\0';
    if (std::strcmp(unit, "mm") != 0) {
        std::printf("Found '%s' units on aperature\n", unit);
        std::printf("Unexpected units on aperature\n");
        param_block_done(&list);
        rumo_stop(1, std::string("Unexpected units on aperature: found '") + unit + "'");
    }
    *aperture = value;
    param_block_done(&list);
    return 1;
}

// read_INSTR_block
// Notes: a DUR of another type is logged and taken as 0.0, as if absent. The
//        answer to the FOC prompt is read as one number of at most number_width
//        characters.
int read_INSTR_block(FILE* fp, FILE* log, double* duration, double* focal_length) {
    ParamBlock list;
    const ParamItem* item = nullptr;
    std::fputs("Reading INSTR block\n", log);
    if (!param_block_init(&list, fp, log, block_instr))
        block_missing(&list, fp, log, block_instr, "Could not read INSTR block\n");
    if (!param_block_find(list, "DUR", &item)) {
        std::fputs("Could not find DUR in block\n", log);
        std::fputs("  Setting DUR=0.0...\n", log);
        *duration = 0.0;
    } else if (item->type != OPUS_REAL64) {
        std::fputs("DUR not real64 type", log);
        *duration = 0.0;
    } else {
        *duration = item->dval;
    }
    if (!param_block_find(list, "FOC", &item)) {
        std::fputs("Could not find FOC in block\n", log);
        std::printf("  Enter a value for FOC (220 or 418) : ");
        std::fflush(stdout);
        static_assert(number_width == 400, "the width below is number_width");
        if (!read_number(stdin, " %n%400lf%n", focal_length)) {
            std::fputs("Could not read a value for FOC from standard input.\n", log);
            param_block_done(&list);
            return 0;
        }
    } else if (item->type != OPUS_REAL64) {
        block_fail(&list, log, "FOC not real64 type");
    } else {
        *focal_length = item->dval;
    }
    param_block_done(&list);
    return 1;
}

// read_SCHN_block
int read_SCHN_block(FILE* fp, FILE* log, double* first, double* last, int32_t* count, char* date, char* time,
                    std::string* tim_text) {
    return read_channel_params(fp, log, block_schn, "Reading Single Channel Param block\n",
                               "Could not read Single Channel param block\n", first, last, count, date, time,
                               tim_text);
}

// read_EMIS_block
int read_EMIS_block(FILE* fp, FILE* log, double* first, double* last, int32_t* count, char* date, char* time,
                    std::string* tim_text) {
    return read_channel_params(fp, log, block_emis, "Reading Emission Param block\n",
                               "Could not read Emission param block\n", first, last, count, date, time,
                               tim_text);
}

// read_PHAS_block
int read_PHAS_block(FILE* fp, FILE* log, char* date, char* time) {
    ParamBlock list;
    std::fputs("Reading Phase Param block\n", log);
    if (!param_block_init(&list, fp, log, block_phas))
        block_missing(&list, fp, log, block_phas, "Could not read phase param block\n");
    std::snprintf(date, RUMO_DAT_LEN + 1, "%.10s",
                  find_item(&list, log, "DAT", OPUS_STRING, "DAT not string type").text.c_str());
    std::snprintf(time, RUMO_TIM_LEN + 1, "%.9s",
                  find_item(&list, log, "TIM", OPUS_STRING, "TIM not string type").text.c_str());
    param_block_done(&list);
    return 1;
}

// tim_zone_offset
// Notes: the label is "(GMT" or "(UTC", a sign, the hours and optionally the
//        minutes (":30" or "30"), then ")"; hours up to 14, minutes up to 59.
int tim_zone_offset(const std::string& tim, long* offset, std::string* label) {
    for (const char* zone : {"(GMT", "(UTC"}) {
        size_t at = tim.find(zone);
        if (at == std::string::npos) continue;
        const char* p = tim.c_str() + at + 4;
        if (*p != '+' && *p != '-') continue;
        const long sign = *p == '-' ? -1 : 1;
        ++p;
        long hours = 0, minutes = 0;
        int digits = 0;
        while (std::isdigit(static_cast<unsigned char>(*p)) && digits < 2)
            hours = 10 * hours + (*p++ - '0'), ++digits;
        if (digits == 0) continue;
        if (*p == ':') ++p;
        digits = 0;
        while (std::isdigit(static_cast<unsigned char>(*p)) && digits < 2)
            minutes = 10 * minutes + (*p++ - '0'), ++digits;
        if (*p != ')' || hours > 14 || minutes > 59) continue;
        *offset = sign * (hours * 3600 + minutes * 60);
        *label = tim.substr(at + 1, static_cast<size_t>(p - (tim.c_str() + at + 1)));
        return 1;
    }
    return 0;
}

// rumo_main
// Notes: the log and the listing are written under temporary names and renamed
//        into place at the end, the listing holding "-999" after any failure;
//        whatever way the run ends, the files it holds are closed here, and no
//        exception leaves. A failure also writes one line on the process's error
//        stream: the program, the reason and the log to read.
int rumo_main() {
    Run run;
    if (!run.log.open(err_name)) {
        std::fprintf(stderr, "rumo: cannot create %s: %s\n", err_name, std::strerror(errno));
        return 1;
    }
    if (!run.out.open(out_name)) {
        int e = errno;
        std::fprintf(run.log.fp(), "Cannot open %s output file.\n", out_name);
        run.reason = std::string("Cannot open ") + out_name + " output file. (" + std::strerror(e) + ")";
        if (!run.log.commit())
            std::fprintf(stderr, "rumo: %s; cannot write %s either: %s\n", run.reason.c_str(), err_name,
                         std::strerror(errno));
        else
            std::fprintf(stderr, "rumo: %s (see %s)\n", run.reason.c_str(), err_name);
        return 1;
    }
    run.out.discard();  // the name could be created; the listing is written at the end

    int status = 1;
    try {
        status = rumo_run(&run);
    } catch (const RumoStop& stop) {
        status = stop.status;
        run.reason = stop.reason;
    } catch (const std::bad_alloc&) {
        fail(&run, "Out of memory.\n");
    } catch (const std::exception& e) {
        fail(&run, "Unexpected failure: %s.\n", e.what());
    }
    if (run.inp != nullptr) std::fclose(run.inp);
    if (run.opus != nullptr) std::fclose(run.opus);
    run.inp = run.opus = nullptr;
    run.bnr.discard();
    run.y = std::vector<float>();

    status = write_listing(&run, status);
    if (!run.log.commit()) {
        const char* why = std::strerror(errno);
        if (status != 0)
            std::fprintf(stderr, "rumo: %s; cannot write %s either: %s\n", run.reason.c_str(), err_name, why);
        else
            std::fprintf(stderr, "rumo: cannot write %s: %s\n", err_name, why);
        // The listing must not report a success whose log is lost.
        if (status == 0) write_listing(&run, 1);
        return 1;
    }
    if (status == 0) {
        std::fputs(run.stdout_listing.c_str(), stdout);
    } else {
        std::fprintf(stderr, "rumo: %s (see %s)\n", run.reason.c_str(), err_name);
    }
    return status;
}
