#pragma once
// Drives the server's own connection readers (HTTP/1.1 and HTTP/2, plain) with bytes
// from memory, for the fuzz targets: one connection at a time over a socket pair, with
// the admission tables and body budgets of one server that lives as long as this
// object. The peer sends its bytes in pieces, then closes its sending side, and reads
// whatever comes back until the server closes.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "http/router.hpp"
#include "http/server.hpp"

namespace pelorin::http {

namespace detail {
struct ServerShared;
}

class FeedServer {
 public:
  FeedServer(Service service, ServerOptions options);
  ~FeedServer();
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  // Serves one connection from `peer` on the calling coroutine's executor, as the
  // plain listener does (HTTP/2 when the bytes open with its preface), writing `bytes`
  // `piece` at a time (0: all at once). Returns what the server wrote, once the
  // connection's task has ended.
  Task<std::string> connection(std::string bytes, PeerAddress peer, std::size_t piece = 0);

  // What the server still counts: connections whose last holder has not let go, and
  // request body bytes held. Both come back to 0 once a connection's work has ended.
  std::size_t connections() const;
  std::size_t body_held() const;

 private:
  std::shared_ptr<detail::ServerShared> shared_;
};

}  // namespace pelorin::http
