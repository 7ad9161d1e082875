// End-to-end tests of rumo: the built program is run in a fresh directory on
// synthetic OPUS files and on real ones, and its temp.bnr, rumo.out, rumo.err,
// standard output and exit status are checked.
#include "rumo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "opus_image.h"
#include "solpos.h"
#include "testutil.h"

using namespace opusimg;
using testutil::lines_of;
using testutil::TempDir;

namespace {

// ---- the bnr file, read back independently of the bnr library ----

uint32_t be32(const std::string& s, size_t p) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(s[p])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[p + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[p + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[p + 3]));
}
double be_f64(const std::string& s, size_t p) {
    uint64_t bits = (static_cast<uint64_t>(be32(s, p)) << 32) | be32(s, p + 4);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}
float be_f32(const std::string& s, size_t p) {
    uint32_t bits = be32(s, p);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

struct Bnr {
    bool ok = false;  // the layout holds together
    std::string title;
    double first = 0, last = 0, spacing = 0;
    int32_t count = 0;
    std::vector<float> y;
};

Bnr parse_bnr(const std::string& s) {
    Bnr b;
    if (s.size() < 132 || be32(s, 0) != 80 || be32(s, 84) != 80 || be32(s, 88) != 28 || be32(s, 120) != 28)
        return b;
    b.title = s.substr(4, 80);
    b.first = be_f64(s, 92);
    b.last = be_f64(s, 100);
    b.spacing = be_f64(s, 108);
    b.count = static_cast<int32_t>(be32(s, 116));
    if (b.count < 0 || s.size() != 132 + 4 * static_cast<size_t>(b.count)) return b;
    if (be32(s, 124) != 4 * static_cast<uint32_t>(b.count) ||
        be32(s, s.size() - 4) != 4 * static_cast<uint32_t>(b.count))
        return b;
    for (int32_t i = 0; i < b.count; ++i) b.y.push_back(be_f32(s, 128 + 4 * static_cast<size_t>(i)));
    b.ok = true;
    return b;
}

// ---- running the program ----

struct Result {
    int status = -1;
    std::string stdout_text, err, out;
    std::string terminal;  // the process's error stream
    bool has_bnr = false;
    Bnr bnr;
};

// run_rumo
// Purpose:  run rumo in a fresh directory.
// Given:    inp_text, the whole of rumo.inp (not written when write_inp is false);
//           files, names and contents of the other files; input, the standard input.
Result run_rumo(const std::string& inp_text, const std::vector<std::pair<std::string, std::string>>& files,
                const std::string& input = "", bool write_inp = true) {
    TempDir dir;
    for (const auto& f : files) testutil::write_file(dir.file(f.first), f.second);
    if (write_inp) testutil::write_file(dir.file("rumo.inp"), inp_text);
    testutil::RunResult r = testutil::run_in(dir.path(), RUMO_EXE, input);
    Result res;
    res.status = r.status;
    res.stdout_text = r.out;
    res.terminal = r.err;
    if (testutil::file_exists(dir.file("rumo.err"))) res.err = testutil::read_file(dir.file("rumo.err"));
    if (testutil::file_exists(dir.file("rumo.out"))) res.out = testutil::read_file(dir.file("rumo.out"));
    res.has_bnr = testutil::file_exists(dir.file("temp.bnr"));
    if (res.has_bnr) res.bnr = parse_bnr(testutil::read_file(dir.file("temp.bnr")));
    return res;
}

// convert
// Purpose:  run rumo on one OPUS file (stored as "obs.0"), with the rest of rumo.inp.
Result convert(const std::string& opus, const std::string& inp = "-7200 45.0 10.0 1",
               const std::string& input = "") {
    return run_rumo("obs.0 " + inp + "\n", {{"obs.0", opus}}, input);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A run that failed as it should: status 1, its message in the log, and no
// sanitizer report (the sanitizers write to the redirected error stream).
// The terminal holds one line (after any warning): the program, the reason and
// the log to read.
void expect_refused(const Result& r, const std::string& message, const std::string& what) {
    EXPECT_EQ(r.status, 1) << what << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, message)) << what << ": wants '" << message << "'\n" << r.err;
    std::vector<std::string> failures;
    for (const std::string& line : lines_of(r.terminal))
        if (line.rfind("rumo: Warning: ", 0) != 0) failures.push_back(line);
    ASSERT_EQ(failures.size(), 1u) << what << "\n" << r.terminal;
    EXPECT_EQ(failures[0].rfind("rumo: ", 0), 0u) << what << "\n" << r.terminal;
    EXPECT_TRUE(ends_with(failures[0], " (see rumo.err)")) << what << "\n" << r.terminal;
    EXPECT_FALSE(contains(r.err, "Sanitizer")) << what << "\n" << r.err;
    EXPECT_FALSE(contains(r.err, "runtime error")) << what << "\n" << r.err;
}

// ---- synthetic spectrometer files ----

// The parameter blocks and the data of a synthetic file, for the tests to change.
struct Synth {
    std::vector<Item> instr = {real_item("DUR", 12.5), real_item("FOC", 418.0), end_item()};
    std::vector<Item> aqpar = {int_item("NSS", 32), real_item("RES", 0.5), end_item()};
    std::vector<Item> ftpar = {text_item("APF", "B3", 3), real_item("HFQ", 1500.0), end_item()};
    std::vector<Item> prcpar = {text_item("BMS", "KBr", 4), text_item("APT", "1.5 mm", 4), end_item()};
    std::vector<Item> schn = {int_item("DPF", 1),
                              int_item("NPT", 11),
                              real_item("FXV", 1000.0),
                              real_item("LXV", 1010.0),
                              text_item("DAT", "21/06/2004"),
                              text_item("TIM", "09:05:07.123 (GMT+2)"),
                              end_item()};
    // Eleven points and the padding word real files often carry.
    std::vector<float> data = {1.0f,   1.0625f, 1.125f, 1.1875f, 1.25f,  1.3125f,
                               1.375f, 1.4375f, 1.5f,   1.5625f, 1.625f, 0.0f};
    std::vector<int32_t> omit;  // block types left out
};

void drop(std::vector<Item>& items, const std::string& label) {
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].label == label) items.erase(items.begin() + static_cast<long>(i--));
}
void replace(std::vector<Item>& items, const Item& it) {
    for (Item& x : items)
        if (x.label == it.label) x = it;
}

std::string opus_bytes(const Synth& s, bool little = true) {
    std::vector<Block> blocks;
    auto add = [&](Block b) {
        for (int32_t t : s.omit)
            if (t == b.type) return;
        blocks.push_back(std::move(b));
    };
    add(param_block(96, s.prcpar));
    add(param_block(64, s.ftpar));
    add(param_block(48, s.aqpar));
    add(data_block(1031, s.data));
    add(param_block(1047, s.schn));
    add(param_block(32, s.instr));
    return build(blocks, little).bytes;
}

