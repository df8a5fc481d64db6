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

namespace pelorin::server {

namespace {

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

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

std::string derive_system_token(const config::Settings& settings, std::string_view secret) {
  std::string input = settings.admin_username + ":" + settings.admin_password + ":" + settings.user_agent.value_or("");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &mac_len)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return hex(mac, mac_len);
}

std::string system_token(const config::Settings& settings, std::string_view secret) {
  if (settings.admin_token) {
    auto trimmed = trim(*settings.admin_token);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return derive_system_token(settings, secret);
}

std::string load_or_create_secret(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    std::string secret(kSystemSecretSize + 1, '\0');
    ssize_t n = ::read(fd, secret.data(), secret.size());
    ::close(fd);
    if (n == static_cast<ssize_t>(kSystemSecretSize)) {
      secret.resize(kSystemSecretSize);
      return secret;
    }
  } else if (errno != ENOENT) {
    throw std::runtime_error(fmt::format("cannot read {}: {}", path.string(), errno_text()));
  }

  std::string secret(kSystemSecretSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), static_cast<int>(secret.size())) != 1) {
    throw std::runtime_error("no random bytes for the system token secret");
  }
  // Written beside the target and renamed, so a crash never leaves a short secret.
  auto tmp = path;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(fmt::format("cannot create {}: {}", tmp.string(), errno_text()));
  bool ok = ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    auto why = errno_text();
    ::unlink(tmp.c_str());
    throw std::runtime_error(fmt::format("cannot write {}: {}", path.string(), why));
  }
  return secret;
}

std::string mask_token(std::string_view token) {
  std::size_t cut = 0;
  // Cut after 4 characters, never inside a UTF-8 sequence.
  for (int chars = 0; cut < token.size() && chars < 4; ++chars) {
    ++cut;
    while (cut < token.size() && (static_cast<unsigned char>(token[cut]) & 0xC0) == 0x80) ++cut;
  }
  return std::string(token.substr(0, cut)) + "…";
}

}  // namespace pelorin::server
