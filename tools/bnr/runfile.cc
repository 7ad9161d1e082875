// Input files opened only when regular and without waiting, and output files
// written under a temporary name and renamed into place when complete.
#include "runfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "regular.h"

namespace {

// Temporary names tried per output before giving up (names left by killed runs
// of the same process id are skipped).
constexpr int max_temp_names = 100;

}  // namespace

// open_regular_input
// Notes: the rule is the synthesizer's input rule (zelm::open_regular), so
//        every program refuses the same files in the same words.
int open_regular_input(FILE** fp, const char* path, const char* mode, std::string* why) {
    *fp = nullptr;
    int err = 0;
    std::string reason;
    const int fd = zelm::open_regular(path, AT_FDCWD, &err, &reason);
    if (fd >= 0 && (*fp = ::fdopen(fd, mode)) == nullptr) {
        reason = std::strerror(errno);
        ::close(fd);
    }
    if (*fp == nullptr && why != nullptr) *why = reason;
    return *fp != nullptr ? 1 : 0;
}

// ReplacedFile::open
// Notes: a directory at path is refused here, before anything is written, since
//        the rename over it would fail only at the end.
int ReplacedFile::open(const std::string& path) {
    discard();
    path_ = path;
    struct stat st;
    existed_ = ::lstat(path.c_str(), &st) == 0;
    if (existed_ && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return 0;
    }
    const std::string stem = path + ".tmp." + std::to_string(static_cast<long>(::getpid())) + ".";
    for (int k = 0; k < max_temp_names; ++k) {
        std::string name = stem + std::to_string(k);
        int fd, e;
        {
            // Created and registered in one step (interrupt.h).
            interrupt::Hold h;
            fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            e = errno;
            if (fd >= 0) made_.set(name, interrupt::Kind::file);
        }
        if (fd < 0) {
            if (e == EEXIST) continue;
            errno = e;
            return 0;
        }
        fp_ = ::fdopen(fd, "wb");
        if (fp_ == nullptr) {
            e = errno;
            ::close(fd);
            ::unlink(name.c_str());
            made_.release();
            errno = e;
            return 0;
        }
        temp_ = name;
        return 1;
    }
    errno = EEXIST;
    return 0;
}

// ReplacedFile::commit
int ReplacedFile::commit() {
    if (fp_ == nullptr) {
        errno = EBADF;
        return 0;
    }
    errno = 0;
    bool ok = std::fflush(fp_) == 0 && !std::ferror(fp_);
    int e = errno != 0 ? errno : EIO;
    if (std::fclose(fp_) != 0 && ok) {
        ok = false;
        e = errno != 0 ? errno : EIO;
    }
    fp_ = nullptr;
    if (ok) {
        interrupt::placing(path_);
        interrupt::Hold h;
        if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
            ok = false;
            e = errno;
        } else if (!existed_) {
            made_.set(path_, interrupt::Kind::file);  // made new by this run: still ours
        } else {
            made_.release();
        }
    }
    if (!ok) {
        ::unlink(temp_.c_str());
        made_.release();
        temp_.clear();
        errno = e;
        return 0;
    }
    temp_.clear();
    return 1;
}

// ReplacedFile::discard
void ReplacedFile::discard() {
    if (fp_ != nullptr) std::fclose(fp_);
    fp_ = nullptr;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    made_.release();
    temp_.clear();
}