// ---- what the outputs must hold ----

// The title by the writing template.
std::string title_of(int month, int day, int year, int hour, int minute, double second, double zenith,
                     double azimuth, double duration, double resolution, const std::string& apod,
                     double fov) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "%.2d/%.2d/%.4d %.2d:%.2d:%02.0lfUT Z:%.3lf A:%.3lf D:%.2lf R:%.4lf P:%s F:%.4lfmr", month,
                  day, year, hour, minute, second, zenith, azimuth, duration, resolution, apod.c_str(), fov);
    return buf;
}

std::string fmt(const char* format, double v) {
    char buf[128];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// The sun for a UT moment (after the clock correction) at a site.
SolarGeometry sun_at(int year, int month, int day, int hour, int minute, double second, double lat,
                     double lon) {
    DateRecord d{year, month, day};
    TimeRecord t{0.0, hour, minute, second};
    SolarGeometry g{};
    az_and_zen(&d, &t, lat, lon, &g);
    rad_of_earth(lat, &g);
    return g;
}

// The ten listing lines for a converted spectrum.
std::vector<std::string> listing_of(const SolarGeometry& g, double res, double fov, const std::string& apod,
                                    double first, double last, int year, int month, int day, int hour,
                                    int minute, double second, const std::string& title, bool leading_blank) {
    char line7[128];
    std::snprintf(line7, sizeof line7, leading_blank ? " %i %i %i %i %i %4.1lf" : "%i %i %i %i %i %4.1lf",
                  year, month, day, hour, minute, second);
    return {fmt("%09.4lf", g.zenith),
            fmt("%09.4lf", 0.9 / res),
            fmt("%05.3lf", fov),
            apod,
            fmt("%0.lf", first),
            fmt("%0.lf", last),
            line7,
            title,
            fmt("%010.4lf", g.azimuth),
            fmt("%010.4lf", g.earth_radius)};
}

std::string padded80(const std::string& title) {
    std::string t = title.substr(0, 80);
    t.resize(80, ' ');
    return t;
}

}  // namespace

// The standard file: TIM 09:05:07.123 of zone GMT+2 with a correction of minus
// two hours is 07:05:07 UT on the same day; DAT 21/06/2004 puts 06 first in the
// title; 1.5 mm over FOC 418 mm is the field of view; the padding word is not
// written.
TEST(Rumo, ConvertsASpectrumWithTitleListingAndLog) {
    Synth s;
    Result r = convert(opus_bytes(s));
    ASSERT_EQ(r.status, 0) << r.err;
    const double fov = 1.5 / 418.0 * 1000.0;
    SolarGeometry g = sun_at(2004, 6, 21, 7, 5, 7.0, 45.0, 10.0);
    std::string title = title_of(6, 21, 2004, 7, 5, 7.0, g.zenith, g.azimuth, 12.5, 0.5, "B3", fov);
    EXPECT_EQ(title.substr(0, 22), "06/21/2004 07:05:07UT ");
    EXPECT_TRUE(contains(title, " D:12.50 R:0.5000 P:B3 F:3.5885mr"));

    EXPECT_EQ(lines_of(r.out),
              listing_of(g, 0.5, fov, "B3", 1000, 1010, 2004, 6, 21, 7, 5, 7.0, title, false));
    std::vector<std::string> so = lines_of(r.stdout_text);
    ASSERT_FALSE(so.empty());
    EXPECT_EQ(so[0], " Swapping bytes of OPUS file...");
    EXPECT_EQ(std::vector<std::string>(so.begin() + 1, so.end()),
              listing_of(g, 0.5, fov, "B3", 1000, 1010, 2004, 6, 21, 7, 5, 7.0, title, true));

    ASSERT_TRUE(r.bnr.ok);
    EXPECT_EQ(r.bnr.title, padded80(title));
    EXPECT_EQ(r.bnr.first, 1000.0);
    EXPECT_EQ(r.bnr.last, 1010.0);
    EXPECT_EQ(r.bnr.spacing, 1.0);
    EXPECT_EQ(r.bnr.count, 11) << "NPT points, not the block's 12 words";
    EXPECT_EQ(r.bnr.y, std::vector<float>(s.data.begin(), s.data.begin() + 11));

    for (const char* line :
         {"Opened obs.0 opus file.\n", "Using UTC correction -7200\n", "Using north latitude 45.000000\n",
          "Using west longitude 10.000000\n", "Reading Acquisition Parameter block\n",
          "Reading FT Parameter block\n", "Reading Optic Parameter block\n", "Reading INSTR block\n",
          "Reading Single Channel Param block\n", "1000.000000 to 1010.000000  11 points\n",
          "Calculated spacing = 1.000000\n", "Reading Single Channel data block.\n",
          "\tFirst Data points\n\t1000.000000 1.000000000e+00\n\t1001.000000 1.062500000e+00\n"
          "\t1002.000000 1.125000000e+00\n\n\tLast Data points\n\t1008.000000 1.500000000e+00\n"
          "\t1009.000000 1.562500000e+00\n\t1010.000000 1.625000000e+00\n",
          "Opening bnr file: temp.bnr\n", "Closed bnr file: temp.bnr\n"})
        EXPECT_TRUE(contains(r.err, line)) << line;
    EXPECT_TRUE(contains(r.err, "title length =" + std::to_string(title.size()) + "\n'" + title + "'\n"));
    EXPECT_FALSE(contains(r.err, "Reversing"));
}

// LXV below FXV: the first NPT values are reversed, FXV and LXV exchanged, the
// spacing stays positive, and the last points of the log are those of the NPT.
TEST(Rumo, ReversesASpectrumThatRunsDownwards) {
    Synth s;
    replace(s.schn, real_item("FXV", 1010.0));
    replace(s.schn, real_item("LXV", 1000.0));
    Result r = convert(opus_bytes(s));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.bnr.ok);
    EXPECT_EQ(r.bnr.first, 1000.0);
    EXPECT_EQ(r.bnr.last, 1010.0);
    EXPECT_EQ(r.bnr.spacing, 1.0);
    std::vector<float> want(s.data.rend() - 11, s.data.rend());
    EXPECT_EQ(r.bnr.y, want);
    EXPECT_TRUE(contains(r.stdout_text, "top,bot = 1.000000 1.625000\n"));
    EXPECT_TRUE(contains(r.err, "Reversing order of data.\n"));
    EXPECT_TRUE(contains(r.err,
                         "\n\tLast Data points\n\t1008.000000 1.125000000e+00\n"
                         "\t1009.000000 1.062500000e+00\n\t1010.000000 1.000000000e+00\n"));
    std::vector<std::string> out = lines_of(r.out);
    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(out[4], "1000");
    EXPECT_EQ(out[5], "1010");
}

