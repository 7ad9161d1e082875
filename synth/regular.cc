// Inputs opened only when they are regular files, without waiting.
#include "regular.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelm {

std::string not_regular(mode_t mode) {
    if (S_ISREG(mode)) return {};
    const char* kind = S_ISDIR(mode)                    ? "a directory"
                       : S_ISFIFO(mode)                 ? "a FIFO"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                       : S_ISSOCK(mode)                 ? "a socket"
                                                        : "something else";
    return std::string("it is ") + kind + ", not a regular file";
}

int open_regular(const char* path, int dir, int* err, std::string* why) {
    // O_CLOEXEC is set in the open itself, so a program started from another thread in between
    // cannot inherit the descriptor; openat ignores dir when path is absolute.
    const int fd = ::openat(dir, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        *why = std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        *err = errno;
        *why = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // The descriptor is closed before errno is zeroed, because close may set errno; the 0 tells
    // the caller that no system call failed.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        *err = errno = 0;
        *why = not_regular(st.st_mode);
        return -1;
    }
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is taken out.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        *err = errno;
        *why = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace zelm
