/*
 * Listens for TCP connections, decides whether each may stay, and runs it as a coroutine speaking
 * HTTP/1.1 or HTTP/2. bind() or adopt() prepares the acceptor, then run() drives accept_loop,
 * which asks admit() for a slot and spawns serve_connection; ALPN or the sniffed preface picks the
 * protocol. ServerShared holds the tables and memory counts under one mutex, and its methods
 * gather abort callbacks under the lock and leave them to be called after it. A LeaveTable lease
 * undoes the admission when its last holder goes. stop() closes the acceptor and aborts the
 * connections, and run() then waits a limited time for them.
 */
#include "http/server.hpp"

#include <cerrno>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include "http/server_detail.hpp"
#include "runtime/allocator.hpp"
#include "runtime/repeated_warning.hpp"
#include "runtime/runtime.hpp"

namespace pelorin::http {

using namespace detail;

namespace {

// The 24 bytes with which an HTTP/2 client opens a connection.
constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string endpoint_text(const tcp::endpoint& ep) {
  return PeerAddress{ep.address(), ep.port()}.to_string();
}

// Prefers h2, then http/1.1, among what the client offers.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  // ALPN wants length-prefixed names in order of preference, here 3 + 9 = 12 bytes; `sizeof(ours)
  // - 1` leaves out the literal's closing NUL.
  static const unsigned char ours[] = "\x02h2\x08http/1.1";
  // Without a common protocol the callback answers NOACK: the handshake goes on with nothing
  // selected, and serve_tls then speaks HTTP/1.1.
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, ours, sizeof(ours) - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

std::string openssl_errors() {
  std::string out;
  // ERR_get_error takes entries off this thread's queue, so the loop ends with the queue empty.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// Load failures of certificate chain and key, with the file named.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_tls_context(const TlsFiles& files) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3, ec);
  // Drops errors left on this thread by earlier OpenSSL calls, so that they do not turn up in the
  // messages below.
  ERR_clear_error();
  ctx->use_certificate_chain_file(files.certificate_chain, ec);
  if (ec) return std::unexpected(fmt::format("certificate chain {}: {}", files.certificate_chain, ec.message()));
  ctx->use_private_key_file(files.private_key, asio::ssl::context::pem, ec);
  if (ec) return std::unexpected(fmt::format("private key {}: {}", files.private_key, ec.message()));
  // Both files can load well and still not belong together; this finds it at start-up and not at
  // the first handshake.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    return std::unexpected(fmt::format("private key {} does not match the certificate: {}", files.private_key,
                                       openssl_errors()));
  SSL_CTX_set_alpn_select_cb(ctx->native_handle(), select_alpn, nullptr);
  // An idle TLS connection keeps no record buffers.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

// accept() failures that pass: the listener stays usable.
bool accept_error_is_transient(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return ec == asio::error::connection_aborted;
  // Linux reports network errors pending on a new connection through accept(), so many of these
  // concern one peer and not the listener. The shortages, such as EMFILE, pass once something is
  // released.
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO: case EPERM:
    case EINTR: case EAGAIN: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT: case ECONNRESET:
      return true;
    default:
      return false;
  }
}

// A subset of the transient errors: accept_loop answers these by closing connections, not just by
// waiting.
bool out_of_resources(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM);
}

template <class Stream>
void close_stream(Stream& s) {
  // lowest_layer() reaches the TCP socket under a TLS stream, so the connection ends without a TLS
  // closing message.
  boost::system::error_code ec;
  s.lowest_layer().close(ec);
}

struct Sniffed {
  bool h2 = false;
  bool closed = false;  // the peer went away (or the read failed) before deciding
  std::string initial;
};

// Reads until the bytes either start the HTTP/2 preface or cannot. A read error ends
// the sniff at once (it must not leave the socket to the header time limit).
Task<Sniffed> sniff_preface(tcp::socket& sock) {
  Sniffed out;
  std::string buf(64, '\0');
  while (out.initial.size() < h2_preface.size()) {
    // Compares what has come so far with as much of the preface: nothing yet matches and leads to
    // a first read, "PRI" reads on, "GET" leaves at once. The bytes read stay in `initial`, for
    // the protocol reader to start from.
    if (h2_preface.substr(0, out.initial.size()) != out.initial) co_return out;
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      out.closed = true;
      co_return out;
    }
    out.initial.append(buf.data(), n);
  }
  // Reached with 24 bytes or more. A first read can bring up to 64, so what follows the preface
  // stays in `initial` too.
  out.h2 = out.initial.starts_with(h2_preface);
  co_return out;
}

