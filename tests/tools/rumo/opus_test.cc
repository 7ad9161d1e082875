// Tests of the OPUS reader on small byte images built here in both byte
// orders: number order by SWAP, the directory search, parameter items of every
// type, label lookup, and damaged files that must be refused without a crash.
#include "opus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "opus_image.h"
#include "testutil.h"

using namespace opusimg;
using testutil::TempDir;

namespace {

// An OPUS image written to a fresh directory and opened with SWAP set for it.
class Opened {
public:
    Opened(const std::string& bytes, bool little) {
        testutil::write_file(dir_.file("f.0"), bytes);
        SWAP = little ? 1 : 0;
        EXPECT_EQ(opus_init(&fp_, dir_.file("f.0").c_str()), 1);
        log_ = std::tmpfile();
    }
    ~Opened() {
        if (fp_ != nullptr) std::fclose(fp_);
        if (log_ != nullptr) std::fclose(log_);
        SWAP = 1;
    }
    FILE* fp() const { return fp_; }
    // The log the reader writes to: a file of its own, so that nothing of it
    // goes to the process's streams.
    FILE* log() const { return log_; }

private:
    TempDir dir_;
    FILE* fp_ = nullptr;
    FILE* log_ = nullptr;
};

// Both byte orders, for the parameterised tests.
class BothOrders : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Opus, BothOrders, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "little" : "big"; });

// param_block_init with its log read back; a stop is turned into its status.
struct BlockRead {
    int result = -1;  // return value, or -1 when the run was stopped
    int status = -1;  // status of the stop
    std::string log;
};

BlockRead read_block(FILE* fp, FILE* log, int32_t type, ParamBlock* list) {
    BlockRead r;
    std::rewind(log);
    try {
        r.result = param_block_init(list, fp, log, type);
    } catch (const RumoStop& s) {
        r.status = s.status;
    }
    r.log = testutil::stream_text(log);
    return r;
}

std::vector<std::string> labels_of(const ParamBlock& list) {
    std::vector<std::string> out;
    for (const ParamItem& p : list) out.push_back(p.label);
    return out;
}

}  // namespace

TEST(Swapem, ReversesTheBytesInPlace) {
    unsigned char b8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    swapem(b8, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b8), 8),
              std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    unsigned char b3[3] = {1, 2, 3};
    swapem(b3, 3);
    EXPECT_EQ(b3[0], 3);
    EXPECT_EQ(b3[1], 2);
    EXPECT_EQ(b3[2], 1);
    unsigned char b1[1] = {9};
    swapem(b1, 1);
    EXPECT_EQ(b1[0], 9);
}

// The flag names the file's order whatever the host's: 0A 00 00 00 is 10 with
// SWAP = 1, and 00 00 00 0A is 10 with SWAP = 0.
TEST(Swap, NumbersAreReadInTheOrderTheFlagNames) {
    std::string le("\x0a\x00\x00\x00", 4), be("\x00\x00\x00\x0a", 4);
    std::string one_le, one_be;
    put_f64(one_le, 1.0, true);
    put_f64(one_be, 1.0, false);
    EXPECT_EQ(one_be, std::string("\x3f\xf0\x00\x00\x00\x00\x00\x00", 8));
    for (bool little : {true, false}) {
        Opened f((little ? le : be) + (little ? one_le : one_be), little);
        int32_t i = 0;
        double d = 0;
        ASSERT_EQ(opus_read_int32(f.fp(), &i), 1);
        ASSERT_EQ(opus_read_real64(f.fp(), &d), 1);
        EXPECT_EQ(i, 10) << "little=" << little;
        EXPECT_EQ(d, 1.0) << "little=" << little;
        int32_t past = 0;
        EXPECT_EQ(opus_read_int32(f.fp(), &past), 0) << "end of file";
    }
}

TEST_P(BothOrders, FloatDataIsReadAtItsOffsetAndReordered) {
    const bool little = GetParam();
    std::vector<float> v = {1.5f, -2.25f, 3.0e-5f, 0.0f};
    Image img = build({data_block(1031, v)}, little);
    Opened f(img.bytes, little);
    std::vector<float> got(v.size());
    ASSERT_EQ(opus_read_floatdata(f.fp(), 4, img.offsets[0], got.data()), 1);
    EXPECT_EQ(got, v);
    // The file ends one value early.
    EXPECT_EQ(opus_read_floatdata(f.fp(), 4, img.offsets[0] + 4, got.data()), 0);
}

