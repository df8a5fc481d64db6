/*
 * Creates uniquely named files that are unlinked when their owner is destroyed or assigned over,
 * and reads files back under a size cap. A TempFile tracks its path and its descriptor separately:
 * close() gives up the descriptor alone, so another program can go on using the file by name,
 * while reset() also unlinks it. A moved-from object holds an empty path and descriptor -1, which
 * leaves its destructor nothing to do.
 */
#include "media/temp_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace pelorin::media {
namespace {

std::string random_name_part() {
    static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
    std::string out(6, ' ');
    for (auto& c : out) c = kChars[pick(rng)];
    return out;
}

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

std::filesystem::path system_temp_dir() {
    const char* env = std::getenv("TMPDIR");
    if (env && *env) return env;
    return "/tmp";
}

std::expected<TempFile, std::string> TempFile::create(const std::filesystem::path& dir, std::string_view suffix) {
    // A taken name is retried with fresh random letters; O_EXCL never reuses a file.
    int err = EEXIST;
    // err starts as EEXIST to enter the loop. Any other error ends it at once; after 100 taken
    // names the EEXIST text is returned.
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        auto path = dir / fmt::format(".tmp{}{}", random_name_part(), suffix);
        // O_CLOEXEC keeps the descriptor out of programs this process executes.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) return TempFile(std::move(path), fd);
        err = errno;
    }
    return std::unexpected(errno_text(err));
}

// The source is emptied by hand because a moved-from path has unspecified content; a name left
// there would make its destructor unlink the file now owned here.
TempFile::TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) {
    o.path_.clear();
    o.fd_ = -1;
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
    // Without this test a self-move would delete the object's own file.
    if (this != &o) {
        reset();
        path_ = std::move(o.path_);
        fd_ = o.fd_;
        o.path_.clear();
        o.fd_ = -1;
    }
    return *this;
}

TempFile::~TempFile() { reset(); }

// May be called repeatedly; the file itself stays on disk.
void TempFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void TempFile::reset() {
    close();
    if (!path_.empty()) ::unlink(path_.c_str());  // a failed removal is ignored
    path_.clear();
}

std::expected<void, std::string> TempFile::write_all(std::span<const std::uint8_t> data) {
    if (fd_ < 0) return std::unexpected(std::string("file is closed"));
    while (!data.empty()) {
        // A write may take fewer bytes than asked: if 4 of 10 are taken, the loop goes on with the
        // other 6. After an error the file may hold part of the data.
        const auto n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::filesystem::path& path,
                                                                      std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(errno_text(errno));
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    // Queries the open descriptor, not the path, so type and size belong to the file being read
    // even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return std::unexpected(fmt::format("too large: {} bytes", st.st_size));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
        const auto n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        if (n == 0) break;  // shrank while we read
        got += static_cast<std::size_t>(n);
    }
    // Cuts off the zero-filled tail left when the file shrank.
    out.resize(got);
    return out;
}

}  // namespace pelorin::media
