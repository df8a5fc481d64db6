/*
 * Assembles the shared server state and the outgoing HTTP clients it carries. A first memory
 * reading and the secret file are handled through spawn_blocking, so the executor is not held up.
 * The secret has to be settled before the system token and the key for issued tokens are computed
 * from it. The three statistics tasks start last, since they receive a const copy of the filled
 * state; that copy and the returned one share the objects behind their shared pointers.
 */
#include "server/server_state.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "archive/proxy_state.hpp"
#include "channel/stats.hpp"
#include "channel/stream_handle.hpp"
#include "config/paths.hpp"
#include "config/settings_store.hpp"
#include "db/cluster.hpp"
#include "runtime/blocking.hpp"
#include "server/process_exit.hpp"
#include "server/system_token.hpp"
#include "stats/host.hpp"
#include "stats/state.hpp"

namespace pelorin::server {

namespace {

using namespace std::chrono_literals;

// Drops the part below a millisecond: 1.9996 s after the epoch gives 1999.
std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// With a total of 8000 and 6000 available, 2000 is used, which makes 25 percent. No CPU figure is
// measured here, so it starts at zero, and the sampling time is left for create_server_state to
// fill in.
LoadSample take_first_sample() {
  LoadSample s;
  auto memory = stats::read_memory("/");
  s.total_memory = memory.total;
  // Stays at zero when available reaches or exceeds the total, instead of a negative or wrapped
  // difference.
  s.used_memory = memory.total > memory.available ? memory.total - memory.available : 0;
  // A total of zero would otherwise divide zero by zero and store NaN.
  s.memory_usage_percent =
      memory.total == 0 ? 0.0f
                        : static_cast<float>(static_cast<double>(s.used_memory) / static_cast<double>(memory.total) * 100.0);
  s.cpu_usage = 0.0f;
  return s;
}

// A client from the second attempt carries none of its role's values, neither the time limits nor
// the User-Agent. No return follows the last call because exit_process does not come back.
http::Client build_client(runtime::Executor ex, http::ClientOptions options) {
  auto client = http::Client::create(ex, std::move(options));
  if (client) return std::move(*client);
  auto fallback = http::Client::create(ex, {});
  if (fallback) return std::move(*fallback);
  std::fprintf(stderr, "Client::new() %s\n", fmt::format("{}", fallback.error()).c_str());
  exit_process(1);
}

}  // namespace

// Only the source and api roles take the User-Agent from the settings, with a fixed text when it
// is unset. Fields a case does not assign keep the defaults of ClientOptions, as the connect
// timeout does for archive_proxy.
http::ClientOptions client_options(ClientRole role, const config::Settings& settings) {
  http::ClientOptions o;
  switch (role) {
    case ClientRole::source:
      o.user_agent = settings.user_agent.value_or("Broadcast-server");
      o.connect_timeout = 10s;
      o.timeout = 30s;
      o.tcp_keepalive = 15s;
      o.idle_connection_timeout = 15s;
      o.max_idle_connections = 5;
      o.max_redirects = 10;
      break;
    case ClientRole::api:
      o.user_agent = settings.user_agent.value_or("pelorin api");
      o.connect_timeout = 5s;
      o.timeout = 10s;
      o.tcp_keepalive = 30s;
      o.idle_connection_timeout = 30s;
      o.max_idle_connections = 50;
      o.max_redirects = 10;
      break;
    case ClientRole::archive_proxy:
      // No User-Agent of its own; each request sets its own time limit.
      o.timeout = 10s;
      o.max_idle_connections = 20;
      o.max_redirects = 10;
      break;
    case ClientRole::internal:
      o.user_agent = "pelorin internal";
      o.connect_timeout = 3s;
      o.timeout = 5s;
      o.tcp_keepalive = 15s;
      o.idle_connection_timeout = 15s;
      o.max_idle_connections = 20;
      o.max_redirects = 5;
      break;
  }
  return o;
}

// The initialisers are positional and share one type, so two swapped lines would still compile and
// give a role the wrong limits.
HttpClients make_http_clients(runtime::Executor ex, const config::Settings& settings) {
  return HttpClients{
      build_client(ex, client_options(ClientRole::source, settings)),
      build_client(ex, client_options(ClientRole::api, settings)),
      build_client(ex, client_options(ClientRole::internal, settings)),
      build_client(ex, client_options(ClientRole::archive_proxy, settings)),
  };
}

runtime::Task<ServerState> create_server_state(db::Database db) {
  return create_server_state(std::move(db), config::config_paths().data_dir);
}

runtime::Task<ServerState> create_server_state(db::Database db, std::filesystem::path data_dir) {
  auto ex = co_await boost::asio::this_coro::executor;
  ServerState s;
  // Copied rather than moved, because db is still needed for the pool and for the system log row
  // near the end.
  s.db = std::make_shared<db::Database>(db);
  s.pool = db.pool;

  auto broadcast = std::make_shared<runtime::Broadcast<channel::StatsMessage>>(100);
  s.stats_rx = std::make_shared<MutexLocked<runtime::BroadcastReceiver<channel::StatsMessage>>>();
  // The state keeps a receiver of its own next to the sender; the mutex is there because copies of
  // the state share that one receiver.
  s.stats_rx->value = broadcast->subscribe();
  s.stats_tx = broadcast;

  auto sample_job = [] { return take_first_sample(); };
  LoadSample first = co_await runtime::spawn_blocking(std::move(sample_job));

  // Taken before the secret is loaded, so the time given to make_stats_state does not include that
  // wait.
  auto construction = std::chrono::system_clock::now();
  config::SettingsPtr settings = config::get_settings();
  s.settings = settings;

  // The secret keys the viewer tokens the server issues, and the system token when
  // that is derived: only then does a damaged secret stop the start.
  std::string secret;
  {
    // True when the settings hold no token, so that it has to come from the secret. With a token
    // in the settings, even a damaged secret only leads to the warning branch.
    const bool derived = !token_from_settings(*settings);
    auto secret_path = data_dir / std::string(kSystemSecretFile);
    auto secret_job = [secret_path] { return load_or_create_secret(secret_path); };
    auto loaded = co_await runtime::spawn_blocking(std::move(secret_job));
    if (loaded) {
      secret = std::move(*loaded);
    } else if (derived && loaded.error().kind == SecretError::Kind::damaged) {
      // Replacing it would change the system token without a trace: the operator decides.
      const auto text = fmt::format(
          "System token secret {}; refusing to start. Restore the file, or remove it to have a new one made "
          "(the system token then changes)",
          loaded.error().message);
      spdlog::error("{}", text);
      std::fputs((text + "\n").c_str(), stderr);
      exit_process(1);
    } else {
      // Reached by any load failure when the settings supply the token, and by failures other than
      // damage when it is derived.
      spdlog::warn("System token secret unavailable ({}); using a secret for this run only",
                   loaded.error().message);
      // Sets the length first, so that the loop below has kSystemSecretSize characters to
      // overwrite.
      secret.assign(kSystemSecretSize, '\0');
      // The token then changes with every restart, but stays unguessable.
      std::random_device rd;
      // One call for each byte; the cast keeps only the low eight bits of the result.
      for (auto& c : secret) c = static_cast<char>(rd());
    }
  }
  auto token = system_token(*settings, secret);
  s.issued_token_key = std::make_shared<const std::string>(issued_token_key(secret));

  s.http_clients = std::make_shared<HttpClients>(make_http_clients(ex, *settings));

  s.streams = std::make_shared<StreamMap>();
  s.stream_cache = std::make_shared<RwLocked<std::map<std::string, std::shared_ptr<channel::StreamCacheEntry>>>>();

  s.stats = co_await stats::make_stats_state("/", unix_ms(construction));
  s.load_sample = std::make_shared<RwLocked<LoadSample>>();
  s.load_sample->value = first;
  // The sample came without a time and gets it here, where it becomes part of the state.
  s.load_sample->value.sampled_at_ms = unix_ms(std::chrono::system_clock::now());
  s.start_time = std::chrono::system_clock::now();
  s.stream_assignments = std::make_shared<RwLocked<std::map<std::string, db::StreamAssignment>>>();
  s.known_nodes = std::make_shared<RwLocked<std::map<std::string, db::ClusterNode>>>();

  s.archive_proxy = std::make_shared<archive::ProxyState>();
  runtime::spawn_detached(ex, archive::proxy_periodic_cleanup(s.archive_proxy), "proxy_periodic_cleanup");

  s.shared_list = std::make_shared<RwLocked<std::vector<std::string>>>();
  s.shared_flag = std::make_shared<MutexLocked<bool>>();
  s.shared_flag->value = true;
  s.total_incoming_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.total_outgoing_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.traffic = std::make_shared<RwLocked<TrafficStats>>();
  auto now = std::chrono::system_clock::now();
  s.traffic->value.session_start_time = now;
  s.traffic->value.last_updated = now;
  // Whole seconds since the epoch, unlike the sample time and the construction time, which are in
  // milliseconds.
  s.started_at = std::make_shared<std::atomic<std::int64_t>>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  s.system_token = std::make_shared<const std::string>(std::move(token));

  co_await db::log_system(db, "INFO", "Server state initialized");

  // A field assigned to s after this copy would not reach the tasks. Counters, maps and locks sit
  // behind shared pointers, so a change made through one copy is seen through the other.
  auto shared = std::make_shared<const ServerState>(s);
  spdlog::info("Starting stats collection system with separate tasks");
  runtime::spawn_detached(ex, stats::stats_collection_task(shared), "stats_collection_task");
  runtime::spawn_detached(ex, stats::stats_db_save_task(shared), "stats_db_save_task");
  runtime::spawn_detached(ex, stats::stats_status_task(shared), "stats_status_task");
  co_return s;
}

}  // namespace pelorin::server
