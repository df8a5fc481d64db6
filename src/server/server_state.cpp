#include "server/server_state.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "archive/proxy_state.hpp"
#include "channel/stats.hpp"
#include "channel/stream_handle.hpp"
#include "config/paths.hpp"
#include "config/settings_store.hpp"
#include "runtime/blocking.hpp"
#include "server/process_exit.hpp"
#include "server/system_token.hpp"
#include "stats/state.hpp"

namespace pelorin::server {

namespace {

using namespace std::chrono_literals;

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Total and available memory in bytes from /proc/meminfo.
std::pair<std::uint64_t, std::uint64_t> read_memory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t value = 0;
  std::string unit;
  std::uint64_t total = 0, available = 0;
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemTotal:") total = value * 1024;
    if (key == "MemAvailable:") available = value * 1024;
  }
  return {total, available};
}

// Received and transmitted bytes summed over all interfaces.
std::pair<std::uint64_t, std::uint64_t> read_network_totals() {
  std::ifstream in("/proc/net/dev");
  std::string line;
  std::uint64_t rx = 0, tx = 0;
  for (int i = 0; i < 2 && std::getline(in, line); ++i) {}
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t v[16] = {};
    for (auto& x : v) fields >> x;
    rx += v[0];
    tx += v[8];
  }
  return {rx, tx};
}

struct FirstSample {
  LoadSample load;
  std::uint64_t received = 0;
  std::uint64_t transmitted = 0;
};

FirstSample take_first_sample() {
  FirstSample s;
  auto [total, available] = read_memory();
  s.load.total_memory = total;
  s.load.used_memory = total > available ? total - available : 0;
  s.load.memory_usage_percent =
      total == 0 ? 0.0f : static_cast<float>(static_cast<double>(s.load.used_memory) / static_cast<double>(total) * 100.0);
  s.load.cpu_usage = 0.0f;
  auto [rx, tx] = read_network_totals();
  s.received = rx;
  s.transmitted = tx;
  return s;
}

http::Client build_client(runtime::Executor ex, http::ClientOptions options) {
  auto client = http::Client::create(ex, std::move(options));
  if (client) return std::move(*client);
  auto fallback = http::Client::create(ex, {});
  if (fallback) return std::move(*fallback);
  std::fprintf(stderr, "Client::new() %s\n", fmt::format("{}", fallback.error()).c_str());
  exit_process(1);
}

}  // namespace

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

HttpClients make_http_clients(runtime::Executor ex, const config::Settings& settings) {
  return HttpClients{
      build_client(ex, client_options(ClientRole::source, settings)),
      build_client(ex, client_options(ClientRole::api, settings)),
      build_client(ex, client_options(ClientRole::internal, settings)),
  };
}

runtime::Task<ServerState> create_server_state(db::Database db) {
  return create_server_state(std::move(db), config::config_paths().data_dir);
}

runtime::Task<ServerState> create_server_state(db::Database db, std::filesystem::path data_dir) {
  auto ex = co_await boost::asio::this_coro::executor;
  ServerState s;
  s.db = std::make_shared<db::Database>(db);
  s.pool = db.pool;

  auto broadcast = std::make_shared<runtime::Broadcast<channel::StatsMessage>>(100);
  s.stats_rx = std::make_shared<MutexLocked<runtime::BroadcastReceiver<channel::StatsMessage>>>();
  s.stats_rx->value = broadcast->subscribe();
  s.stats_tx = broadcast;

  auto sample_job = [] { return take_first_sample(); };
  FirstSample first = co_await runtime::spawn_blocking(std::move(sample_job));

  auto construction = std::chrono::system_clock::now();
  config::SettingsPtr settings = config::get_settings();
  s.settings = settings;

  // The secret only matters when the token is derived.
  std::string secret;
  if (!token_from_settings(*settings)) {
    auto secret_path = data_dir / std::string(kSystemSecretFile);
    auto secret_job = [secret_path] { return load_or_create_secret(secret_path); };
    auto loaded = co_await runtime::spawn_blocking(std::move(secret_job));
    if (loaded) {
      secret = std::move(*loaded);
    } else if (loaded.error().kind == SecretError::Kind::damaged) {
      // Replacing it would change the system token without a trace: the operator decides.
      const auto text = fmt::format(
          "System token secret {}; refusing to start. Restore the file, or remove it to have a new one made "
          "(the system token then changes)",
          loaded.error().message);
      spdlog::error("{}", text);
      std::fputs((text + "\n").c_str(), stderr);
      exit_process(1);
    } else {
      spdlog::warn("System token secret unavailable ({}); using a secret for this run only",
                   loaded.error().message);
      secret.assign(kSystemSecretSize, '\0');
      // The token then changes with every restart, but stays unguessable.
      std::random_device rd;
      for (auto& c : secret) c = static_cast<char>(rd());
    }
  }
  auto token = system_token(*settings, secret);

  s.http_clients = std::make_shared<HttpClients>(make_http_clients(ex, *settings));

  s.streams = std::make_shared<StreamMap>();
  s.stream_cache = std::make_shared<RwLocked<std::map<std::string, std::shared_ptr<channel::StreamCacheEntry>>>>();

  s.stats = std::make_shared<stats::StatsState>();
  s.load_sample = std::make_shared<RwLocked<LoadSample>>();
  s.load_sample->value = first.load;
  s.load_sample->value.sampled_at_ms = unix_ms(std::chrono::system_clock::now());
  s.start_time = std::chrono::system_clock::now();
  {
    auto guard = co_await s.stats->network_rate_state->lock.lock();
    s.stats->network_rate_state->value.last_received = first.received;
    s.stats->network_rate_state->value.last_transmitted = first.transmitted;
    s.stats->network_rate_state->value.last_sample_ms = unix_ms(construction);
  }
  s.stream_assignments = std::make_shared<RwLocked<std::map<std::string, std::shared_ptr<db::StreamAssignment>>>>();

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
  s.started_at = std::make_shared<std::atomic<std::int64_t>>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  s.system_token = std::make_shared<const std::string>(std::move(token));

  co_await db::log_system(db, "INFO", "Server state initialized");

  auto shared = std::make_shared<const ServerState>(s);
  spdlog::info("Starting stats collection system with separate tasks");
  runtime::spawn_detached(ex, stats::stats_collection_task(shared), "stats_collection_task");
  runtime::spawn_detached(ex, stats::stats_db_save_task(shared), "stats_db_save_task");
  runtime::spawn_detached(ex, stats::stats_status_task(shared), "stats_status_task");
  co_return s;
}

}  // namespace pelorin::server
