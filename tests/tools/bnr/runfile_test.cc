// Tests of the run-file unit shared by rumo and kapo: an output written under a
// temporary name replaces its name only when committed, whatever stood there
// (a file, links, a FIFO), and an input is opened only when it is a regular
// file, without waiting on a FIFO.
#include "runfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <string>

#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

// The number of names in a directory.
size_t entries(const std::string& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Until commit, the name holds what it held; after commit the new text, and the
// temporary file is gone; an output never committed leaves nothing behind.
TEST(ReplacedFile, CommitReplacesDiscardLeavesTheOldFile) {
    TempDir dir;
    const std::string name = dir.file("out");
    write_file(name, "old");
    {
        ReplacedFile f;
        ASSERT_EQ(f.open(name), 1);
        ASSERT_EQ(std::fputs("new", f.fp()), 1);
        std::fflush(f.fp());
        EXPECT_EQ(read_file(name), "old");
        EXPECT_EQ(entries(dir.path()), 2u);
        ASSERT_EQ(f.commit(), 1);
        EXPECT_EQ(f.fp(), nullptr);
    }
    EXPECT_EQ(read_file(name), "new");
    EXPECT_EQ(entries(dir.path()), 1u);
    {
        ReplacedFile f;
        ASSERT_EQ(f.open(name), 1);
        std::fputs("half", f.fp());
    }  // not committed
    EXPECT_EQ(read_file(name), "new");
    EXPECT_EQ(entries(dir.path()), 1u);
    ReplacedFile g;
    EXPECT_EQ(g.commit(), 0) << "nothing open";
}

// Links and a FIFO at the name are replaced by the new file; what they led to
// is untouched, and a dangling link's target is not created.
TEST(ReplacedFile, LinksAndFifosAreReplacedNotWrittenThrough) {
    TempDir dir, other;
    const std::string victim = other.file("victim");
    for (int kind = 0; kind < 4; ++kind) {
        SCOPED_TRACE(kind);
        const std::string name = dir.file("out" + std::to_string(kind));
        std::error_code ec;
        fs::remove(victim, ec);
        if (kind == 0) {
            write_file(victim, "victim");
            fs::create_symlink(victim, name);
        } else if (kind == 1) {
            write_file(victim, "victim");
            fs::create_hard_link(victim, name);
        } else if (kind == 2) {
            fs::create_symlink(victim, name);
        } else {
            ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0);
        }
        ReplacedFile f;
        ASSERT_EQ(f.open(name), 1);
        std::fputs("new", f.fp());
        ASSERT_EQ(f.commit(), 1);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name)));
        EXPECT_EQ(read_file(name), "new");
        if (kind < 2) {
            EXPECT_EQ(read_file(victim), "victim");
        } else if (kind == 2) {
            EXPECT_FALSE(fs::exists(victim));
        }
    }
}

// A directory at the name is refused at open; a directory that cannot be
// written into refuses the temporary file.
TEST(ReplacedFile, DirectoriesAreRefused) {
    TempDir dir;
    fs::create_directory(dir.file("d"));
    ReplacedFile f;
    EXPECT_EQ(f.open(dir.file("d")), 0);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(f.open(dir.file("missing/out")), 0);
    EXPECT_EQ(f.fp(), nullptr);
}

// A write error seen by the stream fails the commit and keeps the old file.
TEST(ReplacedFile, AWriteErrorFailsTheCommit) {
    TempDir dir;
    const std::string name = dir.file("out");
    write_file(name, "old");
    ReplacedFile f;
    ASSERT_EQ(f.open(name), 1);
    std::fputs("new", f.fp());
    // Reading from a stream opened for writing sets its error flag, as a
    // failed write does.
    (void)std::fgetc(f.fp());
    ASSERT_TRUE(std::ferror(f.fp()));
    EXPECT_EQ(f.commit(), 0);
    EXPECT_EQ(read_file(name), "old");
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(OpenRegularInput, OnlyRegularFilesAreOpenedAndAFifoDoesNotBlock) {
    TempDir dir;
    write_file(dir.file("f"), "text");
    fs::create_directory(dir.file("d"));
    ASSERT_EQ(::mkfifo(dir.file("p").c_str(), 0644), 0);
    fs::create_symlink(dir.file("f"), dir.file("l"));
    struct Case {
        std::string path;
        int ok;
        const char* why;
    } cases[] = {
        {dir.file("f"), 1, ""},
        {dir.file("l"), 1, ""},  // a link to a regular file is read through
        {dir.file("d"), 0, "it is a directory, not a regular file"},
        {dir.file("p"), 0, "it is a FIFO, not a regular file"},
        {"/dev/zero", 0, "it is a device, not a regular file"},
        {dir.file("missing"), 0, "No such file or directory"},
    };
    for (const Case& c : cases) {
        FILE* fp = nullptr;
        std::string why;
        EXPECT_EQ(open_regular_input(&fp, c.path.c_str(), "rb", &why), c.ok) << c.path;
        EXPECT_EQ(why, c.why) << c.path;
        if (fp != nullptr) {
            char buf[8] = {};
            EXPECT_EQ(std::fread(buf, 1, 4, fp), 4u);
            EXPECT_STREQ(buf, "text");
            std::fclose(fp);
        } else {
            EXPECT_EQ(c.ok, 0);
        }
    }
}

}  // namespace
