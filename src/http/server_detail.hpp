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

// Admission and shedding: one policy for every listener, both protocols, plain and TLS.
//
// A party is an IPv4 address (IPv4-mapped IPv6 as IPv4) or an IPv6 /64 (party_key).
// Everything a party makes the server hold is counted in one figure per connection
// (ConnSlot::held), per party (Party::held) and in all (held_total): each connection at
// its footprint (more once it is TLS or HTTP/2), the decoded headers of its unfinished
// and running requests, and its pending bodies. Connection slots are counted beside it.
//
// Who owns: ServerShared::mutex guards the table, the parties, every count and the
// `evicted` flags. The accept loop adds a slot (admit); the connection's task removes it
// when its last holder goes (leave). Bytes are taken by the connection that reads them,
// through a BodyTicket, and given back by whoever drops the ticket, also after the
// connection left; what is given back is noted for the server's trim.
// Who gives way: under pressure (a full table or stranger share, a party past its slots,
// the memory bound, descriptors running short) a connection of the party that holds the
// most gives way, whatever its state (fresh first, then idle, reading, busy; oldest
// first). A connection that has sent a favoured request (a valid session) never does.
// Known parties (known_party) may use the reserves: reserved_connections and
// memory_reserve.
// Who wakes: a connection told to go gets its `abort` posted to its own executor, run
// outside the mutex; it no longer counts as a slot from that moment, and its bytes count
// until its tickets go.
// Deadlines: the protocol sniff and the TLS handshake run against header_timeout; a
// stranger's request must arrive whole within stranger_request_timeout or its connection
// goes; a connection that completed no request by first_request_timeout goes (the
// server's sweep, which also closes parked connections at their idle time-out).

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
  asio::ip::address address;  // its party (party_key)
  bool known = false;         // its party may use the reserves; fixed at accept
  Clock::time_point accepted;
  std::atomic<ConnStage> stage{ConnStage::fresh};
  // It has sent a request of a favoured pool: never closed to make room.
  std::atomic<bool> favoured{false};
  // A request arrived whole on it.
  std::atomic<bool> completed{false};
  // Under ServerShared::mutex: closes the connection, posted to its executor.
  std::function<void()> abort;
  // A connection parked between requests without a watchdog of its own: the steady
  // clock's count at which the server's sweep closes it; 0 while it is not parked.
  std::atomic<Clock::rep> parked_until{0};
  bool evicted = false;  // under the mutex: told to go to make room; no longer counted
  std::size_t held = 0;  // under the mutex: bytes counted for it
};

// Counted for a connection beside its headers and bodies.
inline constexpr std::size_t kConnectionFootprint = 8 * 1024;
inline constexpr std::size_t kH2Footprint = 32 * 1024;   // session, HPACK tables, buffers
inline constexpr std::size_t kTlsFootprint = 64 * 1024;  // TLS stream buffers and state
// What a decoded header field takes beside its name and value (two strings and their
// slot in a list), about.
inline constexpr std::size_t kHeaderFieldCost = 80;
// The pool index of a ticket that counts memory but no body (decoded headers, footprints).
inline constexpr std::size_t kNoPool = static_cast<std::size_t>(-1);

// What every connection of one server shares. Outlives the Server object while
// connections remain. See the invariants above.
struct ServerShared {
  Service service;
  ServerOptions options;

  std::mutex mutex;
  bool stopping = false;
  // Connections whose last holder has not let go yet.
  std::atomic<std::size_t> connections{0};

  struct Party {
    std::size_t connections = 0;  // not evicted
    std::size_t held = 0;         // bytes
    std::vector<std::size_t> body;  // per pool
    std::vector<std::uint64_t> ids;  // its slots in the table, oldest first
    bool empty() const {
      return connections == 0 && held == 0 && ids.empty() &&
             std::ranges::all_of(body, [](std::size_t b) { return b == 0; });
    }
  };
  std::map<std::uint64_t, std::shared_ptr<ConnSlot>> table;  // by age
  std::unordered_map<asio::ip::address, Party> parties;
  std::size_t live = 0;        // connections in the table not evicted
  std::size_t known_live = 0;  // of those, of known parties
  std::uint64_t next_id = 0;
  std::vector<std::size_t> pool_body;  // per pool
  std::size_t body_total = 0;
  std::size_t held_total = 0;

