#include "db/shm_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>  // mremap
#include <sys/uio.h>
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
long g_page = 4096;
std::atomic<bool> g_seen{false};
std::atomic<bool> g_claimed{false};
char g_path[512] = {};

// Reads /proc/self/maps without allocating and finds the mapping holding `addr`.
// True when it is a file mapping whose name ends in "-shm"; its bounds and name then.
bool find_shm_mapping(std::uintptr_t addr, std::uintptr_t& start, std::uintptr_t& end, char* name,
                      std::size_t name_room) {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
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
            const std::size_t len = std::strlen(p);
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

void on_sigbus(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    std::uintptr_t start = 0, end = 0;
    char name[sizeof g_path];
    if (!find_shm_mapping(addr, start, end, name, sizeof name)) {
        errno = saved_errno;
        pass_on(sig, info, context);
        return;
    }
    // Page by page: a fresh private page gets what the mapping holds (process_vm_readv
    // reports a page that cannot be read instead of faulting again; it then stays
    // zero) and is moved over the shared one.
    const auto page = static_cast<std::uintptr_t>(g_page);
    for (std::uintptr_t at = start; at < end; at += page) {
        void* fresh = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (fresh == MAP_FAILED) {
            errno = saved_errno;
            pass_on(sig, info, context);
            return;
        }
        iovec local{fresh, page};
        iovec remote{reinterpret_cast<void*>(at), page};
        if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(page))
            std::memset(fresh, 0, page);
        if (::mremap(fresh, page, page, MREMAP_MAYMOVE | MREMAP_FIXED, reinterpret_cast<void*>(at)) == MAP_FAILED) {
            ::munmap(fresh, page);
            errno = saved_errno;
            pass_on(sig, info, context);
            return;
        }
    }
    if (!g_claimed.exchange(true)) {
        std::memcpy(g_path, name, sizeof g_path);
        g_seen.store(true);
    }
    errno = saved_errno;
}

}  // namespace

void install_shm_fault_guard() {
    static std::once_flag once;
    std::call_once(once, [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page > 0 && page <= 65536) g_page = page;
        struct sigaction sa {};
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;  // the handler needs little stack
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, &g_previous);
    });
}

bool shm_fault_seen(std::string* path) {
    if (!g_seen.load()) return false;
    if (path) *path = g_path;
    return true;
}

}  // namespace pelorin::db
