// End-to-end tests of kapo: the built program runs in a fresh directory on
// small bnr files composed here byte by byte, and its "temp.bnr", "kapo.out",
// "kapo.err" and exit status are checked, for good runs and every refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../bnrbytes.h"
#include "testutil.h"

namespace {

using testutil::file_exists;
using testutil::lines_of;
using testutil::read_file;
using testutil::run_in;
using testutil::TempDir;
using testutil::write_file;

// --- bnr files composed and decoded independently of the library ---

using bnrbytes::get_be;

struct Bnr {
    std::string title;  // up to 80 characters; padded with blanks in the file
    double first = 0.0, last = 0.0, spacing = 0.0;
    std::vector<float> values;
};

std::string bnr_bytes(const Bnr& b) {
    return bnrbytes::bnr_bytes(b.title, b.first, b.last, b.spacing, b.values);
}

// Decodes a file written by kapo, checking its frame on the way.
Bnr decode_bnr(const std::string& s) {
    Bnr b;
    EXPECT_GE(s.size(), 132u);
    if (s.size() < 132) return b;
    EXPECT_EQ(get_be(s, 0, 4), 80u);
    EXPECT_EQ(get_be(s, 84, 4), 80u);
    EXPECT_EQ(get_be(s, 88, 4), 28u);
    EXPECT_EQ(get_be(s, 120, 4), 28u);
    b.title = s.substr(4, 80);
    auto f64 = [&](size_t at) {
        uint64_t bits = get_be(s, at, 8);
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    };
    b.first = f64(92);
    b.last = f64(100);
    b.spacing = f64(108);
    uint64_t n = get_be(s, 116, 4);
    EXPECT_EQ(s.size(), 132 + 4 * n);
    EXPECT_EQ(get_be(s, 124, 4), 4 * n);
    if (s.size() != 132 + 4 * n) return b;
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t bits = static_cast<uint32_t>(get_be(s, 128 + 4 * i, 4));
        float v;
        std::memcpy(&v, &bits, 4);
        b.values.push_back(v);
    }
    EXPECT_EQ(get_be(s, 128 + 4 * n, 4), 4 * n);
    return b;
}

std::string padded(const std::string& title) {
    return (title + std::string(80, ' ')).substr(0, 80);
}

// Writes the files and a "kapo.i" listing them in order.
void set_up_run(const TempDir& dir, const std::vector<std::pair<std::string, Bnr>>& files) {
    std::string input = "45.5 -7.25\n" + std::to_string(files.size()) + "\n";
    for (const auto& [name, b] : files) {
        write_file(dir.file(name), bnr_bytes(b));
        input += name + "\n";
    }
    write_file(dir.file("kapo.i"), input);
}

