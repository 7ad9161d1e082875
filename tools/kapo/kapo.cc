// kapo, the co-adder: reads the bnr files listed in "kapo.i", averages their
// spectra point by point in single precision together with the zenith angle,
// azimuth and time of day of their titles, sums their durations, and writes
// "temp.bnr" with a new title and the nine-line listing "kapo.out".
#include "kapo.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "bnr.h"
#include "readnum.h"
#include "runfile.h"
#include "solpos.h"

namespace {

constexpr const char* input_name = "kapo.i";      // the run's inputs
constexpr const char* log_name = "kapo.err";      // error and progress log
constexpr const char* listing_name = "kapo.out";  // result listing
constexpr const char* result_name = "temp.bnr";   // the averaged spectrum

// Longest bnr file name taken from "kapo.i"; the name is read one character
// wider so that a longer one is seen and refused instead of split in two.
constexpr int name_len = 111;

// A turn of the azimuth circle, degrees, and of the day, s.
constexpr double azimuth_turn = 360.0;
constexpr long day_turn = 86400;

// Room for a formatted title: every numeric field of an 80-character title
// may print as several hundred digits, so the new title can far exceed 80.
constexpr int new_title_size = 4096;

// Everything one run holds. The header values and title fields are overwritten
// by every file read, so after the loop they are the last file's.
struct KapoRun {
    ReplacedFile log;        // "kapo.err"
    ReplacedFile out;        // "kapo.out"
    ReplacedFile result;     // "temp.bnr" while it is written
    FILE* input = nullptr;   // "kapo.i", open while the files are read
    FILE* bnr = nullptr;     // the bnr file being read
    std::vector<float> sum;  // point-by-point sum, then mean; npt elements, index 0-based
    std::vector<float> buf;  // values of the file being read; npt elements, index 0-based
    int32_t npt = 0;         // point count of the first file, the length of both arrays
    int nfiles = 0;          // n, the number of files to average
    std::string reason;      // the failure's message, for the line on the terminal
    std::string listing;     // the result listing, written to "kapo.out" at the end

    double zen_sum = 0.0;  // sum of zenith angles, degrees
    double azm_sum = 0.0;  // sum of azimuths moved to within half a turn of the first, degrees
    double dur_sum = 0.0;  // sum of durations, s
    long sec_sum = 0;      // sum of times of day moved to within half a day of the first, s

    // The first file's values the others are compared with or taken relative to.
    char first_name[name_len + 2] = "";  // its name
    double first_first = 0.0;            // its first spectral position, cm-1
    double first_last = 0.0;             // its last spectral position, cm-1
    double first_spacing = 0.0;          // its spacing, cm-1
    double first_azimuth = 0.0;          // its azimuth, degrees
    long first_secs = 0;                 // its time of day, s
    bool moved = false;                  // an azimuth or time was moved by a whole turn
    long last_turns = 0;                 // whole days the last file's time was moved by

