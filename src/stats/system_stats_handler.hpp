#pragma once
// GET /api/system_stats: the newest sample, the traffic totals, the session and
// channel counts and the counters of the statistics tasks.
#include <chrono>
#include <string>

#include "http/response.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"
#include "stats/system_stats.hpp"

namespace pelorin::stats {

// Never fails; without a cached sample it reports a fallback one.
runtime::Task<http::Response> get_system_stats_handler(server::StatePtr state);

}  // namespace pelorin::stats
