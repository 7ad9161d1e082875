// zelmprep's keys: an unknown key is refused with the list of the keys, every
// missing key is named in one refusal, and scale_gas multiplies one gas of
// the atmosphere table (the shipped present-day table among them) by a
// factor, in vmr.dat and recorded in zelmprep.out, or is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "fortio.h"
#include "testutil.h"
#include "zelmprep.h"

namespace {

namespace fs = std::filesystem;
using testutil::lines_of;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

const std::string kData = std::string(FIXTURE_DIR) + "/../../../tools/zelmprep/data";

// A complete description without an observation; `drop` leaves keys out and
// `extra` adds lines.
std::string desc(const std::vector<std::string>& drop = {}, const std::string& extra = "") {
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"band", "2050 2070"}, {"pmax", "50"},           {"apodization", "2"}, {"fov", "2.0"},
        {"dn", "0.0005"},      {"delnu", "0.15"},        {"solar", "N"},       {"zenith", "30"},
        {"linedir", "lines"},  {"atmosphere", "atm.csv"}};
    std::string s;
    for (const auto& [k, v] : keys)
        if (std::find(drop.begin(), drop.end(), k) == drop.end()) s += k + " = " + v + "\n";
    return s + extra;
}

// The refusal parse_description gives, or "" when it takes the text.
std::string refusal(const std::string& text) {
    try {
        zelmprep::parse_description(text, "run.txt");
    } catch (const zelmprep::PrepError& e) {
        return e.what();
    }
    return "";
}

// The keys of zelmprep's description as docs/formats.md documents them: the
// first column of the table under zelmprep's "### The description".
std::vector<std::string> documented_keys() {
    const std::string doc = read_file(std::string(FIXTURE_DIR) + "/../../../docs/formats.md");
    const size_t at = doc.find("### The description", doc.find("zelmprep DESCRIPTION RUNDIR"));
    const size_t end = doc.find("\n###", at + 1);
    std::vector<std::string> keys;
    for (const std::string& l : lines_of(doc.substr(at, end - at)))
        if (l.rfind("| `", 0) == 0) keys.push_back(l.substr(3, l.find('`', 3) - 3));
    return keys;
}

// The refusal lists every key the description may hold, each once: those
// formats.md documents.
TEST(ZelmprepKeys, UnknownKeyIsRefusedWithTheListOfTheKeys) {
    const std::string got = refusal(desc({}, "pmx = 50\n"));
    const std::string head = "run.txt line 11: unknown key \"pmx\" (the keys are ";
    ASSERT_EQ(got.substr(0, head.size()), head) << got;
    ASSERT_EQ(got.back(), ')') << got;
    std::vector<std::string> listed;
    std::string list = got.substr(head.size(), got.size() - head.size() - 1);
    for (size_t b = 0; b <= list.size();) {
        const size_t e = std::min(list.find(", ", b), list.size());
        listed.push_back(list.substr(b, e - b));
        b = e + 2;
    }
    std::vector<std::string> want = documented_keys();
    EXPECT_GE(want.size(), 23u);  // the table was found
    std::sort(listed.begin(), listed.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want) << got;
}

