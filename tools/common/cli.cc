// The options every program answers alike (--help, --version) and the
// refusal of arguments by the programs that take none.
#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace cli {

const char* version() {
    return ZELMTOOLS_VERSION;
}

namespace {

// Writes the text on the standard output and says whether all of it got
// there: a --help or --version sent into a full disk or a closed pipe is a
// failure, not a silent success.
int answer(const char* name, const char* text) {
    errno = 0;
    std::fputs(text, stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int err = errno;
        std::fprintf(stderr, "%s: cannot write the standard output: %s\n", name,
                     err != 0 ? std::strerror(err) : "write error");
        return 1;
    }
    return 0;
}

// Where the documentation is, after every program's --help.
const char kDocs[] =
    "\n"
    "File layouts: docs/formats.md; messages and exit statuses: docs/messages.md;\n"
    "installed as PREFIX/share/doc/zelmtools/docs/formats.md and messages.md, with the\n"
    "examples in PREFIX/share/zelmtools/examples.\n";

}  // namespace

int print_help(const char* name, const char* help) {
    std::string text = help;
    text += kDocs;
    return answer(name, text.c_str());
}

int print_version(const char* name) {
    // help2man reads the first line as "program (package) version".
    const std::string text = std::string(name) + " (zelmtools) " + version() + "\n";
    return answer(name, text.c_str());
}

std::optional<int> standard_options(int argc, char** argv, const char* name, const char* help) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help" || (argc == 2 && a == "-h")) return print_help(name, help);
        if (a == "--version") return print_version(name);
    }
    return std::nullopt;
}

std::optional<int> no_arguments(int argc, char** argv, const char* name, const char* help) {
    if (argc < 2) return std::nullopt;
    if (std::optional<int> s = standard_options(argc, argv, name, help)) return s;
    std::fprintf(stderr,
                 "%s: unexpected argument \"%s\": %s takes no arguments, it works on the files of the "
                 "working directory (%s --help lists them)\n",
                 name, argv[1], name, name);
    return 2;
}

}  // namespace cli
