// Raw bytes from the first one on, to the server's own HTTP/1.1 and HTTP/2 connection
// readers (head and framing checks, body admission and the counted body paths,
// chunked bodies; the HTTP/2 header, data and frame callbacks), with the options each
// port's listener runs with: the admin server's connection and body budgets, or the
// viewer listeners' body limit. Replies come from the route trees the server builds.
// The bytes are one connection that a peer writes in pieces and then half-closes.
//
// The first byte: bit 0 picks the admin port, bit 1 opens with the HTTP/2 preface,
// bits 2-3 the piece size (all at once, 1, 7 or 61 bytes), bits 4-5 one of four peer
// addresses. A "SESSION" in the bytes becomes a live admin session id; a request that
// changes something loses the headers that carry it before it reaches the routes, and
// logins are left out (a failed one waits by design).
//
// After each connection the server must let go of everything it counted for it.
#include <chrono>
#include <string>
#include <thread>

#include "common.hpp"
#include "http/fuzz_feed.hpp"
#include "server/listeners.hpp"
#include "server_fixture.hpp"

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

http::Task<http::Response> guarded_call(http::Service tree, std::string session, http::Request req) {
  if (req.method == "POST" && req.path.find("/api/auth") != std::string::npos)
    co_return http::Response::json(400, R"({"message":"logins are left out"})");
  if (!only_reads(req)) {
    http::HeaderMap kept;
    for (const auto& f : req.headers)
      if (f.value.find(session) == std::string::npos) kept.add(f.name, f.value);
    req.headers = std::move(kept);
  }
  co_return co_await tree(req);
}

struct Feeds {
  http::FeedServer admin;
  http::FeedServer viewer;
};

Feeds& the_feeds() {
  static Feeds* feeds = [] {
    Server& srv = the_server();
    http::Service admin = [tree = srv.admin_tree, session = srv.session](const http::Request& req) {
      return guarded_call(tree, session, req);
    };
    return new Feeds{
        http::FeedServer(admin, server::listener_options("Admin server", std::nullopt,
                                                         admin::admin_listener_limits(srv.ctx))),
        http::FeedServer(srv.viewer_tree, server::stream_listener_options("HTTP Stream server")),
    };
  }();
  return *feeds;
}

}  // namespace

// OpenSSL keeps per-thread state of the runtime's threads until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const bool admin_port = flags & 1, h2 = flags & 2;
  static constexpr std::size_t kPieces[] = {0, 1, 7, 61};
  const std::size_t piece = kPieces[(flags >> 2) & 3];
  const auto peer = http::PeerAddress{boost::asio::ip::address_v4(0x0A000001u + ((flags >> 4) & 3)), 40000};

  Server& srv = the_server();
  Feeds& feeds = the_feeds();
  std::string bytes = h2 ? std::string(kPreface) : std::string();
  bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
  for (std::size_t at = bytes.find("SESSION"); at != std::string::npos; at = bytes.find("SESSION", at + 1))
    bytes.replace(at, 7, srv.session);

  http::FeedServer& feed = admin_port ? feeds.admin : feeds.viewer;
  const bool h1 = !bytes.starts_with(kPreface);
  const std::string reply = srv.rt.block_on(feed.connection(std::move(bytes), peer, piece));
  // HTTP/1.1 replies begin with a status line, whatever the request held.
  if (h1 && !reply.empty()) FUZZ_CHECK(reply.starts_with("HTTP/1."));
  // What the connection held comes back once its last holder has let go (a handler
  // cancelled with the connection may end a moment after it).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (feed.connections() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  FUZZ_CHECK(feed.connections() == 0);
  FUZZ_CHECK(feed.body_held() == 0);
  return 0;
}
