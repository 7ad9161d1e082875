// The OPUS-to-bnr converter: reads the run's inputs and the spectrometer
// file's parameter blocks, moves the measurement time to UT, computes the sun's
// position and the field of view, writes temp.bnr and the result listing.
#include "rumo.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "bnr.h"
#include "opus.h"
#include "solpos.h"

namespace {

const char* const err_name = "rumo.err";
const char* const out_name = "rumo.out";
const char* const inp_name = "rumo.inp";
const char* const bnr_name = "temp.bnr";

// Block type codes of the spectrometer file.
constexpr int32_t block_instr = 32;        // instrument parameters
constexpr int32_t block_aqpar = 48;        // acquisition parameters
constexpr int32_t block_ftpar = 64;        // FT parameters
constexpr int32_t block_prcpar = 96;       // optic parameters
constexpr int32_t block_schn_data = 1031;  // single-channel data
constexpr int32_t block_schn = 1047;       // single-channel data parameters
constexpr int32_t block_phas = 3095;       // phase parameters
constexpr int32_t block_emis = 11295;      // emission parameters

// Longest OPUS file name taken from rumo.inp; the %199s below must agree.
constexpr int name_len = 199;

// Largest clock correction, s: the date is stepped by at most one day.
constexpr long max_correction = 86400;

// Fewest points of a spectrum: the spacing divides by NPT - 1 and the log lists
// the first three and the last three of the NPT points written.
constexpr int32_t min_points = 3;

// Title buffer: room for the template with every number at its widest
// (a float64 printed with %.4lf takes at most 315 characters).
constexpr size_t title_size = 2048;

// What the run holds open; released on every way out.
struct Run {
    FILE* out = nullptr;   // rumo.out
    FILE* inp = nullptr;   // rumo.inp
    FILE* opus = nullptr;  // the OPUS file
    FILE* bnr = nullptr;   // temp.bnr while it is written
    float* y = nullptr;    // the spectrum, L values
};

// block_fail
// Purpose:  log a block reader's message, release its list and end the run (status 1).
[[noreturn]] void block_fail(ParamItem** list, const char* message) {
    std::fputs(message, stderr);
    param_block_done(list);
    rumo_stop(1);
}

// find_item
// Purpose:  look a parameter up and check its type, or end the run.
// Given:    list; name; type, the wanted item type; wrong_type, the message for another.
// Returned: *item. Notes: a missing parameter logs "Could not find <name> in block".
void find_item(ParamItem** list, const char* name, int32_t type, const char* wrong_type, ParamItem* item) {
    if (!param_block_find(*list, name, item)) {
        std::fprintf(stderr, "Could not find %s in block\n", name);
        block_fail(list, "");
    }
    if (item->type != type) block_fail(list, wrong_type);
}

// copy_short_text
// Purpose:  take an enumeration's text into a buffer of RUMO_TEXT_LEN + 1.
// Given:    item, an OPUS_ENUM item; notice, printed on standard output when cut.
// Returned: out, the whole text when the payload is at most 10 bytes, else its
//           first 9 characters.
void copy_short_text(const ParamItem* item, const char* notice, char* out) {
    if (2 * item->length > RUMO_TEXT_LEN) {
        std::snprintf(out, RUMO_TEXT_LEN + 1, "%.9s", item->text);
        std::fputs(notice, stdout);
    } else {
        std::snprintf(out, RUMO_TEXT_LEN + 1, "%s", item->text);
    }
}

// read_channel_params
// Purpose:  FXV, LXV, NPT, DAT and TIM of a single-channel or emission parameter block.
// Given:    type, the block code; reading and unreadable, its two messages.
// Returned: as read_SCHN_block.
int read_channel_params(FILE* fp, int32_t type, const char* reading, const char* unreadable, double* first,
                        double* last, int32_t* count, char* date, char* time) {
    ParamItem* list;
    ParamItem item;
    std::fputs(reading, stderr);
    if (!param_block_init(&list, fp, type)) block_fail(&list, unreadable);
    find_item(&list, "FXV", OPUS_REAL64, "FXV not a REAL64", &item);
    *first = item.dval;
    find_item(&list, "LXV", OPUS_REAL64, "LXV not a REAL64", &item);
    *last = item.dval;
    find_item(&list, "NPT", OPUS_INT32, "NPT not a INT32", &item);
    *count = item.ival;
    find_item(&list, "DAT", OPUS_STRING, "DAT not string type", &item);
    std::snprintf(date, RUMO_DAT_LEN + 1, "%.10s", item.text);
    find_item(&list, "TIM", OPUS_STRING, "TIM not string type", &item);
    std::snprintf(time, RUMO_TIM_LEN + 1, "%.9s", item.text);
    param_block_done(&list);
    return 1;
}

// fail_main
// Purpose:  end the run from the main flow: the single line "-999" in rumo.out.
// Returned: the exit status 1.
int fail_main(Run* run) {
    std::fputs("-999\n", run->out);
    return 1;
}

// read_input
// Purpose:  read one value of rumo.inp with its conversion, or log why not.
// Given:    format, a one-conversion scanf format; what, the value's name for the message.
// Returned: 1 when the value was converted, 0 otherwise (logged).
template <typename T>
int read_input(Run* run, const char* format, T* value, const char* what) {
    if (std::fscanf(run->inp, format, value) == 1) return 1;
    std::fprintf(stderr, "Cannot read %s from %s input file.\n", what, inp_name);
    return 0;
}

// parse_date_time
// Purpose:  DAT as day/month/year and TIM as hours:minutes:seconds.
// Returned: date and time records (the day fraction 0). 1, or 0 when either does
//           not convert or names no moment of the calendar (logged).
int parse_date_time(const char* dat, const char* tim, DateRecord* date, TimeRecord* time) {
    int day, month, year, hour, minute;
    double second;
    if (std::sscanf(dat, "%d/%d/%d", &day, &month, &year) != 3 || month < 1 || month > 12 || day < 1 ||
        day > days_in_month(month, year)) {
        std::fprintf(stderr, "Cannot take day/month/year from DAT '%s'.\n", dat);
        return 0;
    }
    if (std::sscanf(tim, "%d:%d:%lf", &hour, &minute, &second) != 3 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || !(second >= 0 && second < 60)) {
        std::fprintf(stderr, "Cannot take hours:minutes:seconds from TIM '%s'.\n", tim);
        return 0;
    }
    *date = DateRecord{year, month, day};
    *time = TimeRecord{0.0, hour, minute, second};
    return 1;
}

// write_listing
// Purpose:  the ten-line result listing.
// Given:    f, rumo.out or standard output; leading_blank, line 7 starts with a blank
//           (standard output). Notes: angles in degrees, F in mrad, radius in km.
void write_listing(FILE* f, bool leading_blank, const SolarGeometry* geo, double resolution, double fov,
                   const char* apodization, double first, double last, const DateRecord* date,
                   const TimeRecord* time, const char* title) {
    std::fprintf(f, "%09.4lf\n", geo->zenith);
    std::fprintf(f, "%09.4lf\n", 0.9 / resolution);
    std::fprintf(f, "%05.3lf\n", fov);
    std::fprintf(f, "%s\n", apodization);
    std::fprintf(f, "%0.lf\n", first);
    std::fprintf(f, "%0.lf\n", last);
    std::fprintf(f, leading_blank ? " %i %i %i %i %i %4.1lf\n" : "%i %i %i %i %i %4.1lf\n", date->year,
                 date->month, date->day, time->hour, time->minute, time->second);
    std::fprintf(f, "%s\n", title);
    std::fprintf(f, "%010.4lf\n", geo->azimuth);
    std::fprintf(f, "%010.4lf\n", geo->earth_radius);
}

// log_points
// Purpose:  log three points of the spectrum: position and value.
// Given:    first, spacing (cm-1); y; from, the index of the first of the three.
void log_points(double first, double spacing, const float* y, int32_t from) {
    for (int32_t i = from; i < from + 3; ++i)
        std::fprintf(stderr, "\t%11.6f %11.9e\n", first + i * spacing, static_cast<double>(y[i]));
}

// rumo_run
// Purpose:  the converter's main flow, step by step.
// Returned: the exit status. Notes: the block readers end the run by rumo_stop.
int rumo_run(Run* run) {
    if (std::freopen(err_name, "w", stderr) == nullptr) return 1;
    run->out = std::fopen(out_name, "w");
    if (run->out == nullptr) {
        std::fprintf(stderr, "Cannot open %s output file.\n", out_name);
        return 1;
    }
    run->inp = std::fopen(inp_name, "r");
    if (run->inp == nullptr) {
        std::fprintf(stderr, "Cannot open %s input file.\n", inp_name);
        return fail_main(run);
    }

    // The OPUS file name: one word of at most name_len characters.
    char name[name_len + 1];
    static_assert(name_len == 199, "the %199s below is the name's length");
    if (!read_input(run, "%199s", name, "the OPUS file name")) return fail_main(run);
    int next = std::fgetc(run->inp);
    if (next != EOF && !std::isspace(next)) {
        std::fprintf(stderr, "OPUS file name in %s is longer than %d characters.\n", inp_name, name_len);
        return fail_main(run);
    }
    if (!opus_init(&run->opus, name)) {
        std::fprintf(stderr, "Cannot open %s opus file.\n", name);
        return fail_main(run);
    }
    std::fprintf(stderr, "Opened %s opus file.\n", name);

    long correction;
    if (!read_input(run, "%ld", &correction, "the UTC correction")) return fail_main(run);
    if (correction < -max_correction || correction > max_correction) {
        std::fprintf(stderr, "UTC correction must be in the range -%ld to %ld seconds.\n", max_correction,
                     max_correction);
        return fail_main(run);
    }
    std::fprintf(stderr, "Using UTC correction %ld\n", correction);

    double lat, lon;
    if (!read_input(run, "%lf", &lat, "the north latitude")) return fail_main(run);
    if (!(lat >= -90.0 && lat <= 90.0)) {
        std::fprintf(stderr, "North latitude must be in the range ");
        std::fprintf(stderr, "-90 to 90 degrees.\n");
        return fail_main(run);
    }
    std::fprintf(stderr, "Using north latitude %lf\n", lat);
    if (!read_input(run, "%lf", &lon, "the west longitude")) return fail_main(run);
    if (!(lon >= -360.0 && lon <= 360.0)) {
        std::fprintf(stderr, "West longitude must be in the range ");
        std::fprintf(stderr, "-360 to 360 degrees.\n");
        return fail_main(run);
    }
    std::fprintf(stderr, "Using west longitude %lf\n", lon);

    int swap;
    if (!read_input(run, "%i", &swap, "the SWAP flag")) return fail_main(run);
    if (swap == 1) {
        std::printf(" Swapping bytes of OPUS file...\n");
    } else if (swap == 0) {
        std::printf(" Not swapping bytes of OPUS file...\n");
    } else {
        std::fprintf(stderr, "SWAP flag must be in the range ");
        std::fprintf(stderr, "0 : 1\n");
        return fail_main(run);
    }
    SWAP = swap;
    std::fclose(run->inp);
    run->inp = nullptr;

    double resolution, duration, focal_length;
    char apodization[RUMO_TEXT_LEN + 1];
    float aperture;
    read_AQPAR_block(run->opus, &resolution);
    read_FTPAR_block(run->opus, apodization);
    read_PRCPAR_block(run->opus, &aperture);
    if (!read_INSTR_block(run->opus, &duration, &focal_length)) return fail_main(run);

    // Field of view: aperture diameter over collimator focal length, both mm.
    double fov = static_cast<double>(aperture) / focal_length * 1000.0;

    double first, last;
    int32_t npt;
    char dat[RUMO_DAT_LEN + 1], tim[RUMO_TIM_LEN + 1];
    read_SCHN_block(run->opus, &first, &last, &npt, dat, tim);

    DateRecord date;
    TimeRecord time;
    SolarGeometry geo;
    if (!parse_date_time(dat, tim, &date, &time)) return fail_main(run);
    adjust_date_time(&date, &time, correction);
    az_and_zen(&date, &time, lat, lon, &geo);
    rad_of_earth(lat, &geo);

    char title[title_size];
    if (!bnr_format_title(title, sizeof title, date.month, date.day, date.year, time.hour, time.minute,
                          time.second, geo.zenith, geo.azimuth, duration, resolution, apodization, fov)) {
        std::fprintf(stderr, "Cannot format the title line.\n");
        return fail_main(run);
    }
    std::fprintf(stderr, "title length =%d\n'%s'\n", static_cast<int>(std::strlen(title)), title);
    std::fprintf(stderr, "%lf to %lf  %d points\n", first, last, npt);

    if (npt < min_points) {
        std::fprintf(stderr, "NPT = %d: a spectrum needs at least %d points.\n", npt, min_points);
        return fail_main(run);
    }
    double spacing = (last - first) / (npt - 1);
    if (spacing < 0) spacing = (first - last) / (npt - 1);
    std::fprintf(stderr, "Calculated spacing = %lf\n", spacing);

    std::fprintf(stderr, "Reading Single Channel data block.\n");
    int32_t nvalues, offset;
    if (!opus_searchdir(run->opus, block_schn_data, &nvalues, &offset)) {
        std::fprintf(stderr, "Cannot find Single Channel data block.\n");
        return fail_main(run);
    }
    if (npt > nvalues) {
        std::fprintf(stderr, "NPT = %d exceeds the %d values of the Single Channel data block.\n", npt,
                     nvalues);
        return fail_main(run);
    }
    run->y = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(nvalues)));
    if (run->y == nullptr) {
        std::fprintf(stderr, "Could not allocate array for y data.\n");
        return fail_main(run);
    }
    if (!opus_read_floatdata(run->opus, nvalues, offset, run->y)) {
        std::fprintf(stderr, "Cannot read data.\n");
        return fail_main(run);
    }

    // The bnr file holds the NPT points from the lower position up; a data block
    // may carry padding words past NPT, which are not part of the spectrum.
    float* y = run->y;
    if (last < first) {
        std::fprintf(stderr, "Reversing order of data.\n");
        std::printf("top,bot = %f %f\n", static_cast<double>(y[0]), static_cast<double>(y[npt - 1]));
        for (int32_t i = 0, j = npt - 1; i < j; ++i, --j) {
            float t = y[i];
            y[i] = y[j];
            y[j] = t;
        }
        double t = first;
        first = last;
        last = t;
    }
    std::fprintf(stderr, "\tFirst Data points\n");
    log_points(first, spacing, y, 0);
    std::fprintf(stderr, "\n\tLast Data points\n");
    log_points(first, spacing, y, npt - 3);
    std::fclose(run->opus);
    run->opus = nullptr;

    std::fprintf(stderr, "Opening bnr file: %s\n", bnr_name);
    if (!bnr_write_init(&run->bnr, bnr_name)) {
        std::fprintf(stderr, "Cannot create %s bnr file.\n", bnr_name);
        return fail_main(run);
    }
    if (!bnr_write_header(run->bnr, title, first, last, spacing, npt)) {
        std::fprintf(stderr, "Cannot write header of %s bnr file.\n", bnr_name);
        return fail_main(run);
    }
    if (!bnr_write_data(run->bnr, y, npt)) {
        std::fprintf(stderr, "Cannot write data of %s bnr file.\n", bnr_name);
        return fail_main(run);
    }
    int closed = bnr_write_done(run->bnr);
    run->bnr = nullptr;
    if (!closed) {
        std::fprintf(stderr, "Cannot write data of %s bnr file.\n", bnr_name);
        return fail_main(run);
    }
    std::fprintf(stderr, "Closed bnr file: %s\n", bnr_name);
    std::free(run->y);
    run->y = nullptr;

    write_listing(run->out, false, &geo, resolution, fov, apodization, first, last, &date, &time, title);
    std::fclose(run->out);
    run->out = nullptr;
    write_listing(stdout, true, &geo, resolution, fov, apodization, first, last, &date, &time, title);
    return 0;
}

}  // namespace

