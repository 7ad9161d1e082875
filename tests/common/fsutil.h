// Helpers of the tests of the programs' output files: a small file system of
// its own (a tmpfs mounted for the test, where the test may mount one) to fill
// up, and the kinds of things that can stand where a program writes its files.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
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

}  // namespace fsutil