// Every key a description lacks is named at once, in the order of the keys,
// with the conditional ones (solar_lines with solar = Y, the rest of an
// observation, zenith without one) after the required ones.
TEST(ZelmprepKeys, EveryMissingKeyIsNamedInOneRefusal) {
    const std::string req = "missing required key ";
    const struct Case {
        std::string text, want;
    } cases[] = {
        {desc({"pmax"}), "run.txt: " + req + "\"pmax\" (maximum path difference, cm)"},
        {desc({"band", "dn", "linedir"}), "run.txt: " + req +
                                              "\"band\" (bandpass beginning and end, cm-1); " + req +
                                              "\"dn\" (monochromatic point spacing, cm-1); " + req +
                                              "\"linedir\" (directory of the line files)"},
        {desc({"pmax", "zenith"}),
         "run.txt: " + req +
             "\"pmax\" (maximum path difference, cm); missing key \"zenith\" (solar zenith angle, degrees); "
             "give it, or give date, time, latitude and longitude for the sun's"},
        {desc({"solar", "fov"}, "solar = Y\ndate = 2005-03-05\n"),
         "run.txt: " + req +
             "\"fov\" (field-of-view diameter, mrad); missing key \"solar_lines\" (solar line file), needed "
             "with solar = Y; missing keys \"time\", \"latitude\", \"longitude\"; an observation needs date, "
             "time, latitude and longitude"},
        {desc({}, "date = 2005-03-05\ntime = 11:00\nlatitude = 53 N\n"),
         "run.txt: missing key \"longitude\"; an observation needs date, time, latitude and longitude"},
        {"", "run.txt: " + req + "\"band\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string got = refusal(c.text);
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    }
    // An empty description names all eleven that are always or here needed.
    const std::string all = refusal("");
    for (const char* k :
         {"band", "pmax", "apodization", "fov", "dn", "delnu", "solar", "linedir", "atmosphere"})
        EXPECT_NE(all.find(req + "\"" + k + "\""), std::string::npos) << k << ": " << all;
    EXPECT_NE(all.find("missing key \"zenith\""), std::string::npos) << all;
}

// A run directory from a description in a case directory with the table and
// the line files of the window with the default margin, one CO line in them
// (examples/zelm-co/lines/cfgl2060) so that the window is not empty; returns
// zelmprep's result.
struct PrepRun {
    TempDir tmp;
    testutil::RunResult res;
    PrepRun(const std::string& text, const std::string& table) {
        fs::create_directory(tmp.file("lines"));
        for (const char* f : {"cfgl2000", "cfgl2020", "cfgl2040", "cfgl2080", "cfgl2100"})
            write_file(tmp.file(std::string("lines/") + f), "");
        write_file(tmp.file("lines/cfgl2060"),
                   " 51 2060.332203 1.088E-23 3.277E+01.05550.061 2543.05670.72-.003350              2"
                   "              1                    P 14      477663 5 8 2 2 1 1    27.0   29.0\n");
        if (!table.empty()) write_file(tmp.file("atm.csv"), table);
        write_file(tmp.file("run.txt"), text);
        res = testutil::run_args(tmp.path(), ZELMPREP_EXE, {"run.txt", "run"});
    }
    std::string file(const std::string& n) const { return tmp.file("run/" + n); }
};

// The profile of one gas in vmr.dat: its name record, then six E12 values
// per record, as many as there are layers.
std::vector<double> vmr_of(const std::string& path, const std::string& gas, size_t layers) {
    zelm::InFile f;
    EXPECT_TRUE(f.open(path));
    std::vector<zelm::Record> recs;
    zelm::Record r;
    while (f.read(r)) recs.push_back(r);
    for (size_t i = 0; i < recs.size(); ++i) {
        if (zelm::read_text(recs[i], 1, 7) != zelm::pad(gas, 7)) continue;
        std::vector<double> v;
        for (size_t k = 0; k < layers; ++k) {
            const int slot = static_cast<int>(k % 6);
            v.push_back(zelm::read_real(recs.at(i + 1 + k / 6), 1 + 12 * slot, 12 + 12 * slot, 0));
        }
        return v;
    }
    ADD_FAILURE() << "no profile of " << gas << " in " << path;
    return {};
}

const char* kTable =
    "HGT[km],PRE[mb],TEM[K],CO[ppmv],CH4[ppmv]\n"
    "0,1000,290,0.15,1.7\n"
    "2,800,275,0.12,1.7\n"
    "5,550,255,0.09,1.6\n";

// scale_gas multiplies the table's mixing ratios of its gas at every level,
// so each layer's pressure-weighted mean by the factor too; the other gases
// stay. The layer values are computed here from the table; vmr.dat carries
// five significant digits (E12.5 fields). Two scale_gas lines scale two gases.
TEST(ZelmprepScaleGas, MultipliesOneGasOfTheTableAndIsRecorded) {
    PrepRun r(desc({}, "scale_gas = CH4 1.05\nscale_gas = co 0.5\n"), kTable);
    ASSERT_EQ(r.res.status, 0) << r.res.err;
    const double p[] = {1000, 800, 550}, co[] = {0.15, 0.12, 0.09}, ch4[] = {1.7, 1.7, 1.6};
    const std::vector<double> got_ch4 = vmr_of(r.file("vmr.dat"), "CH4", 2);
    const std::vector<double> got_co = vmr_of(r.file("vmr.dat"), "CO", 2);
    ASSERT_EQ(got_ch4.size(), 2u);
    ASSERT_EQ(got_co.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        const double w = p[k] + p[k + 1];
        const double want_ch4 = 1.05 * 1e-6 * (p[k] * ch4[k] + p[k + 1] * ch4[k + 1]) / w;
        const double want_co = 0.5 * 1e-6 * (p[k] * co[k] + p[k + 1] * co[k + 1]) / w;
        EXPECT_NEAR(got_ch4[k], want_ch4, 5e-6 * want_ch4) << "layer " << k;
        EXPECT_NEAR(got_co[k], want_co, 5e-6 * want_co) << "layer " << k;
    }
    // The record's scale_gas lines, in the order given.
    auto scale_lines = [](const std::string& path) {
        std::vector<std::string> got;
        for (const std::string& l : lines_of(read_file(path)))
            if (l.rfind("scale_gas = ", 0) == 0) got.push_back(l);
        return got;
    };
    EXPECT_EQ(scale_lines(r.file("zelmprep.out")),
              (std::vector<std::string>{"scale_gas = CH4 1.05", "scale_gas = CO 0.5"}));
    EXPECT_NE(r.res.out.find("zelmprep: mixing ratios of CH4 in atm.csv scaled by 1.05 (scale_gas)"),
              std::string::npos)
        << r.res.out;

    // Without scale_gas the same layers hold the table's own means.
    PrepRun plain(desc(), kTable);
    ASSERT_EQ(plain.res.status, 0) << plain.res.err;
    const std::vector<double> base = vmr_of(plain.file("vmr.dat"), "CH4", 2);
    ASSERT_EQ(base.size(), 2u);
    EXPECT_NEAR(base[0], 1e-6 * 1.7, 5e-6 * 1.7e-6);
    EXPECT_TRUE(scale_lines(plain.file("zelmprep.out")).empty());
}

TEST(ZelmprepScaleGas, RefusalsNameTheLineAndWriteNothing) {
    const struct Case {
        std::string extra, want;
    } cases[] = {
        {"scale_gas = N2O 1.1\n",
         "run.txt line 11: scale_gas = N2O 1.1: atm.csv has no column for N2O (its gases are CO, CH4)"},
        {"scale_gas = XYZ 2\n", "run.txt line 11: scale_gas = XYZ 2: the molecule table has no gas \"XYZ\""},
        {"scale_gas = CH4\n",
         "run.txt line 11: scale_gas = CH4: give a gas of the atmosphere table and a factor"},
        {"scale_gas = CH4 1.05 2\n", "run.txt line 11: scale_gas = CH4 1.05 2: give a gas"},
        {"scale_gas = CH4 much\n", "run.txt line 11: scale_gas = CH4 much: the factor is not a number"},
        {"scale_gas = CH4 -1\n", "run.txt line 11: scale_gas = CH4 -1: the factor cannot be negative"},
        {"scale_gas = CH4 1.05\nscale_gas = ch4 1.1\n",
         "run.txt line 12: scale_gas = ch4 1.1: CH4 is scaled already (line 11)"},
        // 1.7 ppmv times 1e6 is above 10^6 ppmv at the ground (line 2 of the table).
        {"scale_gas = CH4 1e6\n",
         "run.txt line 11: scale_gas = CH4 1e6: the mixing ratio of CH4 at line 2 of atm.csv becomes "
         "1.7000E+06 ppmv, above 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        PrepRun r(desc({}, c.extra), kTable);
        EXPECT_EQ(r.res.status, 1);
        EXPECT_NE(r.res.err.find("zelmprep: " + c.want), std::string::npos) << r.res.err;
        EXPECT_FALSE(fs::exists(r.tmp.file("run")));
    }
}

// The shipped present-day table: at the ground CO2, CH4 and N2O hold the 2023
// global means its header states (NOAA GML: CO2 419.3 ppm, CH4 1922.6 ppb,
// N2O 336.7 ppb), every level of those three is the standard's times the same
// factor (five significant digits, as the tables are written), and every other
// column is the standard's unchanged.
TEST(ZelmprepTables, PresentDayTableHoldsTheStatedMeansAtTheGround) {
    const zelmprep::Atmosphere now = zelmprep::read_atmosphere(kData + "/us_standard_2023.csv");
    const zelmprep::Atmosphere std70 = zelmprep::read_atmosphere(kData + "/us_standard.csv");
    ASSERT_EQ(now.gases, std70.gases);
    ASSERT_EQ(now.levels.size(), std70.levels.size());
    const std::vector<std::pair<std::string, double>> means = {
        {"CO2", 419.3}, {"CH4", 1922.6e-3}, {"N2O", 336.7e-3}};
    for (size_t g = 0; g < now.gases.size(); ++g) {
        const std::string& name = now.gases[g];
        double mean = 0;
        for (const auto& [n, m] : means)
            if (n == name) mean = m;
        const double factor = mean > 0 ? mean / std70.levels[0].ppmv[g] : 1.0;
        if (mean > 0) {
            EXPECT_EQ(now.levels[0].ppmv[g], mean) << name;
        }
        for (size_t k = 0; k < now.levels.size(); ++k) {
            const double want = std70.levels[k].ppmv[g] * factor;
            EXPECT_NEAR(now.levels[k].ppmv[g], want, 5e-5 * want) << name << " level " << k;
        }
    }
    for (size_t k = 0; k < now.levels.size(); ++k) {
        EXPECT_EQ(now.levels[k].z, std70.levels[k].z);
        EXPECT_EQ(now.levels[k].p, std70.levels[k].p);
        EXPECT_EQ(now.levels[k].t, std70.levels[k].t);
    }
    // Named by its name as the standard is.
    const std::string text =
        "band = 2050 2070\npmax = 50\napodization = 2\nfov = 2.0\ndn = 0.0005\n"
        "delnu = 0.15\nsolar = N\nzenith = 30\nlinedir = lines\n"
        "atmosphere = us_standard_2023\n";
    const zelmprep::Description d = zelmprep::parse_description(text, "run.txt");
    EXPECT_EQ(zelmprep::atmosphere_path(d, kData), kData + "/us_standard_2023.csv");
}

}  // namespace
