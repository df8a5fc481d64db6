/*
 * Collects the listening sockets a service manager passes through the environment, files them by
 * port and hands each to the listener that asks for it. from_environment() sorts the descriptors
 * into by_port_ and refused_; take() moves an entry out, and close_left() drops the remainder, so
 * it belongs after the last take(). In the other direction, keeper() and forget() send datagrams
 * through notify() to add a socket to the manager's store or remove one. forget() takes no lock,
 * because its callers already hold mu_.
 */
#include "server/inherited_listeners.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

namespace pelorin::server {

namespace {

constexpr int kFirstFd = 3;  // SD_LISTEN_FDS_START
// The store's name for a socket this server bound: "listener-<port>".
constexpr std::string_view kStoredPrefix = "listener-";

// Accepts the whole text or nothing: "12" gives 12, while "12x", " 12", an empty or an unset
// variable give nullopt. A minus sign parses, so callers check the range themselves.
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

// The address a socket is bound to, as text ("127.0.0.1", "::"), or empty.
std::string local_ip(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr = nullptr;
  if (local.ss_family == AF_INET) addr = &reinterpret_cast<const sockaddr_in&>(local).sin_addr;
  else if (local.ss_family == AF_INET6) addr = &reinterpret_cast<const sockaddr_in6&>(local).sin6_addr;
  // take() compares this text with the configured address as plain strings, so both must be
  // spelled the way inet_ntop writes them.
  if (!addr || !::inet_ntop(local.ss_family, addr, text, sizeof text)) return {};
  return text;
}

// Keeps empty fields, since the position of a name ties it to its descriptor: "a::b" gives "a", ""
// and "b". An unset variable gives no names at all.
std::vector<std::string> split_names(const char* text) {
  std::vector<std::string> names;
  if (!text) return names;
  std::string_view rest(text);
  for (;;) {
    const auto colon = rest.find(':');
    names.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return names;
}

// One datagram to the manager's notification socket, with `fd` attached when >= 0.
// Never blocks: the manager reads its socket at once, and a full queue is an error.
std::string notify(const std::string& socket_path, const std::string& message, int fd) {
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof to.sun_path) return "the socket's name is too long";
  std::memcpy(to.sun_path, socket_path.data(), socket_path.size());
  if (to.sun_path[0] == '@') to.sun_path[0] = '\0';  // an abstract name
  // The length counts the name's own bytes and no terminator: in an abstract name every byte
  // counts, so trailing zeros would name a different socket.
  const auto to_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size());
  const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return std::strerror(errno);
  iovec iov{const_cast<char*>(message.data()), message.size()};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = to_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  const bool sent = ::sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0;
  // Saved before close(), which may overwrite errno.
  const int error = errno;
  ::close(sock);
  return sent ? std::string() : std::string(std::strerror(error));
}

// Waits (at most 2 s) until `port` can be bound on `ip` as a listener binds it: the
// manager closes a socket taken out of its store only when it reads the message.
void wait_until_free(std::string_view ip, std::uint16_t port) {
  const std::string text(ip);
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  const sockaddr* at = nullptr;
  socklen_t at_len = 0;
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    at = reinterpret_cast<const sockaddr*>(&v4);
    at_len = sizeof v4;
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    at = reinterpret_cast<const sockaddr*>(&v6);
    at_len = sizeof v6;
  } else {
    return;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    const int probe = ::socket(at->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return;
    const int on = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Without V6ONLY a probe on "::" would also claim the port for IPv4 and could report it taken
    // because of an IPv4 socket.
    if (at->sa_family == AF_INET6) ::setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // Only EADDRINUSE counts as taken; any other bind error, such as a missing privilege, ends the
    // wait and is left for the listener's own bind to report.
    const bool taken = ::bind(probe, at, at_len) != 0 && errno == EADDRINUSE;
    ::close(probe);
    if (!taken || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

InheritedListeners InheritedListeners::from_environment() {
  InheritedListeners out;
  const auto pid = number_of(std::getenv("LISTEN_PID"));
  const auto count = number_of(std::getenv("LISTEN_FDS"));
  const auto names = split_names(std::getenv("LISTEN_FDNAMES"));
  // Copied before the pid check, so a process that was handed no sockets can still offer its own
  // through keeper().
  if (const char* notify_socket = std::getenv("NOTIFY_SOCKET")) out.notify_socket_ = notify_socket;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  ::unsetenv("NOTIFY_SOCKET");
  // Meant for another process (a parent that did not clear them): not ours to touch.
  if (!pid || !count || *pid != ::getpid() || *count <= 0) return out;
  for (int fd = kFirstFd; fd < kFirstFd + *count; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    // A number that is not open is skipped, but i is derived from fd, so later names stay with
    // their descriptors.
    if (flags < 0) continue;
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    const auto i = static_cast<std::size_t>(fd - kFirstFd);
    Handed handed{fd, i < names.size() ? names[i] : std::string()};
    const auto port = listening_port(fd);
    // The map holds one socket per port: when two share a port, say one for IPv4 and one for IPv6,
    // the lower descriptor is kept.
    if (!port || out.by_port_.contains(*port)) {
      out.refused_.push_back(std::move(handed));  // said once the log is set up
      ::close(fd);
      continue;
    }
    out.by_port_.emplace(*port, std::move(handed));
  }
  return out;
}

InheritedListeners::~InheritedListeners() {
  for (const auto& [port, handed] : by_port_) ::close(handed.fd);
}

InheritedListeners::InheritedListeners(InheritedListeners&& other) noexcept {
  std::lock_guard lk(other.mu_);
  by_port_ = std::move(other.by_port_);
  refused_ = std::move(other.refused_);
  notify_socket_ = std::move(other.notify_socket_);
  // The moved-from object must be left without entries, or its destructor would close descriptors
  // the new one owns.
  other.by_port_.clear();
  other.refused_.clear();
}

// Acts only on names of the form keeper() gives; sockets that came under another name stay with
// the manager. A failed send is just logged.
void InheritedListeners::forget(const std::string& name) {
  if (notify_socket_.empty() || !name.starts_with(kStoredPrefix)) return;
  if (auto error = notify(notify_socket_, "FDSTOREREMOVE=1\nFDNAME=" + name, -1); !error.empty())
    spdlog::warn("Could not tell the service manager to stop keeping the socket {}: {}", name, error);
}

std::optional<int> InheritedListeners::take(std::uint16_t port, std::string_view ip) {
  std::lock_guard lk(mu_);
  auto it = by_port_.find(port);
  if (it == by_port_.end()) return std::nullopt;
  Handed handed = std::move(it->second);
  // From here the map no longer owns the descriptor: it is either returned, for the caller to
  // close, or closed below.
  by_port_.erase(it);
  // Only a socket from the store is compared with ip; one under another name is returned whatever
  // address it is bound to.
  if (handed.name.starts_with(kStoredPrefix)) {
    const std::string was = local_ip(handed.fd);
    if (was != ip) {
      spdlog::info("The service manager kept port {} on {} from an earlier run; the settings say {}: bound anew",
                   port, was, ip);
      // The port stays bound as long as the manager or this process holds the socket, so both
      // copies must go before the wait can succeed.
      forget(handed.name);
      ::close(handed.fd);
      wait_until_free(ip, port);
      return std::nullopt;
    }
  }
  return handed.fd;
}

void InheritedListeners::close_left() {
  std::lock_guard lk(mu_);
  // These descriptors were closed in from_environment(); the number is only logged here and must
  // not be closed again, as it may belong to another file by now.
  for (const auto& handed : refused_) {
    spdlog::warn("Descriptor {} handed over by the service manager was not a listening TCP socket of a port of its "
                 "own; closed",
                 handed.fd);
    forget(handed.name);
  }
  refused_.clear();
  for (const auto& [port, handed] : by_port_) {
    spdlog::warn("Listening socket for port {} handed over by the service manager matches no listener; closed", port);
    forget(handed.name);
    ::close(handed.fd);
  }
  // Emptied so the destructor does not close the same numbers a second time.
  by_port_.clear();
}

std::function<void(int fd, std::uint16_t port)> InheritedListeners::keeper() const {
  return [notify_socket = notify_socket_](int fd, std::uint16_t port) {
    if (notify_socket.empty()) return;
    // Port 8443 gives "listener-8443", the prefix by which take() and forget() recognise the
    // socket in a later run.
    const std::string name = std::string(kStoredPrefix) + std::to_string(port);
    if (auto error = notify(notify_socket, "FDSTORE=1\nFDNAME=" + name, fd); !error.empty())
      spdlog::warn("Could not hand the listening socket of port {} to the service manager to keep: {}", port, error);
    else
      spdlog::debug("Listening socket of port {} handed to the service manager to keep", port);
  };
}

}  // namespace pelorin::server