// read_AQPAR_block
int read_AQPAR_block(FILE* fp, double* resolution) {
    ParamItem* list;
    ParamItem item;
    std::fputs("Reading Acquisition Parameter block\n", stderr);
    if (!param_block_init(&list, fp, block_aqpar)) block_fail(&list, "Could not read AQPAR block\n");
    find_item(&list, "RES", OPUS_REAL64, "RES not real64 type", &item);
    *resolution = item.dval;
    param_block_done(&list);
    return 1;
}

// read_FTPAR_block
int read_FTPAR_block(FILE* fp, char* apodization) {
    ParamItem* list;
    ParamItem item;
    std::fputs("Reading FT Parameter block\n", stderr);
    if (!param_block_init(&list, fp, block_ftpar)) block_fail(&list, "Could not read FTPAR block\n");
    find_item(&list, "APF", OPUS_ENUM, "APF not enumeration type", &item);
    copy_short_text(&item, "APODIZATION CODE TRUNCATED\n", apodization);
    param_block_done(&list);
    return 1;
}

// read_PRCPAR_block
// Notes: the text is parsed as "%f %s"; a text that yields no unit word counts as
//        a wrong unit.
int read_PRCPAR_block(FILE* fp, float* aperture) {
    ParamItem* list;
    ParamItem item;
    char text[RUMO_TEXT_LEN + 1];
    char unit[RUMO_TEXT_LEN + 1] = "";
    static_assert(RUMO_TEXT_LEN == 10, "the %10s below is the text's length");
    std::fputs("Reading Optic Parameter block\n", stderr);
    if (!param_block_init(&list, fp, block_prcpar)) block_fail(&list, "Could not read PRCPAR block\n");
    find_item(&list, "APT", OPUS_ENUM, "APT not enumeration type", &item);
    copy_short_text(&item, "APERATURE FIELD TRUNCATED\n", text);
    float value = 0.0f;
    if (std::sscanf(text, "%f %10s", &value, unit) != 2) unit[0] = '\0';
    if (std::strcmp(unit, "mm") != 0) {
        std::printf("Found '%s' units on aperature\n", unit);
        std::printf("Unexpected units on aperature\n");
        param_block_done(&list);
        rumo_stop(1);
    }
    *aperture = value;
    param_block_done(&list);
    return 1;
}

