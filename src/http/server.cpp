#include "http/server.hpp"

#include <cerrno>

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
#include "runtime/runtime.hpp"

namespace pelorin::http {

using namespace detail;

namespace {

constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string endpoint_text(const tcp::endpoint& ep) {
  return PeerAddress{ep.address(), ep.port()}.to_string();
}

// Prefers h2, then http/1.1, among what the client offers.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  static const unsigned char ours[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, ours, sizeof(ours) - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

std::string openssl_errors() {
  std::string out;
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
  ERR_clear_error();
  ctx->use_certificate_chain_file(files.certificate_chain, ec);
  if (ec) return std::unexpected(fmt::format("certificate chain {}: {}", files.certificate_chain, ec.message()));
  ctx->use_private_key_file(files.private_key, asio::ssl::context::pem, ec);
  if (ec) return std::unexpected(fmt::format("private key {}: {}", files.private_key, ec.message()));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    return std::unexpected(fmt::format("private key {} does not match the certificate: {}", files.private_key,
                                       openssl_errors()));
  SSL_CTX_set_alpn_select_cb(ctx->native_handle(), select_alpn, nullptr);
  return ctx;
}

// accept() failures that pass: the listener stays usable.
bool accept_error_is_transient(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return ec == asio::error::connection_aborted;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO: case EPERM:
    case EINTR: case EAGAIN: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT: case ECONNRESET:
      return true;
    default:
      return false;
  }
}

bool out_of_resources(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM);
}

template <class Stream>
void close_stream(Stream& s) {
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
    if (h2_preface.substr(0, out.initial.size()) != out.initial) co_return out;
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      out.closed = true;
      co_return out;
    }
    out.initial.append(buf.data(), n);
  }
  out.h2 = out.initial.starts_with(h2_preface);
  co_return out;
}

Task<void> serve_connection(std::shared_ptr<ServerShared> shared, std::shared_ptr<asio::ssl::context> tls,
                            tcp::socket sock,
                            [[maybe_unused]] std::shared_ptr<void> counted) {  // counts this connection while it lives
  using namespace asio::experimental::awaitable_operators;
  ConnInfo info;
  info.shared = shared;
  info.secure = tls != nullptr;
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (!ec) info.peer = PeerAddress{ep.address(), ep.port()};
  sock.set_option(tcp::no_delay(true), ec);
  auto limit = shared->options.header_timeout;

  try {
    if (!tls) {
      asio::steady_timer t(co_await asio::this_coro::executor, limit);
      auto r = co_await (sniff_preface(sock) || t.async_wait(asio::use_awaitable));
      if (r.index() != 0) co_return;  // nothing usable in time
      Sniffed sniffed = std::move(std::get<0>(r));
      if (sniffed.closed) co_return;
      if (sniffed.h2)
        co_await serve_h2(std::move(info), std::move(sock), std::move(sniffed.initial));
      else
        co_await serve_h1(std::move(info), std::move(sock), std::move(sniffed.initial));
      co_return;
    }
    TlsStream stream(std::move(sock), *tls);
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    // A failed handshake is an answer too: it must not wait for the time limit.
    auto r = co_await (stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable)) ||
                       t.async_wait(asio::use_awaitable));
    if (r.index() != 0 || std::get<0>(std::get<0>(r))) {
      close_stream(stream);
      co_return;
    }
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
    bool h2 = len == 2 && proto[0] == 'h' && proto[1] == '2';
    if (h2)
      co_await serve_h2(std::move(info), std::move(stream), {});
    else
      co_await serve_h1(std::move(info), std::move(stream), {});
  } catch (const boost::system::system_error& e) {
    spdlog::debug("{}: connection from {} ended: {}", shared->options.name,
                  info.peer ? info.peer->to_string() : std::string("unknown"), e.code().message());
  } catch (const std::exception& e) {
    spdlog::debug("{}: connection from {} failed: {}", shared->options.name,
                  info.peer ? info.peer->to_string() : std::string("unknown"), e.what());
  }
}

}  // namespace