// The reference case of co-adding two files: zenith 30 and 31, azimuth 170 and 172,
// durations 60 and 60, times 10:00:00 and 10:01:01. The spectra average in
// single precision: 0.1f + 0.2f and 3e38f + 2e38f are rounded to float32
// before the division (the second would not overflow a double accumulator
// either way, but a float32 sum of 3e38f + 3e38f does: see the refusals).
TEST(KapoRun, WorkedAverageOfTwoFiles) {
    TempDir dir;
    Bnr a{"03/15/2023 10:00:00UT Z:30.000 A:170.000 D:60.00 R:0.0050 P:B3 F:2.5000mr",
          4000.4,
          4100.6,
          0.25,
          {1.0f, 0.1f, 3e38f, -7.5f}};
    a.values[2] = 1.5e38f;
    Bnr b{"03/15/2023 10:01:01UT Z:31.000 A:172.000 D:60.00 R:0.0050 P:B3 F:2.5000mr",
          4000.4,
          4100.6,
          0.25,
          {2.0f, 0.2f, 3e38f, 1e-45f}};
    b.values[2] = 1.75e38f;
    set_up_run(dir, {{"a.bnr", a}, {"b.bnr", b}});

    auto r = run_in(dir.path(), KAPO_EXE);
    ASSERT_EQ(r.status, 0) << read_file(dir.file("kapo.err"));
    const std::string title = "03/15/2023 10:00:30UT Z:30.500 A:171.000 D:120.00 R:0.0050 P:B3 F:2.5000mr";

    EXPECT_EQ(read_file(dir.file("kapo.out")),
              "0030.5000\n"  // mean zenith
              "0180.0000\n"  // 0.9 / 0.0050
              "2.500\n"      // field of view
              "B3\n"
              "4000\n"  // 4000.4 rounded
              "4101\n"  // 4100.6 rounded
              "2023 3 15 10 0 30.0\n" +
                  title + "\n" + "00171.0000\n");

    Bnr out = decode_bnr(read_file(dir.file("temp.bnr")));
    EXPECT_EQ(out.title, padded(title));
    EXPECT_EQ(out.first, 4000.4);
    EXPECT_EQ(out.last, 4100.6);
    EXPECT_EQ(out.spacing, 0.25);
    ASSERT_EQ(out.values.size(), a.values.size());
    for (size_t i = 0; i < a.values.size(); ++i) {
        float sum = 0.0f;
        sum += a.values[i];
        sum += b.values[i];
        float want = sum / 2.0f;
        EXPECT_EQ(std::memcmp(&out.values[i], &want, 4), 0) << "point " << i << ": " << out.values[i];
    }

    EXPECT_EQ(read_file(dir.file("kapo.err")),
              "n_lat: 45.500000\n"
              "w_lon: -7.250000\n"
              "Number of files to process: 2\n"
              "File 1 : a.bnr\n"
              "Title length=80\n" +
                  padded(a.title) +
                  "\n"
                  "scanned hh=10, mm=0, ss=0, secs=36000\n"
                  "scanned zen=30.000000, dur=60.000000\n"
                  "File 2 : b.bnr\n"
                  "Title length=80\n" +
                  padded(b.title) +
                  "\n"
                  "scanned hh=10, mm=1, ss=1, secs=36061\n"
                  "scanned zen=31.000000, dur=60.000000\n"
                  "average: zen=30.500000, azm=171.000000, secs=36030\n"
                  "title length =" +
                  std::to_string(title.size()) + "\n'" + title +
                  "'\n"
                  "Opening bnr file: temp.bnr\n"
                  "Closed bnr file: temp.bnr\n");
}

// With one file the output file is the input file byte for byte: the values
// divided by 1, the header copied, the title parsed and formatted again.
TEST(KapoRun, OneFileGivesAnIdenticalFile) {
    const Bnr cases[] = {
        {"12/31/1999 23:59:59UT Z:89.123 A:359.999 D:1.25 R:0.0020 P:NG F:1.9138mr",
         700.0,
         900.5,
         0.0625,
         {1.5f, -3.25e-39f, 6.02e23f, 0.0f, -1.0f}},
        {"01/02/2024 00:00:00UT Z:0.000 A:0.000 D:0.00 R:1.0000 P:BOXCAR F:0.0000mr", 1.0, 1.0, 0.0, {0.5f}},
    };
    for (const Bnr& c : cases) {
        SCOPED_TRACE(c.title);
        TempDir dir;
        set_up_run(dir, {{"only.bnr", c}});
        auto r = run_in(dir.path(), KAPO_EXE);
        ASSERT_EQ(r.status, 0) << read_file(dir.file("kapo.err"));
        EXPECT_EQ(read_file(dir.file("temp.bnr")), read_file(dir.file("only.bnr")));
        EXPECT_EQ(lines_of(read_file(dir.file("kapo.out"))).at(7), c.title);
    }
}

