// Tests of the bnr file operations: the byte layout against hand-written
// big-endian bytes, title padding and cutting, header and data round trips,
// short files, the size check and the two title templates.
#include "bnr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

// Writes a whole bnr file through the writer operations; fails the test on any error.
void write_bnr(const std::string& path, const char* title, double first, double last, double spacing,
               const std::vector<float>& values) {
    FILE* fp = nullptr;
    ASSERT_EQ(bnr_write_init(&fp, path.c_str()), 1);
    ASSERT_NE(fp, nullptr);
    int32_t n = static_cast<int32_t>(values.size());
    EXPECT_EQ(bnr_write_header(fp, title, first, last, spacing, n), 1);
    EXPECT_EQ(bnr_write_data(fp, values.data(), n), 1);
    EXPECT_EQ(bnr_write_done(fp), 1);
}

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// The whole 3-point file, byte for byte: markers, IEEE 754 bit patterns of the
// axis values (1.0 = 3FF0..., -2.5 = C004..., 0.5 = 3FE0...) and of the float32
// data (1.0 = 3F800000, -2.0 = C0000000, 0.5 = 3F000000), most significant first.
TEST(BnrLayout, ThreePointFileIsBigEndianByteForByte) {
    TempDir dir;
    write_bnr(dir.file("a.bnr"), "T", 1.0, -2.5, 0.5, {1.0f, -2.0f, 0.5f});
    std::string got = read_file(dir.file("a.bnr"));
    std::string want = bytes({0, 0, 0, 0x50}) + "T" + std::string(79, ' ') + bytes({0, 0, 0, 0x50}) +
                       bytes({0, 0, 0, 0x1C}) + bytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0}) +
                       bytes({0xC0, 0x04, 0, 0, 0, 0, 0, 0}) + bytes({0x3F, 0xE0, 0, 0, 0, 0, 0, 0}) +
                       bytes({0, 0, 0, 3}) + bytes({0, 0, 0, 0x1C}) + bytes({0, 0, 0, 0x0C}) +
                       bytes({0x3F, 0x80, 0, 0}) + bytes({0xC0, 0, 0, 0}) + bytes({0x3F, 0, 0, 0}) +
                       bytes({0, 0, 0, 0x0C});
    ASSERT_EQ(got.size(), 144u);
    EXPECT_EQ(got, want);
}

TEST(BnrLayout, ZeroPointFileHas132BytesAndZeroDataMarkers) {
    TempDir dir;
    write_bnr(dir.file("z.bnr"), "", 0.0, 0.0, 0.0, {});
    std::string got = read_file(dir.file("z.bnr"));
    ASSERT_EQ(got.size(), 132u);
    EXPECT_EQ(got.substr(124, 4), bytes({0, 0, 0, 0}));
    EXPECT_EQ(got.substr(128, 4), bytes({0, 0, 0, 0}));
    EXPECT_EQ(got.substr(116, 4), bytes({0, 0, 0, 0}));
}

