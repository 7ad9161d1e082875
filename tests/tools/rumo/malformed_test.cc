// Malformed input to rumo, end to end, beyond what the converter's own tests
// hold: rumo.inp and a synthetic spectrometer file cut at every structural
// boundary, directories and unreadable files in place of the inputs and
// outputs, non-numeric values and CRLF line ends. Each case names the message
// of the log, the listing it leaves and the exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "opus_image.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace opusimg;
using testutil::file_exists;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

// The blocks of a small valid spectrometer file, in file order.
std::vector<Block> blocks() {
    return {param_block(96, {text_item("APT", "1.5 mm", 3), end_item()}),
            param_block(64, {text_item("APF", "B3", 3), end_item()}),
            param_block(48, {real_item("RES", 0.5), end_item()}),
            data_block(1031, {1.0f, 1.25f, 1.5f, 1.75f, 2.0f}),
            param_block(
                1047, {int_item("NPT", 5), real_item("FXV", 1000.0), real_item("LXV", 1002.0),
                       text_item("DAT", "21/06/2004"), text_item("TIM", "09:05:07.123 (GMT+2)"), end_item()}),
            param_block(32, {real_item("DUR", 12.5), real_item("FOC", 418.0), end_item()})};
}

const std::string kInp = "obs.0 -7200 45.0 10.0 1\n";

// How a run ends: status, the text the log must hold, and what rumo.out
// must hold ("-999\n" after every failure, nullptr when it is not made).
struct Ending {
    int status;
    std::string log;
    const char* out;
};

struct Case {
    std::string what;
    std::function<void(const TempDir&)> set_up;  // writes the run directory
    Ending end;
};

void check_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.set_up(dir);
        const testutil::RunResult r = testutil::run_in(dir.path(), RUMO_EXE);
        EXPECT_EQ(r.status, c.end.status);
        const std::string log = file_exists(dir.file("rumo.err")) ? read_file(dir.file("rumo.err")) : "";
        EXPECT_NE(log.find(c.end.log), std::string::npos) << "wants \"" << c.end.log << "\"\n" << log;
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
        if (c.end.out == nullptr) {
            EXPECT_FALSE(file_exists(dir.file("rumo.out")));
        } else if (fs::is_regular_file(dir.file("rumo.out"))) {
            EXPECT_EQ(read_file(dir.file("rumo.out")), c.end.out);
        } else {
            ADD_FAILURE() << "no rumo.out";
        }
        if (c.end.status != 0) {
            EXPECT_FALSE(fs::is_regular_file(dir.file("temp.bnr")));
        }
    }
}

std::function<void(const TempDir&)> files(std::string inp, std::string opus) {
    return [=](const TempDir& d) {
        write_file(d.file("rumo.inp"), inp);
        write_file(d.file("obs.0"), opus);
    };
}

// The five values of rumo.inp, one missing after another; with all five the
// same file converts.
TEST(RumoMalformed, InputCutAtEveryValue) {
    const std::string opus = build(blocks(), true).bytes;
    const char* words[] = {"obs.0", "-7200", "45.0", "10.0", "1"};
    const char* missing[] = {"the OPUS file name", "the UTC correction", "the north latitude",
                             "the west longitude", "the SWAP flag"};
    std::vector<Case> cases;
    std::string inp;
    for (int k = 0; k < 5; ++k) {
        cases.push_back(
            {"rumo.inp of " + std::to_string(k) + " values",
             files(inp, opus),
             {1, std::string("Cannot read ") + missing[k] + " from rumo.inp input file.\n", "-999\n"}});
        inp += std::string(k ? " " : "") + words[k];
    }
    check_cases(cases);
    TempDir dir;
    files(inp + "\n", opus)(dir);
    EXPECT_EQ(testutil::run_in(dir.path(), RUMO_EXE).status, 0) << read_file(dir.file("rumo.err"));
}

