// Helpers shared by the fuzz targets: a private working directory for the
// readers that take their input from files, whole-file writing, and the
// splitting of one fuzz input into the several files a reader opens.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzutil {

// Creates a fresh directory under the temporary directory and makes it the
// working directory of the process, once; every later call is a no-op. The
// targets run each reader there, so whatever it creates stays private.
inline void enter_private_dir(const char* target) {
    static bool done = false;
    if (done) return;
    // Memory-backed /dev/shm where there is one: creating and removing files
    // for every input costs several times more on a disk.
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0'    ? tmp
                       : ::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                         : "/tmp";
    std::string tmpl = base + "/fuzz-" + target + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr || ::chdir(buf.data()) != 0) {
        std::perror("fuzz: private directory");
        std::abort();
    }
    done = true;
}

// Removes every entry of the working directory (files only; the readers
// create nothing else), so that each input starts from the same state.
inline void clear_dir() {
    DIR* d = ::opendir(".");
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& n : names) {
        if (::unlink(n.c_str()) != 0) ::rmdir(n.c_str());
    }
}

// Writes the bytes as the whole content of the file, replacing it.
inline void write_file(const char* name, std::string_view bytes) {
    int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(name);
        std::abort();
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            std::perror(name);
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

// Splits an input into the files of one run. The files are separated by a
// record holding only "@@@"; each part keeps the line end of its last record.
// Returns the parts in order; an input without separator is one part.
inline std::vector<std::string_view> split_parts(const uint8_t* data, size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t at = start;
        size_t sep = std::string_view::npos;
        // A separator at the very start, or after a line end.
        if (all.substr(start).rfind("@@@\n", 0) == 0) {
            sep = start;
        } else {
            size_t k = all.find("\n@@@\n", at);
            if (k != std::string_view::npos) sep = k + 1;
        }
        if (sep == std::string_view::npos) {
            parts.push_back(all.substr(start));
            return parts;
        }
        parts.push_back(all.substr(start, sep - start));
        start = sep + 4;
    }
}

// The text with every "/" turned into "_": the paths a fuzzed description
// names are then files of the private directory, never others.
inline std::string private_paths(std::string_view text) {
    std::string s(text);
    for (char& c : s)
        if (c == '/') c = '_';
    return s;
}

// A stream on /dev/null for output the fuzzed routines write.
inline std::FILE* devnull() {
    static std::FILE* f = std::fopen("/dev/null", "w");
    return f;
}

}  // namespace fuzzutil