// DAT is day/month/year, TIM loses its fraction and zone, and the correction
// moves the date over midnight, a month end and a year end.
TEST(Rumo, ClockCorrectionAndDateOrder) {
    struct Case {
        const char* dat;
        const char* tim;
        long correction;
        const char* title_start;
        const char* line7;
    } cases[] = {
        {"21/06/2004", "09:05:07.123 (GMT+2)", -7200, "06/21/2004 07:05:07UT", "2004 6 21 7 5  7.0"},
        {"01/03/2004", "01:00:00", -7200, "02/29/2004 23:00:00UT", "2004 2 29 23 0  0.0"},
        {"15/07/2004", "01:00:00", -7200, "07/14/2004 23:00:00UT", "2004 7 14 23 0  0.0"},
        {"31/12/2004", "23:59:30", 60, "01/01/2005 00:00:30UT", "2005 1 1 0 0 30.0"},
        {"15/01/2000", "12:34:56.9", 0, "01/15/2000 12:34:56UT", "2000 1 15 12 34 56.0"},
    };
    for (const Case& c : cases) {
        Synth s;
        replace(s.schn, text_item("DAT", c.dat));
        replace(s.schn, text_item("TIM", c.tim));
        Result r = convert(opus_bytes(s), std::to_string(c.correction) + " 45.0 10.0 1");
        ASSERT_EQ(r.status, 0) << c.tim << "\n" << r.err;
        std::vector<std::string> out = lines_of(r.out);
        ASSERT_EQ(out.size(), 10u);
        EXPECT_EQ(out[7].substr(0, 21), c.title_start) << c.dat << " " << c.tim;
        EXPECT_EQ(out[6], c.line7) << c.dat << " " << c.tim;
        EXPECT_EQ(r.bnr.title.substr(0, 21), c.title_start);
    }
}

TEST(Rumo, InputValuesAtTheirLimitsAreAccepted) {
    for (const char* inp : {"0 90 0 1", "0 -90 0 1", "0 45 -360 1", "0 45 360 1", "86400 45 0 1",
                            "-86400 45 0 1", "0 45 0 0x1", "0 45 0 01"}) {
        Result r = convert(opus_bytes(Synth()), inp);
        EXPECT_EQ(r.status, 0) << inp << "\n" << r.err;
        EXPECT_EQ(lines_of(r.out).size(), 10u) << inp;
    }
}

// Values of rumo.inp out of range or not readable: a message, "-999" in
// rumo.out and status 1.
TEST(Rumo, InputValuesOutOfRangeAreRefused) {
    struct Case {
        const char* inp;
        const char* message;
    } cases[] = {
        {"obs.0 0 90.5 0 1", "North latitude must be in the range -90 to 90 degrees.\n"},
        {"obs.0 0 -90.5 0 1", "North latitude must be in the range -90 to 90 degrees.\n"},
        {"obs.0 0 nan 0 1", "North latitude must be in the range -90 to 90 degrees.\n"},
        {"obs.0 0 45 -361 1", "West longitude must be in the range -360 to 360 degrees.\n"},
        {"obs.0 0 45 360.5 1", "West longitude must be in the range -360 to 360 degrees.\n"},
        {"obs.0 0 45 0 2", "SWAP flag must be in the range 0 : 1\n"},
        {"obs.0 0 45 0 -1", "SWAP flag must be in the range 0 : 1\n"},
        {"obs.0 86401 45 0 1", "UTC correction must be in the range -86400 to 86400 seconds.\n"},
        {"obs.0 99999999999999999999 45 0 1", "UTC correction must be in the range"},
        {"obs.0 0 north 0 1", "Cannot read the north latitude from rumo.inp input file.\n"},
        {"obs.0 0 45 0", "Cannot read the SWAP flag from rumo.inp input file.\n"},
        {"obs.0 x 45 0 1", "Cannot read the UTC correction from rumo.inp input file.\n"},
        {"", "Cannot read the OPUS file name from rumo.inp input file.\n"},
        {"nofile.0 0 45 0 1", "Cannot open nofile.0 opus file.\n"},
    };
    for (const Case& c : cases) {
        Result r = run_rumo(c.inp, {{"obs.0", opus_bytes(Synth())}});
        expect_refused(r, c.message, c.inp);
        EXPECT_EQ(r.out, "-999\n") << c.inp;
        EXPECT_FALSE(r.has_bnr) << c.inp;
    }
    std::string long_name(200, 'n');
    Result r = run_rumo(long_name + " 0 45 0 1\n", {{long_name, opus_bytes(Synth())}});
    expect_refused(r, "OPUS file name in rumo.inp is longer than 199 characters.\n", "name of 200");
    EXPECT_EQ(r.out, "-999\n");
    std::string name199(199, 'n');
    EXPECT_EQ(run_rumo(name199 + " 0 45 0 1\n", {{name199, opus_bytes(Synth())}}).status, 0) << "name of 199";
    Result none = run_rumo("", {}, "", false);
    expect_refused(none, "Cannot open rumo.inp input file.\n", "no rumo.inp");
    EXPECT_EQ(none.out, "-999\n");
}

// The log, the listing and the bnr file are written anew each run; a listing
// that cannot be created is reported in the log alone.
TEST(Rumo, OutputFilesAreWrittenAnew) {
    const std::string stale(500, 'x');
    Result r = run_rumo(
        "obs.0 0 45 0 1\n",
        {{"obs.0", opus_bytes(Synth())}, {"rumo.err", stale}, {"rumo.out", stale}, {"temp.bnr", stale}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "xxx"));
    EXPECT_EQ(lines_of(r.out).size(), 10u);
    EXPECT_TRUE(r.bnr.ok);

    TempDir dir;
    std::filesystem::create_directory(dir.file("rumo.out"));
    testutil::write_file(dir.file("rumo.inp"), "obs.0 0 45 0 1\n");
    testutil::write_file(dir.file("obs.0"), opus_bytes(Synth()));
    testutil::RunResult run = testutil::run_in(dir.path(), RUMO_EXE);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(testutil::read_file(dir.file("rumo.err")), "Cannot open rumo.out output file.\n");
}

// The same spectrum in both byte orders with the flag naming each converts to
// the same file; the wrong flag is refused, not misread into a crash.
TEST(Rumo, ByteOrderOfTheFileIsTheOneSwapNames) {
    Synth s;
    Result le = convert(opus_bytes(s, true), "0 45 0 1");
    Result be = convert(opus_bytes(s, false), "0 45 0 0");
    ASSERT_EQ(le.status, 0) << le.err;
    ASSERT_EQ(be.status, 0) << be.err;
    EXPECT_TRUE(contains(be.stdout_text, " Not swapping bytes of OPUS file...\n"));
    ASSERT_TRUE(be.bnr.ok);
    EXPECT_EQ(be.bnr.title, le.bnr.title);
    EXPECT_EQ(be.bnr.y, le.bnr.y);
    EXPECT_EQ(be.out, le.out);
}

