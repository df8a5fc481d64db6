#pragma once
// Outgoing HTTP client: libcurl's multi interface driven by the shared Asio runtime.
//
// A `Client` is a cheap handle; copies share one connection pool, DNS cache and option set.
// Requests may be issued from any thread; each one runs without a thread of its own.
// Failures are values (`ClientError`), never exceptions.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "runtime/task.hpp"

namespace pelorin::http {

using runtime::Duration;
using runtime::Executor;
using runtime::Task;

enum class ClientErrorKind {
  invalid_request,     // malformed URL, method or header
  unsupported_scheme,  // anything but http and https, also as a redirect target
  too_many_redirects,
  connect,             // name resolution or TCP connection failed
  tls,                 // handshake or certificate verification failed
  timeout,
  too_large,           // body above the size cap
  protocol,            // malformed or unexpected reply
  transport,           // connection broke while sending or receiving
  cancelled,
  internal,
};

std::string_view to_string(ClientErrorKind kind);

struct ClientError {
  ClientErrorKind kind = ClientErrorKind::internal;
  std::string message;
  // True when the failure came after the response head had arrived (while reading the body).
  bool after_head = false;
  // True when the request's own limit up to the response head (ClientRequest::head_timeout) ran out.
  bool head_limit = false;
  // True when a TLS peer answered but its certificate or pinned key failed the check.
  bool peer_unverified = false;
  // True when the request's BodyBudget had no room: a limit of this process, not the peer's fault.
  bool budget_refused = false;

  bool is_timeout() const { return kind == ClientErrorKind::timeout; }
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

// The standard reason phrase of a status code, "<unknown status code>" where there is none.
std::string_view canonical_reason(int status);

// Ordered header fields; names compare case-insensitively, repeated names are kept.
class ClientHeaders {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// Bytes that the bodies of requests in flight hold, over every request that names it. A body
// takes its bytes as they arrive and gives them back when it is handed over or dropped; one that
// would take the total past the limit fails as `too_large`. A derived budget may also consult
// a wider pool; it keeps this one's count as its own.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;
  virtual ~BodyBudget() = default;

  // false (and nothing taken) when `n` more bytes would pass the limit.
  virtual bool try_take(std::size_t n);
  virtual void give_back(std::size_t n);
  virtual std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  // The most ever held at once.
  virtual std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  ClientHeaders headers;
  std::string body;

  // Limit for the whole exchange, body included; replaces the client's default for this request.
  std::optional<Duration> timeout;
  // Limit up to the response head (after redirects); applies in addition to `timeout`.
  std::optional<Duration> head_timeout;
  // Streamed bodies: the longest silence tolerated while the consumer keeps up.
  std::optional<Duration> idle_timeout;
  // Bodies read whole: replaces the client's size cap for this request. Gathered bodies: their
  // cap from the first byte, so a longer declared length fails at once.
  std::optional<std::size_t> max_body_size;
  // Streamed bodies: bytes held for a slow consumer before the transfer is paused.
  std::size_t stream_buffer = 1 << 20;
  // Streamed bodies that end (a playlist or a segment read in pieces): the client's default
  // limit bounds the whole exchange, as for bodies read whole, so a source that trickles
  // cannot hold the reader; without it that limit bounds the head and each silence only.
  bool finite = false;
  // Streamed bodies that will be read with ClientBodyStream::rest_bytes(): gathered into one
  // buffer from the first byte, so nothing is copied twice and the reader wakes once.
  bool gather = false;
  // Gathered bodies: the bytes held count against this budget while the request runs.
  std::shared_ptr<BodyBudget> budget;
  // "sha256//<base64>": the peer must prove it holds this public key, which then
  // stands in for the certificate authority and name check (a member of a cluster
  // addressed by IP, whose certificate names a host instead).
  std::optional<std::string> pinned_public_key;

  static ClientRequest get(std::string url);
  static ClientRequest post(std::string url);

  ClientRequest& header(std::string name, std::string value);
  // Serialises `value` as the body; sets Content-Type to application/json unless already set.
  ClientRequest& json(const nlohmann::json& value);
  ClientRequest& with_timeout(Duration limit);
  ClientRequest& with_head_timeout(Duration limit);
};

struct ClientResponseHead {
  int status = 0;
  std::string reason;  // canonical_reason(status), not the server's text
  ClientHeaders headers;
  std::string url;     // final URL after redirects

