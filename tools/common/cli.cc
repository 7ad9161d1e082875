// The options every program answers alike (--help, --version) and the
// refusal of arguments by the programs that take none.
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace cli {

const char* version() {
    return ZELMTOOLS_VERSION;
}

namespace {

// Writes the text on the standard output and says whether all of it got
// there: a --help or --version sent into a full disk or a closed pipe is a
// failure, not a silent success.
int answer(const char* name, const std::string& text) {
    errno = 0;
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int err = errno;
        std::fprintf(stderr, "%s: cannot write the standard output: %s\n", name,
                     err != 0 ? std::strerror(err) : "write error");
        return 1;
    }
    return 0;
}

// The column where the explanations of a list's first item start (after the
// item and two blanks or more), so that -h and --version line up with the
// program's own lists; 14 when the list has none.
size_t explanation_column(std::string_view list) {
    const std::string_view first = list.substr(0, list.find('\n'));
    const size_t item = first.find_first_not_of(' ');
    const size_t gap = item == std::string_view::npos ? item : first.find("  ", item);
    if (gap == std::string_view::npos) return 14;
    const size_t text = first.find_first_not_of(' ', gap);
    return text == std::string_view::npos ? 14 : text;
}

// One item of a list: "  ITEM", padded to the column, then the explanation.
std::string item(const char* what, size_t column, const char* explanation) {
    std::string line = std::string("  ") + what;
    line.append(column > line.size() + 2 ? column - line.size() : 2, ' ');
    return line + explanation + "\n";
}

// Where the documentation is, after every program's --help.
const char kDocs[] =
    "\n"
    "File layouts: docs/formats.md; messages and exit statuses: docs/messages.md;\n"
    "installed as PREFIX/share/doc/zelmtools/docs/formats.md and messages.md, with the\n"
    "examples in PREFIX/share/zelmtools/examples.\n";

}  // namespace

std::string help_text(const Help& h) {
    std::string t = std::string("Usage: ") + h.name + (*h.synopsis != '\0' ? " " : "") + h.synopsis + "\n";
    t += h.description;
    t += std::string("\nExit status:\n") + h.exit_statuses;
    const size_t column = std::max(explanation_column(h.options), explanation_column(h.files));
    t += std::string("\nOptions:\n") + h.options + item("-h, --help", column, "this text") +
         item("--version", column, "the program's name and version");
    if (*h.environment != '\0') t += std::string("\nEnvironment:\n") + h.environment;
    t += std::string("\nFiles:\n") + h.files;
    return t + kDocs;
}

int print_help(const Help& h) {
    return answer(h.name, help_text(h));
}

int print_version(const char* name) {
    // help2man reads the first line as "program (package) version".
    return answer(name, std::string(name) + " (zelmtools) " + version() + "\n");
}

std::optional<int> standard_options(int argc, char** argv, const Help& h) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help" || (argc == 2 && a == "-h")) return print_help(h);
        if (a == "--version") return print_version(h.name);
    }
    return std::nullopt;
}

std::optional<int> no_arguments(int argc, char** argv, const Help& h) {
    if (argc < 2) return std::nullopt;
    if (std::optional<int> s = standard_options(argc, argv, h)) return s;
    std::fprintf(stderr,
                 "%s: unexpected argument \"%s\": %s takes no arguments, it works on the files of the "
                 "working directory (%s --help lists them)\n",
                 h.name, argv[1], h.name, h.name);
    return 2;
}

}  // namespace cli