// read_INSTR_block
// Notes: a DUR of another type is logged and taken as 0.0, as if absent.
int read_INSTR_block(FILE* fp, double* duration, double* focal_length) {
    ParamItem* list;
    ParamItem item;
    std::fputs("Reading INSTR block\n", stderr);
    if (!param_block_init(&list, fp, block_instr)) block_fail(&list, "Could not read INSTR block\n");
    if (!param_block_find(list, "DUR", &item)) {
        std::fputs("Could not find DUR in block\n", stderr);
        std::fputs("  Setting DUR=0.0...\n", stderr);
        *duration = 0.0;
    } else if (item.type != OPUS_REAL64) {
        std::fputs("DUR not real64 type", stderr);
        *duration = 0.0;
    } else {
        *duration = item.dval;
    }
    if (!param_block_find(list, "FOC", &item)) {
        std::fputs("Could not find FOC in block\n", stderr);
        std::printf("  Enter a value for FOC (220 or 418) : ");
        std::fflush(stdout);
        if (std::scanf("%lf", focal_length) != 1) {
            std::fputs("Could not read a value for FOC from standard input.\n", stderr);
            param_block_done(&list);
            return 0;
        }
    } else if (item.type != OPUS_REAL64) {
        block_fail(&list, "FOC not real64 type");
    } else {
        *focal_length = item.dval;
    }
    param_block_done(&list);
    return 1;
}

