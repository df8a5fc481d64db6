#pragma once
// The cluster's routes on the admin server: the administrator's (behind the
// session filter) and the internal ones the nodes call on each other, which serve
// only the cluster's own nodes, checked by peer address before any body is read.
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/api.hpp"
#include "cluster/messages.hpp"
#include "db/cluster.hpp"
#include "runtime/json_record.hpp"

namespace pelorin::cluster {

// GET /api/cluster/health/{node}, POST /api/cluster/logs
http::Route cluster_admin_routes(const admin::ApiContext& ctx);

// POST /api/cluster/internal/heartbeat; GET /api/cluster/internal/channels,
// node-info, channels-status and status
http::Route cluster_internal_routes(const admin::ApiContext& ctx);

// GET /api/cluster/status, /api/cluster/assignments and /api/cluster/validate
// (behind the session filter); GET /api/cluster/info (open).
http::Route cluster_status_routes(const admin::ApiContext& ctx);

// POST /api/cluster/assign and DELETE /api/cluster/unassign/{stream}, behind the
// session filter.
http::Route cluster_assignment_routes(const admin::ApiContext& ctx);

// GET /api/cluster/internal/assignments, for the cluster's own nodes.
http::Route cluster_internal_assignments_route(const admin::ApiContext& ctx);

// The administrator's cluster status document: computed on the master, fetched
// from the master's internal status route on any other node. Always for status 200.
runtime::Task<std::string> cluster_status_handler(admin::ApiContext ctx);

// Pins `stream` to `target`: stored, cached and logged as "manual_assign". The
// error is the failure text ("Target node not found", "Clustering is disabled" or
// the database's).
runtime::Task<std::expected<void, std::string>> manual_assign_stream(admin::ApiContext ctx, std::string stream,
                                                                     std::string target);

// Removes the assignment of `stream` from the table and the cache, logged as
// "manual_unassign".
runtime::Task<std::expected<void, std::string>> unassign_stream(admin::ApiContext ctx, std::string stream);

// The problems of the stored assignments, one text each; the rows of channels this
// node does not have are deleted on the way.
runtime::Task<std::expected<std::vector<std::string>, std::string>> validate_stream_assignments(
    admin::ApiContext ctx);

// The refusal of a caller that is not one of the cluster's nodes, and the check,
// which logs a refusal at warning level with the address seen. No blocking work.
http::Rejection access_denied();
bool from_cluster_peer(const config::Settings& settings, const http::Request& req);
void log_refusal(const http::Request& req, std::string_view why);

// A node record as the status replies write them (assignments: messages.hpp).
void write_node_object(runtime::json::Writer& w, const db::ClusterNode& node);

// Largest heartbeat body read; a real one is a few hundred bytes.
inline constexpr std::size_t kHeartbeatBodyLimit = 16 * 1024;

}  // namespace pelorin::cluster
