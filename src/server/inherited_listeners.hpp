#pragma once
// Listening sockets the service manager hands the process at start (LISTEN_PID,
// LISTEN_FDS, LISTEN_FDNAMES): those of systemd's socket units, and those an earlier
// run left in the unit's file-descriptor store. The manager keeps them open while the
// server restarts, so a viewer's request then waits in the queue instead of being
// refused.
//
// Read once in main, before anything else runs or starts a child. Each socket is
// taken at most once, by the listener of its port; close_left() closes the rest.
// A socket the server binds itself is offered to the store (NOTIFY_SOCKET, FDSTORE=1)
// under the name "listener-<port>"; one of those names that no listener takes any
// more (a port or address changed, the HTTPS listener gone) is taken out of the store,
// so the manager does not keep a port open that nobody serves.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::server {

class InheritedListeners {
 public:
  InheritedListeners() = default;
  // Takes the sockets this process was given and clears the variables, so no child
  // sees them; each is made close-on-exec. What is not a listening TCP socket is
  // closed, and said by close_left().
  static InheritedListeners from_environment();
  ~InheritedListeners();
  InheritedListeners(InheritedListeners&& other) noexcept;
  InheritedListeners& operator=(InheritedListeners&&) = delete;

  // The socket listening on `port`, once; nullopt when none was handed over. One the
  // store kept of an earlier run on another address than `ip` is given back to the
  // manager instead (the settings' address holds), and nullopt returned once the
  // port can be bound on `ip`.
  std::optional<int> take(std::uint16_t port, std::string_view ip);
  // Closes, with a warning each, the sockets no listener took; warns of those refused.
  void close_left();
  // Offers `fd`, a socket the server bound itself on `port`, to the manager's store,
  // to be handed over again at the next start of the unit; does nothing without a
  // manager. It holds what it needs, so it may outlive this object.
  std::function<void(int fd, std::uint16_t port)> keeper() const;

 private:
  struct Handed {
    int fd;
    std::string name;  // its LISTEN_FDNAMES entry
  };
  void forget(const std::string& name);

  std::mutex mu_;
  std::map<std::uint16_t, Handed> by_port_;
  std::vector<Handed> refused_;
  std::string notify_socket_;  // NOTIFY_SOCKET; empty without a manager to talk to
};

}  // namespace pelorin::server
