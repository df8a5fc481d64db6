/*
 * Brings the service up in one fixed sequence and then waits for its servers to end. Logger and
 * database come first, then the shared state that later tasks receive, then routes, the admin
 * server, the channels and the viewer listeners. The outcomes of three servers meet in one result
 * channel, and the first failure there ends the process with status 1. A signal takes another way:
 * stop_on_signal stores its number and raises the stop flag, the servers return, and startup keeps
 * the live windows and closes the database before it returns.
 */
#include "server/startup.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

extern "C" {
#include <libavdevice/avdevice.h>
}

#include "admin/routes.hpp"
#include "channel/kept_segments.hpp"
#include "channel/runner.hpp"
#include "cluster/cluster_manager.hpp"
#include "cluster/node_address.hpp"
#include "config/file_io.hpp"
#include "config/paths.hpp"
#include "config/settings_store.hpp"
#include "db/cleanup.hpp"
#include "db/database.hpp"
#include "notify/notification_worker.hpp"
#include "notify/session_start.hpp"
#include "runtime/blocking.hpp"
#include "runtime/channel.hpp"
#include "runtime/signals.hpp"
#include "runtime/watch.hpp"
#include "server/channel_start.hpp"
#include "server/cluster_startup.hpp"
#include "server/listeners.hpp"
#include "server/logger.hpp"
#include "server/process_exit.hpp"
#include "server/server_state.hpp"
#include "tls/challenge_route.hpp"
#include "tls/environment.hpp"
#include "tls/letsencrypt.hpp"
#include "viewer/dash_manifest.hpp"
#include "viewer/routes.hpp"
#include "viewer/session_tasks.hpp"

