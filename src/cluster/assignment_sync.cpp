#include "cluster/assignment_sync.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "cluster/node_address.hpp"
#include "cluster/node_load.hpp"
#include "http/client.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::cluster {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReplyCap = 16 << 20;

std::optional<std::string> string_at(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::int64_t now_ms() { return runtime::unix_millis(std::chrono::system_clock::now()); }

}  // namespace

std::expected<AssignmentMap, std::string> read_assignments_reply(std::string_view body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return std::unexpected(std::string("the reply is not a JSON object"));
  if (string_at(doc, "status") != "ok")
    return std::unexpected(string_at(doc, "message").value_or("the reply's status is not \"ok\""));
  auto list = doc.find("assignments");
  if (list == doc.end() || !list->is_array()) return std::unexpected(std::string("the reply has no assignment list"));
  AssignmentMap out;
  for (const auto& item : *list) {
    if (!item.is_object()) return std::unexpected(std::string("an assignment is not an object"));
    auto name = string_at(item, "stream_name");
    auto primary = string_at(item, "primary_node");
    if (!name || !primary) return std::unexpected(std::string("an assignment lacks its channel or primary node"));
    db::StreamAssignment a;
    a.stream_name = *name;
    a.primary_node = *primary;
    a.home_node = string_at(item, "home_node").value_or(*primary);
    a.assignment_mode = string_at(item, "assignment_mode").value_or("");
    if (auto nodes = item.find("assigned_nodes"); nodes != item.end() && nodes->is_array())
      for (const auto& n : *nodes)
        if (n.is_string()) a.assigned_nodes.push_back(n.get<std::string>());
    const auto parse_time = [&](const char* key) {
      auto text = string_at(item, key);
      auto t = text ? runtime::parse_rfc3339(*text) : std::nullopt;
      return t.value_or(std::chrono::system_clock::time_point{});
    };
    a.created_at = parse_time("created_at");
    a.updated_at = parse_time("updated_at");
    out.insert_or_assign(*name, std::move(a));
  }
  return out;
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
    auto guard = co_await manager->assignment_cache->lock.write();
    manager->assignment_cache->value = std::move(*table);
  }
  manager->master_table_at_ms->store(now_ms(), std::memory_order_release);
  co_return std::expected<void, std::string>{};
}

std::chrono::seconds master_table_lifetime(const config::Settings& settings) {
  return std::max<std::chrono::seconds>(30s, 3 * report_pause(settings));
}

bool master_table_fresh(const ClusterManager& manager, const config::Settings& settings) {
  if (manager.is_master) return false;
  const std::int64_t at = manager.master_table_at_ms->load(std::memory_order_acquire);
  if (at == 0) return false;
  const auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(master_table_lifetime(settings));
  return now_ms() - at < lifetime.count();
}

runtime::Task<void> assignments_sync_task(ManagerPtr manager) {
  bool failing = false;
  for (;;) {
    config::SettingsPtr settings = manager->settings();
    const auto pause = report_pause(*settings);
    if (settings->cluster_enabled) {
      auto done = co_await sync_assignments_once(manager, settings);
      if (!done && !failing) spdlog::warn("Assignment sync from the master failed: {}", done.error());
      if (done && failing) spdlog::info("Assignment sync from the master works again");
      failing = !done;
    }
    co_await runtime::sleep_for(pause);
  }
}

}  // namespace pelorin::cluster