// The protocol sniff with its deadline, in a frame of its own: gone before serving starts,
// so a held connection does not keep it. `closed` when nothing usable came in time.
Task<Sniffed> sniff_in_time(tcp::socket& sock, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  // Whichever side ends first cancels the other; index 0 means the sniff came to a result, index 1
  // that time ran out.
  auto r = co_await (sniff_preface(sock) || t.async_wait(asio::use_awaitable));
  if (r.index() != 0) co_return Sniffed{.closed = true};
  co_return std::move(std::get<0>(r));
}

// A TLS connection from its handshake on. `current` points at its socket while this runs.
// The TLS stream (its buffers and state) is made only once the client has sent its
// first bytes, and counted in its party's memory: a connection that never starts its
// handshake costs its socket alone until its deadline.
Task<void> serve_tls(ConnInfo info, asio::ssl::context& tls, tcp::socket sock, std::shared_ptr<tcp::socket*> current,
                     std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // One deadline covers both the wait for the first bytes and the handshake: with a limit of 10 s
  // and 4 s of silence, 6 s remain.
  const auto until = Clock::now() + limit;
  *current = &sock;
  // Clears the shared pointer when this frame ends, since the socket it points at ends with the
  // frame and an abort may still be posted.
  struct Forget {
    tcp::socket*& p;
    ~Forget() { p = nullptr; }
  } forget{*current};
  {
    // No timer of its own: the server's sweep closes a connection still fresh at its
    // header deadline.
    auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    // Waiting for readability takes no bytes, so the client's first message is still in the socket
    // for the handshake.
    if (ec || Clock::now() >= until) co_return;
  }
  // kNoPool charges this to the memory counts and not to any body budget. It is taken before the
  // stream is built, so a refusal ends the connection with no TLS state allocated.
  BodyTicket footprint(info.shared, info.slot, kNoPool);
  if (!footprint.take(kTlsFootprint)) co_return;
  // The socket moves into the stream here, so `current` has to be pointed at its new place for an
  // abort to close the right one.
  TlsStream stream(std::move(sock), tls);
  *current = &stream.next_layer();
  asio::steady_timer t(co_await asio::this_coro::executor, until);
  // A failed handshake is an answer too: it must not wait for the time limit.
  auto r = co_await (stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable)) ||
                     t.async_wait(asio::use_awaitable));
  // Index 1 is the deadline; with index 0 the inner value is the handshake's error code, which is
  // set on failure.
  if (r.index() != 0 || std::get<0>(std::get<0>(r))) {
    close_stream(stream);
    co_return;
  }
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
  // The selected name has a length and no closing NUL, hence the bytewise test. A client without
  // ALPN leaves the length 0 and gets HTTP/1.1.
  bool h2 = len == 2 && proto[0] == 'h' && proto[1] == '2';
  if (h2)
    co_await serve_h2(std::move(info), std::move(stream), {});
  else
    co_await serve_h1(std::move(info), std::move(stream), {});
}

// Accepted connections of every server of the process: the descriptors they take.
std::atomic<std::size_t> open_connections{0};

// Counts an accepted connection, from before its task first runs, and takes it out of its
// server's table when its last holder lets go.
struct LeaveTable {
  // open_connections is not raised here: accept_loop has counted the descriptor already.
  LeaveTable(std::shared_ptr<ServerShared> s, std::shared_ptr<ConnSlot> c) : shared(std::move(s)), slot(std::move(c)) {
    ++shared->connections;
  }
  // The slot leaves the table before the count drops, so after_stop(), which watches the count,
  // finds the slots gone when it reads 0.
  ~LeaveTable() {
    shared->leave(*slot);
    --shared->connections;
    --open_connections;
  }
  LeaveTable(const LeaveTable&) = delete;
  LeaveTable& operator=(const LeaveTable&) = delete;
  std::shared_ptr<ServerShared> shared;
  std::shared_ptr<ConnSlot> slot;
};

