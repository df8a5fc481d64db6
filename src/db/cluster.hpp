#pragma once
// Cluster state kept in the database: nodes, channel assignments and events.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/error.hpp"
#include "db/pool.hpp"

namespace pelorin::db {

struct ClusterNode {
    std::string id;
    std::string address;
    std::uint16_t port = 0;
    bool is_master = false;
    bool is_active = true;
    std::chrono::system_clock::time_point last_heartbeat{};
    float load_cpu = 0.0f;
    float load_memory = 0.0f;
    float load_disk = 0.0f;
    std::uint32_t active_streams = 0;
    std::uint32_t active_clients = 0;
};

struct StreamAssignment {
    std::string stream_name;
    std::vector<std::string> assigned_nodes;
    std::string primary_node;
    std::string home_node;
    std::string assignment_mode;
    std::chrono::system_clock::time_point created_at{};
    std::chrono::system_clock::time_point updated_at{};
};

// One cluster_logs row as the cluster log route lists it.
struct ClusterLogEntry {
    std::string timestamp;
    std::string cluster_id;
    std::string node_id;
    std::string event_type;
    std::string message;
    nlohmann::json details;  // null when absent or not JSON
};

// One row of cluster_stats.
struct ClusterStatsRow {
    std::chrono::system_clock::time_point timestamp{};
    std::string cluster_id;
    std::uint32_t total_nodes = 0;
    std::uint32_t active_nodes = 0;
    std::uint32_t total_streams = 0;
    std::uint32_t total_clients = 0;
    float avg_cpu_usage = 0.0f;
    float avg_memory_usage = 0.0f;
    std::string mode;
};

Task<DbResult<void>> upsert_cluster_node(const Pool& pool, const ClusterNode& node);
Task<DbResult<std::vector<ClusterNode>>> get_active_cluster_nodes(const Pool& pool);
Task<DbResult<void>> upsert_stream_assignment(const Pool& pool, const StreamAssignment& assignment);
Task<DbResult<std::vector<StreamAssignment>>> get_stream_assignments(const Pool& pool);
// The one row of `stream_name`; nullopt without one.
Task<DbResult<std::optional<StreamAssignment>>> get_stream_assignment(const Pool& pool, std::string stream_name);
Task<DbResult<void>> remove_stream_assignment(const Pool& pool, std::string stream_name);
Task<DbResult<void>> log_cluster_event(const Pool& pool, std::string cluster_id, std::string node_id,
                                       std::string event_type, std::string message,
                                       std::optional<std::string> details);

// Logs "Marked cluster node {} as inactive" on success.
Task<DbResult<void>> mark_node_inactive(const Pool& pool, std::string node_id);
Task<DbResult<void>> insert_cluster_stats(const Pool& pool, const ClusterStatsRow& row);
// The events of `cluster_id` stamped at or after now minus `hours`, newest first.
// Hours beyond about two centuries either way are taken as that bound.
Task<DbResult<std::vector<ClusterLogEntry>>> get_cluster_logs(const Pool& pool, std::string cluster_id,
                                                              std::int64_t hours);

}  // namespace pelorin::db
