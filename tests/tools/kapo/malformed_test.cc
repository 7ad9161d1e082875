// Malformed input to kapo, end to end, beyond what the co-adder's own tests
// hold: a bnr file cut at every record boundary and inside every record,
// kapo.i cut at every value, directories and unreadable files in place of the
// inputs and outputs, non-numeric values and CRLF line ends. Each case names
// the last line of kapo.err and the exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../bnrbytes.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::lines_of;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

// A bnr file of the given title and values on the axis 1, 2, ... cm-1:
// title, axis and data records, each between its two length markers.
std::string bnr_bytes(const std::string& title, const std::vector<float>& values) {
    return bnrbytes::bnr_bytes(title, 1.0, static_cast<double>(values.size()), 1.0, values);
}

const std::string kTitle = "03/15/2023 10:00:00UT Z:30.000 A:170.000 D:60.00 R:0.0050 P:B3 F:2.5000mr";
const std::string kGood = bnr_bytes(kTitle, {1.0f, 2.0f, 3.0f});

struct Case {
    std::string what;
    std::function<void(const TempDir&)> set_up;  // writes the run directory
    int status;
    std::string last_log;  // the last line of kapo.err ("" when there is no log)
    bool listing;          // kapo.out holds "-999" (false: it is not made)
};

void check_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.set_up(dir);
        const testutil::RunResult r = testutil::run_in(dir.path(), KAPO_EXE);
        EXPECT_EQ(r.status, c.status);
        const std::vector<std::string> log = fs::is_regular_file(dir.file("kapo.err"))
                                                 ? lines_of(read_file(dir.file("kapo.err")))
                                                 : std::vector<std::string>();
        if (c.last_log.empty()) {
            EXPECT_TRUE(log.empty());
        } else {
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back(), c.last_log);
        }
        if (c.listing) {
            ASSERT_TRUE(fs::is_regular_file(dir.file("kapo.out")));
            EXPECT_EQ(read_file(dir.file("kapo.out")), "-999\n");
        } else {
            EXPECT_FALSE(fs::is_regular_file(dir.file("kapo.out")));
        }
        EXPECT_FALSE(fs::is_regular_file(dir.file("temp.bnr")));
    }
}

// A run of the one file in.bnr with the given bytes.
std::function<void(const TempDir&)> one_file(std::string bytes,
                                             std::string input = "45.5 -7.25\n1\nin.bnr\n") {
    return [=](const TempDir& d) {
        write_file(d.file("in.bnr"), bytes);
        write_file(d.file("kapo.i"), input);
    };
}

// The file cut at every record boundary and marker, inside every number of
// the axis record and inside the data: a header of fewer than 124 bytes
// cannot be read, a longer part has the wrong size for its point count.
TEST(KapoMalformed, BnrFileCutAtEveryBoundary) {
    const size_t cuts[] = {0,   2,   4,   44,  84,  86,  88,  92,  96,  100, 108,
                           116, 118, 120, 124, 126, 128, 132, 136, 140, 143};
    std::vector<Case> cases;
    for (size_t cut : cuts) {
        const std::string length =
            "in.bnr: not a bnr spectrum file (its length " + std::to_string(cut) + " bytes ";
        const std::string msg = cut < 124 ? length + "is less than the 124 of a bnr header)."
                                          : length + "does not match the point count 3 of its header).";
        cases.push_back({"cut at " + std::to_string(cut), one_file(kGood.substr(0, cut)), 1, msg, true});
    }
    // One byte too many is a wrong size as well.
    cases.push_back({"one byte more", one_file(kGood + "x"), 1,
                     "in.bnr: not a bnr spectrum file (its length 145 bytes does not match the point count 3 "
                     "of its header).",
                     true});
    check_cases(cases);
}

