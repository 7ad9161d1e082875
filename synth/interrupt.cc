// The registry of unfinished paths and the handler that removes them when a
// run is interrupted. The registry is a list, newest first, under a spin lock
// that the handler can take too: a thread that holds it has the handled
// signals blocked, so the handler only ever waits for another thread, which
// is never stopped while it holds the lock.
#include "interrupt.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace interrupt {

struct Made::Node {
    Node* prev = nullptr;
    Node* next = nullptr;
    int dir = AT_FDCWD;  // descriptor owned by the node, or AT_FDCWD
    Kind kind = Kind::file;
    std::string path;
};

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kMaxDepth = 32;  // directory levels remove_tree descends

std::atomic_flag g_lock = ATOMIC_FLAG_INIT;  // guards g_head and every node's links
Made::Node* g_head = nullptr;                // the newest registration
std::atomic<bool> g_installed{false};        // install() ran: holds block the signals
pid_t g_owner = 0;                           // the process that installed (not a forked child)
char g_program[64] = "";                     // the program's name for the handler's line
std::atomic<long> g_pause_at{0};             // test hook: the placing to pause before, 0 none
std::atomic<long> g_placings{0};             // placings so far

thread_local int t_depth = 0;         // holds of this thread, nested
thread_local bool t_masked = false;   // the outermost hold blocked the signals
thread_local sigset_t t_saved;        // the signal mask before it

sigset_t handled_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    return set;
}

// Writes a text on the error stream from the handler (write(2) only).
void say(const char* s) {
    size_t n = std::strlen(s);
    while (n > 0) {
        const ssize_t w = ::write(2, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGQUIT:
            return "SIGQUIT";
    }
    return "a signal";
}

// remove_tree at a depth: the entries, then the directory itself.
int remove_tree_at(int at, const char* name, int depth) {
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    int err = 0;
    alignas(dirent64) char buf[2048];
    // Entries removed while the directory is read may hide others from that
    // reading: it is read again from the start until a pass removes nothing.
    for (bool again = true; again && err == 0;) {
        again = false;
        ::lseek(fd, 0, SEEK_SET);
        for (;;) {
            const ssize_t got = ::getdents64(fd, buf, sizeof buf);
            if (got < 0) err = errno;
            if (got <= 0) break;
            for (ssize_t off = 0; off < got;) {
                const auto* e = reinterpret_cast<const dirent64*>(buf + off);
                off += e->d_reclen;
                const char* n = e->d_name;
                if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
                if (::unlinkat(fd, n, 0) == 0)
                    again = true;
                else if (errno == EISDIR && depth < kMaxDepth && remove_tree_at(fd, n, depth + 1) == 0)
                    again = true;
            }
        }
    }
    ::close(fd);
    if (::unlinkat(at, name, AT_REMOVEDIR) != 0 && errno != ENOENT && err == 0) err = errno;
    return err;
}

void remove_node(const Made::Node& n) {
    switch (n.kind) {
        case Kind::file:
            ::unlinkat(n.dir, n.path.c_str(), 0);
            break;
        case Kind::tree:
            remove_tree(n.dir, n.path.c_str());
            break;
        case Kind::empty_dir:
            ::unlinkat(n.dir, n.path.c_str(), AT_REMOVEDIR);
            break;
    }
}

// The handler: removes every registration, newest first, then ends the
// process by the signal itself. The lock is kept, so nothing is created or
// moved afterwards by another thread. A forked child (before its exec)
// removes nothing: the files are its parent's.
extern "C" void on_signal(int sig) {
    if (::getpid() == g_owner) {
        while (g_lock.test_and_set(std::memory_order_acquire)) {
            const timespec pause{0, 1000000};
            ::nanosleep(&pause, nullptr);
        }
        for (const Made::Node* n = g_head; n != nullptr; n = n->next) remove_node(*n);
        say("\n");
        say(g_program);
        say(": interrupted by ");
        say(signal_name(sig));
        say("; the temporary and unfinished files of this run were removed\n");
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s : kSignals) ::sigaction(s, &dfl, nullptr);
    // Blocked while the handler runs: delivered, with its default action, on return.
    ::raise(sig);
}

void unlink_locked(Made::Node* n) {
    if (n->prev != nullptr)
        n->prev->next = n->next;
    else
        g_head = n->next;
    if (n->next != nullptr) n->next->prev = n->prev;
    n->prev = n->next = nullptr;
}

void free_node(Made::Node* n) {
    if (n->dir != AT_FDCWD) ::close(n->dir);
    delete n;
}

}  // namespace

Hold::Hold() {
    if (t_depth++ > 0) return;
    const int e = errno;  // a hold leaves errno as the step inside it set it
    t_masked = g_installed.load(std::memory_order_acquire);
    if (t_masked) {
        const sigset_t set = handled_set();
        pthread_sigmask(SIG_BLOCK, &set, &t_saved);
    }
    while (g_lock.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    errno = e;
}

Hold::~Hold() {
    if (--t_depth > 0) return;
    const int e = errno;
    g_lock.clear(std::memory_order_release);
    if (t_masked) pthread_sigmask(SIG_SETMASK, &t_saved, nullptr);
    errno = e;
}

Made& Made::operator=(Made&& o) noexcept {
    if (this != &o) {
        release();
        node_ = o.node_;
        o.node_ = nullptr;
    }
    return *this;
}

void Made::set(const std::string& path, Kind kind, int dir) {
    const int e = errno;
    auto* n = new Node;
    n->kind = kind;
    n->path = path;
    if (dir != AT_FDCWD && !path.empty() && path[0] != '/') n->dir = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (n->dir < 0) n->dir = AT_FDCWD;  // no descriptor left: the name is tried from here
    Node* old = node_;
    {
        Hold h;
        if (old != nullptr) unlink_locked(old);
        n->next = g_head;
        if (g_head != nullptr) g_head->prev = n;
        g_head = n;
        node_ = n;
    }
    if (old != nullptr) free_node(old);
    errno = e;
}

void Made::release() {
    if (node_ == nullptr) return;
    const int e = errno;
    Node* n = node_;
    {
        Hold h;
        unlink_locked(n);
        node_ = nullptr;
    }
    free_node(n);
    errno = e;
}

void install(const char* program) {
    std::strncpy(g_program, program, sizeof g_program - 1);
    g_owner = ::getpid();
    if (const char* p = std::getenv("ZELMTOOLS_PAUSE_BEFORE_PLACING")) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end != p && *end == '\0' && n > 0) g_pause_at.store(n);
    }
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGXFSZ, &ign, nullptr);

    g_installed.store(true, std::memory_order_release);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_mask = handled_set();
    for (int s : kSignals) {
        // A signal the caller ignores (nohup, a background job) stays ignored.
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &sa, nullptr);
    }
}

void placing(const std::string& name) {
    const long at = g_pause_at.load(std::memory_order_relaxed);
    if (at == 0 || g_placings.fetch_add(1) + 1 != at) return;
    say(g_program);
    say(": paused before placing ");
    say(name.c_str());
    say("\n");
    for (;;) ::pause();
}

int remove_tree(int dir, const char* name) {
    return remove_tree_at(dir, name, 0);
}

}  // namespace interrupt
