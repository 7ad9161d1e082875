// Helpers shared by the tests: fresh temporary directories, whole-file
// reading and writing, and running a built program in a directory with a
// given standard input, capturing its output streams and exit status.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testutil {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes out of scope.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zelmtest.XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        // Restore permissions a test may have taken away, then remove.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
        }
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Changes the working directory for the lifetime of the object.
class ScopedChdir {
public:
    explicit ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedChdir() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }

private:
    std::filesystem::path old_;
};

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << content;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Everything written to a stream so far (it is flushed and rewound).
inline std::string stream_text(std::FILE* fp) {
    std::fflush(fp);
    std::rewind(fp);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    return out;
}

// Every regular file of a directory by name, with its content.
inline std::map<std::string, std::string> files_of(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().filename().string()] = read_file(e.path().string());
    return out;
}

inline bool starts_with(const std::string& s, const std::string& head) {
    return s.compare(0, head.size(), head) == 0;
}

inline bool file_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Splits text into lines without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// The records joined into a text, each with its line end (the first n only).
inline std::string join_records(const std::vector<std::string>& recs, size_t n = std::string::npos) {
    std::string s;
    for (size_t k = 0; k < recs.size() && k < n; ++k) s += recs[k] + "\n";
    return s;
}

// The run-control records of the synthesizer's small test run (the fixture
// tests/synth/data/run_basic: CO near 2147 cm-1, three layers) with the
// given field-of-view diameter; with solar lines the answer is Y and the
// shift record follows it.
inline std::vector<std::string> run_basic_sinput(bool solar = false, const std::string& fov = "3.000") {
    std::vector<std::string> r = {"zelm.lst",
                                  "masspath.dat",
                                  "profile.dat",
                                  "vmr.dat",
                                  "sollines.dat",
                                  "    1",
                                  "CO                1.0",
                                  "    0.1000  0.005000    0    0",
                                  "     5.000    2    0     " + fov,
                                  "  2145.000  2150.000",
                                  solar ? "Y" : "N",
                                  "    1"};
    if (solar) r.insert(r.begin() + 11, "     0.000");
    return r;
}

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // standard output
    std::string err;  // standard error
};

// A word quoted for the shell.
inline std::string shell_quote(const std::string& w) {
    std::string q = "'";
    for (char c : w) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Runs the program with arguments in the directory with the given standard input.
inline RunResult run_args(const std::string& dir, const std::string& exe,
                          const std::vector<std::string>& args, const std::string& input = "") {
    TempDir io;
    write_file(io.file("stdin"), input);
    std::string cmd = "cd ";
    cmd.append(shell_quote(dir)).append(" && ").append(shell_quote(exe));
    for (const std::string& a : args) cmd.append(" ").append(shell_quote(a));
    cmd.append(" <").append(shell_quote(io.file("stdin")));
    cmd.append(" >").append(shell_quote(io.file("stdout")));
    cmd.append(" 2>").append(shell_quote(io.file("stderr")));
    int rc = std::system(cmd.c_str());
    RunResult r;
    if (WIFEXITED(rc))
        r.status = WEXITSTATUS(rc);
    else if (WIFSIGNALED(rc))
        r.status = 128 + WTERMSIG(rc);
    r.out = read_file(io.file("stdout"));
    r.err = read_file(io.file("stderr"));
    return r;
}

// Runs the program without arguments in the directory with the given standard input.
inline RunResult run_in(const std::string& dir, const std::string& exe, const std::string& input = "") {
    return run_args(dir, exe, {}, input);
}

// The kinds of file that are not regular files, each made at a path: a FIFO
// that nobody writes (a plain open or read of it waits for ever), an empty
// directory and a device (a link to /dev/zero, which never ends). kind is
// the words of the refusal ("it is a FIFO, not a regular file").
struct NotRegular {
    const char* kind;
    void (*make)(const std::string& path);
};
inline const std::vector<NotRegular>& not_regular_kinds() {
    static const std::vector<NotRegular> kinds = {
        {"a FIFO",
         [](const std::string& p) {
             if (::mkfifo(p.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + p + " failed");
         }},
        {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
        {"a device", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
    };
    return kinds;
}

}  // namespace testutil
