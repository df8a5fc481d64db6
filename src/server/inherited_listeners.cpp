#include "server/inherited_listeners.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

namespace pelorin::server {

namespace {

constexpr int kFirstFd = 3;  // SD_LISTEN_FDS_START

std::optional<long> number_of(const char* text) {
  if (!text) return std::nullopt;
  const std::string_view v(text);
  long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// The port of a listening TCP socket, or nullopt.
std::optional<std::uint16_t> listening_port(int fd) {
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return std::nullopt;
  len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return std::nullopt;
  sockaddr_storage local{};
  len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  return std::nullopt;
}

}  // namespace

InheritedListeners InheritedListeners::from_environment() {
  InheritedListeners out;
  const auto pid = number_of(std::getenv("LISTEN_PID"));
  const auto count = number_of(std::getenv("LISTEN_FDS"));
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // Meant for another process (a parent that did not clear them): not ours to touch.
  if (!pid || !count || *pid != ::getpid() || *count <= 0) return out;
  for (int fd = kFirstFd; fd < kFirstFd + *count; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    const auto port = listening_port(fd);
    if (!port || out.by_port_.contains(*port)) {
      out.refused_.push_back(fd);  // said once the log is set up
      ::close(fd);
      continue;
    }
    out.by_port_.emplace(*port, fd);
  }
  return out;
}

InheritedListeners::~InheritedListeners() {
  for (const auto& [port, fd] : by_port_) ::close(fd);
}

InheritedListeners::InheritedListeners(InheritedListeners&& other) noexcept {
  std::lock_guard lk(other.mu_);
  by_port_ = std::move(other.by_port_);
  refused_ = std::move(other.refused_);
  other.by_port_.clear();
  other.refused_.clear();
}

std::optional<int> InheritedListeners::take(std::uint16_t port) {
  std::lock_guard lk(mu_);
  auto it = by_port_.find(port);
  if (it == by_port_.end()) return std::nullopt;
  const int fd = it->second;
  by_port_.erase(it);
  return fd;
}

void InheritedListeners::close_left() {
  std::lock_guard lk(mu_);
  for (int fd : refused_)
    spdlog::warn("Descriptor {} handed over by the service manager was not a listening TCP socket of a port of its "
                 "own; closed",
                 fd);
  refused_.clear();
  for (const auto& [port, fd] : by_port_) {
    spdlog::warn("Listening socket for port {} handed over by the service manager matches no listener; closed", port);
    ::close(fd);
  }
  by_port_.clear();
}

}  // namespace pelorin::server
