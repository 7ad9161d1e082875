// kapo, the co-adder: reads the bnr files listed in "kapo.i", averages their
// spectra point by point in single precision together with the zenith angle,
// azimuth and time of day of their titles, sums their durations, and writes
// "temp.bnr" with a new title and the nine-line listing "kapo.out".
#include "kapo.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bnr.h"

namespace {

constexpr const char* input_name = "kapo.i";      // the run's inputs
constexpr const char* log_name = "kapo.err";      // error and progress log (standard error)
constexpr const char* listing_name = "kapo.out";  // result listing (standard output)
constexpr const char* result_name = "temp.bnr";   // the averaged spectrum

// Longest bnr file name taken from "kapo.i"; the name is read one character
// wider so that a longer one is seen and refused instead of split in two.
constexpr int name_len = 111;

// Room for a formatted title: every numeric field of an 80-character title
// may print as several hundred digits, so the new title can far exceed 80.
constexpr int new_title_size = 4096;

// Everything one run holds. The header values and title fields are overwritten
// by every file read, so after the loop they are the last file's.
struct KapoRun {
    FILE* input = nullptr;  // "kapo.i", open while the files are read
    FILE* bnr = nullptr;    // the bnr file being read, then "temp.bnr" being written
    float* sum = nullptr;   // point-by-point sum, then mean; npt elements, index 0-based
    float* buf = nullptr;   // values of the file being read; npt elements, index 0-based
    int32_t npt = 0;        // point count of the first file, the length of both arrays
    int nfiles = 0;         // n, the number of files to average

