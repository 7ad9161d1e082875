// The files rumo and kapo read and write, opened so that nothing can block or
// be written through a link: inputs must be regular files (opened without
// waiting, so a FIFO is refused at once); every output is written under a
// temporary name in its own directory and renamed over its name only once it
// is complete, so a link, FIFO or old file of that name is replaced, never
// written into, and a failed run leaves the old file as it was.
#pragma once

#include <cstdio>
#include <string>

#include "interrupt.h"

// open_regular_input
// Purpose:  open an input file for reading when, and only when, it is a regular file.
// Given:    path; mode, "r" or "rb".
// Returned: *fp, the open handle or null. 1 when open; 0 otherwise, with *why the
//           reason in words ("it is a FIFO, not a regular file", the system's text).
// Notes:    zelm::open_regular (regular.h): opened with O_NONBLOCK, which a FIFO
//           without a writer does not wait on, and checked with fstat on the open
//           descriptor.
int open_regular_input(FILE** fp, const char* path, const char* mode, std::string* why);

// An output file written under a temporary name beside its final name and
// renamed into place by commit. Whatever is not committed is removed with the
// temporary file when the object ends or discard is called. The temporary,
// and after commit a file that did not exist before, stay registered for
// removal on an interrupting signal (interrupt.h) until the object ends or
// discard is called.
class ReplacedFile {
public:
    ReplacedFile() = default;
    ~ReplacedFile() { discard(); }
    ReplacedFile(const ReplacedFile&) = delete;
    ReplacedFile& operator=(const ReplacedFile&) = delete;

    // open
    // Purpose:  create the temporary file "PATH.tmp.PID.K" (a new file of its own,
    //           O_EXCL|O_NOFOLLOW, mode 0666 less the umask) for binary writing.
    // Returned: 1 when open, 0 when it cannot be created or when a directory stands
    //           at path (errno says why).
    int open(const std::string& path);

    // fp
    // Returned: the stream of the temporary file, or null when none is open.
    FILE* fp() const { return fp_; }

    // path
    // Returned: the final name of the file.
    const std::string& path() const { return path_; }

    // commit
    // Purpose:  flush and close the temporary file and rename it over path.
    // Returned: 1 when every write, the close and the rename succeeded; 0 otherwise
    //           (the temporary file is then removed and path left as it was; errno
    //           says why, EIO for a write error seen earlier on the stream).
    int commit();

    // discard
    // Purpose:  close and remove the temporary file; path is left as it was.
    void discard();

private:
    std::string path_;  // final name
    std::string temp_;  // temporary name, empty when none exists
    FILE* fp_ = nullptr;
    bool existed_ = false;  // something stood at path when it was opened
    interrupt::Made made_;  // the temporary, or the committed file this run made new
};
