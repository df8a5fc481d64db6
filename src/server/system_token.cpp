/*
 * Supplies two values that rest on one secret kept on disk: the server's viewer token and the key
 * for the tokens it issues to viewers. A configured `admin_token` takes the place of the first,
 * and then the secret plays no part in it. Otherwise load_or_create_secret must succeed before
 * system_token can derive anything that stays the same across restarts. Its two error kinds keep a
 * file of the wrong size apart from one that cannot be read or written.
 */
#include "server/system_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "runtime/unicode_space.hpp"

namespace pelorin::server {

namespace {

// Two digits per byte, high half first, so 0x0a becomes "0a" and a 32-byte MAC becomes 64
// characters.
std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0f]);
  }
  return out;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

std::string derive_system_token(const config::Settings& settings, std::string_view secret) {
  // An unset user agent counts as empty and leaves the trailing colon: "user:password:". Changing
  // one of the three settings changes the token.
  std::string input = settings.admin_username + ":" + settings.admin_password + ":" + settings.user_agent.value_or("");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &mac_len)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return hex(mac, mac_len);
}

std::string issued_token_key(std::string_view secret) {
  static constexpr std::string_view kPurpose = "issued viewer tokens";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(kPurpose.data()), kPurpose.size(), mac, &mac_len)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  // Raw bytes, not hex: 32 of them, possibly including NUL, so the length is passed along instead
  // of relying on a terminator.
  return std::string(reinterpret_cast<const char*>(mac), mac_len);
}

bool token_from_settings(const config::Settings& settings) {
  // White space alone counts as unset, which keeps a blank setting from becoming an empty token.
  return settings.admin_token && !runtime::trim_unicode_space(*settings.admin_token).empty();
}

std::string system_token(const config::Settings& settings, std::string_view secret) {
  if (token_from_settings(settings)) return std::string(runtime::trim_unicode_space(*settings.admin_token));
  return derive_system_token(settings, secret);
}

std::expected<std::string, SecretError> load_or_create_secret(const std::filesystem::path& path) {
  auto unavailable = [](std::string message) {
    return std::unexpected(SecretError{SecretError::Kind::unavailable, std::move(message)});
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    // One byte more than a valid secret, so a file that is too long shows up as 33 bytes read
    // instead of passing for 32.
    std::string secret(kSystemSecretSize + 1, '\0');
    std::size_t got = 0;
    while (got < secret.size()) {
      ssize_t n = ::read(fd, secret.data() + got, secret.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Taken before close, which may overwrite errno.
        auto why = errno_text();
        ::close(fd);
        return unavailable(fmt::format("cannot read {}: {}", path.string(), why));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != kSystemSecretSize) {
      struct stat st {};
      // `got` stops at 33 however long the file is, so stat supplies the real size for the
      // message.
      const auto size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : got;
      return std::unexpected(SecretError{
          SecretError::Kind::damaged,
          fmt::format("{} holds {} bytes instead of {}", path.string(), size, kSystemSecretSize)});
    }
    secret.resize(kSystemSecretSize);
    return secret;
  }
  // Creation follows only from a missing file. Other failures, such as denied access or a symbolic
  // link refused by O_NOFOLLOW, end here.
  if (errno != ENOENT) return unavailable(fmt::format("cannot read {}: {}", path.string(), errno_text()));

  std::string secret(kSystemSecretSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), static_cast<int>(secret.size())) != 1) {
    return unavailable("no random bytes for the system token secret");
  }
  // Written beside the target and linked in only when complete, so a crash never
  // leaves a short secret and a file that appeared meanwhile is never replaced.
  auto tmp = path;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return unavailable(fmt::format("cannot create {}: {}", tmp.string(), errno_text()));
  // A short write counts as failure, and fsync puts the bytes on disk before link gives them their
  // final name.
  bool ok = ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::link(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    // Another process made it first: theirs is the secret.
    if (ok && err == EEXIST) return load_or_create_secret(path);
    return unavailable(fmt::format("cannot write {}: {}", path.string(), std::strerror(err)));
  }
  ::unlink(tmp.c_str());
  return secret;
}

std::string mask_token(std::string_view token) {
  std::size_t cut = 0;
  // Cut after 4 characters, never inside a UTF-8 sequence.
  for (int chars = 0; cut < token.size() && chars < 4; ++chars) {
    // Takes a lead byte; the loop below adds its continuation bytes (10xxxxxx). "éabcd" is thus
    // cut after 5 bytes, as "éabc…".
    ++cut;
    while (cut < token.size() && (static_cast<unsigned char>(token[cut]) & 0xC0) == 0x80) ++cut;
  }
  return std::string(token.substr(0, cut)) + "…";
}

}  // namespace pelorin::server