    double zen_sum = 0.0;  // sum of zenith angles, degrees
    double azm_sum = 0.0;  // sum of azimuths, degrees from south through west
    double dur_sum = 0.0;  // sum of durations, s
    long sec_sum = 0;      // sum of times of day, whole seconds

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

// kapo_read_head
// Purpose:  open "kapo.i" and read the site and the number of files.
// Given:    run, fresh. Returned: run->input open, run->nfiles; 1, or 0 after logging.
// Notes:    the latitude and longitude are logged only. A count below 1 leaves
//           nothing to average and is refused here.
int kapo_read_head(KapoRun* run) {
    run->input = std::fopen(input_name, "r");
    if (run->input == nullptr) {
        std::fprintf(stderr, "Cannot open %s input file.\n", input_name);
        return 0;
    }
    double n_lat = 0.0, w_lon = 0.0;
    if (std::fscanf(run->input, "%lf", &n_lat) != 1) {
        std::fprintf(stderr, "Cannot read the north latitude from %s input file.\n", input_name);
        return 0;
    }
    std::fprintf(stderr, "n_lat: %lf\n", n_lat);
    if (std::fscanf(run->input, "%lf", &w_lon) != 1) {
        std::fprintf(stderr, "Cannot read the west longitude from %s input file.\n", input_name);
        return 0;
    }
    std::fprintf(stderr, "w_lon: %lf\n", w_lon);
    if (std::fscanf(run->input, "%i", &run->nfiles) != 1) {
        std::fprintf(stderr, "Cannot read the number of files from %s input file.\n", input_name);
        return 0;
    }
    std::fprintf(stderr, "Number of files to process: %i\n", run->nfiles);
    if (run->nfiles < 1) {
        std::fprintf(stderr, "Number of files to process must be at least 1 in %s input file.\n", input_name);
        return 0;
    }
    return 1;
}

// kapo_open_file
// Purpose:  read the name of file i from "kapo.i", open the file and read its header.
// Given:    run with the input open; i, the file's number (1-based).
// Returned: run->name, run->bnr open after the header, run->title, the header values.
//           1, or 0 after logging.
// Notes:    the header's count must match the file's real size before it sizes or
//           reads anything, which also turns away files that are not bnr files.
int kapo_open_file(KapoRun* run, int i) {
    static_assert(name_len == 111, "the %112s width below is one more than the name length");
    if (std::fscanf(run->input, "%112s", run->name) != 1) {
        std::fprintf(stderr, "Cannot read the name of file %i from %s input file.\n", i, input_name);
        return 0;
    }
    if (std::strlen(run->name) > static_cast<size_t>(name_len)) {
        std::fprintf(stderr, "Name of file %i in %s input file is longer than %i characters.\n", i,
                     input_name, name_len);
        return 0;
    }
    std::fprintf(stderr, "File %i : %.111s\n", i, run->name);
    run->bnr = std::fopen(run->name, "rb");
    if (run->bnr == nullptr) {
        std::fprintf(stderr, "Cannot open %.111s input file.\n", run->name);
        return 0;
    }
    if (!bnr_read_header(run->bnr, run->title, &run->first, &run->last, &run->spacing, &run->count)) {
        std::fprintf(stderr, "Cannot read header of %.111s bnr file.\n", run->name);
        return 0;
    }
    std::fprintf(stderr, "Title length=%i\n%.80s\n", static_cast<int>(std::strlen(run->title)), run->title);
    int64_t size = -1;
    if (!bnr_check_size(run->bnr, run->count, &size)) {
        std::fprintf(stderr, "Point count %i of %.111s bnr file does not match its size of %lld bytes.\n",
                     static_cast<int>(run->count), run->name, static_cast<long long>(size));
        return 0;
    }
    return 1;
}

// kapo_size_arrays
// Purpose:  allocate and zero the sum array and the read buffer for the first file,
//           or check that a later file has the first file's point count.
// Given:    run after kapo_open_file; i, the file's number (1-based).
// Returned: run->sum, run->buf, run->npt for file 1. 1, or 0 after logging.
// Notes:    both arrays hold at least one element, so a file of 0 points still
//           allocates; a later file of another count would be read past the arrays.
int kapo_size_arrays(KapoRun* run, int i) {
    if (i > 1) {
        if (run->count == run->npt) return 1;
        std::fprintf(stderr, "Point count %i of %.111s bnr file differs from the first file's %i.\n",
                     static_cast<int>(run->count), run->name, static_cast<int>(run->npt));
        return 0;
    }
    run->npt = run->count;
    size_t n = run->npt > 0 ? static_cast<size_t>(run->npt) : 1;
    run->sum = static_cast<float*>(std::calloc(n, sizeof(float)));
    run->buf = static_cast<float*>(std::malloc(n * sizeof(float)));
    if (run->sum == nullptr || run->buf == nullptr) {
        std::fprintf(stderr, "Could not allocate array for y data.\n");
        return 0;
    }
    run->zen_sum = run->azm_sum = run->dur_sum = 0.0;
    run->sec_sum = 0;
    return 1;
}

// kapo_add_file
// Purpose:  parse the title of the open file, read its values and add them all to the sums.
// Given:    run after kapo_size_arrays.
// Returned: the title fields in run, the sums increased; the file closed. 1, or 0 after logging.
// Notes:    a title must parse in full and the data record must be read whole
//           before anything is added, so no half-read file enters the mean. The
//           time of day is t = (hour 60 + minute) 60 + second, whole seconds.
int kapo_add_file(KapoRun* run) {
    if (!bnr_parse_title(run->title, &run->month, &run->day, &run->year, &run->hour, &run->minute,
                         &run->second, &run->zenith, &run->azimuth, &run->duration, &run->resolution,
                         run->apod, &run->fov)) {
        std::fprintf(stderr, "Title of %.111s bnr file does not follow the title template.\n", run->name);
        return 0;
    }
    long t = (static_cast<long>(run->hour) * 60 + run->minute) * 60 + run->second;
    std::fprintf(stderr, "scanned hh=%d, mm=%d, ss=%d, secs=%ld\n", run->hour, run->minute, run->second, t);
    std::fprintf(stderr, "scanned zen=%lf, dur=%lf\n", run->zenith, run->duration);
    int ok = bnr_read_data(run->bnr, run->buf, run->count);
    std::fclose(run->bnr);
    run->bnr = nullptr;
    if (!ok) {
        std::fprintf(stderr, "Cannot read data of %.111s bnr file.\n", run->name);
        return 0;
    }
    long sec_sum = 0;
    if (__builtin_add_overflow(run->sec_sum, t, &sec_sum)) {
        std::fprintf(stderr, "Time of day of %.111s bnr file overflows the sum of times.\n", run->name);
        return 0;
    }
    float* sum = run->sum;
    const float* buf = run->buf;
    for (int32_t k = 0; k < run->count; ++k) sum[k] += buf[k];
    run->sec_sum = sec_sum;
    run->dur_sum += run->duration;
    run->zen_sum += run->zenith;
    run->azm_sum += run->azimuth;
    return 1;
}

// kapo_write_result
// Purpose:  divide the sums by n, write "temp.bnr" with the new title and write the listing.
// Given:    run after all files were added.
// Returned: 1, or 0 after logging.
// Notes:    the spectrum is divided in single precision; zenith angle and azimuth
//           are plain means of the degree values (no wrap at 360), the time the
//           integer mean with the fraction of a second dropped, so a mean across
//           midnight lands at midday. Date, resolution, apodization, field of view
//           and the axis are the last file's; the duration is the sum.
int kapo_write_result(KapoRun* run) {
    const int n = run->nfiles;
    const float nf = static_cast<float>(n);
    for (int32_t k = 0; k < run->count; ++k) run->sum[k] = run->sum[k] / nf;
    const double zen = run->zen_sum / n;
    const double azm = run->azm_sum / n;
    const long secs = run->sec_sum / n;
    std::fprintf(stderr, "average: zen=%lf, azm=%lf, secs=%ld\n", zen, azm, secs);

    const int hour = static_cast<int>(secs / 3600);
    const int minute = static_cast<int>((secs - 3600L * hour) / 60);
    const double second = static_cast<double>(secs - 60L * (60L * hour + minute));

    char title[new_title_size];
    if (!bnr_format_title(title, sizeof title, run->month, run->day, run->year, hour, minute, second, zen,
                          azm, run->dur_sum, run->resolution, run->apod, run->fov)) {
        std::fprintf(stderr, "Cannot format the title of %s bnr file.\n", result_name);
        return 0;
    }
    std::fprintf(stderr, "title length =%d\n'%s'\n", static_cast<int>(std::strlen(title)), title);

    std::fprintf(stderr, "Opening bnr file: %s\n", result_name);
    if (!bnr_write_init(&run->bnr, result_name)) {
        std::fprintf(stderr, "Cannot create %s bnr file.\n", result_name);
        return 0;
    }
    if (!bnr_write_header(run->bnr, title, run->first, run->last, run->spacing, run->count)) {
        std::fprintf(stderr, "Cannot write header of %s bnr file.\n", result_name);
        return 0;
    }
    if (!bnr_write_data(run->bnr, run->sum, run->count)) {
        std::fprintf(stderr, "Cannot write data of %s bnr file.\n", result_name);
        return 0;
    }
    // Closing flushes the last buffered values; a failure there is lost data too.
    int closed = bnr_write_done(run->bnr);
    run->bnr = nullptr;
    if (!closed) {
        std::fprintf(stderr, "Cannot write data of %s bnr file.\n", result_name);
        return 0;
    }
    std::fprintf(stderr, "Closed bnr file: %s\n", result_name);
    std::free(run->sum);
    run->sum = nullptr;

    std::printf("%09.4lf\n", zen);
    std::printf("%09.4lf\n", 0.9 / run->resolution);
    std::printf("%05.3lf\n", run->fov);
    std::printf("%.10s\n", run->apod);
    std::printf("%0.lf\n", run->first);
    std::printf("%0.lf\n", run->last);
    std::printf("%i %i %i %i %i %4.1lf\n", run->year, run->month, run->day, hour, minute, second);
    std::printf("%s\n", title);
    std::printf("%010.4lf\n", azm);
    return 1;
}

// kapo_run
// Purpose:  the co-adder's main flow after the streams are redirected.
// Given:    run, fresh. Returned: 1 on success, 0 after a failure was logged.
int kapo_run(KapoRun* run) {
    if (!kapo_read_head(run)) return 0;
    for (int i = 1; i <= run->nfiles; ++i) {
        if (!kapo_open_file(run, i) || !kapo_size_arrays(run, i) || !kapo_add_file(run)) return 0;
    }
    std::fclose(run->input);
    run->input = nullptr;
    std::free(run->buf);
    run->buf = nullptr;
    return kapo_write_result(run);
}

// kapo_release
// Purpose:  close whatever a run left open and free its arrays, on every path out.
void kapo_release(KapoRun* run) {
    if (run->input != nullptr) std::fclose(run->input);
    if (run->bnr != nullptr) std::fclose(run->bnr);
    std::free(run->sum);
    std::free(run->buf);
    *run = KapoRun{};
}

}  // namespace

// kapo_main
// Notes: the error stream is redirected first so that a listing that cannot be
//        created is still reported in "kapo.err".
int kapo_main() {
    if (std::freopen(log_name, "w", stderr) == nullptr) return 1;
    if (std::freopen(listing_name, "w", stdout) == nullptr) {
        std::fprintf(stderr, "Cannot open %s output file.\n", listing_name);
        return 1;
    }
    KapoRun run;
    int ok = kapo_run(&run);
    kapo_release(&run);
    if (!ok) std::printf("-999\n");
    std::fflush(stdout);
    std::fflush(stderr);
    return ok ? 0 : 1;
}
