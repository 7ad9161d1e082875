// What an interrupted run leaves: nothing it made. Every program registers
// the paths it creates while they are unfinished (a temporary file, a hidden
// build directory, an output it made new); the handler that main installs
// for SIGINT, SIGTERM, SIGHUP and SIGQUIT removes them with async-signal-safe
// calls only, then lets the signal end the process as it would have. A file
// size limit (SIGXFSZ) is ignored, so that the write meeting it fails with
// EFBIG and takes the program's checked-write path.
#pragma once

#include <fcntl.h>

#include <string>

namespace interrupt {

// How a registered path is removed.
enum class Kind {
    file,       // unlinked (a regular file or a symbolic link)
    tree,       // a directory removed with everything in it (one this run made private)
    empty_dir,  // a directory removed only when empty (a parent this run made)
};

// One path this run made and has not finished, registered from construction
// (or set) until it is released or the object ends. Cheap (one allocation, a
// short lock) and safe from any thread. A relative path is taken from dir,
// which is duplicated, so the caller may close its own descriptor.
class Made {
public:
    Made() = default;
    Made(const std::string& path, Kind kind, int dir = AT_FDCWD) { set(path, kind, dir); }
    ~Made() { release(); }
    Made(Made&& o) noexcept : node_(o.node_) { o.node_ = nullptr; }
    Made& operator=(Made&& o) noexcept;
    Made(const Made&) = delete;
    Made& operator=(const Made&) = delete;

    // Registers the path (replacing what this object registered before).
    void set(const std::string& path, Kind kind, int dir = AT_FDCWD);
    // Forgets the path: it is finished, or already removed.
    void release();
    bool active() const { return node_ != nullptr; }

    struct Node;

private:
    Node* node_ = nullptr;
};

// Holds the registry for a step that must not be cut in two by the handler:
// the creation of a file and its registration, a move into place and the
// change of what is registered. While held, the handled signals are blocked
// in this thread, and a handler running on another thread waits for the
// release. Nests within one thread.
class Hold {
public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

// install: for main only (a library or an interpreter that owns its signals
// never calls it). Ignores SIGXFSZ and installs the handler, which removes
// every registered path, newest first, writes
// "PROGRAM: interrupted by SIGNAME; the temporary and unfinished files of this run were removed"
// on the error stream and re-raises the signal with its default action, so
// that the exit status says "killed by signal".
//
// The environment variable ZELMTOOLS_PAUSE_BEFORE_PLACING=N, read here and
// only here, is a hook for the tests that interrupt a run: the N-th time the
// run is about to bring a finished output into place (placing), it writes
// "PROGRAM: paused before placing NAME" on the error stream and waits for a
// signal, so that a test finds every temporary in existence.
void install(const char* program);

// Marks the point where a run brings a finished output into place (a rename,
// a link), before the Hold of that step; see install's test hook. Costs one
// atomic load when the hook is not armed.
void placing(const std::string& name);

// Removes the directory name (taken from dir) with everything in it, not
// following symbolic links; only async-signal-safe calls. Returns 0, or the
// errno of the first failure.
int remove_tree(int dir, const char* name);

}  // namespace interrupt
