// Fuzz target of the co-adder's title parser: any text is parsed as a title;
// a title that parses is written again with the writing template, as kapo
// writes the mean's title, and that text must parse back to the same date,
// time and apodization, since a co-added file is read again as an input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bnr.h"

namespace {

struct Title {
    int month, day, year, hour, minute, second;
    double zenith, azimuth, duration, resolution, fov;
    char apod[BNR_APOD_LEN + 1];
};

int parse(const char* text, Title& t) {
    std::memset(t.apod, 0, sizeof t.apod);
    return bnr_parse_title(text, &t.month, &t.day, &t.year, &t.hour, &t.minute, &t.second, &t.zenith,
                           &t.azimuth, &t.duration, &t.resolution, t.apod, &t.fov);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A title is at most one record of 80 characters; longer texts are cut
    // as the file cuts them, and the text ends at its first zero byte.
    const std::string text(reinterpret_cast<const char*>(data), size < 200 ? size : 200);
    Title t;
    if (!parse(text.c_str(), t)) return 0;
    if (std::strlen(t.apod) > static_cast<size_t>(BNR_APOD_LEN)) std::abort();

    char again[4096];
    if (!bnr_format_title(again, sizeof again, t.month, t.day, t.year, t.hour, t.minute,
                          static_cast<double>(t.second), t.zenith, t.azimuth, t.duration, t.resolution,
                          t.apod, t.fov))
        return 0;
    Title u;
    if (!parse(again, u)) std::abort();
    if (u.month != t.month || u.day != t.day || u.year != t.year || u.hour != t.hour ||
        u.minute != t.minute || u.second != t.second || std::strcmp(u.apod, t.apod) != 0)
        std::abort();
    return 0;
}