Task<void> serve_connection(std::shared_ptr<ServerShared> shared, std::shared_ptr<asio::ssl::context> tls,
                            tcp::socket sock, std::optional<PeerAddress> peer, std::shared_ptr<ConnSlot> slot,
                            std::shared_ptr<LeaveTable> lease) {
  ConnInfo info;
  info.shared = shared;
  info.slot = slot;
  info.secure = tls != nullptr;
  info.peer = peer;
  // The lease travels with `info` into the protocol code, so the connection stays counted until
  // the last copy there is gone.
  info.lease = std::move(lease);
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto limit = shared->options.header_timeout;
  // Until a protocol takes the connection over, closing it to make room closes this
  // socket (or the TLS stream's); the pointer lives as long as this frame.
  auto current = std::make_shared<tcp::socket*>(&sock);
  {
    // A weak pointer, so a stored abort neither keeps the pointer alive nor touches the socket
    // after this frame has ended.
    std::weak_ptr<tcp::socket*> weak = current;
    auto ex = sock.get_executor();
    // An abort may be called from another thread, so it posts the close to the socket's own
    // executor. False means the slot was evicted or the server stopped since admit(); the task
    // then ends without serving.
    if (!shared->set_abort(*slot, [weak, ex] {
          asio::post(ex, [weak] {
            if (auto p = weak.lock(); p && *p) {
              boost::system::error_code ignored;
              (*p)->close(ignored);
            }
          });
        }))
      co_return;
  }

  // The task is spawned detached and nobody receives its exceptions, so they are logged here.
  try {
    if (!tls) {
      Sniffed sniffed = co_await sniff_in_time(sock, limit);
      if (sniffed.closed) co_return;
      if (sniffed.h2)
        co_await serve_h2(std::move(info), std::move(sock), std::move(sniffed.initial));
      else
        co_await serve_h1(std::move(info), std::move(sock), std::move(sniffed.initial));
      co_return;
    }
    co_await serve_tls(std::move(info), *tls, std::move(sock), current, limit);
  } catch (const boost::system::system_error& e) {
    spdlog::debug("{}: connection from {} ended: {}", shared->options.name,
                  peer ? peer->to_string() : std::string("unknown"), e.code().message());
  } catch (const std::exception& e) {
    spdlog::debug("{}: connection from {} failed: {}", shared->options.name,
                  peer ? peer->to_string() : std::string("unknown"), e.what());
  }
}

}  // namespace