  bool ok() const { return status >= 200 && status <= 299; }
  // "404 Not Found"
  std::string status_text() const;
};

struct ClientResponse : ClientResponseHead {
  std::string body;

  // Parses the body as JSON; the error is the parser's message.
  std::expected<nlohmann::json, std::string> json() const;
};

namespace detail {
class Transfer;
class ClientCore;
class ClientCores;
}  // namespace detail

// The body of a streamed response, delivered in pieces. Dropping it aborts the transfer.
class ClientBodyStream {
 public:
  ClientBodyStream() = default;
  ClientBodyStream(ClientBodyStream&&) noexcept;
  ClientBodyStream& operator=(ClientBodyStream&&) noexcept;
  ClientBodyStream(const ClientBodyStream&) = delete;
  ClientBodyStream& operator=(const ClientBodyStream&) = delete;
  ~ClientBodyStream();

  // The next piece of the body (never empty); nullopt once the body has ended.
  // A cancelled wait returns a `cancelled` error and loses no data; the transfer goes on.
  Task<ClientResult<std::optional<std::string>>> next();
  // The rest of the body in one buffer of bytes: pieces not yet taken and all that is still to
  // come, gathered as it arrives (sized by the reply's Content-Length) and handed over once,
  // when the body has ended. Above `cap` bytes: a `too_large` error, and the transfer is aborted.
  // A cancelled wait loses nothing; a later call goes on gathering.
  Task<ClientResult<std::vector<std::uint8_t>>> rest_bytes(std::size_t cap);
  // Aborts the transfer; later next() calls return `cancelled`.
  void abort();
  // Bytes received but not yet taken by next().
  std::size_t buffered() const;

 private:
  friend class Client;
  explicit ClientBodyStream(std::shared_ptr<detail::Transfer> transfer);
  std::shared_ptr<detail::Transfer> transfer_;
};

struct ClientStream {
  ClientResponseHead head;
  ClientBodyStream body;
};

struct ClientOptions {
  std::optional<std::string> user_agent;
  std::optional<Duration> connect_timeout;
  // Default limit for a whole exchange. For streamed bodies it bounds the wait for the head and
  // each silence in the body instead, since an endless body would always exceed it (unless the
  // request says its body ends: ClientRequest::finite).
  std::optional<Duration> timeout;
  std::optional<Duration> tcp_keepalive;
  // How long an unused connection stays in the pool.
  std::optional<Duration> idle_connection_timeout;
  // Size of the pool of unused connections kept open (over all hosts). Requests made from one of
  // the runtime's single-threaded loops use a pool of that loop's own, of this size each.
  std::size_t max_idle_connections = 32;
  // Open connections per host and in all (0 = no limit); further requests wait their turn.
  // A client with a limit keeps one pool for every request, so the limit holds over all of them.
  std::size_t max_host_connections = 0;
  std::size_t max_connections = 0;
  // Redirects followed before failing; 0 returns 3xx replies as they are.
  std::size_t max_redirects = 10;
  // A PEM file of additional certificate authorities to trust, beside the system ones.
  std::optional<std::string> extra_ca_file;
  // Cap on bodies read whole (ClientRequest::max_body_size overrides it).
  std::size_t max_body_size = 64 << 20;
};

class Client {
 public:
  // The executor must belong to the io_context that runs the client (any thread of it).
  static ClientResult<Client> create(Executor executor, ClientOptions options = {});

  // The whole exchange; the body is read whole (up to the size cap).
  Task<ClientResult<ClientResponse>> request(ClientRequest request) const;
  Task<ClientResult<ClientResponse>> get(std::string url) const;
  Task<ClientResult<ClientResponse>> post_json(std::string url, const nlohmann::json& body) const;
  // Returns once the response head has arrived; the body follows through ClientStream::body.
  Task<ClientResult<ClientStream>> stream(ClientRequest request) const;

  const ClientOptions& options() const;
  // Transfers in flight (for tests and statistics).
  std::size_t active_transfers() const;

 private:
  explicit Client(std::shared_ptr<detail::ClientCores> cores);
  std::shared_ptr<detail::ClientCores> cores_;
};

}  // namespace pelorin::http

template <>
struct fmt::formatter<pelorin::http::ClientError> : fmt::formatter<std::string_view> {
  auto format(const pelorin::http::ClientError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
