#pragma once
// HTTP/1.1 and HTTP/2 server on plain TCP or TLS, serving one Service.
// HTTP/2 is chosen by ALPN on TLS and by the connection preface on plain TCP.
// A handler whose client goes away (connection closed, stream reset) is cancelled.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "http/router.hpp"

namespace pelorin::http {

// A share of the pending-body budget for one kind of request.
struct BodyPool {
  std::size_t limit = 0;        // what its requests together may hold; 0: the whole budget
  std::size_t per_address = 0;  // what the requests of one peer address may hold; 0: no share
  // Its requests mark their connection as one never closed to make room for another.
  bool favoured = false;
};

struct ServerOptions {
  std::size_t header_limit = 16 * 1024;        // request head (HTTP/1.1) or header list (HTTP/2)
  // The largest request body any route of this server reads; a longer one is refused with
  // 413 before it is buffered. Routes may ask less.
  std::size_t body_limit = 8 * 1024 * 1024;
  // Request bodies an HTTP/2 connection buffers over all its streams together; at the cap
  // the peer's flow-control window stays shut until streams end.
  std::size_t h2_connection_body_limit = 8 * 1024 * 1024;
  // The most body one request may send, decided from its head alone (method, path,
  // headers, peer; the body is empty), at most body_limit: a longer declared body is
  // refused with 413 before any of it is read. Unset: body_limit for every request.
  std::function<std::size_t(const Request& head)> body_limit_for;
  // A party is an IPv4 address (IPv4-mapped IPv6 counts as IPv4) or an IPv6 /64.
  // Connections served at once. At the bound a new one takes the place of a connection
  // of the party that holds the most (see party_memory_limit), whatever it is doing,
  // unless that connection has sent a favoured request (see BodyPool); when there is
  // none, the new one is closed as soon as it is accepted. 0: no bound.
  std::size_t max_connections = 0;
  // The same bound for the connections of one party (its own connections make room).
  // 0: no bound.
  std::size_t max_connections_per_address = 0;
  // Slots of max_connections that only known parties may take (see known_party).
  std::size_t reserved_connections = 0;
  // Checked at accept, before the connection holds anything: false closes it at once.
  std::function<bool(const boost::asio::ip::address& peer)> admit_peer;
  // A party that may use the reserves (an address that logged in before).
  std::function<bool(const boost::asio::ip::address& peer)> known_party;
  // Memory one party may make the server hold: each connection at its footprint (more
  // for TLS and HTTP/2), decoded request headers and pending bodies, one count. A request
  // that would pass it is refused. Favoured requests and known parties are bound by
  // memory_limit alone. 0: no bound.
  std::size_t party_memory_limit = 0;
  // The same count for all parties together; strangers may fill it up to memory_reserve
  // below it. A need past the bound makes a party holding more give way a connection
  // (the bytes it holds are then on their way back); with none, it is refused.
  // 0: no bound.
  std::size_t memory_limit = 0;
  std::size_t memory_reserve = 0;
  // Descriptors the process keeps for itself (fetches, files) below its RLIMIT_NOFILE: a
  // connection accepted past that makes room like one past max_connections. 0: none.
  std::size_t descriptor_reserve = 0;
  // Request body bytes all connections of both protocols together may hold until their
  // handlers end, counted as the bodies arrive (the memory they take, not what a head
  // declares). A request whose body would pass a bound is answered 503 at that byte.
  // 0: no bound.
  std::size_t pending_body_limit = 0;
  // Shares of pending_body_limit, one per kind of request (body_pool_for picks one from
  // the head). Empty: one pool, the whole budget, no share per address.
  std::vector<BodyPool> body_pools;
  std::function<std::size_t(const Request& head)> body_pool_for;
  // Decided from a request's head alone, before any body byte is read or counted: a
  // reply given here is sent at once and the connection (HTTP/2: the stream) goes.
  std::function<std::optional<Response>(const Request& head)> answer_head;
  std::chrono::milliseconds idle_timeout{60'000};     // connection with no request in progress
  std::chrono::milliseconds header_timeout{30'000};   // TLS handshake and protocol detection, from accept
  // One deadline per request, from its first byte to its last (head and body together):
  // a slow sender never extends it.
  std::chrono::milliseconds request_timeout{30'000};
  // The same for a request that is not of a favoured pool, and on expiry the connection
  // goes (HTTP/2: unless a favoured stream is open on it). 0: request_timeout, and an
  // HTTP/2 stream alone is reset.
  std::chrono::milliseconds stranger_request_timeout{0};
  // A connection that has not sent one whole request this long after its accept is
  // closed, unless it is favoured. 0: no such bound.
  std::chrono::milliseconds first_request_timeout{0};
  // A reply that makes no progress this long (a stalled socket write, or an HTTP/2 peer
  // that keeps its window shut) ends the connection or the stream.
  std::chrono::milliseconds write_timeout{60'000};
  std::chrono::milliseconds stop_wait{5'000};  // after stop(), run() waits this long for connections to end
  std::uint32_t h2_max_concurrent_streams = 128;
  std::string name = "http";                   // for log lines
};

struct TlsFiles {
  std::string certificate_chain;  // PEM
  std::string private_key;        // PEM
};

// Loads the pair into a scratch TLS context exactly as bind() would: the error a
// server given these files would fail to start with.
std::expected<void, std::string> check_tls_files(const TlsFiles& files);

class Server {
 public:
  Server(boost::asio::any_io_executor ex, Service service, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens now. With TLS files the certificate chain and key are loaded too.
  // Error text: "error binding to <address>:<port>: <cause>".
  std::expected<void, std::string> bind(const boost::asio::ip::address& address, std::uint16_t port,
                                        std::optional<TlsFiles> tls = std::nullopt);
  // Listens on `fd`, a listening TCP socket made elsewhere (the service manager's,
  // which keeps it open across a restart), instead of binding; the server owns `fd`
  // from here on, whatever the outcome.
  std::expected<void, std::string> adopt(int fd, std::optional<TlsFiles> tls = std::nullopt);
  // The bound port (useful with port 0).
  std::uint16_t local_port() const;
  // The listening socket's descriptor, still the server's (-1 before bind or adopt).
  int listening_descriptor();
  // What its connections hold in its count now: footprints, decoded headers, bodies.
  std::size_t memory_held() const;

  // Accepts until stop(). Running out of descriptors or memory is logged and waited out;
  // any other accept failure ends the run with an error instead of a silent stop.
  // After a stop it returns once the connections have ended (at most stop_wait later),
  // so no reply is still being made when the caller goes on.
  Task<std::expected<void, std::string>> run();
  // Thread-safe: ends run() and closes the open connections. A stop that comes before
  // run() holds: run() then ends at once.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelorin::http