// kapo.i cut after each of its values: the name of the first file is the
// value no other test leaves out.
TEST(KapoMalformed, InputCutBeforeTheFirstName) {
    check_cases({{"no name at all", one_file(kGood, "45.5 -7.25 1\n"), 1,
                  "Cannot read the name of file 1 from kapo.i input file.", true},
                 {"no name after two", one_file(kGood, "45.5 -7.25 3 in.bnr in.bnr\n"), 1,
                  "Cannot read the name of file 3 from kapo.i input file.", true}});
}

std::function<void(const TempDir&)> with_dir(std::string name) {
    return [name](const TempDir& d) {
        one_file(kGood)(d);
        fs::remove(d.file(name));
        fs::create_directory(d.file(name));
    };
}

TEST(KapoMalformed, DirectoriesInPlaceOfFiles) {
    check_cases({
        {"kapo.i is a directory", with_dir("kapo.i"), 1, "Cannot open kapo.i input file.", true},
        {"kapo.out is a directory", with_dir("kapo.out"), 1, "Cannot open kapo.out output file.", false},
        // Without its log the run ends at once: nothing is written.
        {"kapo.err is a directory", with_dir("kapo.err"), 1, "", false},
    });
}

TEST(KapoMalformed, InputsWithoutReadPermission) {
    if (::geteuid() == 0) GTEST_SKIP() << "running as root: permission 000 does not keep root from reading";
    auto unreadable = [](std::string name) {
        return [name](const TempDir& d) {
            one_file(kGood)(d);
            fs::permissions(d.file(name), fs::perms::none);
        };
    };
    check_cases({
        {"kapo.i unreadable", unreadable("kapo.i"), 1, "Cannot open kapo.i input file.", true},
        {"bnr file unreadable", unreadable("in.bnr"), 1, "Cannot open in.bnr input file.", true},
    });
}

TEST(KapoMalformed, NonNumericValues) {
    const std::string bad_zenith =
        "03/15/2023 10:00:00UT Z:thirty A:170.000 D:60.00 R:0.0050 P:B3 F:2.5000mr";
    const std::string bad_hour = "03/15/2023 1O:00:00UT Z:30.000 A:170.000 D:60.00 R:0.0050 P:B3 F:2.5000mr";
    check_cases({
        {"latitude a word", one_file(kGood, "north -7.25 1\nin.bnr\n"), 1,
         "Cannot read the north latitude from kapo.i input file.", true},
        {"longitude a word", one_file(kGood, "45.5 west 1\nin.bnr\n"), 1,
         "Cannot read the west longitude from kapo.i input file.", true},
        {"zenith angle a word", one_file(bnr_bytes(bad_zenith, {1.0f})), 1,
         "Title of in.bnr bnr file does not follow the title template.", true},
        {"hour with a letter", one_file(bnr_bytes(bad_hour, {1.0f})), 1,
         "Title of in.bnr bnr file does not follow the title template.", true},
    });
}

// kapo.i with CRLF line ends averages the files as with LF.
TEST(KapoMalformed, CrlfInputAveragesAsLf) {
    TempDir lf, crlf;
    for (const TempDir* d : {&lf, &crlf}) {
        write_file(d->file("a.bnr"), kGood);
        write_file(d->file("b.bnr"), bnr_bytes(kTitle, {3.0f, 4.0f, 5.0f}));
    }
    write_file(lf.file("kapo.i"), "45.5 -7.25\n2\na.bnr\nb.bnr\n");
    write_file(crlf.file("kapo.i"), "45.5 -7.25\r\n2\r\na.bnr\r\nb.bnr\r\n");
    const testutil::RunResult a = testutil::run_in(lf.path(), KAPO_EXE);
    const testutil::RunResult b = testutil::run_in(crlf.path(), KAPO_EXE);
    ASSERT_EQ(a.status, 0) << read_file(lf.file("kapo.err"));
    EXPECT_EQ(b.status, 0) << read_file(crlf.file("kapo.err"));
    for (const char* name : {"temp.bnr", "kapo.out", "kapo.err"})
        EXPECT_EQ(read_file(crlf.file(name)), read_file(lf.file(name))) << name;
}

}  // namespace