    char name[name_len + 2] = "";          // name of the file being read
    char title[BNR_TITLE_LEN + 1] = "";    // title of the file being read
    double first = 0.0, last = 0.0;        // spectral positions of first and last point, cm-1
    double spacing = 0.0;                  // point spacing, cm-1
    int32_t count = 0;                     // point count of the file being read
    int month = 0, day = 0, year = 0;      // date of the title
    int hour = 0, minute = 0, second = 0;  // time of day of the title, UT
    double zenith = 0.0, azimuth = 0.0;    // angles of the title, degrees
    double duration = 0.0;                 // duration of the title, s
    double resolution = 0.0;               // resolution of the title, cm-1
    char apod[BNR_APOD_LEN + 1] = "";      // apodization text of the title
    double fov = 0.0;                      // field of view of the title, mrad
};

// fail
// Purpose:  log a failure's message and keep it as the run's reason.
// Given:    format and values of the message (printf-style, as logged, no line end).
// Returned: 0, for the routines to return.
__attribute__((format(printf, 2, 3))) int fail(KapoRun* run, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (run->log.fp() != nullptr) std::fprintf(run->log.fp(), "%s\n", text);
    run->reason = text;
    return 0;
}

// kapo_read_head
// Purpose:  open "kapo.i" and read the site and the number of files.
// Given:    run, fresh. Returned: run->input open, run->nfiles; 1, or 0 after logging.
// Notes:    the latitude and longitude are logged only. A count below 1 leaves
//           nothing to average and is refused here. "kapo.i" must be a regular file.
int kapo_read_head(KapoRun* run) {
    FILE* log = run->log.fp();
    std::string why;
    if (!open_regular_input(&run->input, input_name, "r", &why)) {
        fail(run, "Cannot open %s input file.", input_name);
        run->reason += " (" + why + ")";
        return 0;
    }
    static_assert(number_width == 400, "the widths below are number_width");
    double n_lat = 0.0, w_lon = 0.0;
    if (!read_number(run->input, " %n%400lf%n", &n_lat))
        return fail(run, "Cannot read the north latitude from %s input file.", input_name);
    std::fprintf(log, "n_lat: %lf\n", n_lat);
    if (!read_number(run->input, " %n%400lf%n", &w_lon))
        return fail(run, "Cannot read the west longitude from %s input file.", input_name);
    std::fprintf(log, "w_lon: %lf\n", w_lon);
    if (!read_number(run->input, " %n%400i%n", &run->nfiles))
        return fail(run, "Cannot read the number of files from %s input file.", input_name);
    std::fprintf(log, "Number of files to process: %i\n", run->nfiles);
    if (run->nfiles < 1)
        return fail(run, "Number of files to process must be at least 1 in %s input file.", input_name);
    return 1;
}

// kapo_open_file
// Purpose:  read the name of file i from "kapo.i", open the file and read its header.
// Given:    run with the input open; i, the file's number (1-based).
// Returned: run->name, run->bnr open after the header, run->title, the header values.
//           1, or 0 after logging.
// Notes:    only a regular file is opened (a FIFO is refused without waiting on it).
//           The header's count must match the file's real size, and the length
//           markers the records' lengths, before the count sizes or reads anything;
//           this also turns away files that are not bnr files.
int kapo_open_file(KapoRun* run, int i) {
    FILE* log = run->log.fp();
    static_assert(name_len == 111, "the %112s width below is one more than the name length");
    if (std::fscanf(run->input, "%112s", run->name) != 1)
        return fail(run, "Cannot read the name of file %i from %s input file.", i, input_name);
    if (std::strlen(run->name) > static_cast<size_t>(name_len))
        return fail(run, "Name of file %i in %s input file is longer than %i characters.", i, input_name,
                    name_len);
    std::fprintf(log, "File %i : %.111s\n", i, run->name);
    std::string why;
    if (!open_regular_input(&run->bnr, run->name, "rb", &why)) {
        fail(run, "Cannot open %.111s input file.", run->name);
        run->reason += " (" + why + ")";
        return 0;
    }
    const int head =
        bnr_read_header(run->bnr, run->title, &run->first, &run->last, &run->spacing, &run->count);
    if (head)
        std::fprintf(log, "Title length=%i\n%.80s\n", static_cast<int>(std::strlen(run->title)), run->title);
    const std::string refusal = bnr_refusal(run->bnr, run->name, head, run->count);
    if (!refusal.empty()) return fail(run, "%s.", refusal.c_str());
    if (run->count == 0) return fail(run, "%.111s bnr file holds no points.", run->name);
    if (!std::isfinite(run->first) || !std::isfinite(run->last) || !std::isfinite(run->spacing))
        return fail(run, "Axis of %.111s bnr file is not finite (first %g, last %g, spacing %g cm-1).",
                    run->name, run->first, run->last, run->spacing);
    return 1;
}

// kapo_size_arrays
// Purpose:  allocate and zero the sum array and the read buffer for the first file,
//           or check that a later file has the first file's point count and axis.
// Given:    run after kapo_open_file; i, the file's number (1-based).
// Returned: run->sum, run->buf, run->npt and the first file's axis for file 1. 1, or
//           0 after logging.
// Notes:    a later file's first and last positions must equal the first file's
//           to within a thousandth of the first file's spacing.
int kapo_size_arrays(KapoRun* run, int i) {
    if (i > 1) {
        if (run->count != run->npt)
            return fail(run, "Point count %i of %.111s bnr file differs from the first file's %i.",
                        static_cast<int>(run->count), run->name, static_cast<int>(run->npt));
        const double tolerance = 0.001 * std::fabs(run->first_spacing);
        if (!(std::fabs(run->first - run->first_first) <= tolerance) ||
            !(std::fabs(run->last - run->first_last) <= tolerance))
            return fail(run,
                        "Axis of %.111s bnr file (%.6f to %.6f cm-1) differs from the axis of the first file "
                        "%.111s (%.6f to %.6f cm-1) by more than a thousandth of its spacing.",
                        run->name, run->first, run->last, run->first_name, run->first_first, run->first_last);
        return 1;
    }
    run->npt = run->count;
    std::snprintf(run->first_name, sizeof run->first_name, "%s", run->name);
    run->first_first = run->first;
    run->first_last = run->last;
    run->first_spacing = run->spacing;
    try {
        run->sum.assign(static_cast<size_t>(run->npt), 0.0f);
        run->buf.assign(static_cast<size_t>(run->npt), 0.0f);
    } catch (const std::bad_alloc&) {
        return fail(run, "Could not allocate array for y data.");
    }
    run->zen_sum = run->azm_sum = run->dur_sum = 0.0;
    run->sec_sum = 0;
    return 1;
}

// floor_div
// Purpose:  a divided by b (b > 0), rounded down.
long floor_div(long a, long b) {
    long q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// kapo_add_file
// Purpose:  parse the title of the open file, read its values and add them all to the sums.
// Given:    run after kapo_size_arrays; i, the file's number (1-based).
// Returned: the title fields in run, the sums increased; the file closed. 1, or 0 after logging.
// Notes:    a title must parse in full, with an hour of 0 to 23, and the data record
//           must be read whole before anything is added, so no half-read file enters
//           the mean. The time of day is t = (hour 60 + minute) 60 + second, whole
//           seconds. Each azimuth and time after the first is taken relative to the
//           first file's and moved by whole turns (360 degrees, 86 400 s) when it lies
//           more than half a turn from it, so a mean across south or across midnight
//           stays between its values; one that lies within half a turn is added as
//           it is.
int kapo_add_file(KapoRun* run, int i) {
    FILE* log = run->log.fp();
    if (!bnr_parse_title(run->title, &run->month, &run->day, &run->year, &run->hour, &run->minute,
                         &run->second, &run->zenith, &run->azimuth, &run->duration, &run->resolution,
                         run->apod, &run->fov))
        return fail(run, "Title of %.111s bnr file does not follow the title template.", run->name);
    if (run->hour < 0 || run->hour > 23)
        return fail(run, "Title of %.111s bnr file has the hour %d; a time of day has the hours 0 to 23.",
                    run->name, run->hour);
    long t = (static_cast<long>(run->hour) * 60 + run->minute) * 60 + run->second;
    std::fprintf(log, "scanned hh=%d, mm=%d, ss=%d, secs=%ld\n", run->hour, run->minute, run->second, t);
    std::fprintf(log, "scanned zen=%lf, dur=%lf\n", run->zenith, run->duration);
    int ok = bnr_read_data(run->bnr, run->buf.data(), run->count);
    std::fclose(run->bnr);
    run->bnr = nullptr;
    if (!ok) return fail(run, "Cannot read data of %.111s bnr file.", run->name);

    double azimuth = run->azimuth;
    long turns = 0;
    if (i == 1) {
        run->first_azimuth = azimuth;
        run->first_secs = t;
    } else {
        const double da = azimuth - run->first_azimuth;
        if (std::fabs(da) > 0.5 * azimuth_turn) {
            azimuth -= std::round(da / azimuth_turn) * azimuth_turn;
            run->moved = true;
        }
        const long dt = t - run->first_secs;
        if (dt > day_turn / 2 || dt < -day_turn / 2) {
            turns = floor_div(dt + day_turn / 2, day_turn);
            t -= turns * day_turn;
            run->moved = true;
        }
    }
    long sec_sum = 0;
    if (__builtin_add_overflow(run->sec_sum, t, &sec_sum))
        return fail(run, "Time of day of %.111s bnr file overflows the sum of times.", run->name);
    float* sum = run->sum.data();
    const float* buf = run->buf.data();
    for (int32_t k = 0; k < run->count; ++k) sum[k] += buf[k];
    run->sec_sum = sec_sum;
    run->last_turns = turns;
    run->dur_sum += run->duration;
    run->zen_sum += run->zenith;
    run->azm_sum += azimuth;
    return 1;
}

// kapo_write_result
// Purpose:  divide the sums by n, write "temp.bnr" with the new title and form the listing.
// Given:    run after all files were added.
// Returned: run->listing; 1, or 0 after logging.
// Notes:    the spectrum is divided in single precision; the zenith angle is the
//           plain mean, the time the integer mean with the fraction of a second
//           dropped. When no azimuth or time had to be moved by a turn these are
//           the plain means of the titles' values; otherwise the means of the moved
//           values are brought back into [0, 360) and [0, 86 400 s) and the date is
//           that of the mean instant: the last file's, moved by a day when the mean
//           and the last file lie on different sides of midnight. Resolution,
//           apodization, field of view and the axis are the last file's; the
//           duration is the sum. No value that is not finite is written.
int kapo_write_result(KapoRun* run) {
    FILE* log = run->log.fp();
    const int n = run->nfiles;
    const float nf = static_cast<float>(n);
    for (int32_t k = 0; k < run->count; ++k) run->sum[k] = run->sum[k] / nf;
    const double zen = run->zen_sum / n;
    double azm = run->azm_sum / n;
    long secs = run->sec_sum / n;
    DateRecord date{run->year, run->month, run->day};
    if (run->moved) {
        azm = std::fmod(azm, azimuth_turn);
        if (azm < 0.0) azm += azimuth_turn;
        if (azm >= azimuth_turn) azm = 0.0;
        // The mean instant counted from the start of the last file's day (the last
        // file's time was moved by last_turns days), its fraction of a second
        // dropped towards the earlier instant.
        const long from_last_day = floor_div(run->sec_sum, n) + run->last_turns * day_turn;
        const long days = floor_div(from_last_day, day_turn);
        secs = from_last_day - days * day_turn;
        if (days != 0) {
            if (date.month < 1 || date.month > 12 || date.day < 1 ||
                date.day > days_in_month(date.month, date.year))
                return fail(
                    run,
                    "Date %02d/%02d/%04d of the title of %.111s bnr file is no calendar date; the mean "
                    "time lies on the day %s it.",
                    date.month, date.day, date.year, run->name, days < 0 ? "before" : "after");
            date.day += static_cast<int32_t>(days);
            adjust_date(&date);
        }
    }
    std::fprintf(log, "average: zen=%lf, azm=%lf, secs=%ld\n", zen, azm, secs);

    const int hour = static_cast<int>(secs / 3600);
    const int minute = static_cast<int>((secs - 3600L * hour) / 60);
    const double second = static_cast<double>(secs - 60L * (60L * hour + minute));

    for (int32_t k = 0; k < run->count; ++k)
        if (!std::isfinite(run->sum[k]))
            return fail(run,
                        "Mean of point %d (%.6f cm-1) is not finite (%f): an input value is not finite or "
                        "the sum overflows; %s is not written.",
                        k + 1, run->first + k * run->spacing, static_cast<double>(run->sum[k]), result_name);
    if (!std::isfinite(zen) || !std::isfinite(azm) || !std::isfinite(run->dur_sum) ||
        !std::isfinite(run->resolution) || !std::isfinite(0.9 / run->resolution) || !std::isfinite(run->fov))
        return fail(run,
                    "A value of the new title is not finite (zenith %g, azimuth %g, duration %g, "
                    "resolution %g, field of view %g); %s is not written.",
                    zen, azm, run->dur_sum, run->resolution, run->fov, result_name);

    char title[new_title_size];
    if (!bnr_format_title(title, sizeof title, date.month, date.day, date.year, hour, minute, second, zen,
                          azm, run->dur_sum, run->resolution, run->apod, run->fov))
        return fail(run, "Cannot format the title of %s bnr file.", result_name);
    std::fprintf(log, "title length =%d\n'%s'\n", static_cast<int>(std::strlen(title)), title);

    std::fprintf(log, "Opening bnr file: %s\n", result_name);
    if (!bnr_write_init(&run->result, result_name))
        return fail(run, "Cannot create %s bnr file.", result_name);
    const char* failed = nullptr;
    errno = 0;
    if (!bnr_write_header(run->result.fp(), title, run->first, run->last, run->spacing, run->count))
        failed = "Cannot write header of %s bnr file.";
    // Closing flushes the last buffered values; a failure there is lost data too.
    else if (!bnr_write_data(run->result.fp(), run->sum.data(), run->count) || !bnr_write_done(&run->result))
        failed = "Cannot write data of %s bnr file.";
    if (failed != nullptr) {
        int e = errno;
        fail(run, failed, result_name);
        if (e != 0) run->reason += std::string(" (") + std::strerror(e) + ")";
        return 0;
    }
    std::fprintf(log, "Closed bnr file: %s\n", result_name);
    run->sum = std::vector<float>();

    char line[new_title_size + 64];
    auto add = [&](int len) {
        if (len > 0)
            run->listing.append(line, static_cast<size_t>(len) < sizeof line ? len : sizeof line - 1);
    };
    add(std::snprintf(line, sizeof line, "%09.4lf\n", zen));
    add(std::snprintf(line, sizeof line, "%09.4lf\n", 0.9 / run->resolution));
    add(std::snprintf(line, sizeof line, "%05.3lf\n", run->fov));
    add(std::snprintf(line, sizeof line, "%.10s\n", run->apod));
    add(std::snprintf(line, sizeof line, "%0.lf\n", run->first));
    add(std::snprintf(line, sizeof line, "%0.lf\n", run->last));
    add(std::snprintf(line, sizeof line, "%i %i %i %i %i %4.1lf\n", date.year, date.month, date.day, hour,
                      minute, second));
    add(std::snprintf(line, sizeof line, "%s\n", title));
    add(std::snprintf(line, sizeof line, "%010.4lf\n", azm));
    return 1;
}

// kapo_run
// Purpose:  the co-adder's main flow after the log is open.
// Given:    run, fresh. Returned: 1 on success, 0 after a failure was logged.
int kapo_run(KapoRun* run) {
    if (!kapo_read_head(run)) return 0;
    for (int i = 1; i <= run->nfiles; ++i) {
        if (!kapo_open_file(run, i) || !kapo_size_arrays(run, i) || !kapo_add_file(run, i)) return 0;
    }
    std::fclose(run->input);
    run->input = nullptr;
    run->buf = std::vector<float>();
    return kapo_write_result(run);
}

// write_listing
// Purpose:  write "kapo.out": the listing after a success, "-999" after a failure.
// Given:    ok, whether the run succeeded so far.
// Returned: ok, or 0 when "kapo.out" could not be written (logged).
int write_listing(KapoRun* run, int ok) {
    const std::string text = ok ? run->listing : std::string("-999\n");
    if (!run->out.open(listing_name) || std::fputs(text.c_str(), run->out.fp()) == EOF ||
        !run->out.commit()) {
        int e = errno;
        run->out.discard();
        fail(run, "Cannot write %s output file.", listing_name);
        run->reason += std::string(" (") + std::strerror(e) + ")";
        return 0;
    }
    return ok;
}

}  // namespace

// kapo_main
// Notes: the log and the listing are written under temporary names and renamed
//        into place at the end, the listing holding "-999" after any failure, so
//        that no link or FIFO of their names is written through. The process's
//        own streams are left as they are: a failure writes one line on the error
//        stream naming the reason and the log. No exception leaves.
int kapo_main() {
    KapoRun run;
    if (!run.log.open(log_name)) {
        std::fprintf(stderr, "kapo: cannot create %s: %s\n", log_name, std::strerror(errno));
        return 1;
    }
    if (!run.out.open(listing_name)) {
        int e = errno;
        fail(&run, "Cannot open %s output file.", listing_name);
        run.reason += std::string(" (") + std::strerror(e) + ")";
        if (!run.log.commit())
            std::fprintf(stderr, "kapo: %s; cannot write %s either: %s\n", run.reason.c_str(), log_name,
                         std::strerror(errno));
        else
            std::fprintf(stderr, "kapo: %s (see %s)\n", run.reason.c_str(), log_name);
        return 1;
    }
    run.out.discard();  // the name could be created; the listing is written at the end

    int ok = 0;
    try {
        ok = kapo_run(&run);
    } catch (const std::bad_alloc&) {
        ok = fail(&run, "Out of memory.");
    } catch (const std::exception& e) {
        ok = fail(&run, "Unexpected failure: %s.", e.what());
    }
    if (run.input != nullptr) std::fclose(run.input);
    if (run.bnr != nullptr) std::fclose(run.bnr);
    run.input = run.bnr = nullptr;
    run.result.discard();
    run.sum = std::vector<float>();
    run.buf = std::vector<float>();

    ok = write_listing(&run, ok);
    if (!run.log.commit()) {
        const char* why = std::strerror(errno);
        if (!ok)
            std::fprintf(stderr, "kapo: %s; cannot write %s either: %s\n", run.reason.c_str(), log_name, why);
        else
            std::fprintf(stderr, "kapo: cannot write %s: %s\n", log_name, why);
        // The listing must not report a success whose log is lost.
        if (ok) write_listing(&run, 0);
        return 1;
    }
    if (!ok) std::fprintf(stderr, "kapo: %s (see %s)\n", run.reason.c_str(), log_name);
    return ok ? 0 : 1;
}
