// bnrdump: prints a bnr spectrum file as text, so bnr files can be read,
// plotted and compared with ordinary tools: the title, the axis record and
// one "wavenumber value" line per point.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bnr.h"

// Usage: bnrdump FILE. Exit status 0 on success, 1 when the file cannot be
// opened or is not a complete bnr file (the message names the file).
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bnrdump FILE\n");
        return 1;
    }
    const char* path = argv[1];
    FILE* fp = std::fopen(path, "rb");
    if (fp == nullptr) {
        std::fprintf(stderr, "bnrdump: cannot open %s\n", path);
        return 1;
    }
    char title[BNR_TITLE_LEN + 1];
    double first = 0, last = 0, spacing = 0;
    int32_t count = 0;
    const int head = bnr_read_header(fp, title, &first, &last, &spacing, &count);
    const std::string refusal = bnr_refusal(fp, path, head, count);
    if (!refusal.empty()) {
        std::fprintf(stderr, "bnrdump: %s\n", refusal.c_str());
        std::fclose(fp);
        return 1;
    }
    std::vector<float> y(static_cast<size_t>(count));
    if (!bnr_read_data(fp, y.data(), count)) {
        std::fprintf(stderr, "bnrdump: cannot read the data of %s\n", path);
        std::fclose(fp);
        return 1;
    }
    std::fclose(fp);
    std::printf("# title: %s\n", title);
    std::printf("# first: %.10f last: %.10f spacing: %.12g points: %" PRId32 "\n", first, last, spacing,
                count);
    for (int32_t i = 0; i < count; ++i)
        std::printf("%.6f %.9g\n", first + static_cast<double>(i) * spacing,
                    static_cast<double>(y[static_cast<size_t>(i)]));
    return 0;
}