// A block the directory does not give: the reader's message, then on the next
// line of rumo.err (and in the terminal's line) why. The directory read in the
// other byte order, or a file that is no OPUS file, is told from a directory
// that parses and lacks the block. The entry counts are those of the files:
// 7 entries (6 blocks and entry 0) read in the other order are 7 << 24; the
// real file's 23 are 23 << 24; a text's are four of its letters.
TEST(Rumo, BlockNotFoundSaysWhetherTheByteOrderOrTheFileIsAtFault) {
    Synth s;
    Synth no_aqpar;
    no_aqpar.omit = {48};
    std::string text;
    for (int i = 0; i < 20; ++i) text += "this is a text file, not a spectrum\n";
    // The text's bytes 20-23 as the two byte orders read them.
    auto count_of = [&text](bool little) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(static_cast<unsigned char>(text[static_cast<size_t>(20 + i)]))
                 << (little ? 8 * i : 8 * (3 - i));
        return std::to_string(static_cast<int32_t>(v));
    };
    const std::string little_count = std::to_string(7 << 24);
    const std::string real_count = std::to_string(23 << 24);
    const std::string next = "Could not read AQPAR block\nThe block directory ";
    const std::string other_le =
        " With SWAP 1 (little-endian numbers) it does: set the byte-order flag of rumo.inp to 1.";
    const std::string other_be =
        " With SWAP 0 (big-endian numbers) it does: set the byte-order flag of rumo.inp to 0.";
    const std::string no_opus = ": the file is not an OPUS file, or it is cut short.";
    const struct Case {
        const char* what;
        std::string opus, swap;
        std::string log;  // the two lines of rumo.err
    } cases[] = {
        {"little-endian file read as big", opus_bytes(s, true), "0",
         next + "does not parse with SWAP 0 (big-endian numbers): the entry count at byte 20 reads " +
             little_count + ", and " + little_count + " entries would run to byte " +
             std::to_string(12LL * (7 << 24) + 24) + ", past the end of the file (" +
             std::to_string(opus_bytes(s, true).size()) + " bytes)." + other_le},
        {"big-endian file read as little", opus_bytes(s, false), "1",
         next + "does not parse with SWAP 1 (little-endian numbers): the entry count at byte 20 reads " +
             little_count + ", and"},
        {"text file read as little", text, "1",
         next + "does not parse with SWAP 1 (little-endian numbers): the entry count at byte 20 reads " +
             count_of(true) + ", and"},
        {"text file read as big", text, "0",
         next + "does not parse with SWAP 0 (big-endian numbers): the entry count at byte 20 reads " +
             count_of(false) + ", and"},
        {"file shorter than the directory's count", text.substr(0, 10), "1",
         next +
             "does not parse with SWAP 1 (little-endian numbers): the file ends before the entry count "
             "at byte 20. Nor with SWAP 0 (big-endian numbers)" +
             no_opus},
        {"directory without the block", opus_bytes(no_aqpar, true), "1",
         next + "(6 entries) parses with SWAP 1 (little-endian numbers) and lists no block of type 48.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = convert(c.opus, "0 45 0 " + c.swap);
        expect_refused(r, c.log, c.what);
        EXPECT_EQ(r.out, "-999\n");
        std::string why = c.log.substr(c.log.find('\n') + 1);
        if (!why.empty() && why.back() == '\n') why.pop_back();
        EXPECT_TRUE(contains(r.terminal, "rumo: Could not read AQPAR block. " + why)) << r.terminal;
    }
    EXPECT_TRUE(contains(convert(opus_bytes(s, false), "0 45 0 1").err, other_be));
    for (const char* swap : {"0", "1"})
        EXPECT_TRUE(contains(convert(text, std::string("0 45 0 ") + swap).err, no_opus));
    Result real = run_rumo("scpd_test.0000 0 45 0 0\n",
                           {{"scpd_test.0000", testutil::read_file(FIXTURE_DIR "/data/scpd_test.0000")}});
    expect_refused(real,
                   next +
                       "does not parse with SWAP 0 (big-endian numbers): the entry count at byte 20 reads " +
                       real_count + ", and",
                   "real file read as big");
    EXPECT_TRUE(contains(real.err, other_le + "\n")) << real.err;
}

// Missing blocks and parameters, and parameters of the wrong type, end the run
// in the block readers with their message; rumo.out holds "-999" as after
// every failure. The wrong-type messages carry no line end.
TEST(Rumo, BlockAndParameterFaultsEndTheRun) {
    struct Case {
        const char* what;
        void (*change)(Synth&);
        const char* message;
    } cases[] = {
        {"no block 48", [](Synth& s) { s.omit = {48}; }, "Could not read AQPAR block\n"},
        {"no RES", [](Synth& s) { drop(s.aqpar, "RES"); }, "Could not find RES in block\n"},
        {"RES int", [](Synth& s) { replace(s.aqpar, int_item("RES", 1)); }, "RES not real64 type"},
        {"no block 64", [](Synth& s) { s.omit = {64}; }, "Could not read FTPAR block\n"},
        {"no APF", [](Synth& s) { drop(s.ftpar, "APF"); }, "Could not find APF in block\n"},
        {"APF text", [](Synth& s) { replace(s.ftpar, text_item("APF", "B3", 2)); },
         "APF not enumeration type"},
        {"no block 96", [](Synth& s) { s.omit = {96}; }, "Could not read PRCPAR block\n"},
        {"no APT", [](Synth& s) { drop(s.prcpar, "APT"); }, "Could not find APT in block\n"},
        {"APT real", [](Synth& s) { replace(s.prcpar, real_item("APT", 1.5)); }, "APT not enumeration type"},
        {"no block 32", [](Synth& s) { s.omit = {32}; }, "Could not read INSTR block\n"},
        {"FOC int", [](Synth& s) { replace(s.instr, int_item("FOC", 418)); }, "FOC not real64 type"},
        {"no block 1047", [](Synth& s) { s.omit = {1047}; }, "Could not read Single Channel param block\n"},
        {"no FXV", [](Synth& s) { drop(s.schn, "FXV"); }, "Could not find FXV in block\n"},
        {"no LXV", [](Synth& s) { drop(s.schn, "LXV"); }, "Could not find LXV in block\n"},
        {"no NPT", [](Synth& s) { drop(s.schn, "NPT"); }, "Could not find NPT in block\n"},
        {"no DAT", [](Synth& s) { drop(s.schn, "DAT"); }, "Could not find DAT in block\n"},
        {"no TIM", [](Synth& s) { drop(s.schn, "TIM"); }, "Could not find TIM in block\n"},
        {"FXV int", [](Synth& s) { replace(s.schn, int_item("FXV", 1000)); }, "FXV not a REAL64"},
        {"LXV enum", [](Synth& s) { replace(s.schn, text_item("LXV", "1010", 3)); }, "LXV not a REAL64"},
        {"NPT real", [](Synth& s) { replace(s.schn, real_item("NPT", 11.0)); }, "NPT not a INT32"},
        {"DAT enum", [](Synth& s) { replace(s.schn, text_item("DAT", "21/06/2004", 3)); },
         "DAT not string type"},
        {"TIM int", [](Synth& s) { replace(s.schn, int_item("TIM", 9)); }, "TIM not string type"},
    };
    for (const Case& c : cases) {
        Synth s;
        c.change(s);
        Result r = convert(opus_bytes(s));
        expect_refused(r, c.message, c.what);
        EXPECT_EQ(r.out, "-999\n") << c.what;
        // A block the directory lacks is the one message followed by a line, the directory's account.
        const std::string last = std::string(c.what).rfind("no block", 0) == 0
                                     ? std::string(c.message) +
                                           "The block directory (6 entries) parses with SWAP 1 "
                                           "(little-endian numbers) and lists no block of type " +
                                           (std::string(c.what).substr(9)) + ".\n"
                                     : std::string(c.message);
        EXPECT_TRUE(ends_with(r.err, last)) << c.what << ": the message is the last thing logged\n" << r.err;
        EXPECT_FALSE(r.has_bnr) << c.what;
    }
}

