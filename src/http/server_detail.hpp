#pragma once
// Internals shared by the accept loop and the HTTP/1.1 and HTTP/2 connections.
// Only server*.cpp include this.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <algorithm>
#include <atomic>
#include <map>
#include <vector>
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

// Where a connection is, for the choice of which to close to make room.
enum class ConnStage : std::uint8_t {
  fresh,    // accepted, nothing received yet
  idle,     // between requests
  reading,  // a request head is arriving
  busy,     // a request's body, handler or reply
};

// One accepted connection in its server's table. The accept loop creates it, the
// connection's task sets its stage and abort; it leaves the table when that task ends.
struct ConnSlot {
  std::uint64_t id = 0;
  asio::ip::address address;  // the peer's, IPv4-mapped as plain IPv4
  std::atomic<ConnStage> stage{ConnStage::fresh};
  // It has sent a request of a favoured pool: never closed to make room.
  std::atomic<bool> favoured{false};
  // Under ServerShared::mutex: closes the connection, posted to its executor.
  std::function<void()> abort;
  // A connection parked between requests without a watchdog of its own: the steady
  // clock's count at which the server's sweep closes it; 0 while it is not parked.
  std::atomic<Clock::rep> parked_until{0};
  bool evicted = false;  // under the mutex: told to go to make room; no longer counted
};

// What every connection of one server shares. Outlives the Server object while
// connections remain.
//
// Owned under `mutex`: the connection table, the per-address counts and the body
// budget. The accept loop adds a connection (closing another one when a bound is
// reached); the connection's task removes it when it ends. A body's bytes are taken
// by the connection that reads them and given back by whoever drops them (BodyTicket).
struct ServerShared {
  Service service;
  ServerOptions options;

  std::mutex mutex;
  bool stopping = false;
  // Connections whose last holder has not let go yet.
  std::atomic<std::size_t> connections{0};

  struct Party {
    std::size_t connections = 0;  // not evicted
    std::vector<std::size_t> body;  // per pool
    bool empty() const {
      return connections == 0 && std::ranges::all_of(body, [](std::size_t b) { return b == 0; });
    }
  };
  std::map<std::uint64_t, std::shared_ptr<ConnSlot>> table;  // by age
  std::unordered_map<asio::ip::address, Party> parties;
  std::size_t live = 0;  // connections in the table not evicted
  std::uint64_t next_id = 0;
  std::vector<std::size_t> pool_body;  // per pool
  std::size_t body_total = 0;

  std::size_t pool_count() const { return options.body_pools.empty() ? 1 : options.body_pools.size(); }
  BodyPool pool(std::size_t i) const { return options.body_pools.empty() ? BodyPool{} : options.body_pools[i]; }

  // Enters a new connection from `address`, closing another one when a bound is
  // reached. Null when it must be closed at once (no room, or the server stops).
  std::shared_ptr<ConnSlot> admit(const asio::ip::address& address);
  // Removes a connection whose task ended.
  void leave(const ConnSlot& slot);
  // Sets how the connection is closed; false when the server is stopping or the
  // connection was told to go before its task started (it must end at once).
  bool set_abort(ConnSlot& slot, std::function<void()> abort);
  // Tells up to `n` connections that have nothing in progress to go, oldest first
  // (descriptors ran short). Returns how many were told.
  std::size_t shed_idle(std::size_t n);
  // Every connection's abort (stop()).
  std::vector<std::function<void()>> stop_all();
  // Closes the parked connections whose idle time-out has passed.
  void close_expired_parked(Clock::time_point now);

  // False when `n` more body bytes of a request from `address` in pool `p` would pass a bound.
  bool take_body(const asio::ip::address& address, std::size_t p, std::size_t n);
  void give_body(const asio::ip::address& address, std::size_t p, std::size_t n);
  std::size_t body_held() {
    std::lock_guard lock(mutex);
    return body_total;
  }

 private:
  Party& party(const asio::ip::address& a);
  void drop_party_if_empty(const asio::ip::address& a);
  // Under the mutex: the oldest connection that may be closed to make room, among
  // those of `only` when set. Null when none.
  std::shared_ptr<ConnSlot> victim(const asio::ip::address* only);
};

// The body bytes one request holds, given back when it is reset or dropped.
class BodyTicket {
 public:
  BodyTicket() = default;
  BodyTicket(std::shared_ptr<ServerShared> shared, asio::ip::address address, std::size_t pool)
      : shared_(std::move(shared)), address_(address), pool_(pool) {}
  BodyTicket(BodyTicket&& o) noexcept
      : shared_(std::move(o.shared_)), address_(o.address_), pool_(o.pool_), held_(std::exchange(o.held_, 0)) {}
  BodyTicket& operator=(BodyTicket&& o) noexcept {
    if (this != &o) {
      reset();
      shared_ = std::move(o.shared_);
      address_ = o.address_;
      pool_ = o.pool_;
      held_ = std::exchange(o.held_, 0);
    }
    return *this;
  }
  ~BodyTicket() { reset(); }
  // False when the bytes would pass a bound (nothing is taken then). Without a
  // budget every take passes.
  bool take(std::size_t n) {
    if (!shared_ || n == 0) return true;
    if (!shared_->take_body(address_, pool_, n)) return false;
    held_ += n;
    return true;
  }
  void reset();
  std::size_t held() const { return held_; }

 private:
  std::shared_ptr<ServerShared> shared_;
  asio::ip::address address_;
  std::size_t pool_ = 0;
  std::size_t held_ = 0;
};

// Appends to a request body whose memory `ticket` counts (one ticket per body): the
// string's capacity, as it grows, is what is taken; `ceiling`, the declared length (0:
// none), bounds the growth. False (nothing appended) when the budget has no room.
bool append_counted(std::string& body, const char* data, std::size_t n, BodyTicket& ticket,
                    std::size_t ceiling = 0);

// The peer address as the tables key it.
asio::ip::address party_address(const std::optional<PeerAddress>& peer);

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
  std::shared_ptr<ConnSlot> slot;
  std::optional<PeerAddress> peer;
  bool secure = false;
  // Takes the connection out of its server's table, and its count, when the last holder
  // goes: whatever object carries the connection, not a frame that must stay alive for it.
  std::shared_ptr<void> lease;
};

// The head checks a request goes through before its body: the reply of answer_head, if
// any, and otherwise the body it may send and the pool that counts it.
struct HeadVerdict {
  std::optional<Response> answer;
  std::size_t body_limit = 0;
  std::size_t pool = 0;
};
HeadVerdict judge_head(const ServerShared& s, const Request& head);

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