TEST_P(BothOrders, DirectorySearchSkipsEntryZeroAndTakesTheFirstMatch) {
    const bool little = GetParam();
    Block a = param_block(48, {end_item()});
    Block b = param_block(64, {int_item("A", 1), end_item()});
    Block c = param_block(64, {end_item()});
    Block d = param_block(96, {end_item()});
    // Entry 0 carries type 32, which no other entry has.
    Image img = build({a, b, c, d}, little, 32);
    Opened f(img.bytes, little);
    int32_t len = -1, off = -1;
    EXPECT_EQ(opus_searchdir(f.fp(), f.log(), 32, &len, &off), 0) << "entry 0 is never examined";
    ASSERT_EQ(opus_searchdir(f.fp(), f.log(), 64, &len, &off), 1);
    EXPECT_EQ(off, img.offsets[1]) << "the first of two entries wins";
    EXPECT_EQ(len, img.lengths[1]);
    ASSERT_EQ(opus_searchdir(f.fp(), f.log(), 96, &len, &off), 1) << "entry n - 1 is examined";
    EXPECT_EQ(off, img.offsets[3]);
    EXPECT_EQ(opus_searchdir(f.fp(), f.log(), 1031, &len, &off), 0);

    // With the count lowered to 4, entry 4 (type 96) lies outside the directory.
    std::string fewer = img.bytes;
    patch_i32(fewer, 20, 4, little);
    Opened g(fewer, little);
    EXPECT_EQ(opus_searchdir(g.fp(), g.log(), 96, &len, &off), 0);
    EXPECT_EQ(opus_searchdir(g.fp(), g.log(), 64, &len, &off), 1);
}

// Newer files set flag bits in the top byte of block types. The exact type is
// preferred wherever it stands; the masked one serves only when none matches.
TEST_P(BothOrders, FlaggedBlockTypesAreFoundWhenNoEntryMatchesExactly) {
    const bool little = GetParam();
    const int32_t flag = 0x40000000;
    Image img =
        build({param_block(flag + 1031, {end_item()}), param_block(1031, {end_item()}),
               param_block(flag + 1047, {end_item()}), param_block(flag + 0x100000 + 48, {end_item()})},
              little);
    Opened f(img.bytes, little);
    int32_t len, off;
    ASSERT_EQ(opus_searchdir(f.fp(), f.log(), 1031, &len, &off), 1);
    EXPECT_EQ(off, img.offsets[1]) << "the exact type wins over an earlier flagged one";
    ASSERT_EQ(opus_searchdir(f.fp(), f.log(), 1047, &len, &off), 1);
    EXPECT_EQ(off, img.offsets[2]);
    EXPECT_EQ(opus_searchdir(f.fp(), f.log(), 48, &len, &off), 0) << "bits below the top byte still count";
}

TEST_P(BothOrders, ADirectoryCountLargerThanTheFileEndsTheSearch) {
    const bool little = GetParam();
    Image img = build({param_block(48, {end_item()})}, little);
    patch_i32(img.bytes, 20, 0x7FFFFFFF, little);
    Opened f(img.bytes, little);
    int32_t len, off;
    EXPECT_EQ(opus_searchdir(f.fp(), f.log(), 48, &len, &off), 1);
    EXPECT_EQ(opus_searchdir(f.fp(), f.log(), 64, &len, &off), 0);
    Opened g(std::string(22, '\0'), little);
    EXPECT_EQ(opus_searchdir(g.fp(), g.log(), 48, &len, &off), 0) << "the count itself is cut";
}

TEST_P(BothOrders, ItemsOfEveryTypeAreReadIntoTheList) {
    const bool little = GetParam();
    Image img = build({param_block(48,
                                   {
                                       real_item("RES", 0.5),
                                       int_item("NPT", -7),
                                       text_item("DAT", "21/06/2004"),
                                       text_item("APF", "B3", 3),
                                       text_item("APT", "1.5 mm", 4),
                                       raw_item("XEB", 11822, 2, std::string("\1\2\3\4", 4)),
                                       raw_item("ODD", 7, 1, std::string("\1\2", 2)),
                                       text_item("LPF", "40.0", 3, false),
                                       end_item(),
                                   })},
                      little);
    Opened f(img.bytes, little);
    ParamBlock list;
    BlockRead r = read_block(f.fp(), f.log(), 48, &list);
    ASSERT_EQ(r.result, 1) << r.log;
    EXPECT_EQ(labels_of(list),
              (std::vector<std::string>{"RES", "NPT", "DAT", "APF", "APT", "XEB", "ODD", "LPF", "END"}));
    const ParamItem* it = nullptr;
    ASSERT_EQ(param_block_find(list, "RES", &it), 1);
    EXPECT_EQ(it->type, 1);
    EXPECT_EQ(it->dval, 0.5);
    ASSERT_EQ(param_block_find(list, "NPT", &it), 1);
    EXPECT_EQ(it->type, 0);
    EXPECT_EQ(it->ival, -7);
    ASSERT_EQ(param_block_find(list, "DAT", &it), 1);
    EXPECT_EQ(it->type, 2);
    EXPECT_EQ(it->text, "21/06/2004");
    ASSERT_EQ(param_block_find(list, "APT", &it), 1);
    EXPECT_EQ(it->type, 3) << "type 4 is kept as 3";
    EXPECT_EQ(it->length, 4);
    EXPECT_EQ(it->text, "1.5 mm");
    ASSERT_EQ(param_block_find(list, "XEB", &it), 1);
    EXPECT_EQ(it->type, 11822);
    EXPECT_EQ(it->text, "");
    ASSERT_EQ(param_block_find(list, "ODD", &it), 1);
    EXPECT_EQ(it->type, 7);
    ASSERT_EQ(param_block_find(list, "LPF", &it), 1);
    EXPECT_EQ(it->text, "40.0") << "a payload without a zero byte is the whole text";
    EXPECT_NE(r.log.find("Ignored end block type\n"), std::string::npos);
    EXPECT_NE(r.log.find("Unexpected item type 7 ignored\n"), std::string::npos);
    EXPECT_NE(r.log.find("enum = 1.5 mm\n"), std::string::npos);
    EXPECT_NE(r.log.find("string = 21/06/2004\n"), std::string::npos);
    param_block_done(&list);
    EXPECT_TRUE(list.empty());
}