// Aperture and apodization texts: a payload over 10 bytes is cut to 9
// characters with a notice; the aperture's unit must be "mm".
TEST(Rumo, ApertureAndApodizationTexts) {
    {
        Synth s;
        replace(s.prcpar, text_item("APT", "1.5 cm", 4));
        Result r = convert(opus_bytes(s));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(
            contains(r.stdout_text, "Found 'cm' units on aperature\nUnexpected units on aperature\n"));
        EXPECT_EQ(r.out, "-999\n");
    }
    {
        Synth s;
        replace(s.prcpar, text_item("APT", "1.5", 4));
        Result r = convert(opus_bytes(s));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.stdout_text, "Found '' units on aperature\nUnexpected units on aperature\n"));
    }
    {
        // "0.75 mm" in a 12-byte payload: cut to 9 characters it is still whole.
        Synth s;
        replace(s.prcpar, raw_item("APT", 3, 6, std::string("0.75 mm\0\0\0\0\0", 12)));
        replace(s.ftpar, text_item("APF", "Blackman-Harris 3", 3));
        Result r = convert(opus_bytes(s));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.stdout_text, "APERATURE FIELD TRUNCATED\n"));
        EXPECT_TRUE(contains(r.stdout_text, "APODIZATION CODE TRUNCATED\n"));
        std::vector<std::string> out = lines_of(r.out);
        ASSERT_EQ(out.size(), 10u);
        EXPECT_EQ(out[3], "Blackman-");
        EXPECT_EQ(out[2], fmt("%05.3lf", 0.75 / 418.0 * 1000.0));
        EXPECT_TRUE(ends_with(out[7], " P:Blackman- " + fmt("F:%.4lfmr", 0.75 / 418.0 * 1000.0)));
    }
    {
        // A payload of exactly 10 bytes is used whole.
        Synth s;
        replace(s.ftpar, raw_item("APF", 3, 5, "NBM123456X"));
        Result r = convert(opus_bytes(s));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(contains(r.stdout_text, "TRUNCATED"));
        EXPECT_EQ(lines_of(r.out)[3], "NBM123456X");
    }
}

// Without DUR, or with a DUR that is no real64, the duration is 0.0.
TEST(Rumo, MissingOrMistypedDurationIsZero) {
    struct Case {
        const char* what;
        bool drop_it;
        const char* log;
    } cases[] = {
        {"no DUR", true, "Could not find DUR in block\n  Setting DUR=0.0...\n"},
        {"DUR int", false, "DUR not real64 type"},
    };
    for (const Case& c : cases) {
        Synth s;
        if (c.drop_it)
            drop(s.instr, "DUR");
        else
            replace(s.instr, int_item("DUR", 12));
        Result r = convert(opus_bytes(s));
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.log)) << c.what;
        EXPECT_TRUE(contains(lines_of(r.out)[7], " D:0.00 R:")) << c.what;
    }
}

// Without FOC the program asks on standard output and reads the answer from
// standard input; an answer that is no number is refused.
TEST(Rumo, MissingFocalLengthIsAskedFor) {
    Synth s;
    drop(s.instr, "FOC");
    Result r = convert(opus_bytes(s), "-7200 45.0 10.0 1", "220\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Could not find FOC in block\n"));
    EXPECT_TRUE(contains(r.stdout_text, "  Enter a value for FOC (220 or 418) : "));
    EXPECT_TRUE(ends_with(lines_of(r.out)[7], fmt(" F:%.4lfmr", 1.5 / 220.0 * 1000.0)));
    EXPECT_EQ(lines_of(r.out)[2], fmt("%05.3lf", 1.5 / 220.0 * 1000.0));
    for (const char* answer : {"", "abc\n"}) {
        Result bad = convert(opus_bytes(s), "-7200 45.0 10.0 1", answer);
        expect_refused(bad, "Could not read a value for FOC from standard input.\n", answer);
        EXPECT_EQ(bad.out, "-999\n");
    }
}

// Spectra the converter cannot place on its axis, and dates and times that are
// no moment, are refused from the main flow with "-999".
TEST(Rumo, SpectrumLimitsAndUnreadableDatesAreRefused) {
    struct Case {
        const char* what;
        void (*change)(Synth&);
        const char* message;
    } cases[] = {
        {"NPT 2", [](Synth& s) { replace(s.schn, int_item("NPT", 2)); },
         "NPT = 2: a spectrum needs at least 3"},
        {"NPT 0", [](Synth& s) { replace(s.schn, int_item("NPT", 0)); }, "NPT = 0: a spectrum needs"},
        {"NPT negative", [](Synth& s) { replace(s.schn, int_item("NPT", -5)); },
         "NPT = -5: a spectrum needs"},
        {"NPT past the data", [](Synth& s) { replace(s.schn, int_item("NPT", 13)); },
         "NPT = 13 exceeds the 12 values of the Single Channel data block.\n"},
        {"NPT huge", [](Synth& s) { replace(s.schn, int_item("NPT", 0x7FFFFFFF)); }, "exceeds the 12 values"},
        {"no data block", [](Synth& s) { s.omit = {1031}; }, "Cannot find Single Channel data block.\n"},
        {"empty data block", [](Synth& s) { s.data.clear(); }, "NPT = 11 exceeds the 0 values"},
        {"DAT order", [](Synth& s) { replace(s.schn, text_item("DAT", "2004-06-21")); },
         "Cannot take day/month/year from DAT '2004-06-21'.\n"},
        {"DAT month 13", [](Synth& s) { replace(s.schn, text_item("DAT", "01/13/2004")); },
         "from DAT '01/13/2004'"},
        {"DAT day 31 of June", [](Synth& s) { replace(s.schn, text_item("DAT", "31/06/2004")); }, "from DAT"},
        {"DAT empty", [](Synth& s) { replace(s.schn, text_item("DAT", "")); }, "from DAT ''"},
        {"TIM letters", [](Synth& s) { replace(s.schn, text_item("TIM", "9h05m07s")); },
         "Cannot take hours:minutes:seconds from TIM '9h05m07s'.\n"},
        {"TIM hour 24", [](Synth& s) { replace(s.schn, text_item("TIM", "24:00:00")); },
         "from TIM '24:00:00'"},
        {"TIM second 60", [](Synth& s) { replace(s.schn, text_item("TIM", "23:59:60")); },
         "from TIM '23:59:60'"},
    };
    for (const Case& c : cases) {
        Synth s;
        c.change(s);
        Result r = convert(opus_bytes(s));
        expect_refused(r, c.message, c.what);
        EXPECT_EQ(r.out, "-999\n") << c.what;
        EXPECT_FALSE(r.has_bnr) << c.what;
    }
}