// Date, resolution, apodization and field of view come from the last file, as
// do the spectral limits and spacing (which may differ from the first file's
// by up to a thousandth of its spacing); durations add up.
TEST(KapoRun, LastFileGivesHeaderAndTitleFields) {
    TempDir dir;
    Bnr a{"01/10/2020 08:00:00UT Z:50.000 A:100.000 D:30.00 R:0.0100 P:BX F:1.0000mr",
          2999.55,
          3200.2,
          100.325,
          {1.0f, 2.0f, 3.0f}};
    Bnr b{"02/20/2021 09:00:00UT Z:60.000 A:110.000 D:40.00 R:0.0200 P:HG F:2.0000mr",
          2999.45,
          3200.3,
          100.425,
          {1.0f, 2.0f, 3.0f}};
    Bnr c{"07/04/2022 10:00:00UT Z:70.000 A:120.000 D:50.50 R:0.0450 P:NB_MEDIUM F:3.2500mr",
          2999.5,
          3200.25,
          100.375,
          {1.0f, 2.0f, 3.0f}};
    set_up_run(dir, {{"a.bnr", a}, {"b.bnr", b}, {"c.bnr", c}});
    auto r = run_in(dir.path(), KAPO_EXE);
    ASSERT_EQ(r.status, 0) << read_file(dir.file("kapo.err"));

    const std::string title =
        "07/04/2022 09:00:00UT Z:60.000 A:110.000 D:120.50 R:0.0450 P:NB_MEDIUM F:3.2500mr";
    Bnr out = decode_bnr(read_file(dir.file("temp.bnr")));
    EXPECT_EQ(out.title, padded(title));
    EXPECT_EQ(out.first, 2999.5);
    EXPECT_EQ(out.last, 3200.25);
    EXPECT_EQ(out.spacing, 100.375);
    EXPECT_EQ(out.values, (std::vector<float>{1.0f, 2.0f, 3.0f}));

    std::vector<std::string> listing = lines_of(read_file(dir.file("kapo.out")));
    ASSERT_EQ(listing.size(), 9u);
    EXPECT_EQ(listing[0], "0060.0000");
    EXPECT_EQ(listing[1], "0020.0000");  // 0.9 / 0.045
    EXPECT_EQ(listing[2], "3.250");
    EXPECT_EQ(listing[3], "NB_MEDIUM");
    EXPECT_EQ(listing[4], "3000");  // 2999.5 rounds to even
    EXPECT_EQ(listing[5], "3200");
    EXPECT_EQ(listing[6], "2022 7 4 9 0  0.0");
    EXPECT_EQ(listing[7], title);
    EXPECT_EQ(listing[8], "00110.0000");
}

// Runs kapo on files of the given titles (two points each) and returns the
// title of temp.bnr without its padding; *line7, when given, line 7 of kapo.out.
std::string mean_title(const std::vector<std::string>& titles, std::string* line7 = nullptr) {
    TempDir dir;
    std::vector<std::pair<std::string, Bnr>> files;
    for (size_t k = 0; k < titles.size(); ++k)
        files.push_back({std::to_string(k + 1) + ".bnr", {titles[k], 1.0, 2.0, 1.0, {1.0f, 2.0f}}});
    set_up_run(dir, files);
    auto r = run_in(dir.path(), KAPO_EXE);
    EXPECT_EQ(r.status, 0) << read_file(dir.file("kapo.err"));
    if (r.status != 0) return "";
    std::string t = decode_bnr(read_file(dir.file("temp.bnr"))).title;
    if (line7 != nullptr) *line7 = lines_of(read_file(dir.file("kapo.out"))).at(6);
    return t.substr(0, t.find_last_not_of(' ') + 1);
}

std::string title_at(const char* date, const char* time, const char* azimuth) {
    return std::string(date) + " " + time + "UT Z:40.000 A:" + azimuth + " D:10.00 R:0.0050 P:B3 F:2.5000mr";
}

