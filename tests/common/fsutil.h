// Helpers of the tests of the programs' output files: a small file system of
// its own (a tmpfs mounted for the test, where the test may mount one) to fill
// up, and the kinds of things that can stand where a program writes its files.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testutil.h"

namespace fsutil {

// A tmpfs of the given size mounted on a fresh directory, unmounted at the end;
// `more` adds mount options ("mode=0700"). ok() is false where the test may
// not mount one (not root, no permission in the container); the caller then
// skips.
class SmallFs {
public:
    explicit SmallFs(const std::string& where, long bytes, const std::string& more = "") : path_(where) {
        std::filesystem::create_directory(path_);
        std::string options = "size=" + std::to_string(bytes);
        if (!more.empty()) options += "," + more;
        ok_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallFs() {
        if (ok_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallFs(const SmallFs&) = delete;
    SmallFs& operator=(const SmallFs&) = delete;
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // fill
    // Purpose:  write a filler file that leaves about `left` bytes free (whole
    //           pages: tmpfs counts its space in pages).
    void fill(long left) {
        const std::string name = file("filler");
        std::filesystem::remove(name);
        FILE* fp = std::fopen(name.c_str(), "wb");
        if (fp == nullptr) return;
        std::vector<char> page(4096, 'f');
        // Write until the file system is full, then give back what should stay free.
        while (std::fwrite(page.data(), 1, page.size(), fp) == page.size() && std::fflush(fp) == 0) {
        }
        std::fclose(fp);
        std::error_code ec;
        auto size = static_cast<long>(std::filesystem::file_size(name, ec));
        if (!ec)
            std::filesystem::resize_file(name, static_cast<uintmax_t>(size > left ? size - left : 0), ec);
    }

private:
    std::string path_;
    bool ok_ = false;
};

// The names in a directory (not recursive), sorted.
inline std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// True when a temporary output file of a program was left in the directory.
inline bool has_temporary(const std::string& dir) {
    for (const std::string& n : names_in(dir))
        if (n.find(".tmp.") != std::string::npos) return true;
    return false;
}

// What stands at an output's name before the run.
enum class Planted { symlink, hardlink, dangling, fifo };

inline const char* planted_name(Planted p) {
    switch (p) {
        case Planted::symlink:
            return "a symbolic link to another file";
        case Planted::hardlink:
            return "a hard link of another file";
        case Planted::dangling:
            return "a dangling symbolic link";
        case Planted::fifo:
            return "a FIFO";
    }
    return "";
}

// plant
// Purpose:  put the thing at path; victim is the other file the links lead to
//           (created with the text "victim" for the two links to an existing
//           file, left absent for the dangling link).
inline void plant(Planted p, const std::string& path, const std::string& victim) {
    switch (p) {
        case Planted::symlink:
            testutil::write_file(victim, "victim");
            std::filesystem::create_symlink(victim, path);
            break;
        case Planted::hardlink:
            testutil::write_file(victim, "victim");
            std::filesystem::create_hard_link(victim, path);
            break;
        case Planted::dangling:
            std::filesystem::create_symlink(victim, path);
            break;
        case Planted::fifo:
            ::mkfifo(path.c_str(), 0644);
            break;
    }
}

// Runs the program in dir under a time limit of 20 s (a program that blocks
// ends with status 124).
inline testutil::RunResult run_limited(const std::string& dir, const std::string& exe,
                                       const std::string& input = "") {
    return testutil::run_args(dir, "timeout", {"20", exe}, input);
}

// What the output tests know of rumo or kapo: both write NAME.err, NAME.out
// and temp.bnr in the directory they run in and fail with one line on the
// terminal that starts with "NAME: ".
struct OutputProgram {
    std::string name;      // "rumo", "kapo"
    std::string exe;       // the built program
    std::string answers;   // the answer file it reads ("rumo.inp", "kapo.i")
    size_t listing_lines;  // lines of NAME.out after a success
    size_t bnr_size;       // bytes of a complete temp.bnr
};

// expect_full_disk_sweep
// Purpose:  run the program in small, filled to leave 0, 1, ... 12 pages free,
//           each time with answers (the answer file's text) and old NAME.out and
//           temp.bnr. Each run either succeeds whole (then on_success, when
//           given, checks more) or fails with status 1, one line on the
//           terminal naming an output, "-999" in NAME.out when it could be
//           written, the old files under their names; never a temporary file
//           left. The sweep must meet both outcomes.
inline void expect_full_disk_sweep(const OutputProgram& p, SmallFs& small, const std::string& answers,
                                   const std::function<void()>& on_success = {}) {
    const std::string out_name = p.name + ".out", err_name = p.name + ".err";
    int successes = 0, failures = 0;
    for (long pages = 0; pages <= 12; ++pages) {
        SCOPED_TRACE("pages free: " + std::to_string(pages));
        for (const std::string& n : names_in(small.path())) std::filesystem::remove(small.file(n));
        testutil::write_file(small.file(p.answers), answers);
        testutil::write_file(small.file(out_name), "old listing\n");
        testutil::write_file(small.file("temp.bnr"), "old bnr");
        small.fill(pages * 4096);
        testutil::RunResult r = run_limited(small.path(), p.exe);
        const std::string out = testutil::read_file(small.file(out_name));
        const std::string bnr = testutil::read_file(small.file("temp.bnr"));
        EXPECT_FALSE(has_temporary(small.path()));
        if (r.status == 0) {
            ++successes;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(testutil::lines_of(out).size(), p.listing_lines);
            EXPECT_EQ(bnr.size(), p.bnr_size);
            if (on_success) on_success();
        } else {
            ++failures;
            EXPECT_EQ(r.status, 1);
            ASSERT_EQ(testutil::lines_of(r.err).size(), 1u) << r.err;
            EXPECT_TRUE(testutil::starts_with(r.err, p.name + ": ")) << r.err;
            const bool names_a_file = r.err.find("temp.bnr") != std::string::npos ||
                                      r.err.find(out_name) != std::string::npos ||
                                      r.err.find(err_name) != std::string::npos;
            EXPECT_TRUE(names_a_file) << r.err;
            EXPECT_TRUE(out == "-999\n" || out == "old listing\n") << out;
            EXPECT_TRUE(bnr == "old bnr" || bnr.size() == p.bnr_size)
                << "temp.bnr is the old file or a complete new one, " << bnr.size() << " bytes";
        }
    }
    EXPECT_GT(failures, 0) << "the sweep never filled the file system";
    EXPECT_GT(successes, 0) << "the sweep never left room for the run";
}

// expect_outputs_replaced
// Purpose:  with each kind of planted thing at each of temp.bnr, NAME.out and
//           NAME.err of a run directory that set_up prepared, the run succeeds,
//           the output stands as a regular file of its own, a link to another
//           file leaves that file as it was, a dangling link creates nothing
//           where it points, a FIFO does not hold the run, and no temporary
//           file is left.
inline void expect_outputs_replaced(const OutputProgram& p,
                                    const std::function<void(const testutil::TempDir&)>& set_up) {
    for (const std::string& name : {std::string("temp.bnr"), p.name + ".out", p.name + ".err"}) {
        for (Planted k : {Planted::symlink, Planted::hardlink, Planted::dangling, Planted::fifo}) {
            SCOPED_TRACE(name + " is " + planted_name(k));
            testutil::TempDir dir, elsewhere;
            set_up(dir);
            const std::string victim = elsewhere.file("victim");
            plant(k, dir.file(name), victim);
            testutil::RunResult r = run_limited(dir.path(), p.exe);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.file(name))));
            if (k == Planted::dangling) {
                EXPECT_FALSE(testutil::file_exists(victim)) << "nothing is created where the link points";
            } else if (k != Planted::fifo) {
                EXPECT_EQ(testutil::read_file(victim), "victim");
            }
            EXPECT_EQ(testutil::lines_of(testutil::read_file(dir.file(p.name + ".out"))).size(), p.listing_lines);
            EXPECT_EQ(std::filesystem::file_size(dir.file("temp.bnr")), p.bnr_size);
            EXPECT_FALSE(has_temporary(dir.path()));
        }
    }
}

// expect_refused_input
// Purpose:  run the program in dir, where an input is no regular file: it
//           ends at once with status 1, "-999" in NAME.out, a terminal line
//           that starts with reason and no temp.bnr.
inline void expect_refused_input(const OutputProgram& p, const std::string& dir, const std::string& reason) {
    testutil::RunResult r = run_limited(dir, p.exe);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(testutil::read_file(dir + "/" + p.name + ".out"), "-999\n");
    EXPECT_TRUE(testutil::starts_with(r.err, reason)) << r.err;
    EXPECT_FALSE(testutil::file_exists(dir + "/temp.bnr"));
}

}  // namespace fsutil