// ---- real files ----

// Values the data README gives for the real files, read by two independent
// readers; first3 and last3 are values 0-2 and NPT-3..NPT-1 in file order.
struct RealFile {
    const char* name;
    double res, aperture, dur, foc, fxv, lxv;
    int32_t npt;
    int day, month, year, hour, minute, second;
    double first3[3], last3[3];
};

const RealFile real_files[] = {
    {"scpd_test.0000",
     4.0,
     1.5,
     4.054996490478516,
     100.0,
     3998.3449384537757,
     699.3889538645833,
     2567,
     6,
     2,
     2020,
     13,
     9,
     58,
     {0.02251484, 0.02254113, 0.02256464},
     {0.001071674, 0.0008859584, 0.0007354444}},
    {"brukeropus_file.0",
     4.0,
     1.0,
     42.433990478515625,
     100.0,
     9997.720922928467,
     499.4039959572754,
     4927,
     3,
     5,
     2019,
     13,
     34,
     44,
     {1.812939e-05, 1.661439e-05, 1.649673e-05},
     {0.005130327, 0.005119663, 0.0052323}},
    {"or2_test_flagged.0",
     4.0,
     6.0,
     29.626998901367188,
     100.0,
     7498.2916914224625,
     599.920606970787,
     4819,
     11,
     5,
     2020,
     9,
     9,
     55,
     {0.004119829, 0.004110545, 0.004079782},
     {0.008630083, 0.008587286, 0.008530877}},
};

// Each real single-channel spectrum converts: NPT points from the lower
// wavenumber up (all four run downwards in the file), the title from the file's
// parameters, the listing; or2_test_flagged.0 flags every block type.
TEST(RumoRealFiles, SingleChannelSpectraConvert) {
    const double lat = 45.0, lon = 0.0;
    for (const RealFile& f : real_files) {
        SCOPED_TRACE(f.name);
        Result r = run_rumo(std::string(f.name) + " 0 45.0 0.0 1\n",
                            {{f.name, testutil::read_file(std::string(FIXTURE_DIR "/data/") + f.name)}});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(r.bnr.ok);
        EXPECT_EQ(r.bnr.count, f.npt);
        EXPECT_DOUBLE_EQ(r.bnr.first, f.lxv);
        EXPECT_DOUBLE_EQ(r.bnr.last, f.fxv);
        EXPECT_DOUBLE_EQ(r.bnr.spacing, (f.fxv - f.lxv) / (f.npt - 1));
        ASSERT_EQ(r.bnr.y.size(), static_cast<size_t>(f.npt));
        // The README prints 7 significant digits: half a unit of the 7th is at most
        // 5e-7 relative.
        for (int i = 0; i < 3; ++i) {
            double low = static_cast<double>(r.bnr.y[static_cast<size_t>(i)]);
            double high = static_cast<double>(r.bnr.y[static_cast<size_t>(f.npt - 1 - i)]);
            EXPECT_NEAR(low, f.last3[2 - i], 5e-7 * f.last3[2 - i]) << "bnr value " << i;
            EXPECT_NEAR(high, f.first3[i], 5e-7 * f.first3[i]) << "bnr value " << f.npt - 1 - i;
        }
        const double fov = f.aperture / f.foc * 1000.0;
        SolarGeometry g = sun_at(f.year, f.month, f.day, f.hour, f.minute, f.second, lat, lon);
        std::string title = title_of(f.month, f.day, f.year, f.hour, f.minute, f.second, g.zenith, g.azimuth,
                                     f.dur, f.res, "B3", fov);
        EXPECT_EQ(r.bnr.title, padded80(title));
        EXPECT_EQ(lines_of(r.out), listing_of(g, f.res, fov, "B3", f.lxv, f.fxv, f.year, f.month, f.day,
                                              f.hour, f.minute, f.second, title, false));
        char topbot[64];
        std::snprintf(topbot, sizeof topbot, "top,bot = %f %f\n", f.first3[0], f.last3[2]);
        EXPECT_TRUE(contains(r.stdout_text, topbot));
    }
}

// A file without APT, and one holding only a reference spectrum, are refused
// with the readers' messages.
TEST(RumoRealFiles, FilesLackingAParameterOrABlockAreRefused) {
    struct Case {
        const char* name;
        const char* message;
    } cases[] = {
        {"or2_MMP_2107_Test1.001", "Could not find APT in block\n"},
        {"scpd_background.0", "Could not read Single Channel param block\n"},
    };
    for (const Case& c : cases) {
        Result r = run_rumo(std::string(c.name) + " 0 45.0 0.0 1\n",
                            {{c.name, testutil::read_file(std::string(FIXTURE_DIR "/data/") + c.name)}});
        expect_refused(r, c.message, c.name);
        EXPECT_EQ(r.out, "-999\n") << c.name;
        EXPECT_FALSE(r.has_bnr) << c.name;
    }
}

// ---- damaged files ----

// A real file cut inside the entry count, the directory, an item header, a
// value and the data block: each is refused with a message.
TEST(RumoDamagedFiles, TruncatedFilesAreRefused) {
    const std::string whole = testutil::read_file(FIXTURE_DIR "/data/scpd_test.0000");
    struct Case {
        size_t size;
        const char* where;
        const char* message;
    } cases[] = {
        {0, "empty file", "Could not read AQPAR block\n"},
        {22, "inside the entry count", "Could not read AQPAR block\n"},
        {100, "inside the directory", "runs past the end of the file"},
        {508, "inside an item header of block 96", "runs past the end of the file"},
        {900, "inside the first item of block 48", "runs past the end of the file"},
        {16424 + 1000, "inside the data block", "runs past the end of the file"},
        {64758, "inside the NPT value", "runs past the end of the file"},
        {65688 - 2, "inside the last block", "runs past the end of the file"},
    };
    for (const Case& c : cases) {
        Result r = run_rumo("t.0 0 45 0 1\n", {{"t.0", whole.substr(0, c.size)}});
        expect_refused(r, c.message, c.where);
        EXPECT_FALSE(r.has_bnr) << c.where;
    }
}