namespace detail {

bool header_fit_to_send(const ServerShared& s, std::string_view name, std::string_view value) {
  // A bad header is dropped and logged; the caller can still send the rest of the reply.
  if (is_valid_header_name(name) && is_valid_header_value(value)) return true;
  spdlog::error("{}: reply header {:?} dropped: its name or value holds characters a header may not carry",
                s.options.name, name);
  return false;
}

Response internal_error_reply() {
  return Response::json(500, R"({"message":"Internal Server Error"})");
}

asio::ip::address peer_ip(const std::optional<PeerAddress>& peer) {
  // Without a peer address the default one is returned, so such connections share one party.
  if (!peer) return {};
  const auto& ip = peer->ip;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

asio::ip::address party_key(const asio::ip::address& ip) {
  if (!ip.is_v6()) return ip;
  auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  // Keeps the first 64 bits: 2001:db8:1:2:3:4:5:6 counts as 2001:db8:1:2::. One IPv6 site commonly
  // holds a whole /64, so counting single addresses would let it have many shares.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

// Creates the entry when it is missing, so a caller that then refuses must call
// drop_party_if_empty() or the table would grow with each refused address. The caller holds the
// mutex.
ServerShared::Party& ServerShared::party(const asio::ip::address& a) {
  Party& p = parties[a];
  if (p.body.size() < pool_count()) p.body.resize(pool_count(), 0);
  return p;
}

void ServerShared::drop_party_if_empty(const asio::ip::address& a) {
  auto it = parties.find(a);
  if (it != parties.end() && it->second.empty()) parties.erase(it);
}

// Finds a connection to close without changing anything; evict() does that. The callers hold the
// mutex. Parties are tried from the largest memory holder down, and nullptr means nobody may go.
std::shared_ptr<ConnSlot> ServerShared::victim(const asio::ip::address* only, bool strangers_only,
                                               const asio::ip::address* spare, std::size_t more_than) {
  // A slot whose task has not started yet is chosen too: it ends as soon as it starts.
  auto fits = [&](const ConnSlot& c) { return !c.evicted && !c.favoured.load() && !(strangers_only && c.known); };
  // Takes the least costly stage first, from fresh to busy; within a stage the oldest goes,
  // because admit() appends ids in rising order.
  auto pick = [&](const Party& p) -> std::shared_ptr<ConnSlot> {
    for (const ConnStage wanted : {ConnStage::fresh, ConnStage::idle, ConnStage::reading, ConnStage::busy})
      for (std::uint64_t id : p.ids) {
        auto it = table.find(id);
        if (it != table.end() && fits(*it->second) && it->second->stage.load() == wanted) return it->second;
      }
    return nullptr;
  };
  // With `only`, just that party is searched, and `spare` and `more_than` do not apply.
  if (only) {
    auto it = parties.find(*only);
    return it == parties.end() ? nullptr : pick(it->second);
  }
  // Largest first; a party with nothing that may go is passed over.
  std::vector<std::pair<std::size_t, const Party*>> order;
  order.reserve(parties.size());
  for (const auto& [a, p] : parties) {
    // Passes over parties with no live connection, the one asking for room, and those holding no
    // more than `more_than`.
    if (p.connections == 0 || (spare && a == *spare) || p.held <= more_than) continue;
    order.emplace_back(p.held, &p);
  }
  std::ranges::sort(order, std::greater<>{}, [](const auto& e) { return e.first; });
  for (const auto& [held, p] : order)
    if (auto v = pick(*p)) return v;
  return nullptr;
}

// Marks the slot and lowers the live counts at once, so the room can be given away before the task
// has ended. The slot stays in the table and its memory stays counted until leave(). A slot
// without an abort yet is turned away by set_abort().
void ServerShared::evict(const std::shared_ptr<ConnSlot>& v, std::vector<std::function<void()>>& aborts) {
  v->evicted = true;
  --live;
  if (v->known) --known_live;
  --party(v->address).connections;
  if (v->abort) aborts.push_back(v->abort);
}

// Returns nullptr when the server is stopping or no connection can give way. All limits are tested
// before the slot is made, and a limit of 0 is off.
std::shared_ptr<ConnSlot> ServerShared::admit(const asio::ip::address& address, bool known) {
  std::vector<std::function<void()>> aborts;
  std::shared_ptr<ConnSlot> slot;
  {
    std::lock_guard lock(mutex);
    if (stopping) return nullptr;
    Party& mine = party(address);
    auto make_room = [&](std::shared_ptr<ConnSlot> v) {
      if (!v) return false;
      evict(v, aborts);
      return true;
    };
    bool room = true;
    // An address at its own cap replaces one of its own connections and takes nothing from others.
    if (const auto cap = options.max_connections_per_address; cap != 0 && mine.connections >= cap)
      room = make_room(victim(&address, false));
    if (const auto cap = options.max_connections; room && cap != 0) {
      // With a cap of 1000 and 100 reserved, strangers get 900 places. A reserve above the cap
      // gives 0 and not a wrapped number.
      const std::size_t strangers_cap = cap - std::min(cap, options.reserved_connections);
      // A stranger past that share may push out another stranger, not a known party.
      if (!known && live - known_live >= strangers_cap) room = make_room(victim(nullptr, true));
      // The overall cap comes second, as the eviction above may already have made the room.
      if (room && live >= cap) room = make_room(victim(nullptr, false));
    }
    if (!room) {
      // party() above may have created an entry for this address.
      drop_party_if_empty(address);
      // The ones told to go still go: their party is past its share.
    } else {
      slot = std::make_shared<ConnSlot>();
      slot->id = ++next_id;
      slot->address = address;
      slot->known = known;
      slot->accepted = Clock::now();
      // The basic footprint is charged to slot, party and total alike; leave() takes the same
      // amount from all three.
      slot->held = kConnectionFootprint;
      table.emplace(slot->id, slot);
      mine.ids.push_back(slot->id);
      mine.held += kConnectionFootprint;
      held_total += kConnectionFootprint;
      ++live;
      if (known) ++known_live;
      ++mine.connections;
    }
  }
  // Called with the mutex free, so an abort that comes back into these tables cannot deadlock.
  for (auto& a : aborts) a();
  return slot;
}

void ServerShared::leave(ConnSlot& slot) {
  {
    std::lock_guard lock(mutex);
    // Nothing was erased when the slot has left already, so a second call changes no count.
    if (table.erase(slot.id) == 0) return;
    Party& p = party(slot.address);
    // evict() has lowered these counts for an evicted slot; doing it again would make them wrap.
    if (!slot.evicted) {
      --live;
      if (slot.known) --known_live;
      --p.connections;
    }
    std::erase(p.ids, slot.id);
    p.held -= kConnectionFootprint;
    held_total -= kConnectionFootprint;
    slot.held -= kConnectionFootprint;
    drop_party_if_empty(slot.address);
  }
  runtime::note_freed(kConnectionFootprint);
}

bool ServerShared::set_abort(ConnSlot& slot, std::function<void()> abort) {
  std::lock_guard lock(mutex);
  // Checked under the lock that evict() runs under: either the abort is stored in time to be
  // called, or the task learns here that it has to end.
  if (stopping || slot.evicted) return false;
  slot.abort = std::move(abort);
  return true;
}

std::size_t ServerShared::shed(std::size_t n) {
  std::vector<std::function<void()>> aborts;
  std::size_t told = 0;
  {
    std::lock_guard lock(mutex);
    for (; told < n; ++told) {
      // evict() marks its victim, so each round finds another one. Its memory is still counted, so
      // one large party may give several in a row.
      auto v = victim(nullptr, false);
      if (!v) break;
      evict(v, aborts);
    }
  }
  for (auto& a : aborts) a();
  return told;
}

// Closes two kinds of connection: parked ones whose idle time is over, and ones that have not
// completed a request in time. It runs once per watchdog period, so a close may come up to about
// one period late.
void ServerShared::sweep(Clock::time_point now) {
  std::vector<std::function<void()>> aborts;
  std::size_t parked = 0;
  std::size_t fruitless = 0;
  {
    std::lock_guard lock(mutex);
    const Clock::rep at = now.time_since_epoch().count();
    const auto first = options.first_request_timeout;
    for (const auto& [id, c] : table) {
      if (!c->abort) continue;
      const Clock::rep until = c->parked_until.load(std::memory_order_relaxed);
      // 0 means not parked; other values are clock ticks, compared with the same `at` for the
      // whole sweep.
      if (until != 0 && until <= at) {
        // Cleared so that the next sweep does not abort it again while its task is still ending.
        // It is not marked evicted, so leave() lowers the live counts.
        c->parked_until = 0;
        aborts.push_back(c->abort);
        ++parked;
      } else if (!c->evicted && !c->completed.load() && !c->favoured.load() &&
                 ((first.count() > 0 && now - c->accepted >= first) ||
                  (c->stage.load() == ConnStage::fresh && now - c->accepted >= options.header_timeout))) {
        // evict() leaves `table` as it is, which keeps this loop's iterator valid.
        evict(c, aborts);
        ++fruitless;
      }
    }
  }
  if (parked > 0) spdlog::debug("{}: closing {} idle HTTP/1.1 connections after their time-out", options.name, parked);
  if (fruitless > 0)
    spdlog::debug("{}: closing {} connections that completed no request in time", options.name, fruitless);
  for (auto& a : aborts) a();
}

std::vector<std::function<void()>> ServerShared::stop_all() {
  std::vector<std::function<void()>> aborts;
  std::lock_guard lock(mutex);
  // Set under the lock, so admit() and set_abort() refuse from here on; a task that has stored no
  // abort yet ends when it tries to.
  stopping = true;
  for (const auto& [id, c] : table)
    if (c->abort) aborts.push_back(c->abort);
  return aborts;
}

// Charges n bytes to a connection, its party and the server, plus the body budgets when p names a
// pool. The tests come before the charges, so a refusal leaves the counts as they were.
bool ServerShared::take(ConnSlot& slot, std::size_t p, std::size_t n) {
  std::vector<std::function<void()>> aborts;
  {
    std::lock_guard lock(mutex);
    // give() tests the same condition; if the two differed, the body counts would drift.
    const bool body = p != kNoPool && options.pending_body_limit != 0;
    if (pool_body.size() < pool_count()) pool_body.resize(pool_count(), 0);
    Party& mine = party(slot.address);
    auto refuse = [&] {
      drop_party_if_empty(slot.address);
      return false;
    };
    if (body) {
      const std::size_t cap = options.pending_body_limit;
      const BodyPool bp = pool(p);
      // Compares with what is left and so cannot overflow: with a cap of 100 and 70 held, 40 is
      // refused and 30 passes. The min() makes an overdrawn budget leave 0.
      if (n > cap - std::min(cap, body_total)) return refuse();
      if (bp.limit != 0 && n > bp.limit - std::min(bp.limit, pool_body[p])) return refuse();
      if (bp.per_address != 0 && n > bp.per_address - std::min(bp.per_address, mine.body[p])) return refuse();
    }
    const bool trusted = slot.known || slot.favoured.load() || (p != kNoPool && pool(p).favoured);
    // Known parties, favoured connections and favoured pools skip the cap per party.
    if (const auto cap = options.party_memory_limit; cap != 0 && !trusted && mine.held + n > cap) return refuse();
    if (const auto cap = options.memory_limit; cap != 0) {
      // Others stop short of the reserve: with a limit of 100 and a reserve of 10 they may fill
      // 90.
      const std::size_t limit = trusted ? cap : cap - std::min(cap, options.memory_reserve);
      if (held_total + n > limit) {
        // A larger party gives way a connection: what it holds is on its way back.
        auto v = victim(nullptr, false, &slot.address, mine.held + n);
        // The victim's memory counts as free in advance. With a limit of 100, 98 held and 5
        // wanted, it must hold at least 3; the total then stands at 103 until it has gone.
        if (!v || held_total + n > limit + v->held) return refuse();
        evict(v, aborts);
      }
    }
    if (body) {
      body_total += n;
      pool_body[p] += n;
      mine.body[p] += n;
    }
    mine.held += n;
    held_total += n;
    slot.held += n;
  }
  for (auto& a : aborts) a();
  return true;
}

// Mirrors take(): the same pool and the same n must come back, or the unsigned counts would wrap.
void ServerShared::give(ConnSlot& slot, std::size_t p, std::size_t n) {
  {
    std::lock_guard lock(mutex);
    Party& mine = party(slot.address);
    if (p != kNoPool && options.pending_body_limit != 0) {
      body_total -= n;
      pool_body[p] -= n;
      mine.body[p] -= n;
    }
    mine.held -= n;
    held_total -= n;
    slot.held -= n;
    drop_party_if_empty(slot.address);
  }
  runtime::note_freed(n);
}

void BodyTicket::reset() {
  if (shared_ && held_ != 0) shared_->give(*slot_, pool_, held_);
  // Zeroed so that a second reset() gives nothing back twice.
  held_ = 0;
}

// Appends body bytes with the buffer's growth charged before it is allocated. On false `body` is
// unchanged and the caller decides how to refuse.
bool append_counted(std::string& body, const char* data, std::size_t n, BodyTicket& ticket, std::size_t ceiling) {
  const std::size_t need = body.size() + n;
  if (need > body.capacity()) {
    // Doubling, but never past a declared length that holds the whole body.
    std::size_t grow = std::max(need, 2 * body.capacity());
    // At a capacity of 16384 and a need of 17384, doubling gives 32768, and a ceiling of 20000
    // lowers that to 20000. A ceiling below the need is ignored.
    if (ceiling >= need) grow = std::min(grow, ceiling);
    // The ticket already covers the old buffer, so just the difference is taken.
    if (grow > ticket.held() && !ticket.take(grow - ticket.held())) return false;
    std::string larger;
    larger.reserve(grow);  // exactly `grow` from an empty string, unlike a string's own growth
    larger.append(body);
    body.swap(larger);
  }
  body.append(data, n);
  return true;
}

// Decides from the request head alone, before any body is kept: an immediate answer, or a size
// limit and a pool for the body.
HeadVerdict judge_head(const ServerShared& s, const Request& head) {
  const ServerOptions& o = s.options;
  HeadVerdict v;
  v.body_limit = o.body_limit;
  if (o.answer_head) {
    v.answer = o.answer_head(head);
    if (v.answer) return v;
  }
  // A route can lower the server's body limit but not raise it.
  if (o.body_limit_for) v.body_limit = std::min(v.body_limit, o.body_limit_for(head));
  // An index past the end falls to the last pool.
  if (o.body_pool_for) v.pool = std::min(o.body_pool_for(head), s.pool_count() - 1);
  return v;
}

}  // namespace detail

struct Server::Impl {
  Impl(asio::any_io_executor e, Service service, ServerOptions options)
      : ex(std::move(e)), strand(asio::make_strand(ex)), acceptor(strand), trim_timer(strand), sweep_timer(strand) {
    shared = std::make_shared<ServerShared>();
    shared->service = std::move(service);
    shared->options = std::move(options);
  }
  // Members are built in this order: the strand needs `ex`, and the acceptor and both timers need
  // the strand.
  asio::any_io_executor ex;
  asio::any_io_executor strand;  // the acceptor's
  tcp::acceptor acceptor;
  asio::steady_timer trim_timer;  // on the acceptor's strand
  asio::steady_timer sweep_timer;  // likewise
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<ServerShared> shared;
  std::string address_text;
  // Atomic because stop() sets it on the caller's thread while the loops read it on the strand.
  std::atomic<bool> stopped{false};
  runtime::RepeatedWarning warnings;  // accept failures, once per cause and interval
};

Server::Server(asio::any_io_executor ex, Service service, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(service), std::move(options))) {}

// The coroutines hold their own reference to Impl, so it outlives this object until they have
// ended.
Server::~Server() { stop(); }

std::expected<void, std::string> check_tls_files(const TlsFiles& files) {
  // Builds the context and throws it away, which tests the files without touching a running
  // server.
  auto ctx = make_tls_context(files);
  if (!ctx) return std::unexpected(ctx.error());
  return {};
}

std::expected<void, std::string> Server::bind(const asio::ip::address& address, std::uint16_t port,
                                              std::optional<TlsFiles> tls) {
  tcp::endpoint ep(address, port);
  auto fail = [&](std::string cause) -> std::expected<void, std::string> {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    return std::unexpected(fmt::format("error binding to {}: {}", endpoint_text(ep), cause));
  };
  boost::system::error_code ec;
  impl_->acceptor.open(ep.protocol(), ec);
  if (ec) return fail(ec.message());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (address.is_v6()) impl_->acceptor.set_option(asio::ip::v6_only(true), ec);
  impl_->acceptor.bind(ep, ec);
  if (ec) return fail(ec.message());
  impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  if (tls) {
    auto ctx = make_tls_context(*tls);
    if (!ctx) return fail(ctx.error());
    impl_->tls = std::move(*ctx);
  }
  // Asked from the socket, since port 0 in the request means the system chose one.
  impl_->address_text = endpoint_text(impl_->acceptor.local_endpoint(ec));
  return {};
}

// Takes ownership of `fd` in every case: each failure path closes it, directly or through the
// acceptor.
std::expected<void, std::string> Server::adopt(int fd, std::optional<TlsFiles> tls) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    ::close(fd);
    return std::unexpected(std::string("the handed-over descriptor is not a TCP socket"));
  }
  boost::system::error_code ec;
  // The protocol has to match the socket's own family, which getsockname() told above.
  impl_->acceptor.assign(local.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(fmt::format("cannot take over the listening socket: {}", ec.message()));
  }
  if (tls) {
    auto ctx = make_tls_context(*tls);
    if (!ctx) {
      impl_->acceptor.close(ec);
      return std::unexpected(ctx.error());
    }
    impl_->tls = std::move(*ctx);
  }
  impl_->address_text = endpoint_text(impl_->acceptor.local_endpoint(ec));
  return {};
}