// Azimuths and times on both sides of south and of midnight: each is taken
// relative to the first file's, moved by a whole turn to within half a turn of
// it, averaged and brought back into [0, 360) and the day; the date is that of
// the mean instant (the last file's, moved by a day across midnight, over a
// month and year end too).
TEST(KapoRun, MeansWrapAcrossSouthAndMidnight) {
    const struct {
        std::vector<std::string> in;
        std::string mean;
    } cases[] = {
        // 358 and 4 + 360: mean 361, that is 1.
        {{title_at("05/01/2023", "12:00:00", "358.000"), title_at("05/01/2023", "12:00:00", "4.000")},
         title_at("05/01/2023", "12:00:00", "1.000")},
        // 2 and 356 - 360: mean -1, that is 359.
        {{title_at("05/01/2023", "12:00:00", "2.000"), title_at("05/01/2023", "12:00:00", "356.000")},
         title_at("05/01/2023", "12:00:00", "359.000")},
        // 23:58:00 and 00:01:00 of the next day: mean 23:59:30 of the first day.
        {{title_at("05/01/2023", "23:58:00", "90.000"), title_at("05/02/2023", "00:01:00", "90.000")},
         title_at("05/01/2023", "23:59:30", "90.000")},
        // 23:59:00 on 31 December and 00:03:00 on 1 January: 00:01:00 of the new year.
        {{title_at("12/31/2023", "23:59:00", "90.000"), title_at("01/01/2024", "00:03:00", "90.000")},
         title_at("01/01/2024", "00:01:00", "90.000")},
        // The same files the other way round: the last file's date moves forward.
        {{title_at("01/01/2024", "00:03:00", "90.000"), title_at("12/31/2023", "23:59:00", "90.000")},
         title_at("01/01/2024", "00:01:00", "90.000")},
        // Three files, the mean of 23:59:50, 00:00:20 and 00:00:35 is 00:00:15;
        // the mean of 350, 10 and 20 is 6.667.
        {{title_at("02/28/2024", "23:59:50", "350.000"), title_at("02/29/2024", "00:00:20", "10.000"),
          title_at("02/29/2024", "00:00:35", "20.000")},
         title_at("02/29/2024", "00:00:15", "6.667")},
    };
    for (const auto& c : cases) {
        std::string want = c.mean;
        // The durations add up: D:10.00 each.
        const std::string d = "D:" + std::to_string(10 * c.in.size()) + ".00";
        want.replace(want.find("D:10.00"), 7, d);
        SCOPED_TRACE(want);
        EXPECT_EQ(mean_title(c.in), want);
    }
    // The listing carries the date and time of the mean instant too.
    std::string line7;
    mean_title({title_at("01/01/2024", "00:03:00", "90.000"), title_at("12/31/2023", "23:59:00", "90.000")},
               &line7);
    EXPECT_EQ(line7, "2024 1 1 0 1  0.0");
}

