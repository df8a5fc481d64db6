#include "http/fuzz_feed.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <string_view>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include "http/server_detail.hpp"
#include "runtime/runtime.hpp"

namespace pelorin::http {

namespace {

namespace asio = boost::asio;
using detail::ConnInfo;
using detail::ConnSlot;
using detail::PlainStream;
using detail::ServerShared;

constexpr std::string_view feed_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// What the peer keeps of the replies; the rest is read and dropped.
constexpr std::size_t feed_kept_reply = 1 << 20;

using FeedPeer = asio::local::stream_protocol::socket;

// Counts the connection in its server's table until its last holder lets go, as the
// accept loop's lease does.
struct FeedLease {
  FeedLease(std::shared_ptr<ServerShared> s, std::shared_ptr<ConnSlot> c) : shared(std::move(s)), slot(std::move(c)) {
    ++shared->connections;
  }
  ~FeedLease() {
    shared->leave(*slot);
    --shared->connections;
  }
  FeedLease(const FeedLease&) = delete;
  FeedLease& operator=(const FeedLease&) = delete;
  std::shared_ptr<ServerShared> shared;
  std::shared_ptr<ConnSlot> slot;
};

Task<void> feed_serve(ConnInfo info, PlainStream stream, std::string initial, bool h2) {
  const std::string name = info.shared->options.name;
  try {
    if (h2)
      co_await detail::serve_h2(std::move(info), std::move(stream), std::move(initial));
    else
      co_await detail::serve_h1(std::move(info), std::move(stream), std::move(initial));
  } catch (const std::exception& e) {
    spdlog::debug("{}: fed connection ended: {}", name, e.what());
  }
}

Task<void> feed_send(FeedPeer& peer, std::string bytes, std::size_t piece) {
  if (piece == 0) piece = bytes.size();
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    auto [ec, written] =
        co_await asio::async_write(peer, asio::buffer(bytes.data() + at, n), asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // the server closed first
  }
  boost::system::error_code ignored;
  peer.shutdown(FeedPeer::shutdown_send, ignored);
}

Task<void> feed_receive(FeedPeer& peer, std::string& out) {
  std::string buf(16 * 1024, '\0');
  for (;;) {
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (out.size() < feed_kept_reply) out.append(buf.data(), std::min(n, feed_kept_reply - out.size()));
  }
}

}  // namespace

FeedServer::FeedServer(Service service, ServerOptions options) : shared_(std::make_shared<ServerShared>()) {
  shared_->service = std::move(service);
  shared_->options = std::move(options);
}

FeedServer::~FeedServer() = default;

std::size_t FeedServer::connections() const { return shared_->connections.load(); }

std::size_t FeedServer::body_held() const { return shared_->body_held(); }

Task<std::string> FeedServer::connection(std::string bytes, PeerAddress peer, std::size_t piece) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::system_error(errno, std::generic_category(), "socketpair");
  auto conn_ex = runtime::connection_executor(ex);
  // The server's side is read and written as its TCP sockets are; nothing here asks
  // it for TCP options or addresses (the peer comes with ConnInfo).
  PlainStream server_side(conn_ex);
  FeedPeer client(ex);
  boost::system::error_code ec;
  server_side.assign(boost::asio::ip::tcp::v4(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw boost::system::system_error(ec, "assign");
  }
  client.assign(asio::local::stream_protocol(), fds[1], ec);
  if (ec) {
    ::close(fds[1]);
    throw boost::system::system_error(ec, "assign");
  }

  const auto ip = detail::peer_ip(peer);
  const auto& o = shared_->options;
  if (o.admit_peer && !o.admit_peer(ip)) co_return std::string();  // closed at accept
  auto slot = shared_->admit(detail::party_key(ip), o.known_party && o.known_party(ip));
  if (!slot) co_return std::string();  // no room: closed as soon as accepted
  ConnInfo info;
  info.shared = shared_;
  info.slot = slot;
  info.peer = peer;
  info.lease = std::make_shared<FeedLease>(shared_, slot);
  // The plain listener's choice: HTTP/2 when the connection opens with its preface,
  // which the sniff has read by then.
  const bool h2 = bytes.starts_with(feed_preface);
  std::string initial;
  if (h2) {
    initial.assign(feed_preface);
    bytes.erase(0, feed_preface.size());
  }
  std::string out;
  co_await (asio::co_spawn(conn_ex, feed_serve(std::move(info), std::move(server_side), std::move(initial), h2),
                           asio::use_awaitable) &&
            feed_send(client, std::move(bytes), piece) && feed_receive(client, out));
  co_return out;
}

}  // namespace pelorin::http
