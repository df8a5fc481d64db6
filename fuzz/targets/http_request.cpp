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
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>

#include "admin/auth.hpp"
#include "admin/routes.hpp"
#include "admin/web_assets.hpp"
#include "archive/layout.hpp"
#include "channel/stream_handle.hpp"
#include "common.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "config/settings_store.hpp"
#include "config/stream_config.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "runtime/runtime.hpp"
#include "server/server_state.hpp"
#include "server/startup.hpp"
#include "tls/challenge_route.hpp"
#include "viewer/routes.hpp"

using namespace pelorin;
namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;

namespace {

constexpr admin::WebAsset kPanel[] = {
    {"assets/app.js", "console.log(1)"},
    {"favicon.ico", "\x00\x01"},
    {"index.html", "<!doctype html><title>panel</title>"},
};

struct Server {
  runtime::Runtime rt{2};
  fs::path dir;
  std::shared_ptr<const server::ServerState> state;
  admin::ApiContext ctx;
  http::Service admin_tree;
  http::Service viewer_tree;
  std::string session;
};

config::StreamConfig channel(const std::string& name, bool archive) {
  config::StreamConfig c;
  c.name = name;
  c.title = "Channel " + name;
  c.source_urls = {"hls://127.0.0.1:9/live/index.m3u8?token=up"};
  c.is_active = true;
  c.status = "always_active";
  c.enable_archive = archive;
  return c;
}

Server& the_server() {
  static Server* s = [] {
    auto* srv = new Server;
    srv->dir = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
               ("pelorin-fuzz-http-" + std::to_string(::getpid()));
    fs::remove_all(srv->dir);
    // The runtime stops before the process's own objects go.
    std::atexit([] {
      Server& s = the_server();
      s.rt.stop();
      s.rt.join();
      std::error_code ec;
      fs::remove_all(s.dir, ec);
    });
    const config::PathRoots roots{srv->dir / "etc", srv->dir / "data", srv->dir / "tools"};
    FUZZ_CHECK(config::set_process_roots(roots));
    const auto& paths = config::config_paths();

    config::Settings settings;
    settings.address = "127.0.0.1";
    settings.admin_port = 8088;
    settings.stream_port = 8080;
    settings.stream_port_ssl = 8443;
    settings.log_level = config::default_log_level();
    settings.cluster_mode = config::default_cluster_mode();
    settings.admin_path = "/panel/";
    settings.admin_username = "admin";
    settings.admin_password = "secret-pass";
    // Nothing listens there: a viewer's token is refused at once, on this machine only.
    settings.token_api_url = "http://127.0.0.1:9/validate";
    settings.archive_path = {(srv->dir / "archive").string()};
    std::ofstream(paths.settings_file) << config::serialize_settings(settings);
    const std::vector<config::StreamConfig> channels{channel("news", true), channel("sport", false)};
    std::ofstream(paths.channels_file) << config::serialize_stream_configs(channels);
    if (auto valid = config::validate_settings(settings); !valid) {
      std::fprintf(stderr, "fuzz settings refused: %s\n", valid.error().c_str());
      std::abort();
    }
    config::update_settings(settings);

    srv->rt.start();
    auto db = srv->rt.block_on(db::init_db(paths.data_dir, srv->dir / ".env"));
    FUZZ_CHECK(db.has_value());
    auto state = std::make_shared<server::ServerState>(srv->rt.block_on(server::create_server_state(*db, paths.data_dir)));
    for (const auto& c : channels) {
      auto h = srv->rt.block_on(channel::StreamHandle::create(
          c, archive::ArchiveLayout{.archive_paths = settings.archive_path, .index_root = srv->dir / "indexes"}));
      state->streams->insert(c.name, h);
    }
    srv->state = state;

    // The trees as the server's start builds them.
    srv->ctx = admin::server_api_context(srv->state);
    auto admin_api = admin::admin_api_routes(server::admin_cors_policy(), srv->ctx);
    const std::string admin_path = admin::admin_path_segment(config::get_settings()->admin_path);
    const admin::WebAssets panel(kPanel);
    auto admin_ui = admin::admin_ui_routes(srv->ctx, admin_path, panel, server::admin_cors_policy());
    auto root_files = admin::root_static_route(panel, false);
    auto acme = tls::acme_challenge_route([] { return config::get_settings(); }, srv->dir / "webroot");
    srv->viewer_tree = viewer::viewer_server_filter(acme, srv->state);
    srv->admin_tree = admin::admin_service(http::first_of({acme, admin_api, admin_ui, root_files}));
    srv->session = srv->ctx.sessions->create(*config::get_settings());
    return srv;
  }();
  return *s;
}

// What a request may do with a session: read.
bool only_reads(const http::Request& req) {
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return true;
  if (req.method != "POST") return false;
  const std::string_view p = req.path;
  return p.starts_with("/api/system/logs") || p.starts_with("/api/streams/logs/") ||
         p.starts_with("/api/session/logs/") || p.starts_with("/api/cluster/logs") ||
         p.starts_with("/api/system_stats_history");
}

std::string with_session(std::string value, const std::string& id) {
  for (std::size_t at = value.find("SESSION"); at != std::string::npos; at = value.find("SESSION", at + id.size()))
    value.replace(at, 7, id);
  return value;
}

}  // namespace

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