// Random bytes, and a valid synthetic file with bytes overwritten at random,
// end with status 0 or 1 and never with a crash or a sanitizer report.
TEST(RumoDamagedFiles, RandomAndCorruptedBytesNeverCrash) {
    std::mt19937 rng(20240611);
    const std::string good = opus_bytes(Synth());
    for (int k = 0; k < 40; ++k) {
        std::string bytes;
        if (k < 10) {
            bytes.resize(rng() % 600);
            for (char& ch : bytes) ch = static_cast<char>(rng());
            // A plausible entry count, so that the directory is walked.
            if (bytes.size() >= 24) patch_i32(bytes, 20, static_cast<int32_t>(rng() % 12), true);
        } else {
            bytes = good;
            int flips = 1 + static_cast<int>(rng() % 6);
            for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] = static_cast<char>(rng());
        }
        Result r = convert(bytes, "0 45 0 1");
        std::string what = "case " + std::to_string(k);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << what << " status " << r.status << "\n" << r.err;
        EXPECT_FALSE(contains(r.err, "Sanitizer")) << what << "\n" << r.err;
        EXPECT_FALSE(contains(r.err, "runtime error")) << what << "\n" << r.err;
        if (r.status == 1) {
            EXPECT_FALSE(r.err.empty()) << what;
        } else if (r.status == 0) {
            EXPECT_TRUE(r.bnr.ok) << what;
        }
    }
}

// Damage at named places of the synthetic file: negative and huge lengths in
// the directory and in items, and a directory count beyond the file.
TEST(RumoDamagedFiles, BadLengthsAreRefused) {
    struct Case {
        const char* what;
        void (*damage)(std::string&);
        const char* message;
    } cases[] = {
        // Directory entry 3 is the acquisition block (48), entry 4 the data block.
        {"negative block length", [](std::string& b) { patch_i32(b, entry_pos(3) + 4, -4, true); },
         "negative offset or length"},
        {"huge block length", [](std::string& b) { patch_i32(b, entry_pos(3) + 4, 0x40000000, true); },
         "runs past the end of the file"},
        {"block offset past the file", [](std::string& b) { patch_i32(b, entry_pos(3) + 8, 1 << 30, true); },
         "runs past the end of the file"},
        {"data block length past the file",
         [](std::string& b) { patch_i32(b, entry_pos(4) + 4, 1 << 20, true); },
         "runs past the end of the file"},
        {"entry count beyond the file", [](std::string& b) { patch_i32(b, 20, 0x7FFFFFFF, true); }, ""},
    };
    for (const Case& c : cases) {
        std::string bytes = opus_bytes(Synth());
        c.damage(bytes);
        Result r = convert(bytes, "0 45 0 1");
        if (std::string(c.message).empty()) {
            // Every block the converter wants lies inside the real directory.
            EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
        } else {
            expect_refused(r, c.message, c.what);
        }
    }
    // Item length fields: the first item of the acquisition block (48).
    Synth s;
    for (int16_t len : {int16_t(-1), int16_t(-32768), int16_t(0x7FFF), int16_t(200)}) {
        s.aqpar = {raw_item("NSS", 3, len, "ab"), real_item("RES", 0.5), end_item()};
        expect_refused(convert(opus_bytes(s), "0 45 0 1"), "runs past the end of its block",
                       "item length " + std::to_string(len));
    }
}

// ---- values the title and the listing cannot carry ----

// A resolution, focal length or aperture that is zero, negative or not finite,
// and an FXV, LXV or DUR that is not finite, are refused with "-999": they
// would print inf or nan into the title and the axis.
TEST(Rumo, ParametersThatCannotBePrintedAreRefused) {
    const double inf = HUGE_VAL, nan = std::nan("");
    struct Case {
        const char* what;
        void (*change)(Synth&, double);
        double value;
        const char* message;
    } cases[] = {
        {"RES 0", [](Synth& s, double v) { replace(s.aqpar, real_item("RES", v)); }, 0.0,
         "RES = 0: it must be a positive finite number.\n"},
        {"RES negative", [](Synth& s, double v) { replace(s.aqpar, real_item("RES", v)); }, -0.5,
         "RES = -0.5: it must be a positive finite number.\n"},
        {"RES inf", [](Synth& s, double v) { replace(s.aqpar, real_item("RES", v)); }, inf,
         "RES = inf: it must be a positive finite number.\n"},
        {"RES nan", [](Synth& s, double v) { replace(s.aqpar, real_item("RES", v)); }, nan,
         "RES = nan: it must be a positive finite number.\n"},
        {"RES so small that 0.9 / RES overflows",
         [](Synth& s, double v) { replace(s.aqpar, real_item("RES", v)); }, 1e-310,
         "0.9 / RES = inf: it must be a finite number.\n"},
        {"FOC 0", [](Synth& s, double v) { replace(s.instr, real_item("FOC", v)); }, 0.0,
         "FOC = 0: it must be a positive finite number.\n"},
        {"FOC negative", [](Synth& s, double v) { replace(s.instr, real_item("FOC", v)); }, -418.0,
         "FOC = -418: it must be a positive finite number.\n"},
        {"FOC nan", [](Synth& s, double v) { replace(s.instr, real_item("FOC", v)); }, nan,
         "FOC = nan: it must be a positive finite number.\n"},
        {"DUR inf", [](Synth& s, double v) { replace(s.instr, real_item("DUR", v)); }, inf,
         "DUR = inf: it must be a finite number.\n"},
        {"DUR nan", [](Synth& s, double v) { replace(s.instr, real_item("DUR", v)); }, nan,
         "DUR = nan: it must be a finite number.\n"},
        {"FXV inf", [](Synth& s, double v) { replace(s.schn, real_item("FXV", v)); }, inf,
         "FXV = inf: it must be a finite number.\n"},
        {"FXV and LXV so far apart that the spacing overflows",
         [](Synth& s, double v) {
             replace(s.schn, real_item("FXV", -v));
             replace(s.schn, real_item("LXV", v));
         },
         1.7e308, "Spacing (LXV - FXV) / (NPT - 1) = inf: it must be a finite number.\n"},
        {"LXV nan", [](Synth& s, double v) { replace(s.schn, real_item("LXV", v)); }, -nan,
         "LXV = -nan: it must be a finite number.\n"},
    };
    for (const Case& c : cases) {
        Synth s;
        c.change(s, c.value);
        Result r = convert(opus_bytes(s));
        expect_refused(r, c.message, c.what);
        EXPECT_EQ(r.out, "-999\n") << c.what;
        EXPECT_FALSE(r.has_bnr) << c.what;
    }
    for (const char* apt : {"0 mm", "-1.5 mm", "inf mm", "nan mm"}) {
        Synth s;
        replace(s.prcpar, text_item("APT", apt, 4));
        Result r = convert(opus_bytes(s));
        expect_refused(r, "Aperture (mm) of APT = ", apt);
        EXPECT_TRUE(contains(r.err, ": it must be a positive finite number.\n")) << apt;
        EXPECT_EQ(r.out, "-999\n") << apt;
    }
    // The smallest values that print are accepted.
    Synth s;
    replace(s.aqpar, real_item("RES", 1e-300));
    replace(s.instr, real_item("FOC", 1e-3));
    EXPECT_EQ(convert(opus_bytes(s)).status, 0);
}

