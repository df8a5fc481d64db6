/*
 * Prepares and reads the folder through which domain-validation files are exchanged. Both public
 * functions go down the folder chain with open_challenge_dir, which opens each folder relative to
 * the one before and checks it through its descriptor, so the folder checked is the folder used.
 * ensure_webroot creates what is missing, repairs modes and tries a write; read_challenge_file
 * changes nothing and sorts its failures into three kinds.
 */
#include "tls/webroot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "runtime/utf8.hpp"

namespace pelorin::tls {

namespace {

// Listed from the top down, as each is opened inside the one before. The same two names are
// spelled out in ensure_webroot and read_challenge_file and must stay equal to these.
constexpr std::array<const char*, 2> kBelowWebroot = {".well-known", "acme-challenge"};

// Owns one descriptor, with -1 for none. A move leaves -1 behind, so each descriptor is closed
// once; declaring the moves also rules out copies.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Opens one folder of the chain (relative to `at`, or absolute) without following a
// link and checks who owns it. A folder of ours that others may write to loses those
// bits when `repair`, else it is refused.
std::expected<Fd, std::string> open_checked_dir(int at, const std::filesystem::path& shown, const char* name,
                                                bool repair) {
  // O_NOFOLLOW makes the open fail when the last part of the name is a link. `shown` is used for
  // messages only.
  Fd dir(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) {
    // Saved first, because fstatat may overwrite errno. The second look only finds a clearer
    // message; the open has failed either way.
    const int e = errno;
    struct stat st {};
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return std::unexpected(fmt::format("Webroot path '{}' is a symbolic link", shown.string()));
      if (!S_ISDIR(st.st_mode))
        return std::unexpected(fmt::format("Webroot path '{}' exists but is not a directory", shown.string()));
    }
    return std::unexpected(fmt::format("Cannot open webroot directory '{}': {}", shown.string(), errno_text(e)));
  }
  // Asks the open descriptor, not the path, so a folder swapped in under the same name meanwhile
  // cannot answer for this one.
  struct stat st {};
  if (::fstat(dir.fd, &st) != 0)
    return std::unexpected(fmt::format("Cannot examine webroot directory '{}': {}", shown.string(), errno_text(errno)));
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("Webroot directory '{}' is not owned by the service user (owner uid {})",
                                       shown.string(), st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (!repair)
      return std::unexpected(fmt::format("Webroot directory '{}' is writable by group or others", shown.string()));
    // The mask only takes bits away: 0777 becomes 0755 and 0770 becomes 0750. The sticky, setuid
    // and setgid bits go as well.
    if (::fchmod(dir.fd, st.st_mode & 0755) != 0)
      return std::unexpected(fmt::format("Webroot directory '{}' is writable by others and cannot be changed: {}",
                                         shown.string(), errno_text(errno)));
  }
  return dir;
}

// The challenge folder, every folder of the chain checked on the way down.
std::expected<Fd, std::string> open_challenge_dir(const std::filesystem::path& webroot, bool repair) {
  auto dir = open_checked_dir(AT_FDCWD, webroot, webroot.c_str(), repair);
  if (!dir) return std::unexpected(dir.error());
  std::filesystem::path shown = webroot;
  // The assignment at the end of a round closes the parent, which is no longer needed once the
  // child is open. `shown` grows alongside for the messages.
  for (const char* part : kBelowWebroot) {
    shown /= part;
    auto next = open_checked_dir(dir->fd, shown, part, repair);
    if (!next) return std::unexpected(next.error());
    *dir = std::move(*next);
  }
  return dir;
}

// lstat does not follow links, so a dangling link counts as present and goes on to the checks,
// which report it as a link.
bool exists_no_follow(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// mkdir -p with mode 0755 for what is missing.
std::expected<void, std::string> create_dirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  // For /var/www this makes "/", "/var" and "/var/www" in turn. EEXIST is passed over, even for
  // something that is no folder; the checks in open_challenge_dir catch that. The process umask
  // may narrow the mode further.
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> ensure_webroot(const std::filesystem::path& webroot) {
  const std::filesystem::path dir = webroot / ".well-known" / "acme-challenge";
  if (!exists_no_follow(dir)) {
    spdlog::info("Creating webroot directory: {}", dir.string());
    if (auto made = create_dirs(dir); !made)
      return std::unexpected(fmt::format("Failed to create webroot directory '{}': {}", dir.string(), made.error()));
  }
  // Runs for a folder just created as well as for an old one, so both meet the same checks.
  auto opened = open_challenge_dir(webroot, true);
  if (!opened) return std::unexpected(opened.error());
  // Opened relative to the checked folder. O_TRUNC without O_EXCL lets a test file left from an
  // earlier run be used again.
  Fd test(::openat(opened->fd, "acme-test", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  int e = test.fd < 0 ? errno : 0;
  // A short write need not set errno, so EIO stands in when it is zero.
  if (!e && ::write(test.fd, "test", 4) != 4) e = errno ? errno : EIO;
  if (e) {
    const std::string text = errno_text(e);
    spdlog::error("Webroot directory is not writable: {}", text);
    return std::unexpected(fmt::format("Webroot directory '{}' is not writable: {}", dir.string(), text));
  }
  (void)::unlinkat(opened->fd, "acme-test", 0);
  spdlog::info("Webroot directory is accessible: {}", dir.string());
  return {};
}

std::expected<std::string, ChallengeReadFailure> read_challenge_file(const std::filesystem::path& webroot,
                                                                     const std::string& name) {
  const std::filesystem::path dir = webroot / ".well-known" / "acme-challenge";
  if (!exists_no_follow(dir)) return std::unexpected(ChallengeReadFailure{ChallengeReadError::no_directory, dir.string()});
  // No repair here: reading a file must not change modes, so a folder open to others is refused.
  auto opened = open_challenge_dir(webroot, false);
  if (!opened) return std::unexpected(ChallengeReadFailure{ChallengeReadError::unsafe, opened.error()});
  auto unreadable = [](std::string text) {
    return std::unexpected(ChallengeReadFailure{ChallengeReadError::unreadable, std::move(text)});
  };
  // O_NONBLOCK: a FIFO put there must not hold the request.
  Fd file(::openat(opened->fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return unreadable(errno_text(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return unreadable(errno_text(errno));
  // With O_NONBLOCK a FIFO opens at once and is then turned away here, before the first read.
  if (!S_ISREG(st.st_mode)) return unreadable("not a regular file");
  std::string content;
  char buf[4096];
  // Reads to the end of the file in pieces: 5000 bytes usually come as 4096, 904 and then 0. A
  // read broken off by a signal is repeated.
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable(errno_text(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  // Checked on the whole text, since a character of several bytes may be split between two reads.
  if (!runtime::is_valid_utf8(content)) return unreadable("stream did not contain valid UTF-8");
  return content;
}

}  // namespace pelorin::tls
