#pragma once
// Internals shared by the accept loop and the HTTP/1.1 and HTTP/2 connections.
// Only server*.cpp include this.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/server.hpp"

namespace pelorin::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
using PlainStream = tcp::socket;
using TlsStream = asio::ssl::stream<tcp::socket>;

// What every connection of one server shares. Outlives the Server object while
// connections remain.
struct ServerShared {
  Service service;
  ServerOptions options;

  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::function<void()>> aborters;
  std::uint64_t next_id = 0;
  bool stopping = false;
  // Connection tasks that have not ended yet (also those not yet registered above).
  std::atomic<std::size_t> connections{0};
  // Body bytes reserved by requests being read or handled (see pending_body_limit).
  std::atomic<std::size_t> pending_body{0};

  // False when `n` more would pass the bound; a success is given back with release_body.
  bool reserve_body(std::size_t n) {
    const std::size_t cap = options.pending_body_limit;
    std::size_t now = pending_body.load();
    do {
      if (cap != 0 && (n > cap || now > cap - n)) return false;
    } while (!pending_body.compare_exchange_weak(now, now + n));
    return true;
  }
  void release_body(std::size_t n) { pending_body.fetch_sub(n); }

  // Returns 0 when the server is stopping (the connection should end at once).
  std::uint64_t enlist(std::function<void()> abort) {
    std::lock_guard lock(mutex);
    if (stopping) return 0;
    aborters.emplace(++next_id, std::move(abort));
    return next_id;
  }
  void delist(std::uint64_t id) {
    std::lock_guard lock(mutex);
    aborters.erase(id);
  }
};

// A wake-up signal between coroutines of one connection (one strand, one waiter).
class ConnEvent {
 public:
  explicit ConnEvent(const asio::any_io_executor& ex) : timer_(ex) {}
  void notify() { timer_.cancel(); }
  enum class Wake { notified, deadline, cancelled };
  // Waits for notify() or the deadline, or until the waiting coroutine is cancelled,
  // which it reports instead of throwing: a race that ends a wait per request (the peer
  // watch beside every handler) must not pay for an exception each time.
  Task<Wake> wait_for(Clock::time_point deadline = Clock::time_point::max()) {
    timer_.expires_at(deadline);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return Wake::deadline;
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none ? Wake::cancelled : Wake::notified;
  }
  // The same; false when the deadline passed. Throws when the waiting coroutine itself is cancelled.
  Task<bool> wait(Clock::time_point deadline = Clock::time_point::max()) {
    const Wake w = co_await wait_for(deadline);
    if (w == Wake::cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    co_return w == Wake::notified;
  }

 private:
  asio::steady_timer timer_;
};

struct ConnInfo {
  std::shared_ptr<ServerShared> shared;
  std::optional<PeerAddress> peer;
  bool secure = false;
};

// Entry points of the two protocols. `initial` holds bytes already read from the connection.
Task<void> serve_h1(ConnInfo info, PlainStream stream, std::string initial);
Task<void> serve_h1(ConnInfo info, TlsStream stream, std::string initial);
Task<void> serve_h2(ConnInfo info, PlainStream stream, std::string initial);
Task<void> serve_h2(ConnInfo info, TlsStream stream, std::string initial);

// Polling period of a connection's watchdog for the configured time-outs.
inline Clock::duration watchdog_period(const ServerOptions& o) {
  auto shortest = std::min({o.idle_timeout, o.header_timeout, o.request_timeout, o.write_timeout});
  auto p = std::chrono::duration_cast<Clock::duration>(shortest) / 4;
  return std::clamp<Clock::duration>(p, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

// Header names a server manages itself and never copies from a handler's reply.
inline bool is_connection_managed_header(std::string_view name) {
  return iequals(name, "connection") || iequals(name, "keep-alive") || iequals(name, "transfer-encoding") ||
         iequals(name, "content-length") || iequals(name, "upgrade") || iequals(name, "proxy-connection") ||
         iequals(name, "te");
}

// Checks a reply header before it goes out; logs and returns false for one that must be dropped.
bool header_fit_to_send(const ServerShared& s, std::string_view name, std::string_view value);

// A reply for a handler that failed with an exception.
Response internal_error_reply();

}  // namespace pelorin::http::detail
