/*
 * Pulls the master's assignment table over HTTP, swaps it whole into this node's cache and stamps
 * the arrival time on the manager. Failover reads that stamp through master_table_fresh to decide
 * whether to stand aside. A failed fetch touches neither cache nor stamp, so the old table stays
 * in use and merely ages. The loop makes one attempt per cycle while clustering is enabled.
 */
#include "cluster/assignment_sync.hpp"

#include <spdlog/spdlog.h>

#include "cluster/messages.hpp"
#include "cluster/node_address.hpp"
#include "cluster/node_load.hpp"
#include "http/client.hpp"

namespace pelorin::cluster {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReplyCap = 16 << 20;

// Ages are measured on the monotonic clock: a step of the wall clock neither
// keeps a stale table alive nor drops a fresh one. Never 0, which means "never".
std::int64_t steady_ms() {
  const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return std::max<std::int64_t>(1, t.count());
}

}  // namespace

void note_master_table(const ClusterManager& manager) {
  // The release store pairs with the acquire load in master_table_fresh.
  manager.master_table_at_ms->store(steady_ms(), std::memory_order_release);
}

runtime::Task<std::expected<void, std::string>> sync_assignments_once(ManagerPtr manager,
                                                                     config::SettingsPtr settings) {
  auto host = master_host(*settings);
  if (!host) co_return std::unexpected(std::string("master address not configured"));
  const std::string url = node_url(*host, settings->admin_port, "/api/cluster/internal/assignments");
  auto request = http::ClientRequest::get(url);
  request.with_timeout(3s);
  request.max_body_size = kReplyCap;
  auto reply = co_await member_request(manager->state->http_clients->internal_client, std::move(request), *host,
                                       settings->admin_port, "/api/cluster/internal/assignments");
  if (!reply) co_return std::unexpected(fmt::format("request to {} failed: {}", url, reply.error().message));
  if (reply->status == 403)
    co_return std::unexpected(fmt::format("the master at {} refused this node (403): it does not take this node's "
                                          "address for a member",
                                          url));
  if (!reply->ok()) co_return std::unexpected(fmt::format("the master at {} answered {}", url, reply->status_text()));
  auto table = read_assignments_reply(reply->body);
  if (!table) co_return std::unexpected(fmt::format("the master's assignments are not usable: {}", table.error()));
  {
    // The write lock is taken only after the reply is fetched and decoded, so readers of the cache
    // never wait on the network.
    auto guard = co_await manager->assignment_cache->lock.write();
    manager->assignment_cache->value = std::move(*table);
  }
  // Stamped after the swap: in the other order failover could see a fresh stamp while the cache
  // still held the old table.
  note_master_table(*manager);
  co_return std::expected<void, std::string>{};
}

std::chrono::seconds master_table_lifetime(const config::Settings& settings) {
  // A report pause of 5 s gives 15 s, so the 30 s floor wins; a pause of 20 s gives 60 s.
  return std::max<std::chrono::seconds>(30s, 3 * report_pause(settings));
}

bool master_table_fresh(const ClusterManager& manager, const config::Settings& settings) {
  if (manager.is_master) return false;
  const std::int64_t at = manager.master_table_at_ms->load(std::memory_order_acquire);
  if (at == 0) return false;
  const auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(master_table_lifetime(settings));
  // The bound is exclusive: with a lifetime of 30 s, an age of 29999 ms is fresh and 30000 ms is
  // not.
  return steady_ms() - at < lifetime.count();
}

runtime::Task<void> assignments_sync_task(ManagerPtr manager) {
  bool failing = false;
  for (;;) {
    config::SettingsPtr settings = manager->settings();
    const auto pause = report_pause(*settings);
    if (settings->cluster_enabled) {
      auto done = co_await sync_assignments_once(manager, settings);
      // Only changes of state are logged: an outage of ten cycles gives one warning at its start
      // and one info line at recovery.
      if (!done && !failing) spdlog::warn("Assignment sync from the master failed: {}", done.error());
      if (done && failing) spdlog::info("Assignment sync from the master works again");
      failing = !done;
    }
    co_await runtime::sleep_for(pause);
  }
}

}  // namespace pelorin::cluster