std::uint16_t Server::local_port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// The acceptor still owns the descriptor; the caller must not close it.
int Server::listening_descriptor() { return impl_->acceptor.is_open() ? impl_->acceptor.native_handle() : -1; }

std::size_t Server::memory_held() const { return impl_->shared->memory_held(); }

namespace {
// A stopped server's result, once its connections (told to end by stop()) have ended.
Task<std::expected<void, std::string>> after_stop(std::shared_ptr<Server::Impl> impl) {
  asio::steady_timer pause(impl->ex);
  const auto until = std::chrono::steady_clock::now() + impl->shared->options.stop_wait;
  // Polls every 10 ms for at most `stop_wait`; connections still open after that do not turn the
  // result into an error.
  while (impl->shared->connections.load() > 0 && std::chrono::steady_clock::now() < until) {
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return std::expected<void, std::string>{};
}

// Connections closed at once when descriptors run short.
constexpr std::size_t kShedAtOnce = 64;

// The descriptors accepted connections may take: the soft limit less the reserve.
std::size_t connection_descriptor_bound(const ServerOptions& o) {
  rlimit r{};
  // 0 stands for no bound, as accept_loop tests it.
  if (o.descriptor_reserve == 0 || ::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 0;
  const auto limit = static_cast<std::size_t>(r.rlim_cur);
  // A soft limit of 1024 with a reserve of 64 leaves 960. When the reserve eats the whole limit
  // the bound is 1, as 0 would switch it off.
  return limit > o.descriptor_reserve ? limit - o.descriptor_reserve : 1;
}

// Memory that connections and bodies gave back goes to the system every few seconds
// (glibc keeps what a thread's arena freed otherwise).
Task<void> trim_freed(std::shared_ptr<Server::Impl> impl) {
  while (!impl->stopped) {
    impl->trim_timer.expires_after(std::chrono::seconds(2));
    co_await impl->trim_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The flag is tested again because stop() wakes the timer early. Its cancel is posted to this
    // same strand, so it cannot fall between the test above and the wait.
    if (!impl->stopped) runtime::return_freed_memory();
  }
}

// Parked connections keep no timer each: one sweep closes those whose idle time-out passed.
Task<void> sweep_parked(std::shared_ptr<Server::Impl> impl) {
  const auto period = watchdog_period(impl->shared->options);
  while (!impl->stopped) {
    impl->sweep_timer.expires_after(period);
    co_await impl->sweep_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!impl->stopped) impl->shared->sweep(Clock::now());
  }
}

Task<std::expected<void, std::string>> accept_loop(std::shared_ptr<Server::Impl> impl) {
  const auto& name = impl->shared->options.name;
  auto backoff = std::chrono::milliseconds(10);
  asio::steady_timer pause(impl->ex);
  // On the acceptor's strand from here on: a stop() that came first has already set
  // `stopped`, and one that comes later closes the acceptor after this check.
  if (impl->stopped) co_return std::expected<void, std::string>{};
  if (!impl->acceptor.is_open()) co_return std::unexpected(std::string("server is not bound"));
  const std::size_t descriptor_bound = connection_descriptor_bound(impl->shared->options);
  for (;;) {
    // The new socket gets an executor from connection_executor() and not the acceptor's strand, so
    // serving does not hold up accepting.
    auto [ec, sock] = co_await impl->acceptor.async_accept(runtime::connection_executor(impl->ex),
                                                           asio::as_tuple(asio::use_awaitable));
    // Tested before the error: a connection accepted while stop() came is dropped together with
    // `sock`.
    if (impl->stopped) co_return co_await after_stop(impl);
    if (ec) {
      if (ec == asio::error::operation_aborted && !impl->acceptor.is_open()) co_return co_await after_stop(impl);
      if (!accept_error_is_transient(ec))
        co_return std::unexpected(fmt::format("{} listener on {} failed: {}", name, impl->address_text, ec.message()));
      if (out_of_resources(ec)) {
        // The largest holders make room for one that has come to ask.
        const std::size_t shed = impl->shared->shed(kShedAtOnce);
        const std::string cause = fmt::format("accept failed: {}", ec.message());
        if (auto folded = impl->warnings.note(cause)) {
          if (shed > 0)
            spdlog::warn("{}: accept on {} failed ({}); closed {} connections of the largest holders to make room{}",
                         name, impl->address_text, ec.message(), shed, runtime::folded_suffix(*folded));
          else
            spdlog::warn("{}: accept on {} failed ({}); retrying in {} ms{}", name, impl->address_text, ec.message(),
                         backoff.count(), runtime::folded_suffix(*folded));
        }
        // Closing is posted to the connections' executors, so a short pause gives them time to
        // release descriptors; the backoff does not grow.
        if (shed > 0) {
          pause.expires_after(std::chrono::milliseconds(1));
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        }
      }
      pause.expires_after(backoff);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      // Waits go 10, 20, 40 ms and on up to 1000; an accepted connection sets them back to 10.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(10);
    ++open_connections;
    // Takes the count back on each `continue` below that turns the connection away.
    struct Uncount {
      bool armed = true;
      ~Uncount() {
        if (armed) --open_connections;
      }
    } uncount;
    std::optional<PeerAddress> peer;
    boost::system::error_code ep_ec;
    // This fails when the peer has already gone; the connection then goes on without an address.
    if (auto ep = sock.remote_endpoint(ep_ec); !ep_ec) peer = PeerAddress{ep.address(), ep.port()};
    const asio::ip::address ip = peer_ip(peer);
    const auto& o = impl->shared->options;
    // The rule sees the full address, while admit() below counts by party_key(), a /64 for IPv6.
    if (o.admit_peer && !o.admit_peer(ip)) {
      spdlog::debug("{}: closing a new connection from {}: address not allowed", name, peer ? peer->to_string() : "unknown");
      boost::system::error_code close_ec;
      sock.close(close_ec);
      continue;
    }
    // Past the descriptors kept for the process's own use, the largest holder makes room.
    if (descriptor_bound != 0 && open_connections.load() > descriptor_bound) {
      // The new connection is in open_connections but not yet in the table, so it cannot be chosen
      // itself.
      const std::size_t shed = impl->shared->shed(1);
      if (auto folded = impl->warnings.note("descriptor reserve"))
        spdlog::warn("{}: {} connections reach the descriptors kept for the server's own use; closed {} of the "
                     "largest holders to make room{}",
                     name, open_connections.load(), shed, runtime::folded_suffix(*folded));
    }
    auto slot = impl->shared->admit(party_key(ip), o.known_party && o.known_party(ip));
    if (!slot) {
      spdlog::debug("{}: closing a new connection from {}: no room", name, peer ? peer->to_string() : "unknown");
      boost::system::error_code close_ec;
      sock.close(close_ec);
      continue;
    }
    // From here LeaveTable lowers open_connections; leaving both armed would lower it twice.
    uncount.armed = false;
    // Fetched before the call below, whose arguments are evaluated in no fixed order and move
    // `sock` away.
    auto exec = sock.get_executor();
    auto lease = std::make_shared<LeaveTable>(impl->shared, slot);
    asio::co_spawn(exec,
                   serve_connection(impl->shared, impl->tls, std::move(sock), peer, std::move(slot), std::move(lease)),
                   asio::detached);
  }
}
}  // namespace

Task<std::expected<void, std::string>> Server::run() {
  // This copy keeps Impl alive while the loop runs, even if the Server is destroyed meanwhile.
  auto impl = impl_;
  asio::co_spawn(impl->strand, trim_freed(impl), asio::detached);
  asio::co_spawn(impl->strand, sweep_parked(impl), asio::detached);
  // The loop runs on the strand, where stop() also closes the acceptor, so the two cannot touch it
  // at once.
  co_return co_await asio::co_spawn(impl->strand, accept_loop(impl), asio::use_awaitable);
}

void Server::stop() {
  auto impl = impl_;
  // The first call does the work; later ones, such as the destructor's, return here.
  if (impl->stopped.exchange(true)) return;
  // Acceptor and timers may be in use by the loops, so they are closed and cancelled on their
  // strand and not on the caller's thread.
  asio::post(impl->strand, [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    impl->trim_timer.cancel();
    impl->sweep_timer.cancel();
  });
  // stop_all() has released the mutex by the time the aborts run.
  for (auto& abort : impl->shared->stop_all()) abort();
}

}  // namespace pelorin::http
