#pragma once
// Listening sockets the service manager hands the process at start (LISTEN_PID,
// LISTEN_FDS; systemd's socket units). The manager keeps them open while the server
// restarts, so a viewer's request then waits in the queue instead of being refused.
//
// Read once in main, before anything else runs or starts a child. Each socket is
// taken at most once, by the listener of its port; close_left() closes the rest.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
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

  // The socket listening on `port`, once; nullopt when none was handed over.
  std::optional<int> take(std::uint16_t port);
  // Closes, with a warning each, the sockets no listener took; warns of those refused.
  void close_left();

 private:
  std::mutex mu_;
  std::map<std::uint16_t, int> by_port_;
  std::vector<int> refused_;
};

}  // namespace pelorin::server
