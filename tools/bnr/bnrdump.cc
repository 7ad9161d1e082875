// bnrdump: prints a bnr spectrum file as text, so bnr files can be read,
// plotted and compared with ordinary tools: the title, the axis record and
// one "wavenumber value" line per point.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bnr.h"
#include "cli.h"
#include "interrupt.h"

namespace {

const cli::Help kHelp = {
    .name = "bnrdump",
    .synopsis = "FILE",
    .description =
        "Prints a bnr spectrum file (what rumo and kapo write, what zelmfit fits) as text on the\n"
        "standard output, to be read, plotted and compared with ordinary tools: the title, the axis,\n"
        "then one \"wavenumber value\" line per point.\n",
    .exit_statuses =
        "  0  the file printed\n"
        "  1  a wrong command line, or a file that cannot be read or is not a bnr file\n",
    .files = "  FILE        read: the bnr file (a file named -h is given as ./-h)\n",
};

}  // namespace

// Usage: bnrdump FILE. Exit status 0 on success, 1 when the file cannot be
// opened or is not a complete bnr file (the message names the file), or when
// the text cannot be written whole (a full disk, a file size limit).
int main(int argc, char** argv) {
    if (std::optional<int> status = cli::standard_options(argc, argv, kHelp)) return *status;
    interrupt::install("bnrdump");
    if (argc != 2) {
        std::fprintf(stderr, "usage: bnrdump FILE\n");
        return 1;
    }
    const char* path = argv[1];
    FILE* fp = nullptr;
    std::string why;
    if (!open_regular_input(&fp, path, "rb", &why)) {
        std::fprintf(stderr, "bnrdump: cannot open %s (%s)\n", path, why.c_str());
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
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "bnrdump: cannot write the standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