// The log of a small block, line by line, with the remaining count falling by
// 2 length + 8 per item: 16 + 12 + 8 = 36 bytes.
TEST(ParamBlock, EveryItemIsLogged) {
    // The END item's 4 value bytes would lie past the block, in the data block
    // that follows (1.0f values); they are not read.
    Image img = build({param_block(48, {real_item("RES", 0.5), int_item("NPT", 7), end_item()}),
                       data_block(1031, {1.0f, 1.0f})},
                      true);
    Opened f(img.bytes, true);
    ParamBlock list;
    BlockRead r = read_block(f.fp(), f.log(), 48, &list);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.log,
              "i= 36\tlength= 36 i_label= RES i_type= 1 i_length= 4\n"
              "real64 = 0.500000\n"
              "i= 20\tlength= 36 i_label= NPT i_type= 0 i_length= 2\n"
              "int32 = 7\n"
              "i= 8\tlength= 36 i_label= END i_type= 0 i_length= 0\n"
              "int32 = 0\n");
    param_block_done(&list);
}

// Types 0 and 1 take 4 and 8 bytes whatever their length field says, while the
// remaining count falls by 2 length + 8.
TEST_P(BothOrders, NumbersTakeTheirOwnWidthWhateverTheLengthField) {
    const bool little = GetParam();
    std::string real8, int4;
    put_f64(real8, 2.5, little);
    put_i32(int4, 5, little);
    // FOC declares no payload and NLI 12 bytes; each takes its own width, so the
    // next header follows 8 and 4 bytes after theirs.
    Image img = build({param_block(32, {raw_item("FOC", 1, 0, real8), raw_item("NLI", 0, 6, int4),
                                        real_item("DUR", 3.0), end_item()})},
                      little);
    Opened f(img.bytes, little);
    ParamBlock list;
    BlockRead r = read_block(f.fp(), f.log(), 32, &list);
    ASSERT_EQ(r.result, 1) << r.log;
    EXPECT_EQ(labels_of(list), (std::vector<std::string>{"FOC", "NLI", "DUR", "END"}));
    const ParamItem* it = nullptr;
    ASSERT_EQ(param_block_find(list, "FOC", &it), 1);
    EXPECT_EQ(it->dval, 2.5);
    ASSERT_EQ(param_block_find(list, "NLI", &it), 1);
    EXPECT_EQ(it->ival, 5);
    ASSERT_EQ(param_block_find(list, "DUR", &it), 1);
    EXPECT_EQ(it->dval, 3.0);
    param_block_done(&list);
}

TEST_P(BothOrders, TheEndItemClosesTheBlockAndWithoutItTheBlockSizeDoes) {
    const bool little = GetParam();
    Image img = build({param_block(64, {text_item("APF", "B3", 3), end_item(), real_item("XXX", 1.0)}),
                       param_block(96, {text_item("APT", "1 mm", 3), int_item("NLI", 2)}),
                       param_block(48, {real_item("RES", 4.0)})},
                      little);
    Opened f(img.bytes, little);
    ParamBlock list;
    ASSERT_EQ(read_block(f.fp(), f.log(), 64, &list).result, 1);
    EXPECT_EQ(labels_of(list), (std::vector<std::string>{"APF", "END"}));
    param_block_done(&list);
    // 26 bytes of items and 2 of padding: too few for another header.
    BlockRead r = read_block(f.fp(), f.log(), 96, &list);
    ASSERT_EQ(r.result, 1) << r.log;
    EXPECT_EQ(labels_of(list), (std::vector<std::string>{"APT", "NLI"})) << "nothing past the block is read";
    param_block_done(&list);
}

