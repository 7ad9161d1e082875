// Opening an input file: only a regular file is read, and the open never
// waits. Every reader of every program opens its inputs here (the
// synthesizer's records, the bnr and OPUS readers, the descriptions and
// tables of zelmprep and zelmfit), so a FIFO, a directory or a device given
// where a file is expected is refused at once, in the same words.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>

namespace zelm {

// open_regular
// Given:    path; dir, the directory a relative path is taken from
//           (AT_FDCWD: the working directory).
// Returned: a descriptor open for reading (close-on-exec, blocking reads),
//           or -1 with *err (and errno) the errno, 0 when the file is of
//           another kind,
//           and *why the reason in words: the system's text, or what the
//           file is ("it is a FIFO, not a regular file").
// Notes:    the file is opened with O_NONBLOCK, which a FIFO without a
//           writer does not wait on, and judged by fstat on the open
//           descriptor (so a link is judged by what it leads to, and
//           nothing can change between the test and the read); the flag is
//           cleared before the descriptor is returned.
int open_regular(const char* path, int dir, int* err, std::string* why);

// The reason a file of this mode is not read: "it is a directory, not a
// regular file" (a FIFO, a device, a socket); "" for a regular file.
std::string not_regular(mode_t mode);

}  // namespace zelm