// When no azimuth and no time lies more than half a turn from the first
// file's, the results are the plain means of the titles' values, exactly: the
// files are byte for byte those the plain means give, down to half a turn
// apart (0 and 180, 00:00:00 and 12:00:00).
TEST(KapoRun, MeansWithinHalfATurnAreThePlainMeans) {
    const struct {
        std::vector<std::pair<std::string, double>> in;  // date and time, azimuth
    } cases[] = {
        {{{"05/01/2023 00:00:00", 0.0}, {"05/01/2023 12:00:00", 180.0}}},
        {{{"05/01/2023 23:00:00", 350.0}, {"05/01/2023 11:00:01", 200.0}, {"05/01/2023 23:30:07", 359.9}}},
        {{{"05/01/2023 10:00:00", 10.1}, {"05/01/2023 10:00:00", 190.0}, {"05/01/2023 10:00:00", 100.3}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::pair<std::string, Bnr>> files;
        double azm_sum = 0.0;
        long sec_sum = 0;
        for (size_t k = 0; k < c.in.size(); ++k) {
            char title[128];
            std::snprintf(title, sizeof title, "%sUT Z:40.000 A:%.3lf D:10.00 R:0.0050 P:B3 F:2.5000mr",
                          c.in[k].first.c_str(), c.in[k].second);
            files.push_back({std::to_string(k) + ".bnr", {title, 1.0, 2.0, 1.0, {1.0f, 2.0f}}});
            int h, m, sec;
            std::sscanf(c.in[k].first.c_str() + 11, "%d:%d:%d", &h, &m, &sec);
            azm_sum += std::atof(std::strstr(title, "A:") + 2);
            sec_sum += (h * 60L + m) * 60L + sec;
        }
        set_up_run(dir, files);
        auto r = run_in(dir.path(), KAPO_EXE);
        ASSERT_EQ(r.status, 0) << read_file(dir.file("kapo.err"));
        const long n = static_cast<long>(c.in.size());
        const double azm = azm_sum / static_cast<double>(n);
        const long secs = sec_sum / n;
        char want[160];
        std::snprintf(want, sizeof want,
                      "05/01/2023 %02ld:%02ld:%02ldUT Z:40.000 A:%.3lf D:%ld.00 R:0.0050 P:B3 F:2.5000mr",
                      secs / 3600, secs % 3600 / 60, secs % 60, azm, 10 * n);
        SCOPED_TRACE(want);
        EXPECT_EQ(decode_bnr(read_file(dir.file("temp.bnr"))).title, padded(want));
        char azm_line[32];
        std::snprintf(azm_line, sizeof azm_line, "%010.4lf", azm);
        EXPECT_EQ(lines_of(read_file(dir.file("kapo.out"))).at(8), azm_line);
        char avg[96];
        std::snprintf(avg, sizeof avg, "average: zen=40.000000, azm=%lf, secs=%ld\n", azm, secs);
        EXPECT_NE(read_file(dir.file("kapo.err")).find(avg), std::string::npos) << avg;
    }
}

// A name of exactly 111 characters is the longest taken.
TEST(KapoRun, NameOf111CharactersIsAccepted) {
    TempDir dir;
    std::string name = std::string(107, 'n') + ".bnr";
    set_up_run(
        dir,
        {{name, {"01/01/2023 01:00:00UT Z:1.000 A:1.000 D:1.00 R:1.0000 P:B F:1.0000mr", 0, 1, 1, {1}}}});
    auto r = run_in(dir.path(), KAPO_EXE);
    EXPECT_EQ(r.status, 0) << read_file(dir.file("kapo.err"));
}

// --- refusals: each ends with its message as the last line of "kapo.err",
//     "-999" alone in "kapo.out", status 1, and no "temp.bnr" ---

const Bnr good3{"03/15/2023 10:00:00UT Z:30.000 A:170.000 D:60.00 R:0.0050 P:B3 F:2.5000mr",
                1.0,
                3.0,
                1.0,
                {1.0f, 2.0f, 3.0f}};
const std::string good_input = "45.5 -7.25\n2\ngood.bnr\nbad.bnr\n";

std::string with_count(std::string bytes, uint32_t count) {
    for (int i = 0; i < 4; ++i) bytes[116 + i] = static_cast<char>((count >> (24 - 8 * i)) & 0xFF);
    return bytes;
}

std::string with_marker(std::string bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    return bytes;
}

std::string noise(size_t n) {
    std::string s;
    uint32_t x = 2463534242u;  // xorshift32
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s += static_cast<char>(x & 0xFF);
    }
    return s;
}

// The count a foreign file's bytes 116..119 give, as the reader sees it.
int32_t count_in(const std::string& bytes) {
    return static_cast<int32_t>(get_be(bytes, 116, 4));
}

struct Refusal {
    const char* what;
    std::function<void(const TempDir&)> set_up;  // writes the directory's files
    std::function<std::string()> message;        // the expected last line of "kapo.err"
};

// Writes good.bnr and bad.bnr (with the given bytes) and the standard kapo.i.
std::function<void(const TempDir&)> second_file(std::string bad) {
    return [bad](const TempDir& d) {
        write_file(d.file("good.bnr"), bnr_bytes(good3));
        write_file(d.file("bad.bnr"), bad);
        write_file(d.file("kapo.i"), good_input);
    };
}
std::function<void(const TempDir&)> input_only(std::string input) {
    return [input](const TempDir& d) {
        write_file(d.file("good.bnr"), bnr_bytes(good3));
        write_file(d.file("kapo.i"), input);
    };
}
std::function<std::string()> text(std::string s) {
    return [s] { return s; };
}

TEST(KapoRefusal, EveryBadInputEndsWithItsMessage) {
    const std::string good = bnr_bytes(good3);
    Bnr four = good3;
    four.values.push_back(4.0f);
    Bnr no_fov = good3;
    no_fov.title = "03/15/2023 10:00:00UT Z:30.000 A:170.000 D:60.00 R:0.0050 P:B3";
    Bnr long_apod = good3;
    long_apod.title = "03/15/2023 10:00:00UT Z:30.000 A:170.000 D:60.00 R:0.0050 P:ABCDEFGHIJK F:2.5000mr";
    const std::string random = noise(1000);
    const std::string prose =
        "This is a plain text file and not a spectrum. It goes on for a while so that it is longer than\n"
        "the header of a bnr file, which is one hundred and twenty-four bytes long in all.\n";
    const std::string long_name = std::string(108, 'n') + ".bnr";  // 112 characters
    Bnr other_band = good3;                                        // the same count on another axis
    other_band.first = 2.0;
    other_band.last = 4.0;
    Bnr shifted_end = good3;  // 1.1 thousandths of the spacing 1 off
    shifted_end.last = 3.0011;
    Bnr nan_axis = good3;
    nan_axis.first = std::nan("");
    Bnr empty = good3;
    empty.values.clear();
    Bnr hour24 = good3;
    hour24.title = "03/15/2023 24:00:00UT Z:30.000 A:170.000 D:60.00 R:0.0050 P:B3 F:2.5000mr";
    Bnr huge = good3;  // taken twice: 3.4e38f + 3.4e38f overflows float32
    huge.values = {1.0f, 3.4e38f, 3.0f};
    Bnr nan_value = good3;
    nan_value.values[2] = std::nanf("");

    const Refusal cases[] = {
        {"no kapo.i", [](const TempDir&) {}, text("Cannot open kapo.i input file.")},
        {"empty kapo.i", input_only(""), text("Cannot read the north latitude from kapo.i input file.")},
        {"no longitude", input_only("45.5\n"),
         text("Cannot read the west longitude from kapo.i input file.")},
        {"no count", input_only("45.5 -7.25\n"),
         text("Cannot read the number of files from kapo.i input file.")},
        {"count not a number", input_only("45.5 -7.25 two\ngood.bnr\n"),
         text("Cannot read the number of files from kapo.i input file.")},
        {"count 0", input_only("45.5 -7.25 0\n"),
         text("Number of files to process must be at least 1 in kapo.i input file.")},
        {"count -2", input_only("45.5 -7.25 -2\ngood.bnr\n"),
         text("Number of files to process must be at least 1 in kapo.i input file.")},
        {"fewer names than the count", input_only("45.5 -7.25 2\ngood.bnr\n"),
         text("Cannot read the name of file 2 from kapo.i input file.")},
        {"name too long", input_only("45.5 -7.25 1\n" + long_name + "\n"),
         text("Name of file 1 in kapo.i input file is longer than 111 characters.")},
        {"listed file missing", input_only("45.5 -7.25 2\ngood.bnr\nmissing.bnr\n"),
         text("Cannot open missing.bnr input file.")},
        {"header cut short", second_file(good.substr(0, 100)),
         text("bad.bnr: not a bnr spectrum file (its length 100 bytes is less than the 124 of a bnr "
              "header).")},
        {"data cut short", second_file(good.substr(0, 140)),
         text("bad.bnr: not a bnr spectrum file (its length 140 bytes does not match the point count 3 of "
              "its header).")},
        {"count larger than the file", second_file(with_count(good, 1000000)),
         text("bad.bnr: not a bnr spectrum file (its length 144 bytes does not match the point count 1000000 "
              "of its header).")},
        {"largest count", second_file(with_count(good, 0x7FFFFFFFu)),
         text("bad.bnr: not a bnr spectrum file (its length 144 bytes does not match the point count "
              "2147483647 of its header).")},
        {"negative count", second_file(with_count(good, 0xFFFFFFFFu)),
         text("bad.bnr: not a bnr spectrum file (its length 144 bytes does not match the point count -1 of "
              "its header).")},
        {"random bytes", second_file(random),
         [random] {
             return "bad.bnr: not a bnr spectrum file (its length 1000 bytes does not match the point "
                    "count " +
                    std::to_string(count_in(random)) + " of its header).";
         }},
        {"text file", second_file(prose),
         [prose] {
             return "bad.bnr: not a bnr spectrum file (its length " + std::to_string(prose.size()) +
                    " bytes does not match the point count " + std::to_string(count_in(prose)) +
                    " of its header).";
         }},
        {"directory listed", input_only("45.5 -7.25 1\n.\n"), text("Cannot open . input file.")},
        {"axis of another band", second_file(bnr_bytes(other_band)),
         text("Axis of bad.bnr bnr file (2.000000 to 4.000000 cm-1) differs from the axis of the first file "
              "good.bnr (1.000000 to 3.000000 cm-1) by more than a thousandth of its spacing.")},
        {"last position off by more than a thousandth", second_file(bnr_bytes(shifted_end)),
         text("Axis of bad.bnr bnr file (1.000000 to 3.001100 cm-1) differs from the axis of the first file "
              "good.bnr (1.000000 to 3.000000 cm-1) by more than a thousandth of its spacing.")},
        {"axis not a number", second_file(bnr_bytes(nan_axis)),
         text("Axis of bad.bnr bnr file is not finite (first nan, last 3, spacing 1 cm-1).")},
        {"file of no points", second_file(bnr_bytes(empty)), text("bad.bnr bnr file holds no points.")},
        {"title hour 24", second_file(bnr_bytes(hour24)),
         text("Title of bad.bnr bnr file has the hour 24; a time of day has the hours 0 to 23.")},
        {"title marker 81", second_file(with_marker(good, 84, 81)),
         text("bad.bnr: not a bnr spectrum file (the length marker at byte 84 holds 81, not the length of "
              "its record).")},
        {"axis marker 0", second_file(with_marker(good, 88, 0)),
         text("bad.bnr: not a bnr spectrum file (the length marker at byte 88 holds 0, not the length of its "
              "record).")},
        {"closing data marker 8", second_file(with_marker(good, 140, 8)),
         text("bad.bnr: not a bnr spectrum file (the length marker at byte 140 holds 8, not the length of "
              "its record).")},
        {"mean across midnight from a title of month 13",
         [](const TempDir& d) {
             Bnr a = good3, b = good3;
             a.title = "13/01/2023 23:58:00UT Z:30.000 A:170.000 D:60.00 R:0.0050 P:B3 F:2.5000mr";
             b.title = "13/02/2023 00:01:00UT Z:30.000 A:170.000 D:60.00 R:0.0050 P:B3 F:2.5000mr";
             write_file(d.file("good.bnr"), bnr_bytes(a));
             write_file(d.file("bad.bnr"), bnr_bytes(b));
             write_file(d.file("kapo.i"), good_input);
         },
         text("Date 13/02/2023 of the title of bad.bnr bnr file is no calendar date; the mean time lies on "
              "the day before it.")},
        {"sum that overflows float32",
         [huge](const TempDir& d) {
             write_file(d.file("bad.bnr"), bnr_bytes(huge));
             write_file(d.file("kapo.i"), "45.5 -7.25\n2\nbad.bnr\nbad.bnr\n");
         },
         text("Mean of point 2 (2.000000 cm-1) is not finite (inf): an input value is not finite or the sum "
              "overflows; temp.bnr is not written.")},
        {"value not a number", second_file(bnr_bytes(nan_value)),
         text("Mean of point 3 (3.000000 cm-1) is not finite (nan): an input value is not finite or the sum "
              "overflows; temp.bnr is not written.")},
        {"point counts differ", second_file(bnr_bytes(four)),
         text("Point count 4 of bad.bnr bnr file differs from the first file's 3.")},
        {"title without field of view", second_file(bnr_bytes(no_fov)),
         text("Title of bad.bnr bnr file does not follow the title template.")},
        {"apodization over 10 characters", second_file(bnr_bytes(long_apod)),
         text("Title of bad.bnr bnr file does not follow the title template.")},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.set_up(dir);
        auto r = run_in(dir.path(), KAPO_EXE);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(dir.file("kapo.out")), "-999\n");
        std::vector<std::string> log = lines_of(read_file(dir.file("kapo.err")));
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), c.message());
        EXPECT_FALSE(file_exists(dir.file("temp.bnr")));
        EXPECT_EQ(r.out, "");
        // One line on the terminal: the program, the reason and the log.
        EXPECT_EQ(r.err.rfind("kapo: " + c.message(), 0), 0u) << r.err;
        EXPECT_TRUE(r.err.size() > 15 && r.err.compare(r.err.size() - 15, 15, "(see kapo.err)\n") == 0)
            << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    }
}

// The averaged file cannot be created: the run still ends in order.
TEST(KapoRefusal, ResultFileThatCannotBeCreated) {
    TempDir dir;
    set_up_run(dir, {{"good.bnr", good3}});
    std::filesystem::create_directory(dir.file("temp.bnr"));
    auto r = run_in(dir.path(), KAPO_EXE);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir.file("kapo.out")), "-999\n");
    std::vector<std::string> log = lines_of(read_file(dir.file("kapo.err")));
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "Opening bnr file: temp.bnr");
    EXPECT_EQ(log.back(), "Cannot create temp.bnr bnr file.");
}

}  // namespace