  std::size_t pool_count() const { return options.body_pools.empty() ? 1 : options.body_pools.size(); }
  BodyPool pool(std::size_t i) const {
    return options.body_pools.empty() || i >= options.body_pools.size() ? BodyPool{} : options.body_pools[i];
  }

  // Enters a new connection of party `address`, closing another one when a bound is
  // reached. Null when it must be closed at once (no room, or the server stops).
  std::shared_ptr<ConnSlot> admit(const asio::ip::address& address, bool known);
  // Removes a connection whose task ended.
  void leave(ConnSlot& slot);
  // Sets how the connection is closed; false when the server is stopping or the
  // connection was told to go before its task started (it must end at once).
  bool set_abort(ConnSlot& slot, std::function<void()> abort);
  // Tells up to `n` connections to go, from the largest holders (descriptors ran
  // short). Returns how many were told.
  std::size_t shed(std::size_t n);
  // Every connection's abort (stop()).
  std::vector<std::function<void()>> stop_all();
  // Closes the parked connections whose idle time-out has passed and those that
  // completed no request in time.
  void sweep(Clock::time_point now);

  // False when `n` more bytes of `slot` (body bytes of pool `p`, or kNoPool) would pass
  // a bound; a larger party may have been told to give way for them.
  bool take(ConnSlot& slot, std::size_t p, std::size_t n);
  void give(ConnSlot& slot, std::size_t p, std::size_t n);
  std::size_t body_held() {
    std::lock_guard lock(mutex);
    return body_total;
  }
  std::size_t memory_held() {
    std::lock_guard lock(mutex);
    return held_total;
  }

 private:
  Party& party(const asio::ip::address& a);
  void drop_party_if_empty(const asio::ip::address& a);
  // Under the mutex: a connection that may be closed to make room, of the party that
  // holds the most among those of `only` (when set), of strangers (when
  // `strangers_only`), not of `spare`; with `more_than`, only a party holding more.
  std::shared_ptr<ConnSlot> victim(const asio::ip::address* only, bool strangers_only,
                                   const asio::ip::address* spare = nullptr, std::size_t more_than = 0);
  // Under the mutex: `v` no longer counts as a slot; its abort is queued in `aborts`.
  void evict(const std::shared_ptr<ConnSlot>& v, std::vector<std::function<void()>>& aborts);
};

// Bytes one request (or connection) holds in its server's count, given back when it is
// reset or dropped. Pool kNoPool: memory only, no body pool.
class BodyTicket {
 public:
  BodyTicket() = default;
  BodyTicket(std::shared_ptr<ServerShared> shared, std::shared_ptr<ConnSlot> slot, std::size_t pool)
      : shared_(std::move(shared)), slot_(std::move(slot)), pool_(pool) {}
  BodyTicket(BodyTicket&& o) noexcept
      : shared_(std::move(o.shared_)), slot_(std::move(o.slot_)), pool_(o.pool_), held_(std::exchange(o.held_, 0)) {}
  BodyTicket& operator=(BodyTicket&& o) noexcept {
    if (this != &o) {
      reset();
      shared_ = std::move(o.shared_);
      slot_ = std::move(o.slot_);
      pool_ = o.pool_;
      held_ = std::exchange(o.held_, 0);
    }
    return *this;
  }
  ~BodyTicket() { reset(); }
  // False when the bytes would pass a bound (nothing is taken then). Without a
  // server every take passes.
  bool take(std::size_t n) {
    if (!shared_ || n == 0) return true;
    if (!shared_->take(*slot_, pool_, n)) return false;
    held_ += n;
    return true;
  }
  void reset();
  std::size_t held() const { return held_; }

 private:
  std::shared_ptr<ServerShared> shared_;
  std::shared_ptr<ConnSlot> slot_;
  std::size_t pool_ = 0;
  std::size_t held_ = 0;
};

// Appends to a request body whose memory `ticket` counts (one ticket per body): the
// string's capacity, as it grows, is what is taken; `ceiling`, the declared length (0:
// none), bounds the growth. False (nothing appended) when the budget has no room.
bool append_counted(std::string& body, const char* data, std::size_t n, BodyTicket& ticket,
                    std::size_t ceiling = 0);

// The peer address, IPv4-mapped IPv6 as IPv4.
asio::ip::address peer_ip(const std::optional<PeerAddress>& peer);
// The party of an address: itself for IPv4, its /64 for IPv6.
asio::ip::address party_key(const asio::ip::address& ip);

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
