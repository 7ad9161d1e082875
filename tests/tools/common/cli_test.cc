// The options every program answers alike, run end to end on the built
// programs: --help and -h give the same text, opening with the program's
// usage line, and --version its name with the project's version, both on the
// standard output with status 0 and nothing written in the working
// directory; an answer that cannot be written is a failure; zelm, rumo and
// kapo refuse any other argument with status 2 before touching a file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;

struct Program {
    const char* name;
    const char* exe;
};

// Named in the test's name and its failures.
void PrintTo(const Program& p, std::ostream* os) {
    *os << p.name;
}

// The first three take no arguments.
const Program kPrograms[] = {{"zelm", ZELM_EXE},           {"rumo", RUMO_EXE},
                             {"kapo", KAPO_EXE},           {"zelmprep", ZELMPREP_EXE},
                             {"cfglsplit", CFGLSPLIT_EXE}, {"bnrdump", BNRDUMP_EXE},
                             {"zelmfit", ZELMFIT_EXE}};
constexpr size_t kWithoutArguments = 3;

// The names in a directory.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    return out;
}

class StandardOptions : public ::testing::TestWithParam<Program> {};

TEST_P(StandardOptions, HelpAndVersionOnStandardOutputWithStatusZero) {
    const Program& p = GetParam();
    TempDir t;
    const RunResult help = testutil::run_args(t.path(), p.exe, {"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_TRUE(testutil::starts_with(help.out, std::string("Usage: ") + p.name)) << help.out;
    EXPECT_NE(help.out.find("\nExit status:\n  0 "), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("PREFIX/share/doc/zelmtools/docs/formats.md"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    const RunResult h = testutil::run_args(t.path(), p.exe, {"-h"});
    EXPECT_EQ(h.status, 0) << h.err;
    EXPECT_EQ(h.out, help.out);

    // The version is CMake's project(VERSION), given to this test by the build.
    const RunResult v = testutil::run_args(t.path(), p.exe, {"--version"});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out, std::string(p.name) + " (zelmtools) " + PROJECT_VERSION_TEXT + "\n");
    EXPECT_EQ(v.err, "");

    // --help wins wherever it stands among the arguments.
    const RunResult late = testutil::run_args(t.path(), p.exe, {"x", "--help"});
    EXPECT_EQ(late.status, 0) << late.err;
    EXPECT_EQ(late.out, help.out);

    EXPECT_TRUE(names_in(t.path()).empty()) << "an answer wrote into the working directory";
}

// A full standard output: the answer is lost, so the status says so.
TEST_P(StandardOptions, AnswerThatCannotBeWrittenFails) {
    const Program& p = GetParam();
    for (const char* opt : {"--help", "--version"}) {
        TempDir t;
        const std::string cmd = "cd " + testutil::shell_quote(t.path()) + " && " +
                                testutil::shell_quote(p.exe) + " " + opt + " >/dev/full 2>" +
                                testutil::shell_quote(t.file("err"));
        const int rc = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(rc));
        EXPECT_EQ(WEXITSTATUS(rc), 1) << p.name << " " << opt;
        EXPECT_EQ(testutil::read_file(t.file("err")),
                  std::string(p.name) + ": cannot write the standard output: No space left on device\n");
    }
}

// zelm, rumo and kapo work on the files of the working directory and take no
// arguments: any other argument ends the run with status 2 and one line naming
// it, and not even the log is written (run without one, rumo and kapo write
// their log and a -999 listing in an empty directory).
class WithoutArguments : public ::testing::TestWithParam<Program> {};

TEST_P(WithoutArguments, AnyOtherArgumentIsRefused) {
    const Program& p = GetParam();
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"sinput"}, {"-v"}, {"--bogus"}, {"-h", "x"}, {""}}) {
        TempDir t;
        const RunResult r = testutil::run_args(t.path(), p.exe, args);
        EXPECT_EQ(r.status, 2) << p.name << " " << args[0];
        EXPECT_EQ(r.err, std::string(p.name) + ": unexpected argument \"" + args[0] + "\": " + p.name +
                             " takes no arguments, it works on the files of the working directory (" +
                             p.name + " --help lists them)\n");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(names_in(t.path()).empty()) << p.name << " " << args[0] << " wrote a file";
    }
}

std::string name_of(const ::testing::TestParamInfo<Program>& i) {
    return i.param.name;
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, StandardOptions, ::testing::ValuesIn(kPrograms), name_of);
INSTANTIATE_TEST_SUITE_P(ZelmRumoKapo, WithoutArguments,
                         ::testing::ValuesIn(kPrograms, kPrograms + kWithoutArguments), name_of);

}  // namespace
