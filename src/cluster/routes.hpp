#pragma once
// The cluster's routes on the admin server: the administrator's (behind the
// session filter) and the internal ones the nodes call on each other, which serve
// only the cluster's own nodes, checked by peer address before any body is read.
#include "admin/api.hpp"

namespace pelorin::cluster {

// GET /api/cluster/health/{node}, POST /api/cluster/logs
http::Route cluster_admin_routes(const admin::ApiContext& ctx);

// POST /api/cluster/internal/heartbeat; GET /api/cluster/internal/channels,
// node-info, channels-status and status
http::Route cluster_internal_routes(const admin::ApiContext& ctx);

// Largest heartbeat body read; a real one is a few hundred bytes.
inline constexpr std::size_t kHeartbeatBodyLimit = 16 * 1024;

}  // namespace pelorin::cluster