TEST(ParamBlock, AMissingBlockGivesZeroAndAnEmptyList) {
    Image img = build({param_block(48, {end_item()})}, true);
    Opened f(img.bytes, true);
    ParamBlock list(1);
    BlockRead r = read_block(f.fp(), f.log(), 64, &list);
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(r.log, "");
    param_block_done(&list);
    EXPECT_TRUE(list.empty()) << "releasing an empty list leaves it empty";
}

TEST(ParamBlock, FindTakesTheFirstItemWhoseLabelBeginsWithTheName) {
    const ParamBlock list = {
        {"APF", 3, 2, 0, 0.0, "first"}, {"RES", 1, 4, 0, 4.0, ""}, {"APF", 3, 2, 0, 0.0, "second"}};
    struct Case {
        const char* name;
        int found;
        const ParamItem* item;
    } cases[] = {
        {"RES", 1, &list[1]}, {"APF", 1, &list[0]}, {"", 1, &list[0]},
        {"R", 1, &list[1]},   {"RESX", 0, nullptr}, {"FOC", 0, nullptr},
    };
    for (const Case& k : cases) {
        const ParamItem* it = &list[2];
        EXPECT_EQ(param_block_find(list, k.name, &it), k.found) << k.name;
        EXPECT_EQ(it, k.item) << k.name << ": the item in the list itself, or none";
    }
    const ParamItem* it = &list[0];
    EXPECT_EQ(param_block_find(ParamBlock(), "", &it), 0);
    EXPECT_EQ(it, nullptr);
}

// Damaged blocks are refused with a message and status 1, before anything is
// allocated from their lengths and without reading past the block.
TEST_P(BothOrders, DamagedItemsEndTheRun) {
    const bool little = GetParam();
    struct Case {
        const char* what;
        std::vector<Item> items;
        const char* message;
    } cases[] = {
        {"negative length", {raw_item("APF", 2, -2, ""), end_item()}, "Item APF of length -2 runs past"},
        {"length past the block",
         {raw_item("APF", 3, 100, "B3"), end_item()},
         "Item APF of length 100 runs past"},
        {"largest length",
         {raw_item("APF", 3, 0x7FFF, "B3"), end_item()},
         "Item APF of length 32767 runs past"},
        {"negative length, other type",
         {raw_item("ODD", 9, -32768, ""), end_item()},
         "length -32768 runs past"},
        {"number type, length past", {raw_item("RES", 1, 40, "12345678"), end_item()}, "length 40 runs past"},
    };
    for (const Case& k : cases) {
        // A following block of bytes that are not the damaged block's own.
        Image img = build({param_block(48, k.items), data_block(1031, std::vector<float>(64, 1.0f))}, little);
        Opened f(img.bytes, little);
        ParamBlock list;
        BlockRead r = read_block(f.fp(), f.log(), 48, &list);
        EXPECT_EQ(r.result, -1) << k.what;
        EXPECT_EQ(r.status, 1) << k.what;
        EXPECT_NE(r.log.find(k.message), std::string::npos) << k.what << "\n" << r.log;
        EXPECT_TRUE(list.empty()) << k.what << ": the list read so far is released";
    }
}

TEST_P(BothOrders, DamagedDirectoryEntriesEndTheRun) {
    const bool little = GetParam();
    struct Case {
        const char* what;
        int field;  // 4 length, 8 offset
        int32_t value;
        const char* message;
    } cases[] = {
        {"negative length", 4, -1, "negative offset or length"},
        {"negative offset", 8, -24, "negative offset or length"},
        {"length past the file", 4, 1000, "runs past the end of the file"},
        {"huge length", 4, 0x7FFFFFFF, "runs past the end of the file"},
        {"offset past the file", 8, 0x7FFFFFF0, "runs past the end of the file"},
    };
    for (const Case& k : cases) {
        Image img = build(
            {param_block(64, {end_item()}), param_block(48, {real_item("RES", 1.0), end_item()})}, little);
        patch_i32(img.bytes, entry_pos(2) + k.field, k.value, little);
        Opened f(img.bytes, little);
        int32_t len, off;
        ASSERT_EQ(opus_searchdir(f.fp(), f.log(), 64, &len, &off), 1) << "other entries are not judged";
        ParamBlock list;
        BlockRead r = read_block(f.fp(), f.log(), 48, &list);
        EXPECT_EQ(r.status, 1) << k.what;
        EXPECT_NE(r.log.find(k.message), std::string::npos) << k.what << "\n" << r.log;
        EXPECT_TRUE(list.empty());
    }
}
