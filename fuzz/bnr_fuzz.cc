// Fuzz target of the bnr reader: the input is a bnr file, read as kapo reads
// one (header, size check, data record) and its title parsed; the data are
// also read when the size check fails, as a reader that trusts the header
// would, to reach the short-file paths.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bnr.h"
#include "fuzzutil.h"

namespace {

// Largest point count whose values the target reads.
constexpr int32_t kMaxCount = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzutil::enter_private_dir("bnr");
    fuzzutil::write_file("in.bnr", std::string_view(reinterpret_cast<const char*>(data), size));
    FILE* fp = std::fopen("in.bnr", "rb");
    if (fp == nullptr) std::abort();
    char title[BNR_TITLE_LEN + 1];
    double first = 0, last = 0, spacing = 0;
    int32_t count = 0;
    const int ok = bnr_read_header(fp, title, &first, &last, &spacing, &count);
    if (ok != (size >= 124)) std::abort();
    if (ok) {
        if (std::strlen(title) > static_cast<size_t>(BNR_TITLE_LEN)) std::abort();
        int64_t bytes = 0;
        const int fits = bnr_check_size(fp, count, &bytes);
        if (bytes != static_cast<int64_t>(size)) std::abort();
        if (fits != (count >= 0 && bnr_file_bytes(count) == static_cast<int64_t>(size))) std::abort();
        int64_t at = -1;
        int32_t marker = 0;
        // The markers are judged only in a file of the right size, as kapo does.
        if (fits && !bnr_check_markers(fp, count, &at, &marker) && at < 0 && count <= INT32_MAX / 4) std::abort();
        if (count >= 0 && count <= kMaxCount) {
            std::vector<float> values(static_cast<size_t>(count) + 1);
            const int read = bnr_read_data(fp, values.data(), count);
            // A file of the right size always holds its data record.
            if (fits && !read) std::abort();
        }
        int month, day, year, hour, minute, second;
        double zenith, azimuth, duration, resolution, fov;
        char apod[BNR_APOD_LEN + 1];
        (void)bnr_parse_title(title, &month, &day, &year, &hour, &minute, &second, &zenith, &azimuth,
                              &duration, &resolution, apod, &fov);
    }
    std::fclose(fp);
    return 0;
}