// A spectrum value that is not finite is refused, naming the point; nothing is
// written to temp.bnr.
TEST(Rumo, SpectrumValuesThatAreNotFiniteAreRefused) {
    struct Case {
        size_t index;  // in file order; the spectrum runs upwards
        float value;
        const char* message;
    } cases[] = {
        {0, std::nanf(""),
         "Point 1 (1000.000000 cm-1) of the spectrum is not finite (nan); temp.bnr is not written.\n"},
        {10, HUGE_VALF,
         "Point 11 (1010.000000 cm-1) of the spectrum is not finite (inf); temp.bnr is not written.\n"},
        {4, -HUGE_VALF, "Point 5 (1004.000000 cm-1) of the spectrum is not finite (-inf)"},
    };
    for (const Case& c : cases) {
        Synth s;
        s.data[c.index] = c.value;
        Result r = convert(opus_bytes(s));
        expect_refused(r, c.message, c.message);
        EXPECT_EQ(r.out, "-999\n");
        EXPECT_FALSE(r.has_bnr);
    }
    // The padding word past NPT is not part of the spectrum.
    Synth s;
    s.data.back() = std::nanf("");
    EXPECT_EQ(convert(opus_bytes(s)).status, 0);
}

// A number in rumo.inp, or the answer to the FOC prompt, longer than any number
// is refused instead of being read without bound.
TEST(Rumo, OverlongNumbersAreRefused) {
    const std::string digits(5000, '1');
    Result r = convert(opus_bytes(Synth()), "0 " + digits + " 0 1");
    expect_refused(r, "Cannot read the north latitude from rumo.inp input file.\n",
                   "latitude of 5000 digits");
    EXPECT_EQ(r.out, "-999\n");
    Synth s;
    drop(s.instr, "FOC");
    Result foc = convert(opus_bytes(s), "0 45 0 1", digits + "\n");
    expect_refused(foc, "Could not read a value for FOC from standard input.\n", "FOC of 5000 digits");
    // A long run of zeros before the point is still one number.
    Result zeros = convert(opus_bytes(Synth()), "0 " + std::string(390, '0') + "45 0 1");
    EXPECT_EQ(zeros.status, 0) << zeros.err;
}

// ---- the time zone the spectrometer wrote ----

// TIM of the real file reads "13:34:44.641 (GMT-4)": the clock ran four hours
// behind UT. Unless the correction of rumo.inp undoes that (+14400 s, give or
// take the clock's own error of less than 15 minutes), a warning names the zone
// and the correction that gives UT, on the terminal and in rumo.err; the
// computation and the outputs are the same either way.
TEST(RumoRealFiles, TimeZoneOfTimWarnsWhenTheCorrectionDoesNotUndoIt) {
    const std::string file = testutil::read_file(FIXTURE_DIR "/data/brukeropus_file.0");
    const std::string warning =
        "Warning: TIM '13:34:44.641 (GMT-4)' is the time of zone GMT-4, and the clock correction 0 s of "
        "rumo.inp does not undo it: a correction of 14400 s gives UT.\n";
    Result zero = run_rumo("f.0 0 45.0 0.0 1\n", {{"f.0", file}});
    ASSERT_EQ(zero.status, 0) << zero.err;
    EXPECT_TRUE(contains(zero.err, warning)) << zero.err;
    EXPECT_EQ(zero.terminal, "rumo: " + warning);
    // The title keeps the time the correction gives: 13:34:44 with 0.
    EXPECT_EQ(lines_of(zero.out).at(7).substr(0, 22), "05/03/2019 13:34:44UT ");
    Result wrong = run_rumo("f.0 -14400 45.0 0.0 1\n", {{"f.0", file}});
    EXPECT_TRUE(contains(wrong.terminal,
                         "the clock correction -14400 s of rumo.inp does not undo it: a "
                         "correction of 14400 s gives UT.\n"))
        << wrong.terminal;
    for (const char* corr : {"14400", "14460", "13800"}) {
        Result ut = run_rumo(std::string("f.0 ") + corr + " 45.0 0.0 1\n", {{"f.0", file}});
        ASSERT_EQ(ut.status, 0) << ut.err;
        EXPECT_EQ(ut.terminal, "") << corr;
        EXPECT_FALSE(contains(ut.err, "Warning")) << corr;
    }
    Result ut = run_rumo("f.0 14400 45.0 0.0 1\n", {{"f.0", file}});
    EXPECT_EQ(lines_of(ut.out).at(7).substr(0, 22), "05/03/2019 17:34:44UT ");
}

TEST(Rumo, ZoneLabelsOfTim) {
    struct Case {
        const char* tim;
        int found;
        long offset;
        const char* label;
    } cases[] = {
        {"13:34:44.641 (GMT-4)", 1, -14400, "GMT-4"},
        {"09:05:07.123 (GMT+2)", 1, 7200, "GMT+2"},
        {"09:09:55.555 (GMT+12)", 1, 43200, "GMT+12"},
        {"10:00:00 (GMT+5:30)", 1, 19800, "GMT+5:30"},
        {"10:00:00 (UTC+0545)", 1, 20700, "UTC+0545"},
        {"10:00:00 (UTC-0)", 1, 0, "UTC-0"},
        {"10:00:00", 0, 0, ""},
        {"10:00:00 (GMT)", 0, 0, ""},
        {"10:00:00 (GMT+)", 0, 0, ""},
        {"10:00:00 (GMT+15)", 0, 0, ""},
        {"10:00:00 (GMT+4", 0, 0, ""},
        {"10:00:00 (CET)", 0, 0, ""},
    };
    for (const Case& c : cases) {
        long offset = 0;
        std::string label;
        EXPECT_EQ(tim_zone_offset(c.tim, &offset, &label), c.found) << c.tim;
        EXPECT_EQ(offset, c.offset) << c.tim;
        EXPECT_EQ(label, c.label) << c.tim;
    }
}