// A point count above 255 needs more than its lowest byte: 70000 = 0x00011170,
// data marker 280000 = 0x000445C0. The values span several of the blocks the
// writer and reader work in, and each must come back in its place.
TEST(BnrLayout, LongSpectrumKeepsCountMarkersAndOrder) {
    TempDir dir;
    std::vector<float> values(70000);
    for (size_t i = 0; i < values.size(); ++i) values[i] = 0.5f * static_cast<float>(i) - 1000.0f;
    write_bnr(dir.file("big.bnr"), "", 0.0, 1.0, 1.0, values);
    std::string got = read_file(dir.file("big.bnr"));
    ASSERT_EQ(got.size(), 132u + 4u * 70000u);
    EXPECT_EQ(got.substr(116, 4), bytes({0, 0x01, 0x11, 0x70}));
    EXPECT_EQ(got.substr(124, 4), bytes({0, 0x04, 0x45, 0xC0}));
    EXPECT_EQ(got.substr(got.size() - 4), bytes({0, 0x04, 0x45, 0xC0}));

    FILE* fp = std::fopen(dir.file("big.bnr").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    char title[BNR_TITLE_LEN + 1];
    double f, l, s;
    int32_t n = 0;
    ASSERT_EQ(bnr_read_header(fp, title, &f, &l, &s, &n), 1);
    ASSERT_EQ(n, 70000);
    std::vector<float> back(values.size(), 0.25f);
    EXPECT_EQ(bnr_read_data(fp, back.data(), n), 1);
    std::fclose(fp);
    EXPECT_EQ(back, values);
}

struct TitleCase {
    std::string given;   // title handed to the writer
    std::string stored;  // the 80 characters expected in the file and back from the reader
};

// Titles shorter than 80 are blank-padded, longer ones cut; read back, the
// title is the 80 stored characters with trailing blanks kept.
TEST(BnrTitle, StoredPaddedOrCutAndReadBackWhole) {
    std::string t75(75, 'x'), t85;
    for (int i = 0; i < 85; ++i) t85 += static_cast<char>('a' + i % 26);
    const TitleCase cases[] = {
        {t75, t75 + std::string(5, ' ')},
        {"", std::string(80, ' ')},
        {t85, t85.substr(0, 80)},
        {std::string(80, 'y'), std::string(80, 'y')},
        {"ends with blanks  ", "ends with blanks" + std::string(64, ' ')},
    };
    for (const TitleCase& c : cases) {
        SCOPED_TRACE("title of " + std::to_string(c.given.size()) + " characters");
        TempDir dir;
        write_bnr(dir.file("t.bnr"), c.given.c_str(), 1.0, 2.0, 1.0, {5.0f, 6.0f});
        std::string file = read_file(dir.file("t.bnr"));
        EXPECT_EQ(file.size(), 140u);
        EXPECT_EQ(file.substr(4, 80), c.stored);

        FILE* fp = std::fopen(dir.file("t.bnr").c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        char title[BNR_TITLE_LEN + 1];
        std::memset(title, '#', sizeof title);
        double first = 0, last = 0, spacing = 0;
        int32_t count = 0;
        EXPECT_EQ(bnr_read_header(fp, title, &first, &last, &spacing, &count), 1);
        std::fclose(fp);
        EXPECT_EQ(std::string(title), c.stored);
    }
}

// Header and data read back exactly, including values whose bytes differ in
// every position and a negative spacing the reader must not rely on.
TEST(BnrRoundTrip, HeaderAndDataReadBackExactly) {
    TempDir dir;
    std::vector<float> values = {1.0f, -0.0f, 3.14159274f, 1e-38f, -6.5e37f, std::nextafter(1.0f, 2.0f)};
    const double first = 4000.123456789012, last = -1.0e-300, spacing = -0.0074;
    write_bnr(dir.file("r.bnr"), "round trip", first, last, spacing, values);

    FILE* fp = std::fopen(dir.file("r.bnr").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    char title[BNR_TITLE_LEN + 1];
    double f = 0, l = 0, s = 0;
    int32_t n = 0;
    ASSERT_EQ(bnr_read_header(fp, title, &f, &l, &s, &n), 1);
    EXPECT_EQ(f, first);
    EXPECT_EQ(l, last);
    EXPECT_EQ(s, spacing);
    ASSERT_EQ(n, static_cast<int32_t>(values.size()));
    int64_t size = 0;
    EXPECT_EQ(bnr_check_size(fp, n, &size), 1);
    EXPECT_EQ(size, 132 + 4 * static_cast<int64_t>(values.size()));
    std::vector<float> got(values.size(), 99.0f);
    ASSERT_EQ(bnr_read_data(fp, got.data(), n), 1);
    std::fclose(fp);
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(std::memcmp(&got[i], &values[i], sizeof(float)), 0) << "value " << i;
    }
}

// A file cut anywhere is reported by the reader, never read past its end.
TEST(BnrRead, ShortFilesAreReported) {
    TempDir dir;
    write_bnr(dir.file("full.bnr"), "x", 1.0, 3.0, 1.0, {1.0f, 2.0f, 3.0f});
    std::string full = read_file(dir.file("full.bnr"));
    struct Cut {
        size_t length;
        int header;  // expected bnr_read_header result
        int data;    // expected bnr_read_data result (when the header was read)
    };
    const Cut cuts[] = {{0, 0, 0},   {50, 0, 0},  {123, 0, 0}, {124, 1, 0},
                        {127, 1, 0}, {139, 1, 0}, {140, 1, 1}};
    for (const Cut& c : cuts) {
        SCOPED_TRACE("file cut to " + std::to_string(c.length) + " bytes");
        write_file(dir.file("cut.bnr"), full.substr(0, c.length));
        FILE* fp = std::fopen(dir.file("cut.bnr").c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        char title[BNR_TITLE_LEN + 1];
        double f = 0, l = 0, s = 0;
        int32_t n = -7;
        EXPECT_EQ(bnr_read_header(fp, title, &f, &l, &s, &n), c.header);
        if (c.header == 0) {
            EXPECT_EQ(title[0], '\0');
            EXPECT_EQ(n, -7);
        } else {
            float v[3];
            EXPECT_EQ(bnr_read_data(fp, v, 3), c.data);
        }
        std::fclose(fp);
    }
}

// The size check accepts exactly 132 + 4N bytes and no count the file cannot hold.
TEST(BnrRead, SizeCheckComparesCountWithRealLength) {
    TempDir dir;
    write_file(dir.file("f"), std::string(144, '\0'));
    FILE* fp = std::fopen(dir.file("f").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(std::fseek(fp, 124, SEEK_SET), 0);
    const struct {
        int32_t count;
        int ok;
    } cases[] = {{3, 1}, {2, 0}, {4, 0}, {0, 0}, {-1, 0}, {INT32_MAX, 0}, {INT32_MIN, 0}, {-33, 0}};
    for (const auto& c : cases) {
        int64_t size = 0;
        EXPECT_EQ(bnr_check_size(fp, c.count, &size), c.ok) << "count " << c.count;
        EXPECT_EQ(size, 144);
    }
    EXPECT_EQ(std::ftell(fp), 124);  // position restored
    std::fclose(fp);
}

TEST(BnrWrite, FailuresAreReported) {
    TempDir dir;
    FILE* fp = stdout;  // must be overwritten with null
    EXPECT_EQ(bnr_write_init(&fp, dir.file("no/such/dir/x.bnr").c_str()), 0);
    EXPECT_EQ(fp, nullptr);

    // /dev/full accepts the open and fails every write that reaches it.
    if (!testutil::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ASSERT_EQ(bnr_write_init(&fp, "/dev/full"), 1);
    std::setvbuf(fp, nullptr, _IONBF, 0);
    EXPECT_EQ(bnr_write_header(fp, "t", 1, 2, 1, 2), 0);
    std::vector<float> v(2, 1.0f);
    EXPECT_EQ(bnr_write_data(fp, v.data(), 2), 0);
    bnr_write_done(fp);

    // Buffered writes succeed and the loss shows when the file is closed.
    ASSERT_EQ(bnr_write_init(&fp, "/dev/full"), 1);
    EXPECT_EQ(bnr_write_header(fp, "t", 1, 2, 1, 2), 1);
    EXPECT_EQ(bnr_write_done(fp), 0);

    ASSERT_EQ(bnr_write_init(&fp, dir.file("neg.bnr").c_str()), 1);
    EXPECT_EQ(bnr_write_data(fp, v.data(), -1), 0);
    EXPECT_EQ(bnr_write_data(fp, v.data(), INT32_MAX / 4 + 1), 0);
    EXPECT_EQ(bnr_write_done(fp), 1);
}

// The length markers: a file written by the writer has all six right; a
// marker changed anywhere is found at its offset with what it holds.
TEST(BnrRead, MarkersAreComparedWithTheRecordLengths) {
    TempDir dir;
    write_bnr(dir.file("good"), "title", 1.0, 3.0, 1.0, {1.0f, 2.0f, 3.0f});
    const std::string good = read_file(dir.file("good"));
    const struct {
        size_t at;
        int32_t value;
    } cases[] = {{0, 81}, {84, 0}, {88, 27}, {120, -28}, {124, 16}, {140, 8}};
    for (const auto& c : cases) {
        std::string bad = good;
        for (int i = 0; i < 4; ++i)
            bad[c.at + i] = static_cast<char>((static_cast<uint32_t>(c.value) >> (24 - 8 * i)) & 0xFF);
        write_file(dir.file("bad"), bad);
        FILE* fp = std::fopen(dir.file("bad").c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(std::fseek(fp, 124, SEEK_SET), 0);
        int64_t at = -1;
        int32_t value = 0;
        EXPECT_EQ(bnr_check_markers(fp, 3, &at, &value), 0) << c.at;
        EXPECT_EQ(at, static_cast<int64_t>(c.at));
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(std::ftell(fp), 124) << "position restored";
        std::fclose(fp);
    }
    FILE* fp = std::fopen(dir.file("good").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    int64_t at = -1;
    EXPECT_EQ(bnr_check_markers(fp, 3, &at, nullptr), 1);
    EXPECT_EQ(at, -1);
    EXPECT_EQ(bnr_check_markers(fp, 4, &at, nullptr), 0) << "a count the file does not hold";
    std::fclose(fp);
}

// The replaced-file writer: the name keeps its old contents until
// bnr_write_done, which leaves the same bytes as the plain writer.
TEST(BnrWrite, ReplacedFileWriterGivesTheSameBytes) {
    TempDir dir;
    write_bnr(dir.file("plain"), "title", 1.0, 3.0, 1.0, {1.0f, 2.0f, 3.0f});
    write_file(dir.file("r.bnr"), "old");
    ReplacedFile out;
    ASSERT_EQ(bnr_write_init(&out, dir.file("r.bnr").c_str()), 1);
    const float v[] = {1.0f, 2.0f, 3.0f};
    EXPECT_EQ(bnr_write_header(out.fp(), "title", 1.0, 3.0, 1.0, 3), 1);
    EXPECT_EQ(bnr_write_data(out.fp(), v, 3), 1);
    EXPECT_EQ(read_file(dir.file("r.bnr")), "old");
    EXPECT_EQ(bnr_write_done(&out), 1);
    EXPECT_EQ(read_file(dir.file("r.bnr")), read_file(dir.file("plain")));
    EXPECT_EQ(bnr_write_done(&out), 0) << "done twice";
}

// The writing template, field by field: month first, zero-padded date and time,
// the second without decimals, three decimals for the angles, two for the
// duration, four for resolution and field of view, then "mr".
TEST(BnrTitleTemplate, FormatsEveryFieldAsTheTemplateSays) {
    const struct {
        int month, day, year, hour, minute;
        double second, zenith, azimuth, duration, resolution;
        const char* apod;
        double fov;
        const char* want;
    } cases[] = {
        {6, 21, 2023, 9, 5, 7.0, 30.0, 171.25, 60.0, 0.005, "B3", 2.5,
         "06/21/2023 09:05:07UT Z:30.000 A:171.250 D:60.00 R:0.0050 P:B3 F:2.5000mr"},
        {12, 1, 987, 23, 59, 0.0, 89.99951, 0.0, 1234.5, 0.0625, "BOXCAR", 0.125,
         "12/01/0987 23:59:00UT Z:90.000 A:0.000 D:1234.50 R:0.0625 P:BOXCAR F:0.1250mr"},
        {1, 2, 12345, 0, 0, 59.25, -0.5, 359.9994, 0.0, 1.0, "", 10.0,
         "01/02/12345 00:00:59UT Z:-0.500 A:359.999 D:0.00 R:1.0000 P: F:10.0000mr"},
    };
    for (const auto& c : cases) {
        char buf[200];
        ASSERT_EQ(bnr_format_title(buf, sizeof buf, c.month, c.day, c.year, c.hour, c.minute, c.second,
                                   c.zenith, c.azimuth, c.duration, c.resolution, c.apod, c.fov),
                  1);
        EXPECT_STREQ(buf, c.want);
    }
}

TEST(BnrTitleTemplate, FormatRefusesTooSmallBuffer) {
    const char* want = "06/21/2023 09:05:07UT Z:30.000 A:171.250 D:60.00 R:0.0050 P:B3 F:2.5000mr";
    size_t len = std::strlen(want);
    std::vector<char> buf(len + 1);
    EXPECT_EQ(
        bnr_format_title(buf.data(), len + 1, 6, 21, 2023, 9, 5, 7.0, 30.0, 171.25, 60.0, 0.005, "B3", 2.5),
        1);
    EXPECT_EQ(bnr_format_title(buf.data(), len, 6, 21, 2023, 9, 5, 7.0, 30.0, 171.25, 60.0, 0.005, "B3", 2.5),
              0);
}

// A title written with the first template parses back with the second into the
// same date and time and into the quantities at their printed precision.
TEST(BnrTitleTemplate, WrittenTitleParsesBack) {
    const struct {
        int month, day, year, hour, minute, second;
        double zenith, azimuth, duration, resolution;
        const char* apod;
        double fov;
    } cases[] = {
        {6, 21, 2023, 9, 5, 7, 30.12345, 171.98765, 60.4449, 0.00499, "B3", 3.58851},
        {1, 1, 1999, 0, 0, 0, 0.0, 0.0, 0.0, 0.0, "BOXCAR", 0.0},
        {12, 31, 2024, 23, 59, 59, 89.9999, 359.9994, 99999.99, 0.1, "NG1234567X", 12.3456},
    };
    for (const auto& c : cases) {
        char buf[200];
        ASSERT_EQ(bnr_format_title(buf, sizeof buf, c.month, c.day, c.year, c.hour, c.minute,
                                   static_cast<double>(c.second), c.zenith, c.azimuth, c.duration,
                                   c.resolution, c.apod, c.fov),
                  1);
        SCOPED_TRACE(buf);
        int mo = -1, d = -1, y = -1, h = -1, mi = -1, s = -1;
        double z = -1, a = -1, du = -1, r = -1, f = -1;
        char apod[BNR_APOD_LEN + 1] = "";
        ASSERT_EQ(bnr_parse_title(buf, &mo, &d, &y, &h, &mi, &s, &z, &a, &du, &r, apod, &f), 1);
        EXPECT_EQ(mo, c.month);
        EXPECT_EQ(d, c.day);
        EXPECT_EQ(y, c.year);
        EXPECT_EQ(h, c.hour);
        EXPECT_EQ(mi, c.minute);
        EXPECT_EQ(s, c.second);
        // Half a unit of the last printed decimal, plus a little for rounding of the binary value.
        EXPECT_NEAR(z, c.zenith, 0.5e-3 + 1e-12);
        EXPECT_NEAR(a, c.azimuth, 0.5e-3 + 1e-12);
        EXPECT_NEAR(du, c.duration, 0.5e-2 + 1e-12);
        EXPECT_NEAR(r, c.resolution, 0.5e-4 + 1e-12);
        EXPECT_NEAR(f, c.fov, 0.5e-4 + 1e-12);
        EXPECT_STREQ(apod, c.apod);
    }
}

// Titles that stop matching the reading template anywhere are refused as a whole.
TEST(BnrTitleTemplate, ParseRefusesTitlesThatDoNotMatchInFull) {
    const char* bad[] = {
        "",
        "not a title at all",
        "06/21/2023 09:05:07UT Z:30.000 A:171.250 D:60.00 R:0.0050 P:B3",
        "06/21/2023 09:05:07UT Z:30.000 A:171.250 D:60.00 R:0.0050 P:B3 G:2.5000mr",
        "06/21/2023 09:05:07 Z:30.000 A:171.250 D:60.00 R:0.0050 P:B3 F:2.5000mr",
        "06/21/2023 09:05:07UT Z:30.000 A:x D:60.00 R:0.0050 P:B3 F:2.5000mr",
        "06/21/2023 09:05:07UT Z:30.000 A:171.250 D:60.00 R:0.0050 P:ABCDEFGHIJK F:2.5000mr",
        "06/21/2023 09:05:07UT Z:30.000 A:171.250 D:60.00 R:0.0050 P:B 3 F:2.5000mr",
    };
    for (const char* t : bad) {
        int i[6];
        double v[5];
        char apod[BNR_APOD_LEN + 1];
        EXPECT_EQ(bnr_parse_title(t, &i[0], &i[1], &i[2], &i[3], &i[4], &i[5], &v[0], &v[1], &v[2], &v[3],
                                  apod, &v[4]),
                  0)
            << "'" << t << "'";
    }
}

}  // namespace