namespace pelorin::server {

namespace {

constexpr const char* kUsage = "Usage: pelorin [--version | --help]";

using namespace std::chrono_literals;
using IpAddress = boost::asio::ip::address;

// Has three outcomes: ip set on success, error set when the lookup failed, and both empty when the
// lookup worked but gave no usable address. startup handles the three separately.
struct Resolved {
  std::optional<IpAddress> ip;
  std::string error;  // set when the lookup failed
};

Resolved resolve_address(const std::string& host) {
  Resolved r;
  addrinfo hints{};
  // Both address families are welcome. Fixing the socket type keeps the list from repeating an
  // address once for each type. The service "0" is only a filler, as the port is never read from
  // the result.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), "0", &hints, &list);
  // Leaves before freeaddrinfo, since a failed lookup has produced no list to free.
  if (rc != 0) {
    r.error = ::gai_strerror(rc);
    return r;
  }
  // Stops as soon as an address is found. An entry of another family leaves raw null and is passed
  // over, and one that cannot be converted lets the loop go on to the next.
  for (auto* ai = list; ai && !r.ip; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (ai->ai_family == AF_INET) raw = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    if (ai->ai_family == AF_INET6) raw = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (raw && ::inet_ntop(ai->ai_family, raw, text, sizeof text)) {
      boost::system::error_code ec;
      auto ip = boost::asio::ip::make_address(text, ec);
      if (!ec) r.ip = ip;
    }
  }
  ::freeaddrinfo(list);
  return r;
}

// Follows symbolic links, so a link whose target is gone counts as absent. So does a path inside a
// folder this process may not search.
bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// readable says no more than that stat succeeded; when it did not, the other two fields keep their
// false and mean nothing.
struct DataDirCheck {
  bool readable = false;
  bool is_dir = false;
  bool writable_bits = false;
};

DataDirCheck check_data_dir() {
  DataDirCheck c;
  struct stat st {};
  if (::stat("data", &st) != 0) return c;
  c.readable = true;
  c.is_dir = S_ISDIR(st.st_mode);
  // True when owner, group or others have a write bit: mode 0755 leaves 0200 and gives true, 0555
  // leaves 0 and gives false. It does not tell whether this process itself may write.
  c.writable_bits = (st.st_mode & 0222) != 0;
  return c;
}

// Logs a line and queues the system log row of the same text.
runtime::Task<void> report(const db::Database& dbh, spdlog::level::level_enum level, std::string row_level,
                           std::string text) {
  // The text goes in as an argument, not as the format string, so braces inside an error message
  // are not read as placeholders. It has to be logged before the next line moves it away.
  spdlog::log(level, "{}", text);
  co_await db::log_system(dbh, std::move(row_level), std::move(text));
}

using ServerResult = std::expected<void, std::string>;
using ResultSender = runtime::Sender<ServerResult>;

// Owns the server task until it ends and passes its outcome on. The result of the send is dropped
// on purpose: startup stops receiving after the first failure, so a later outcome may find no
// reader.
runtime::Task<void> forward_result(ResultSender tx, runtime::Task<ServerResult> server) {
  auto result = co_await std::move(server);
  auto sent = co_await tx.send(std::move(result));
  (void)sent;
}

// Brings the ways a task can end down to one ServerResult. The outer test asks whether the task
// returned a value, the inner one whether that value is a success: a returned error "port in use"
// becomes "Admin server failed: port in use". startup calls this directly after its pause, and
// forward_admin calls it for the final wait.
runtime::Task<ServerResult> admin_outcome(runtime::TaskHandle<ServerResult> admin) {
  auto joined = co_await admin.join();
  // Starts out as success, so the branch for a server that returned without an error has nothing
  // to assign.
  ServerResult result;
  if (joined.status == runtime::JoinStatus::returned && joined.value) {
    if (!*joined.value) result = std::unexpected(fmt::format("Admin server failed: {}", joined.value->error()));
  } else if (joined.status == runtime::JoinStatus::cancelled) {
    result = std::unexpected(std::string("Admin server failed: task was cancelled"));
  } else {
    result = std::unexpected(fmt::format("Admin server failed: {}", joined.error));
  }
  co_return result;
}

runtime::Task<void> forward_admin(ResultSender tx, runtime::TaskHandle<ServerResult> admin) {
  ServerResult result = co_await admin_outcome(std::move(admin));
  auto sent = co_await tx.send(std::move(result));
  (void)sent;
}

// The failure line with its hints; the process ends with status 1.
runtime::Task<void> fail_startup(const db::Database& dbh, std::string failure) {
  spdlog::error("Server startup failed: {}", failure);
  co_await db::log_system(dbh, "ERROR", fmt::format("Server startup failed: {}", failure));
  spdlog::error("Common solutions:");
  spdlog::error("1. Stop conflicting services: sudo systemctl stop nginx apache2");
  spdlog::error("2. Check if pelorin is already running: sudo systemctl status pelorin");
  spdlog::error("3. Kill existing process: sudo pkill pelorin");
  spdlog::error("4. Check port configuration in settings.json");
  // The row above is only queued, and exit_process leaves without running destructors, so the
  // database is closed first to let the row be written. As the process ends here, a caller never
  // continues past its co_await.
  co_await db::close_db(dbh);
  exit_process(1);
}

// Reports in three parts: the arrangement as a whole, then the admin port, then the stream port.
// It changes nothing. With Let's Encrypt on, admin_port 8088 and stream_port 80, it names the
// stream server as the way for challenges, then reports the admin server as disabled and the
// stream server as enabled.
runtime::Task<void> letsencrypt_report(const db::Database& dbh, const config::Settings& s) {
  const bool le = s.letsencrypt_status;
  const bool admin80 = s.admin_port == 80;
  const bool stream80 = s.stream_port == 80;
  // The case of both ports has to be tested first, because the two single-port tests below would
  // match it as well.
  if (le && admin80 && stream80) {
    spdlog::warn("⚠️  CONFLICT: Both admin_port and stream_port are set to 80 + Let's Encrypt enabled!");
    spdlog::warn("   This will cause port binding conflicts.");
    spdlog::warn("   Only the first server to bind will succeed.");
    spdlog::warn("   Recommendation: Use different ports (e.g., admin_port=8088, stream_port=80)");
    co_await db::log_system(dbh, "WARN", "CRITICAL: Both ports on 80 + Let's Encrypt enabled - port conflict expected");
  } else if (le && admin80) {
    spdlog::info("✅ Let's Encrypt ACME challenge via ADMIN server on port 80");
    co_await db::log_system(dbh, "INFO", "ACME challenge via admin server");
  } else if (le && stream80) {
    spdlog::info("✅ Let's Encrypt ACME challenge via STREAM server on port 80");
    co_await db::log_system(dbh, "INFO", "ACME challenge via stream server");
  } else if (le) {
    spdlog::error("🚫 Let's Encrypt enabled but NO server on port 80!");
    spdlog::error("   ACME challenges will FAIL - domain validation impossible");
    co_await db::log_system(dbh, "ERROR", "Let's Encrypt enabled but no port 80 server - ACME will fail");
  } else {
    spdlog::info("ℹ️  Let's Encrypt disabled - no ACME challenges will be processed");
    if (admin80 || stream80) spdlog::info("   Port 80 available but unused for ACME (letsencrypt_status=false)");
    co_await db::log_system(dbh, "INFO", "Let's Encrypt disabled - no ACME processing");
  }

  if (!admin80) {
    spdlog::info("ℹ️  Admin server on port {} - ACME challenge DISABLED", s.admin_port);
    co_await db::log_system(dbh, "INFO", fmt::format("Admin server on port {} - ACME challenge disabled", s.admin_port));
  } else if (le) {
    spdlog::info("🔒 Admin server on port 80 + Let's Encrypt enabled - ACME challenge ENABLED");
    co_await db::log_system(dbh, "INFO", "Admin server on port 80 + Let's Encrypt enabled - ACME challenge enabled");
  } else {
    spdlog::info("ℹ️  Admin server on port 80 BUT Let's Encrypt disabled - ACME challenge DISABLED");
    co_await db::log_system(dbh, "INFO", "Admin server on port 80 but Let's Encrypt disabled - ACME challenge disabled");
  }

  if (!stream80) {
    spdlog::info("ℹ️  Stream server on port {} - ACME challenge DISABLED", s.stream_port);
    co_await db::log_system(dbh, "INFO",
                            fmt::format("Stream server on port {} - ACME challenge disabled", s.stream_port));
  } else if (le) {
    spdlog::info("🔒 Stream server on port 80 + Let's Encrypt enabled - ACME challenge ENABLED");
    co_await db::log_system(dbh, "INFO", "Stream server on port 80 + Let's Encrypt enabled - ACME challenge enabled");
  } else {
    spdlog::info("ℹ️  Stream server on port 80 BUT Let's Encrypt disabled - ACME challenge DISABLED");
    co_await db::log_system(dbh, "INFO",
                            "Stream server on port 80 but Let's Encrypt disabled - ACME challenge disabled");
  }
}

// The cluster line does not depend on certificates and therefore stands before the early return.
// What follows is printed only with Let's Encrypt enabled.
runtime::Task<void> closing_summary(const db::Database& dbh, const config::Settings& s) {
  if (s.cluster_enabled_master) {
    co_await report(dbh, spdlog::level::info, "INFO",
                    fmt::format("Cluster enabled: mode={}, id={}", s.cluster_mode, s.cluster_id));
  }
  if (!s.letsencrypt_status) co_return;
  const bool admin80 = s.admin_port == 80;
  const bool stream80 = s.stream_port == 80;
  spdlog::info("🔒 ACME Challenge availability:");
  if (stream80) {
    spdlog::info("   • http://{}:{}/.well-known/acme-challenge/* ✓ Let's Encrypt will use this", s.address,
                 s.stream_port);
  } else {
    spdlog::warn("   • Stream server on port {} - ACME challenge DISABLED", s.stream_port);
  }
  if (admin80) {
    spdlog::info("   • http://{}:{}/.well-known/acme-challenge/* ✓ Let's Encrypt will use this", s.address,
                 s.admin_port);
  } else {
    spdlog::warn("   • Admin server on port {} - ACME challenge DISABLED", s.admin_port);
  }
  // Comes in addition to the two lines for the single ports, which have each been printed as
  // usable by then.
  if (admin80 && stream80) spdlog::warn("   ⚠️  CONFLICT: Both servers on port 80 - only one can bind!");
  if (!admin80 && !stream80) spdlog::error("   ✗ No server on port 80 - Let's Encrypt domain validation will FAIL");
}

// SIGTERM and SIGINT: the servers stop taking requests; the sequence, back at its
// wait for the servers, then lets the log writer drain and ends the process.
struct ShutdownRequest {
  // startup puts its own sender here. The receiving side goes to the admin server and to both
  // viewer listeners, so one send reaches them all.
  runtime::WatchSender<bool> stop_tx;
  // Zero means that no signal has come. startup reads it to tell a requested stop from servers
  // that ended by themselves.
  std::atomic<int> signal{0};
};

runtime::Task<void> stop_on_signal(std::shared_ptr<runtime::SignalWaiter> signals,
                                   std::shared_ptr<ShutdownRequest> shutdown) {
  const int number = co_await signals->wait();
  // The number is stored before the flag is raised. In the other order the servers could already
  // have ended while startup still read zero and took the stop for an ordinary completion.
  shutdown->signal.store(number);
  shutdown->stop_tx.send(true);
}

// How long the log writer may take to write what is queued when a signal ends the process.
constexpr auto kSignalDrain = std::chrono::milliseconds(5000);

// Fetches the settings anew on each call. It is passed to the clean-up task as a function, not as
// a value, so changed retention settings take effect without a restart.
db::Retention current_retention() {
  auto s = config::get_settings();
  return db::Retention{s->log_rotation_days, s->log_rotation_stats};
}

// A hang-up (a closed terminal, `kill -HUP`) leaves the service running: it has no
// reload of its own, settings.json is picked up when it changes and channels.json
// through the admin reload.
runtime::Task<void> ignore_hangups(std::shared_ptr<runtime::SignalWaiter> hangups) {
  for (;;) {
    const int number = co_await hangups->wait();
    spdlog::info("Received {}: ignored (the service has no reload; settings.json is re-read when it changes)",
                 runtime::signal_name(number));
  }
}

}  // namespace

// An empty result tells the caller to go on with the start; a number is the exit status to use, 0
// for an answered question and 2 for a usage error. Answers go to out and complaints to err.
std::optional<int> handle_arguments(int argc, const char* const* argv, const char* version, std::FILE* out,
                                    std::FILE* err) {
  // Also covers an argc of zero, where argv[1] must not be read.
  if (argc <= 1) return std::nullopt;
  const std::string_view first = argv[1];
  if (argc == 2 && first == "--version") {
    std::fprintf(out, "pelorin %s\n", version);
    return 0;
  }
  if (argc == 2 && first == "--help") {
    std::fprintf(out, "%s\nThe service reads /etc/pelorin/settings.json and /etc/pelorin/channels.json.\n", kUsage);
    return 0;
  }
  // Tells a known option with too many arguments from an unknown one. "--version x" has argc 3, so
  // it misses both exact tests above, is known here and is told that it takes no further
  // arguments.
  const bool known = first == "--version" || first == "--help";
  if (known) {
    std::fprintf(err, "pelorin: %s takes no further arguments\n", argv[1]);
  } else {
    std::fprintf(err, "pelorin: unknown argument '%s'\n", argv[1]);
  }
  std::fprintf(err, "%s\n", kUsage);
  return 2;
}

// Looks at the stream port alone: with Let's Encrypt on, admin_port 80 and stream_port 8080, the
// text still says disabled, since it describes the stream servers.
std::string acme_suffix(const config::Settings& settings) {
  return settings.letsencrypt_status && settings.stream_port == 80 ? "(includes ACME challenge support)"
                                                                   : "(ACME challenge disabled)";
}

http::CorsPolicy admin_cors_policy() {
  return http::CorsPolicy{{"GET", "PUT", "DELETE", "POST"}, {"Content-Type", "Cookie"}, std::nullopt};
}

http::CorsPolicy viewer_cors_policy() { return viewer::viewer_cors_policy(); }

// The socket the manager handed over for `port`, and the way back to its store.
Handover handover(InheritedListeners& inherited, std::uint16_t port, const IpAddress& ip) {
  // The socket is looked up by port and by the address in text form, so this can be called only
  // after the bind address has been resolved.
  return {inherited.take(port, ip.to_string()), inherited.keeper()};
}

// Locals live in the coroutine frame across the waits, and two of them are references: dbh points
// into state and s into the settings snapshot. Both owners have to stay in place until the end.
// The function returns after a signal or once the servers have ended well; the failure paths leave
// through exit_process instead.
runtime::Task<void> startup(InheritedListeners inherited) {
  auto ex = co_await boost::asio::this_coro::executor;

  // 1-3: logger, banner, settings monitor.
  init_logger();
  // Set up early, because the default action for SIGHUP ends the process, but after the logger,
  // which the waiting task writes to.
  auto hangups = std::make_shared<runtime::SignalWaiter>(ex, std::initializer_list<int>{SIGHUP});
  runtime::spawn_detached(ex, ignore_hangups(hangups), "ignore hangups");
  const auto& paths = config::config_paths();
  config::print_configuration(paths);
  // A rewrite cut short (kill -9 between writing and renaming) leaves its temporary
  // file behind; nothing else writes these names, so they are ours to remove.
  for (const std::string& file : {config::channels_file(), config::settings_path()})
    if (auto removed = config::remove_rewrite_leftovers(file); removed > 0)
      spdlog::info("Removed {} leftover temporary file(s) of {}", removed, file);
  config::start_settings_monitor(ex);

  // 4: media libraries and database.
  avdevice_register_all();
  spdlog::debug("Attempting to initialize database");
  auto opened = co_await db::init_db(paths.data_dir);
  // A damaged data.db is kept aside and the server starts on a new one: the logs are
  // not worth a video service that restarts every 2 s and serves nobody.
  std::optional<std::string> damaged_line;
  // Any other kind of failure skips this block and ends the process below.
  if (!opened && db::is_damaged_database(opened.error())) {
    const std::string db_path = db::database_path(paths.data_dir);
    auto aside_job = [db_path] { return db::set_aside_damaged_database(db_path); };
    auto kept = co_await runtime::spawn_blocking(std::move(aside_job));
    if (kept) {
      // Built before opened is replaced, because it quotes the old error. The text is kept as well
      // as logged: its system log row can be written only once a new database is open.
      damaged_line = fmt::format(
          "The database file {} is damaged ({}): kept as {} (with its -wal and -shm); starting on a new, empty {}",
          db_path, opened.error(), *kept, db_path);
      spdlog::error("{}", *damaged_line);
      // If the new database fails too, opened now holds that second error and the block below ends
      // the process.
      opened = co_await db::init_db(paths.data_dir);
    } else {
      // opened keeps its error here, so the start stops below and no new database is begun while
      // the damaged file is still in place.
      spdlog::error("The database file {} is damaged ({}) and could not be kept aside: {}", db_path, opened.error(),
                    kept.error());
    }
  }
  if (!opened) {
    auto error = opened.error();
    spdlog::warn("Failed to initialize database: {}", error);
    auto check_job = [] { return check_data_dir(); };
    // Serves only the log lines that follow; the process ends whatever the check finds.
    DataDirCheck dir = co_await runtime::spawn_blocking(std::move(check_job));
    if (dir.readable) {
      spdlog::debug("Directory 'data' exists, is_dir: {}, readable: {}", dir.is_dir, dir.writable_bits);
    } else {
      spdlog::warn("Directory 'data' does not exist or is inaccessible");
    }
    std::fprintf(stderr, "Failed to initialize database: %s\n", fmt::format("{}", error).c_str());
    // Status 2 sets a database failure apart from a failed server, which ends with 1.
    exit_process(2);
  }
  spdlog::debug("Database initialized successfully");
  db::Database database = std::move(*opened);
  if (damaged_line) db::try_log_system(database, "ERROR", *damaged_line);

  // 5: shared state.
  ServerState built = co_await create_server_state(database);
  // The state is const from here on and shared with the tasks. What changes while the service runs
  // sits behind the pointers inside it.
  StatePtr state = std::make_shared<const ServerState>(std::move(built));
  const db::Database& dbh = *state->db;
  co_await db::log_system(dbh, "INFO", "Server state initialized");

  // From here a routine stop (systemctl stop, Ctrl+C) keeps the queued log records.
  auto [stop_tx, stop_rx] = runtime::make_watch(false);
  // Shared with the signal task, which writes the number; this coroutine reads it after the pause
  // in step 15 and again when the servers have ended.
  auto shutdown = std::make_shared<ShutdownRequest>();
  shutdown->stop_tx = stop_tx;
  auto signals = std::make_shared<runtime::SignalWaiter>(ex, std::initializer_list<int>{SIGTERM, SIGINT});
  runtime::spawn_detached(ex, stop_on_signal(signals, shutdown), "stop on signal");

  // 6: notification workers.
  runtime::spawn_detached(ex, notify::start_api_notification_worker(state->http_clients->api_client, dbh.pool),
                          "start_api_notification_worker");
  runtime::spawn_detached(ex, notify::notify_session_updates(state->http_clients->api_client, dbh.pool),
                          "notify_session_updates");
  // Hands over a function, not a snapshot, so the queue can ask for the settings in force at the
  // time of each call.
  notify::SettingsSource notification_settings = [] { return config::get_settings(); };
  viewer::set_session_start_notifier(
      notify::SessionStartQueue::start(ex, std::move(notification_settings), notify::server_ip_cache()));
  co_await report(dbh, spdlog::level::info, "INFO", "API notification worker started");

  // 7: certificate settings.
  co_await tls::check_letsencrypt_config(tls::server_certificate_env(state));

  // 8: the snapshot for the decisions below.
  const config::SettingsPtr settings = config::get_settings();
  // The steps below decide by this one snapshot, so they agree with each other even if
  // settings.json changes during the start. Parts that have to follow later changes, such as the
  // challenge route and the retention, fetch the settings themselves.
  const config::Settings& s = *settings;

  // 9: cluster membership. Member names are resolved here, never by a request. The
  // cluster tasks start after step 17: a placement decision (or a purge of
  // assignments) taken before this node's channels are registered would see none.
  runtime::spawn_detached(ex, cluster::member_address_task(), "member_address_task");
  // Stays null when clustering is off and also when the manager could not be initialised. Either
  // way step 17 skips the cluster start and the server runs on without it.
  std::shared_ptr<cluster::ClusterManager> cluster_manager;
  if (!s.cluster_enabled) {
    co_await report(dbh, spdlog::level::info, "INFO", "Clustering disabled, running in standalone mode");
  } else {
    spdlog::info("🔗 Cluster mode enabled: {} (cluster_id: {})", s.cluster_mode, s.cluster_id);
    co_await db::log_system(dbh, "INFO",
                            fmt::format("Cluster mode enabled: {} (cluster_id: {})", s.cluster_mode, s.cluster_id));
    co_await report(dbh, spdlog::level::info, "INFO", "Cluster client handler initialized for redirects");
    auto manager = co_await init_cluster_manager(settings, state);
    if (manager) {
      co_await report(dbh, spdlog::level::info, "INFO", "Cluster manager initialized successfully");
      cluster_manager = std::move(*manager);
    } else {
      co_await report(dbh, spdlog::level::warn, "WARN", "Failed to initialize cluster manager");
    }
  }

  // 10: route trees.
  const admin::ApiContext api_ctx = admin::server_api_context(state);
  auto admin_api = admin::admin_api_routes(admin_cors_policy(), api_ctx);
  const std::string admin_path = admin_path_segment(config::get_settings()->admin_path);
  spdlog::info("Using admin path: /{}/", admin_path);
  const admin::WebAssets panel = admin::embedded_web_assets();
  auto admin_ui =
      admin::admin_ui_routes(api_ctx, admin_path, panel, admin_cors_policy());
  const bool port80 = s.stream_port == 80 || s.admin_port == 80;
  auto root_files = admin::root_static_route(panel, s.letsencrypt_status && port80);
  // The challenge route comes first on every server and reads the settings per request.
  auto acme = tls::acme_challenge_route([] { return config::get_settings(); }, tls::CertbotLayout{}.webroot);
  // This one tree serves the HTTP and the HTTPS viewer listener alike, so a route added to it
  // appears on both.
  http::Service viewer_tree = viewer::viewer_server_filter(acme, state);
  http::Service admin_tree = admin::admin_service(http::first_of({acme, admin_api, admin_ui, root_files}));

  // 11: port 80 and certificate management report.
  co_await letsencrypt_report(dbh, s);

  // 12: certificate files.
  CertificatePaths certs{paths.ssl_dir / "cert.pem", paths.ssl_dir / "key.pem"};
  // Needs both files; with only cert.pem present the service stays on plain HTTP. The contents are
  // not looked at here. This one answer sets the scheme of the admin server and decides whether
  // step 20 creates a real HTTPS listener.
  const bool have_certs = path_exists(certs.cert) && path_exists(certs.key);
  if (!have_certs) {
    spdlog::info("⚠️  SSL/TLS disabled - no certificates found");
    co_await db::log_system(dbh, "WARN", "SSL/TLS disabled - no certificates found");
  } else if (s.letsencrypt_status) {
    spdlog::info("🔒 SSL/TLS enabled with Let's Encrypt managed certificates");
    co_await db::log_system(dbh, "INFO", "SSL/TLS enabled with Let's Encrypt managed certificates");
  } else {
    spdlog::info("🔒 SSL/TLS enabled with manual certificates");
    co_await db::log_system(dbh, "INFO", "SSL/TLS enabled with manual certificates");
  }

  // 13: bind address.
  const std::string address = s.address;
  // A name lookup may wait on the network, hence the blocking pool. The job holds its own copy of
  // the address.
  auto resolve_job = [address] { return resolve_address(address); };
  Resolved resolved = co_await runtime::spawn_blocking(std::move(resolve_job));
  // Stays in force in both warning branches below, a failed lookup and an empty one. The service
  // then listens on the loopback address and is reachable from this machine only.
  IpAddress bind_ip = boost::asio::ip::make_address_v4("127.0.0.1");
  if (!resolved.error.empty()) {
    co_await report(dbh, spdlog::level::warn, "WARN",
                    fmt::format("Failed to resolve {}: {}. Using default IP 127.0.0.1", address, resolved.error));
  } else if (!resolved.ip) {
    co_await report(dbh, spdlog::level::warn, "WARN", fmt::format("No IP addresses resolved for {}", address));
  } else {
    bind_ip = *resolved.ip;
    co_await report(dbh, spdlog::level::info, "INFO",
                    fmt::format("Resolved address {} to IP: {}", address, bind_ip.to_string()));
  }

  // 14: admin server.
  std::optional<CertificatePaths> admin_tls;
  if (have_certs) admin_tls = certs;
  co_await report(dbh, spdlog::level::info, "INFO",
                  fmt::format("Admin server starting on {}://{}:{}/", have_certs ? "https" : "http", address,
                              s.admin_port));
  // Spawned with a handle instead of detached, because the outcome is needed twice: for the early
  // check after the pause and for the final wait in step 22.
  auto admin_handle = runtime::spawn(
      ex,
      serve(admin_tree, bind_ip, s.admin_port, admin_tls, "Admin server", stop_rx, std::nullopt,
            admin::admin_listener_limits(api_ctx), handover(inherited, s.admin_port, bind_ip)),
      "admin server");

  // 15: pause.
  co_await runtime::sleep_for(1s);
  // An admin server that has ended by now could not start (its port is taken by a
  // running instance, say): nothing more is started, so such a second process never
  // runs channels into the first one's archive.
  if (admin_handle.is_finished() && shutdown->signal.load() == 0) {
    // The test for a signal keeps a stop requested during the pause from being treated as a failed
    // start. Moving the handle away leaves it invalid, and step 22 relies on that to see that this
    // outcome has already been collected.
    ServerResult early = co_await admin_outcome(std::move(admin_handle));
    if (!early) co_await fail_startup(dbh, early.error());
  }

  // 16: token validation.
  if (!s.allow_no_token) {
    // One of two tasks runs: this one when viewers need a token, the cache clean-up when
    // allow_no_token is set. The choice is made once, at the start.
    runtime::spawn_detached(ex, viewer::token_validation_task(state), "token_validation_task");
    spdlog::debug("Started token validation task");
    co_await db::log_system(dbh, "INFO", "Token validation task started");
  } else {
    runtime::spawn_detached(ex, viewer::token_cache_cleanup_task(), "token_cache_cleanup_task");
  }

  // 17: channels.
  // A live window kept at a stop keeps the times and numbers DASH announced for it.
  channel::set_live_output_hooks(viewer::dash_kept_window_hooks());
  // Awaited, not spawned, so the load has finished before the cluster manager starts below. A
  // failed load is only reported; the listeners still start.
  auto loaded = co_await start_channels(state, config::channels_file(), settings);
  if (loaded) {
    co_await db::log_system(dbh, "INFO", "Streams loaded from file successfully");
  } else {
    co_await report(dbh, spdlog::level::warn, "WARN", fmt::format("Failed to load streams: {}", loaded.error()));
  }

  if (cluster_manager) {
    // Requires a load without error and an existing channels file. If the file is missing, an
    // empty channel list is no proof that the stored assignments are out of date, so they are
    // kept. The flag is set before the start, which takes the manager over.
    cluster_manager->definitions_loaded = loaded.has_value() && path_exists(config::channels_file());
    if (!cluster_manager->definitions_loaded)
      co_await report(dbh, spdlog::level::warn, "WARN",
                      "Channel definitions did not load: stored stream assignments are kept, none is purged");
    co_await cluster::start_cluster_manager(std::move(cluster_manager));
  }

  // 18: database clean-up.
  std::function<db::Retention()> retention = current_retention;
  runtime::spawn_detached(ex, db::db_cleanup_task(dbh, std::move(retention)), "db_cleanup_task");

  // 19: session and statistics tasks. The sender stays here so the channel never closes.
  auto [session_tx, session_rx] = runtime::make_channel<viewer::SessionUpdate>(viewer::SESSION_UPDATE_CAPACITY);
  runtime::spawn_detached(ex, viewer::session_cleanup_task(state), "session_cleanup_task");
  co_await db::log_system(dbh, "INFO", "Session cleanup task started");
  runtime::spawn_detached(ex, viewer::session_update_task(state, std::move(session_rx)), "session_update_task");
  spdlog::debug("Started session update task");
  co_await db::log_system(dbh, "INFO", "Session update task started");
  runtime::spawn_detached(ex, channel::stats_loop(state), "stats_loop");
  co_await db::log_system(dbh, "INFO", "Stream cache update task started");

  // 20: viewer listeners.
  const std::string suffix = acme_suffix(s);
  co_await report(dbh, spdlog::level::info, "INFO",
                  fmt::format("HTTP Stream server starting on http://{}:{} {}", address, s.stream_port, suffix));
  // The task is created here but handed to spawn only in step 22. Its handover is evaluated at
  // once, which is why the inherited socket for this port is taken before close_left runs.
  runtime::Task<ServerResult> http_listener =
      run_http_stream_server(settings, viewer_tree, bind_ip, stop_rx, handover(inherited, s.stream_port, bind_ip));
  // Filled in both branches below, so step 22 can dereference it without a test.
  std::optional<runtime::Task<ServerResult>> https_listener;
  if (have_certs) {
    co_await report(dbh, spdlog::level::info, "INFO",
                    fmt::format("HTTPS Stream server starting on https://{}:{} {}", address, s.stream_port_ssl,
                                suffix));
    https_listener.emplace(
        run_https_stream_server(settings, viewer_tree, bind_ip, certs, stop_rx,
                                handover(inherited, s.stream_port_ssl, bind_ip)));
  } else {
    co_await report(dbh, spdlog::level::info, "INFO", "HTTPS Stream server skipped (no certificates found)");
    // Takes the place of the third server, which lets the final wait count to three with or
    // without certificates.
    https_listener.emplace(https_placeholder());
  }

  // Has to stay after the last handover call, as the admin, HTTP and HTTPS ports have claimed
  // their sockets by then. Without certificates the HTTPS port claims none, so a socket inherited
  // for it is still in the store at this point.
  inherited.close_left();

  // 21: summaries.
  co_await closing_summary(dbh, s);

  // 22: wait for the three servers; the first failure ends the process.
  auto [result_tx, result_rx] = runtime::make_channel<ServerResult>(3);
  // Still valid when the admin server was running after the pause, or when a signal made step 15
  // skip its check.
  if (admin_handle.valid()) {
    runtime::spawn_detached(ex, forward_admin(result_tx, std::move(admin_handle)), "admin server wait");
  } else {
    // Sent before anything receives, which works because the channel has room for three results,
    // one for each server.
    auto sent = co_await result_tx.send(ServerResult{});  // it ended with success above
    (void)sent;
  }
  // These handles are kept so that a failure elsewhere can abort the two listeners.
  auto http_handle = runtime::spawn(ex, forward_result(result_tx, std::move(http_listener)), "HTTP Stream server");
  auto https_handle =
      runtime::spawn(ex, forward_result(result_tx, std::move(*https_listener)), "HTTPS Stream server");
  std::optional<std::string> failure;
  // Collects up to three outcomes in the order they arrive. If the admin server ends well and the
  // HTTP server then fails, the second round sets failure and the loop ends without waiting for
  // HTTPS.
  for (int i = 0; i < 3 && !failure; ++i) {
    auto next = co_await result_rx.recv();
    if (!next) break;
    if (!*next) failure = next->error();
  }

  if (!failure) {
    // Servers that end without an error leave two cases, told apart by the stored number: a
    // requested stop, or an end of their own accord.
    if (const int number = shutdown->signal.load(); number != 0) {
      // Players refreshing across a restart find the window whole when it comes back.
      co_await channel::keep_live_windows(state);
      // Waits at most 5000 ms for the queued rows, while the ordinary completion below closes
      // without passing a limit. Rows still unwritten are counted afterwards and reported as lost.
      co_await db::close_db(dbh, kSignalDrain);
      // Read from the handle once the pool is closed: the count is final then.
      const std::uint64_t unwritten = db::unwritten_log_records(dbh);
      if (unwritten == 0) {
        spdlog::info("Received {}: stopped taking requests and wrote the queued log records; exiting",
                     runtime::signal_name(number));
      } else {
        spdlog::error("Received {}: stopped taking requests; {} queued log records were lost; exiting",
                      runtime::signal_name(number), unwritten);
      }
      co_return;
    }
    spdlog::info("All servers completed successfully");
    co_await db::close_db(dbh);
    co_return;
  }
  // Both viewer servers are stopped before the failure is reported. The admin handle has gone to
  // its waiting task, so that server ends with the process. A failure also takes precedence over a
  // signal: the status is then 1, whatever number was stored.
  http_handle.abort();
  https_handle.abort();
  co_await fail_startup(dbh, *failure);
}

}  // namespace pelorin::server