// The spectrometer file cut at every structural boundary: inside the header,
// at every directory entry, at the start and in the middle of every block,
// and one byte short. The ending follows from the order in which rumo reads
// the blocks: the first block whose directory entry lies past the cut is not
// found; the first found whose bytes run past the cut is refused.
TEST(RumoMalformed, OpusFileCutAtEveryStructuralBoundary) {
    for (bool little : {true, false}) {
        const std::vector<Block> bl = blocks();
        const Image img = build(bl, little);
        const int n = static_cast<int>(bl.size()) + 1;  // directory entries
        std::vector<size_t> cuts = {0, 20, 24};
        for (int k = 1; k <= n; ++k) cuts.push_back(entry_pos(k));
        for (size_t b = 0; b < bl.size(); ++b) {
            cuts.push_back(static_cast<size_t>(img.offsets[b]));
            cuts.push_back(static_cast<size_t>(img.offsets[b] + 2 * img.lengths[b]));
        }
        cuts.push_back(img.bytes.size() - 1);

        struct Reader {
            int32_t type;
            const char* not_found;  // the reader's message when the directory lacks it
            const char* out;        // rumo.out then
        };
        const Reader order[] = {{48, "Could not read AQPAR block\n", "-999\n"},
                                {64, "Could not read FTPAR block\n", "-999\n"},
                                {96, "Could not read PRCPAR block\n", "-999\n"},
                                {32, "Could not read INSTR block\n", "-999\n"},
                                {1047, "Could not read Single Channel param block\n", "-999\n"},
                                {1031, "Cannot find Single Channel data block.\n", "-999\n"}};
        std::vector<Case> cases;
        for (size_t cut : cuts) {
            Ending end{0, "", nullptr};
            for (const Reader& rd : order) {
                size_t b = 0;
                while (bl[b].type != rd.type) ++b;
                const size_t entry_end = entry_pos(static_cast<int>(b) + 1) + 12;
                const size_t block_end = static_cast<size_t>(img.offsets[b] + 4 * img.lengths[b]);
                if (cut < 24 || entry_end > cut) {
                    end = {1, rd.not_found, rd.out};
                    break;
                }
                if (block_end > cut) {
                    end = {1,
                           "Block " + std::to_string(rd.type) + " at offset " +
                               std::to_string(img.offsets[b]) + " of " + std::to_string(img.lengths[b]) +
                               " words runs past the end of the file (" + std::to_string(cut) + " bytes)\n",
                           "-999\n"};
                    break;
                }
            }
            ASSERT_EQ(end.status, 1) << "cut " << cut;
            cases.push_back(
                {std::string(little ? "little" : "big") + "-endian file cut at " + std::to_string(cut),
                 files(std::string("obs.0 0 45 0 ") + (little ? "1" : "0") + "\n", img.bytes.substr(0, cut)),
                 end});
        }
        check_cases(cases);
    }
}

// Directories and unreadable files where rumo's inputs and outputs go.
TEST(RumoMalformed, DirectoriesInPlaceOfFiles) {
    const std::string opus = build(blocks(), true).bytes;
    auto with_dir = [opus](const char* name) {
        return [opus, name = std::string(name)](const TempDir& d) {
            files(kInp, opus)(d);
            fs::remove(d.file(name));
            fs::create_directory(d.file(name));
        };
    };
    check_cases({
        {"rumo.inp is a directory",
         with_dir("rumo.inp"),
         {1, "Cannot open rumo.inp input file.\n", "-999\n"}},
        {"the OPUS file is a directory", with_dir("obs.0"), {1, "Cannot open obs.0 opus file.\n", "-999\n"}},
        {"temp.bnr is a directory",
         with_dir("temp.bnr"),
         {1, "Cannot create temp.bnr bnr file.\n", "-999\n"}},
        // Without its log the run ends at once: nothing is written.
        {"rumo.err is a directory", with_dir("rumo.err"), {1, "", nullptr}},
    });
}

TEST(RumoMalformed, InputsWithoutReadPermission) {
    if (::geteuid() == 0) GTEST_SKIP() << "running as root: permission 000 does not keep root from reading";
    const std::string opus = build(blocks(), true).bytes;
    auto unreadable = [opus](const char* name) {
        return [opus, name = std::string(name)](const TempDir& d) {
            files(kInp, opus)(d);
            fs::permissions(d.file(name), fs::perms::none);
        };
    };
    check_cases({
        {"rumo.inp unreadable", unreadable("rumo.inp"), {1, "Cannot open rumo.inp input file.\n", "-999\n"}},
        {"OPUS file unreadable", unreadable("obs.0"), {1, "Cannot open obs.0 opus file.\n", "-999\n"}},
    });
}

TEST(RumoMalformed, NonNumericValues) {
    const std::string opus = build(blocks(), true).bytes;
    check_cases({
        {"west longitude a word",
         files("obs.0 0 45 west 1\n", opus),
         {1, "Cannot read the west longitude from rumo.inp input file.\n", "-999\n"}},
        {"SWAP flag a word",
         files("obs.0 0 45 0 yes\n", opus),
         {1, "Cannot read the SWAP flag from rumo.inp input file.\n", "-999\n"}},
    });
}

// rumo.inp with CRLF line ends, one value per record, converts as with LF.
TEST(RumoMalformed, CrlfInputConvertsAsLf) {
    const std::string opus = build(blocks(), true).bytes;
    TempDir lf, crlf;
    files("obs.0\n-7200\n45.0\n10.0\n1\n", opus)(lf);
    files("obs.0\r\n-7200\r\n45.0\r\n10.0\r\n1\r\n", opus)(crlf);
    const testutil::RunResult a = testutil::run_in(lf.path(), RUMO_EXE);
    const testutil::RunResult b = testutil::run_in(crlf.path(), RUMO_EXE);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(b.status, 0) << read_file(crlf.file("rumo.err"));
    for (const char* name : {"temp.bnr", "rumo.out", "rumo.err"})
        EXPECT_EQ(read_file(crlf.file(name)), read_file(lf.file(name))) << name;
}

}  // namespace
