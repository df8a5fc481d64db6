/*
 * Keeps this node's own entry in the shared node table fresh, reports it, and samples the
 * machine's load. A heartbeat turns the current figures into a node record and puts it in the
 * table; the master then stores that record in the database, while another node posts its figures
 * to the master. On the receiving side, the handler turns a posted report into the same kind of
 * record and stores it in the database. The table and the load sample are shared, so both are
 * touched only under their locks. Two endless loops pace the reporting and the sampling, reading
 * the settings again each round.
 */
#include "cluster/heartbeat.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "cluster/node_address.hpp"
#include "cluster/node_load.hpp"
#include "cluster/selection.hpp"
#include "http/client.hpp"
#include "runtime/blocking.hpp"
#include "runtime/utf8.hpp"

namespace pelorin::cluster {

namespace {

using namespace std::chrono_literals;

// Delivered only when the master answered 2xx; a refusal (403: the master does not
// take this node's address for a member's) is a failure, logged with the address.
runtime::Task<std::expected<void, std::string>> post_to_master(ManagerPtr manager, config::SettingsPtr settings,
                                                               NodeFigures figures) {
  // Having no master configured counts as success here, so send_heartbeat must check for that case
  // itself.
  auto host = master_host(*settings);
  if (!host) {
    spdlog::debug("Master address not configured, skipping heartbeat to master");
    co_return std::expected<void, std::string>{};
  }
  const std::string url = node_url(*host, settings->admin_port, "/api/cluster/internal/heartbeat");
  auto request = http::ClientRequest::post(url);
  request.header("Content-Type", "application/json");
  request.body = write_heartbeat(figures);
  // Bounds how long an unresponsive master can hold up heartbeat_task, which waits for this post
  // before it pauses.
  request.with_timeout(3s);
  auto reply = co_await member_request(manager->state->http_clients->internal_client, std::move(request), *host,
                                       settings->admin_port, "/api/cluster/internal/heartbeat");
  if (!reply) {
    spdlog::warn("Failed to send heartbeat to master {}: {}", url, reply.error().message);
    co_return std::unexpected(reply.error().message);
  }
  // Tested ahead of the general status check, which would also catch a 403 but would log neither
  // the node's address nor the master's reason.
  if (reply->status == 403) {
    spdlog::warn("Master {} refused the heartbeat of node {} (address {}): 403 {}", url, figures.node_id,
                 settings->address, runtime::to_valid_utf8(reply->body));
    co_return std::unexpected(std::string("refused by the master"));
  }
  if (!reply->ok()) {
    spdlog::warn("Master {} answered the heartbeat with {}", url, reply->status_text());
    co_return std::unexpected(reply->status_text());
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

// An error comes back only when the master's own database write fails. A post that did not get
// through still returns success, because post_to_master has already logged it and heartbeat_task
// would otherwise warn a second time.
runtime::Task<db::DbResult<void>> send_heartbeat(ManagerPtr manager, config::SettingsPtr settings) {
  NodeFigures figures = co_await current_figures(manager->state, manager->node_id, settings->address,
                                                 settings->admin_port, manager->is_master);
  db::ClusterNode record = heard_node(figures);
  {
    // The guard's block ends before the database or network wait below, so other users of the
    // table are not held up by it.
    auto guard = co_await manager->known_nodes->lock.write();
    manager->known_nodes->value[record.id] = record;
  }
  if (manager->is_master) {
    auto stored = co_await db::upsert_cluster_node(manager->db.pool, record);
    if (!stored) co_return std::unexpected(stored.error());
  } else {
    // Without this flag a node with no configured master would go on to log "Heartbeat sent",
    // since post_to_master reports success in that case.
    const bool skipped = !master_host(*settings);
    auto delivered = co_await post_to_master(manager, settings, figures);
    if (skipped || !delivered) co_return db::DbResult<void>{};
  }
  spdlog::debug("Heartbeat sent: cpu={:.1f}%, memory={:.1f}%, streams={}, clients={}", record.load_cpu,
                record.load_memory, record.active_streams, record.active_clients);
  co_return db::DbResult<void>{};
}

// The pause starts once the send has finished, so the time between heartbeats is the pause plus
// however long the send took.
runtime::Task<void> heartbeat_task(ManagerPtr manager) {
  for (;;) {
    config::SettingsPtr settings = manager->settings();
    const auto pause = report_pause(*settings);
    auto sent = co_await send_heartbeat(manager, settings);
    if (!sent) spdlog::warn("Failed to send heartbeat: {}", sent.error());
    co_await runtime::sleep_for(pause);
  }
}

// A failed sample leaves the previous figures and their timestamp in place, and the loop tries
// again after the usual pause.
runtime::Task<void> run_metrics_collector(ManagerPtr manager) {
  const auto& sample = manager->state->load_sample;
  for (;;) {
    const auto pause = report_pause(*manager->settings());
    // Stays empty when collecting throws. The failure leaves the handlers as text because C++ does
    // not allow co_await inside a catch block, and the pause has to follow either way.
    std::optional<SystemMetrics> taken;
    std::string failure;
    try {
      auto job = [] { return collect_system_metrics(); };
      taken = co_await runtime::spawn_blocking(std::move(job));
    } catch (const boost::system::system_error& e) {
      // A cancelled operation must leave the loop, so it is thrown on; other failures are only
      // logged.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!taken) {
      spdlog::warn("metrics collector task join error: {}", failure);
    } else {
      // The figures and their time are written under one lock, so a reader holding it does not see
      // a mix of two samples.
      auto guard = co_await sample->lock.write();
      sample->value.cpu_usage = taken->cpu_percent;
      sample->value.memory_usage_percent = taken->memory_percent;
      sample->value.used_memory = taken->memory_used_bytes;
      sample->value.total_memory = taken->memory_total_bytes;
      sample->value.sampled_at_ms = runtime::unix_millis(std::chrono::system_clock::now());
    }
    co_await runtime::sleep_for(pause);
  }
}

runtime::Task<std::vector<db::ClusterNode>> collect_active_nodes(ManagerPtr manager) {
  const auto now = std::chrono::system_clock::now();
  auto guard = co_await manager->known_nodes->lock.read();
  // The result is built while the read guard is still held, as locals are destroyed only after the
  // co_return operand has been evaluated.
  co_return live_cluster_nodes(manager->known_nodes->value, manager->node_id, now,
                               static_cast<std::int64_t>(manager->node_timeout_secs));
}

runtime::Task<std::string> cluster_heartbeat_handler(ClusterHeartbeatIn hb, config::SettingsPtr settings,
                                                     db::Pool pool) {
  // Both settings must be on. The refusal travels in the JSON body, as this handler returns
  // nothing but text.
  if (!settings->cluster_enabled || !settings->cluster_enabled_master) co_return error_status_reply(kNotMaster);
  // The disk load is passed separately because NodeFigures has no field for it. heard_node stamps
  // the record with this machine's clock, so the sender's clock plays no part.
  db::ClusterNode node = heard_node(figures_of(hb), hb.load_disk);
  auto stored = co_await db::upsert_cluster_node(pool, node);
  if (!stored) co_return error_status_reply(fmt::format("db error: {}", stored.error()));
  co_return heartbeat_ok_reply(hb.node_id, std::chrono::system_clock::now());
}

}  // namespace pelorin::cluster