namespace detail {

bool header_fit_to_send(const ServerShared& s, std::string_view name, std::string_view value) {
  if (is_valid_header_name(name) && is_valid_header_value(value)) return true;
  spdlog::error("{}: reply header {:?} dropped: its name or value holds characters a header may not carry",
                s.options.name, name);
  return false;
}

Response internal_error_reply() {
  return Response::json(500, R"({"message":"Internal Server Error"})");
}

}  // namespace detail

struct Server::Impl {
  Impl(asio::any_io_executor e, Service service, ServerOptions options)
      : ex(std::move(e)), strand(asio::make_strand(ex)), acceptor(strand) {
    shared = std::make_shared<ServerShared>();
    shared->service = std::move(service);
    shared->options = std::move(options);
  }
  asio::any_io_executor ex;
  asio::any_io_executor strand;  // the acceptor's
  tcp::acceptor acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<ServerShared> shared;
  std::string address_text;
  std::atomic<bool> stopped{false};
};

Server::Server(asio::any_io_executor ex, Service service, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(service), std::move(options))) {}

Server::~Server() { stop(); }

std::expected<void, std::string> check_tls_files(const TlsFiles& files) {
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
  impl_->address_text = endpoint_text(impl_->acceptor.local_endpoint(ec));
  return {};
}

std::uint16_t Server::local_port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

namespace {
// Counts a connection task for as long as its frame lives, whether or not it ever runs.
std::shared_ptr<void> count_connection(const std::shared_ptr<ServerShared>& shared) {
  ++shared->connections;
  return std::shared_ptr<void>(nullptr, [shared](void*) { --shared->connections; });
}

// A stopped server's result, once its connections (told to end by stop()) have ended.
Task<std::expected<void, std::string>> after_stop(std::shared_ptr<Server::Impl> impl) {
  asio::steady_timer pause(impl->ex);
  const auto until = std::chrono::steady_clock::now() + impl->shared->options.stop_wait;
  while (impl->shared->connections.load() > 0 && std::chrono::steady_clock::now() < until) {
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> accept_loop(std::shared_ptr<Server::Impl> impl) {
  const auto& name = impl->shared->options.name;
  auto backoff = std::chrono::milliseconds(10);
  asio::steady_timer pause(impl->ex);
  // On the acceptor's strand from here on: a stop() that came first has already set
  // `stopped`, and one that comes later closes the acceptor after this check.
  if (impl->stopped) co_return std::expected<void, std::string>{};
  if (!impl->acceptor.is_open()) co_return std::unexpected(std::string("server is not bound"));
  for (;;) {
    auto [ec, sock] = co_await impl->acceptor.async_accept(runtime::connection_executor(impl->ex),
                                                           asio::as_tuple(asio::use_awaitable));
    if (impl->stopped) co_return co_await after_stop(impl);
    if (ec) {
      if (ec == asio::error::operation_aborted && !impl->acceptor.is_open()) co_return co_await after_stop(impl);
      if (!accept_error_is_transient(ec))
        co_return std::unexpected(fmt::format("{} listener on {} failed: {}", name, impl->address_text, ec.message()));
      if (out_of_resources(ec))
        spdlog::warn("{}: accept on {} failed ({}); retrying in {} ms", name, impl->address_text, ec.message(),
                     backoff.count());
      pause.expires_after(backoff);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(10);
    if (const auto cap = impl->shared->options.max_connections; cap != 0 && impl->shared->connections.load() >= cap) {
      spdlog::debug("{}: closing a new connection: {} are served already", name, cap);
      boost::system::error_code close_ec;
      sock.close(close_ec);
      continue;
    }
    auto exec = sock.get_executor();
    asio::co_spawn(exec, serve_connection(impl->shared, impl->tls, std::move(sock), count_connection(impl->shared)),
                   asio::detached);
  }
}
}  // namespace

Task<std::expected<void, std::string>> Server::run() {
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->strand, accept_loop(impl), asio::use_awaitable);
}

void Server::stop() {
  auto impl = impl_;
  if (impl->stopped.exchange(true)) return;
  asio::post(impl->strand, [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  std::unordered_map<std::uint64_t, std::function<void()>> aborters;
  {
    std::lock_guard lock(impl->shared->mutex);
    impl->shared->stopping = true;
    aborters.swap(impl->shared->aborters);
  }
  for (auto& [id, abort] : aborters) abort();
}

}  // namespace pelorin::http
