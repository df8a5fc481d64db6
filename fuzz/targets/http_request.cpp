// Whole requests to both ports, above the HTTP/1.1 and HTTP/2 framing: the bytes are
// one HTTP/1.1 request (read by Beast, which fuzzes its own parser), turned into the
// request record the way each listener does, and served by the route trees the
// server builds at start (challenge route, admin API with its session filter, admin
// panel, root files; the viewer pipeline with its route table), over a real state
// with a SQLite database and two stopped channels in a scratch folder. The first
// byte picks the port (1: admin), the listener (2: HTTP/2's header rules) and TLS (4).
//
// A "SESSION" in a header is replaced by a live admin session id for requests that
// only read; a changing request never carries one, so it stops at the session
// filter. Logins are left out: their body reader is fuzzed in json_records, and a
// login that fails waits by design.
#include <atomic>
#include <string>

#include <boost/beast/http.hpp>

#include "common.hpp"
#include "http/request.hpp"
#include "server_fixture.hpp"

namespace bhttp = boost::beast::http;

// OpenSSL keeps per-thread state of the runtime's threads until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const bool admin_port = flags & 1, h2 = flags & 2, secure = flags & 4;

  bhttp::request_parser<bhttp::string_body> parser;
  parser.eager(true);
  parser.body_limit(1 << 20);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data + 1, size - 1), ec);
  if (ec == bhttp::error::need_more && !parser.is_header_done()) return 0;
  if (ec && ec != bhttp::error::need_more) return 0;
  if (!parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;
  const auto& message = parser.get();

  Server& srv = the_server();
  // Each run from its own address, so nothing one run leaves per address weighs on the next.
  static std::atomic<std::uint32_t> run{0};
  const std::uint32_t n = run++;
  http::Request req;
  req.method = std::string(message.method_string());
  const std::string_view target = message.target();
  const auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  req.peer = http::PeerAddress{boost::asio::ip::address_v4(0x0A000000u | (n & 0xFFFFFFu)), 40000};
  req.secure = secure;
  req.http_version = h2 ? 20 : static_cast<int>(message.version());
  req.body = message.body();
  if (req.method == "POST" && (req.path.starts_with("/api/auth") || req.path.starts_with("//api/auth"))) return 0;
  const bool reads = only_reads(req);
  for (const auto& f : message) {
    std::string name(f.name_string());
    std::string value(f.value());
    if (reads) value = with_session(std::move(value), srv.session);
    if (!h2) {
      req.headers.add(std::move(name), std::move(value));
      continue;
    }
    // HTTP/2 names are lower case; split cookie fields are one header again.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "cookie" && req.headers.contains("cookie")) {
      std::string merged = std::string(*req.headers.get("cookie")) + "; " + value;
      req.headers.set("cookie", std::move(merged));
    } else {
      req.headers.add(std::move(name), std::move(value));
    }
  }

  const http::Service& service = admin_port ? srv.admin_tree : srv.viewer_tree;
  http::Response reply = srv.rt.block_on(service(req));
  FUZZ_CHECK(reply.status >= 100 && reply.status <= 599);
  // Nothing of the request may split the reply's header block.
  for (const auto& f : reply.headers) {
    FUZZ_CHECK(http::is_valid_header_name(f.name));
    FUZZ_CHECK(http::is_valid_header_value(f.value));
  }
  // A session is only ever handed out by a login, never echoed into a reply.
  if (const auto cookie = reply.headers.get("set-cookie"))
    FUZZ_CHECK(cookie->find(srv.session) == std::string_view::npos);
  return 0;
}
