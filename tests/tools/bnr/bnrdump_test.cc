// bnrdump end to end: a small bnr file printed as title, axis and
// wavenumber-value lines; a truncated file refused with its name.
#include <gtest/gtest.h>

#include "bnr.h"
#include "testutil.h"

namespace {

// Writes y as a bnr file through the library's own init, header, data and done calls, in that
// order. The ASSERT macros need a void function, and a failure returns from this helper only, not
// from the calling test.
void write_bnr(const std::string& path, const char* title, double first, double spacing,
               const std::vector<float>& y) {
    FILE* fp = nullptr;
    ASSERT_EQ(bnr_write_init(&fp, path.c_str()), 1);
    int32_t n = static_cast<int32_t>(y.size());
    // The last position is derived from the count: 2000 + 0.5 * (3 - 1) = 2001.
    ASSERT_EQ(bnr_write_header(fp, title, first, first + spacing * (n - 1), spacing, n), 1);
    ASSERT_NE(bnr_write_data(fp, y.data(), n), 0);
    ASSERT_EQ(bnr_write_done(fp), 1);
}

TEST(Bnrdump, PrintsTitleAxisAndOneLinePerPoint) {
    testutil::TempDir d;
    // These values are exact in binary, so float storage adds no stray digits to the printed text.
    write_bnr(d.file("a.bnr"), "06/21/2020 10:00:00UT Z:30.000", 2000.0, 0.5, {1.0f, 0.5f, 0.25f});
    testutil::RunResult r = testutil::run_args(d.path(), BNRDUMP_EXE, {"a.bnr"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> l = testutil::lines_of(r.out);
    ASSERT_EQ(l.size(), 5u);
    // The title comes back blank-padded to its 80-character record: 30 characters and 50 blanks.
    EXPECT_EQ(l[0], "# title: 06/21/2020 10:00:00UT Z:30.000" + std::string(50, ' '));
    EXPECT_EQ(l[1], "# first: 2000.0000000000 last: 2001.0000000000 spacing: 0.5 points: 3");
    EXPECT_EQ(l[2], "2000.000000 1");
    EXPECT_EQ(l[3], "2000.500000 0.5");
    EXPECT_EQ(l[4], "2001.000000 0.25");
}

TEST(Bnrdump, RefusesATruncatedFile) {
    testutil::TempDir d;
    write_bnr(d.file("a.bnr"), "t", 2000.0, 0.5, {1.0f, 0.5f, 0.25f});
    std::string bytes = testutil::read_file(d.file("a.bnr"));
    // Six bytes cover the 4-byte closing length marker and half of the last value; title and axis
    // stay intact.
    testutil::write_file(d.file("short.bnr"), bytes.substr(0, bytes.size() - 6));
    testutil::RunResult r = testutil::run_args(d.path(), BNRDUMP_EXE, {"short.bnr"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("short.bnr: not a bnr spectrum file"), std::string::npos) << r.err;
    // Even the readable title and axis must not be printed before the refusal.
    EXPECT_TRUE(r.out.empty());
}

}  // namespace
