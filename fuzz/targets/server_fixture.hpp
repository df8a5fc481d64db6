/*
 * Builds one process-wide server for request targets and offers two helpers that work on their
 * requests. the_server() writes settings and channels into a scratch folder, starts the runtime,
 * opens the database, fills the state and then composes the admin and viewer trees over that
 * state. The order matters: roots are set before paths are taken, settings are live before the
 * routes read them, and the runtime is up before anything is awaited on it. The session comes
 * last, and with_session puts its id into a request text.
 */
#pragma once
// The server the request targets serve: a real state with a SQLite database and two
// stopped channels in a scratch folder, and the route trees the server builds at start
// (challenge route, admin API with its session filter, admin panel, root files; the
// viewer pipeline with its route table). Made at the first input, once per process.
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

namespace {

constexpr admin::WebAsset kPanel[] = {
    {"assets/app.js", "console.log(1)"},
    {"favicon.ico", "\x00\x01"},
    {"index.html", "<!doctype html><title>panel</title>"},
};

// Allocated with new and not deleted, so its members' destructors do not run; the exit handler
// stops the runtime and removes the folder instead.
struct Server {
  runtime::Runtime rt{2};
  fs::path dir;
  std::shared_ptr<const server::ServerState> state;
  admin::ApiContext ctx;
  http::Service admin_tree;
  http::Service viewer_tree;
  std::string session;
};

// The two channels made with this differ in name, title and archive flag, so requests can meet a
// channel with an archive and one without.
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

// The function-local static runs the lambda on the first call only; later calls return the same
// object.
Server& the_server() {
  static Server* s = [] {
    auto* srv = new Server;
    srv->dir = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
               ("pelorin-fuzz-http-" + std::to_string(::getpid()));
    // A folder left by an earlier process with the same pid would otherwise bring its old database
    // and files into this run.
    fs::remove_all(srv->dir);
    // The runtime stops before the process's own objects go.
    std::atexit([] {
      // At exit the static is complete, so this call only returns it. The runtime is joined before
      // its files are deleted, and the error_code overload keeps a failed removal from throwing
      // during exit.
      Server& s = the_server();
      s.rt.stop();
      s.rt.join();
      std::error_code ec;
      fs::remove_all(s.dir, ec);
    });
    const config::PathRoots roots{srv->dir / "etc", srv->dir / "data", srv->dir / "tools"};
    // Set before config_paths() is called, so that the settings, channel and data files land below
    // the scratch folder.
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
    // Writing settings.json does not change the settings in memory, and the code below reads those
    // through get_settings().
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
    // The challenge route stands first in the list and the root files last, after the API and the
    // panel.
    srv->admin_tree = admin::admin_service(http::first_of({acme, admin_api, admin_ui, root_files}));
    // A session is bound to the username and password it was made under, so it is created from the
    // live settings that the session filter compares it with.
    srv->session = srv->ctx.sessions->create(*config::get_settings());
    return srv;
  }();
  return *s;
}

// What a request may do with a session: read.
bool only_reads(const http::Request& req) {
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return true;
  if (req.method != "POST") return false;
  // These are prefix tests: a POST to /api/streams/logs/news passes because it continues the
  // second prefix.
  const std::string_view p = req.path;
  return p.starts_with("/api/system/logs") || p.starts_with("/api/streams/logs/") ||
         p.starts_with("/api/session/logs/") || p.starts_with("/api/cluster/logs") ||
         p.starts_with("/api/system_stats_history");
}

// Replaces each SESSION with the id. The search goes on behind the inserted id, so an id holding
// that word is not replaced again: "sid=SESSION" with id "ab" becomes "sid=ab" and the next search
// starts at 6.
std::string with_session(std::string value, const std::string& id) {
  for (std::size_t at = value.find("SESSION"); at != std::string::npos; at = value.find("SESSION", at + id.size()))
    value.replace(at, 7, id);
  return value;
}

}  // namespace
