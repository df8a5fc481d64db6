#include "config/file_io.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime/utf8.hpp"

namespace pelorin::config {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

bool valid_utf8(std::string_view s) { return runtime::is_valid_utf8(s); }

namespace {

// Only a regular file is read: a device or FIFO would never end, or never start.
std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path, std::size_t max_size) {
    auto open_error = [](int err) { return std::unexpected(FileReadError{ReadFailure::open, os_error_text(err)}); };
    auto read_error = [](std::string text) { return std::unexpected(FileReadError{ReadFailure::read, std::move(text)}); };
    auto kind_error = [&](const struct stat& st) -> std::optional<std::unexpected<FileReadError>> {
        if (S_ISDIR(st.st_mode)) return read_error(os_error_text(EISDIR));
        if (!S_ISREG(st.st_mode)) return read_error("not a regular file");
        return std::nullopt;
    };
    // Looked at before opening: opening a FIFO would wait for a writer that may never come.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return open_error(errno);
    if (auto e = kind_error(st)) return *e;
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return open_error(errno);
    if (::fstat(f.fd, &st) != 0) return read_error(os_error_text(errno));
    if (auto e = kind_error(st)) return *e;
    const auto too_large = [&] { return read_error(fmt::format("file is larger than {} bytes", max_size)); };
    if (static_cast<std::uint64_t>(st.st_size) > max_size) return too_large();
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return read_error(os_error_text(errno));
        }
        if (n == 0) break;
        // The file may have grown since fstat.
        if (out.size() + static_cast<std::size_t>(n) > max_size) return too_large();
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

std::expected<std::string, FileReadError> read_text_file(const std::filesystem::path& path, std::size_t max_size) {
    auto out = read_regular_file(path, max_size);
    if (out && !valid_utf8(*out))
        return std::unexpected(FileReadError{ReadFailure::not_utf8, "stream did not contain valid UTF-8"});
    return out;
}

std::expected<std::string, FileReadError> read_file_bytes(const std::filesystem::path& path) {
    return read_regular_file(path, std::numeric_limits<std::size_t>::max());
}

namespace {

std::filesystem::path folder_of(const std::filesystem::path& path) {
    auto dir = path.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
}

// Writes `text` to a new temporary file beside `path`, with `mode` (exactly, or less
// the umask), flushed to disk when `sync`. The caller moves it into place; on
// failure nothing is left behind.
std::expected<std::filesystem::path, std::string> write_temp_beside(const std::filesystem::path& path,
                                                                    std::string_view text, mode_t mode,
                                                                    bool apply_umask, bool sync) {
    std::random_device rd;
    std::filesystem::path tmp = folder_of(path) / fmt::format(".{}.{:08x}.tmp", path.filename().string(), rd());
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, apply_umask ? mode : 0600)};
    if (f.fd < 0) return std::unexpected(os_error_text(errno));
    int err = 0;
    // fchmod is not reduced by the umask, so the file gets exactly this mode.
    if ((!apply_umask && ::fchmod(f.fd, mode) != 0) || !write_all(f.fd, text) || (sync && ::fsync(f.fd) != 0))
        err = errno;
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return std::unexpected(os_error_text(err));
    }
    return tmp;
}

}  // namespace

std::expected<std::filesystem::path, std::string> write_temp_beside(const std::filesystem::path& path,
                                                                    std::string_view text, mode_t mode) {
    return write_temp_beside(path, text, mode, false, true);
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                                   mode_t new_mode) {
    return write_file_atomic(path, text, AtomicWrite{.new_mode = new_mode});
}

std::filesystem::path resolve_links(const std::filesystem::path& path) {
    std::filesystem::path p = path;
    // As many hops as the kernel follows; a longer chain (or a loop) is left to fail at rename.
    for (int hop = 0; hop < 40; ++hop) {
        char buf[PATH_MAX];
        ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return p;
        std::filesystem::path target(std::string(buf, static_cast<std::size_t>(n)));
        p = target.is_absolute() ? target : folder_of(p) / target;
    }
    return p;
}

namespace {
bool is_rewrite_leftover(const std::string& file, const std::string& name) {
    // "." + name + "." + 8 hex digits + ".tmp"
    const std::string head = "." + name + ".";
    if (file.size() != head.size() + 8 + 4 || !file.starts_with(head) || !file.ends_with(".tmp")) return false;
    for (std::size_t i = head.size(); i < head.size() + 8; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(file[i]))) return false;
    return true;
}

std::size_t remove_leftovers_beside(const std::filesystem::path& path) {
    std::size_t removed = 0;
    std::error_code ec;
    const std::string name = path.filename().string();
    for (std::filesystem::directory_iterator it(folder_of(path), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        if (!is_rewrite_leftover(file, name)) continue;
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}
}  // namespace

std::size_t remove_rewrite_leftovers(const std::filesystem::path& path) {
    std::size_t removed = remove_leftovers_beside(path);
    const auto target = resolve_links(path);
    if (target != path) removed += remove_leftovers_beside(target);
    return removed;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& link_or_file, std::string_view text,
                                                   const AtomicWrite& how) {
    // Renaming over a symbolic link would replace the link with a regular file.
    const std::filesystem::path path = resolve_links(link_or_file);
    mode_t mode = how.new_mode;
    bool apply_umask = how.apply_umask;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;  // the replacement keeps the mode of the file it replaces
        apply_umask = false;
    }

    auto tmp = write_temp_beside(path, text, mode, apply_umask, how.sync);
    if (!tmp) return std::unexpected(tmp.error());
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp->c_str());
        return std::unexpected(os_error_text(err));
    }
    if (how.sync) {
        // Make the rename itself durable.
        Fd d{::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (d.fd >= 0) ::fsync(d.fd);
    }
    return {};
}

std::expected<bool, std::string> create_file_exclusive(const std::filesystem::path& path, std::string_view text,
                                                       mode_t mode) {
    // Written aside and linked in, so no reader ever sees the file half-written.
    auto tmp = write_temp_beside(path, text, mode);
    if (!tmp) return std::unexpected(tmp.error());
    // link() fails with EEXIST instead of replacing an existing file.
    int err = ::link(tmp->c_str(), path.c_str()) != 0 ? errno : 0;
    ::unlink(tmp->c_str());
    if (err == EEXIST) return false;
    if (err != 0) return std::unexpected(os_error_text(err));
    return true;
}

}  // namespace pelorin::config