// read_SCHN_block
int read_SCHN_block(FILE* fp, double* first, double* last, int32_t* count, char* date, char* time) {
    return read_channel_params(fp, block_schn, "Reading Single Channel Param block\n",
                               "Could not read Single Channel param block\n", first, last, count, date, time);
}

// read_EMIS_block
int read_EMIS_block(FILE* fp, double* first, double* last, int32_t* count, char* date, char* time) {
    return read_channel_params(fp, block_emis, "Reading Emission Param block\n",
                               "Could not read Emission param block\n", first, last, count, date, time);
}

// read_PHAS_block
int read_PHAS_block(FILE* fp, char* date, char* time) {
    ParamItem* list;
    ParamItem item;
    std::fputs("Reading Phase Param block\n", stderr);
    if (!param_block_init(&list, fp, block_phas)) block_fail(&list, "Could not read phase param block\n");
    find_item(&list, "DAT", OPUS_STRING, "DAT not string type", &item);
    std::snprintf(date, RUMO_DAT_LEN + 1, "%.10s", item.text);
    find_item(&list, "TIM", OPUS_STRING, "TIM not string type", &item);
    std::snprintf(time, RUMO_TIM_LEN + 1, "%.9s", item.text);
    param_block_done(&list);
    return 1;
}

// rumo_main
// Notes: whatever way the run ends, the files it holds are closed and the
//        spectrum released here.
int rumo_main() {
    Run run;
    int status;
    try {
        status = rumo_run(&run);
    } catch (const RumoStop& stop) {
        status = stop.status;
    }
    if (run.inp != nullptr) std::fclose(run.inp);
    if (run.opus != nullptr) std::fclose(run.opus);
    if (run.bnr != nullptr) bnr_write_done(run.bnr);
    if (run.out != nullptr) std::fclose(run.out);
    std::free(run.y);
    return status;
}
