#include "db/shm_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace pelorin::db {

namespace {

// Everything the handler touches is set before it is installed or is a lock-free atomic.
struct sigaction g_previous {};
std::atomic<bool> g_claimed{false};
// A descriptor kept for the handler: a process that has used up its descriptors (or the
// system its files) can still read its own maps once this is given back.
std::atomic<int> g_spare_fd{-1};

int open_maps() {
    for (int tries = 0; tries < 4; ++tries) {
        const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
        const int spare = g_spare_fd.exchange(-1);
        if (spare < 0) return -1;
        ::close(spare);
    }
    return -1;
}

// Reads /proc/self/maps without allocating and finds the mapping holding `addr`.
// True when it is a file mapping whose name ends in "-shm"; its bounds and name then.
bool find_shm_mapping(std::uintptr_t addr, std::uintptr_t& start, std::uintptr_t& end, char* name,
                      std::size_t name_room) {
    const int fd = open_maps();
    if (fd < 0) return false;
    char buf[4096];
    char line[1024];
    std::size_t used = 0;
    bool found = false;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && !found; ++i) {
            if (buf[i] != '\n') {
                if (used + 1 < sizeof line) line[used++] = buf[i];
                continue;
            }
            line[used] = '\0';
            used = 0;
            // "start-end perms offset dev inode   path"
            char* p = line;
            std::uintptr_t a = 0, b = 0;
            auto hex = [&p](std::uintptr_t& v) {
                v = 0;
                bool any = false;
                for (;; ++p) {
                    const char c = *p;
                    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
                    if (d < 0) break;
                    v = v * 16 + static_cast<std::uintptr_t>(d);
                    any = true;
                }
                return any;
            };
            if (!hex(a) || *p != '-') continue;
            ++p;
            if (!hex(b) || addr < a || addr >= b) continue;
            // Past perms, offset, device and inode to the path.
            for (int field = 0; field < 4 && *p; ++field) {
                while (*p == ' ') ++p;
                while (*p && *p != ' ') ++p;
            }
            while (*p == ' ') ++p;
            std::size_t len = std::strlen(p);
            // A file unlinked while mapped is named with this mark.
            constexpr char kDeleted[] = " (deleted)";
            constexpr std::size_t kDeletedLen = sizeof kDeleted - 1;
            if (len > kDeletedLen && std::strcmp(p + len - kDeletedLen, kDeleted) == 0) {
                len -= kDeletedLen;
                p[len] = '\0';
            }
            if (len > 4 && std::strcmp(p + len - 4, "-shm") == 0) {
                start = a;
                end = b;
                const std::size_t k = len < name_room - 1 ? len : name_room - 1;
                std::memcpy(name, p, k);
                name[k] = '\0';
                found = true;
            }
            ::close(fd);
            return found;
        }
        if (found) break;
    }
    ::close(fd);
    return found;
}

void pass_on(int sig, siginfo_t* info, void* context) {
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction) {
            g_previous.sa_sigaction(sig, info, context);
            return;
        }
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(sig);
        return;
    }
    // The default: end the process with the signal, as without the guard.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void write_all(int fd, const char* text, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= static_cast<std::size_t>(n);
    }
}

// Only async-signal-safe calls: reading /proc/self/maps, write and _exit.
void on_sigbus(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    std::uintptr_t start = 0, end = 0;
    char name[512];
    if (!find_shm_mapping(addr, start, end, name, sizeof name)) {
        errno = saved_errno;
        pass_on(sig, info, context);
        return;
    }
    // One thread writes the line; any other that faults meanwhile waits for the exit.
    if (g_claimed.exchange(true)) {
        for (;;) ::pause();
    }
    char line[1024];
    std::size_t used = 0;
    auto add = [&](const char* text) {
        for (; *text && used + 2 < sizeof line; ++text) line[used++] = *text;
    };
    add(kShmFaultLine);
    add(name);
    add("; exiting now so that nothing is written past it (committed data is kept and the index is "
        "rebuilt when the server starts again)");
    line[used++] = '\n';
    write_all(STDERR_FILENO, line, used);
    ::_exit(kShmFaultExitStatus);
}

}  // namespace

void install_shm_fault_guard() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_spare_fd.store(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        struct sigaction sa {};
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;  // the handler needs little stack
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, &g_previous);
    });
}

}  // namespace pelorin::db
