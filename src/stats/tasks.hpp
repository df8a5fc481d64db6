#pragma once
// The cycles of the three statistics tasks, one tick each: take a sample into the
// cache, store the cached sample in `system_stats`, report the counters.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "db/error.hpp"
#include "db/pool.hpp"
#include "runtime/task.hpp"
#include "stats/state.hpp"
#include "stats/system_stats.hpp"

namespace pelorin::stats {

inline constexpr std::chrono::seconds kCollectionPeriod{1};
inline constexpr std::chrono::seconds kSavePeriod{5};
inline constexpr std::chrono::seconds kStatusPeriod{30};
inline constexpr std::chrono::seconds kCollectionLimit{3};
inline constexpr std::chrono::seconds kSaveLimit{5};

using SampleFn = std::function<runtime::Task<SystemStats>()>;

// Takes one sample within the time limit and swaps it into the cache.
runtime::Task<void> collection_cycle(std::shared_ptr<StatsState> stats, SampleFn sample);
// Stores the cached sample, when there is one, within the time limit.
runtime::Task<void> save_cycle(std::shared_ptr<StatsState> stats, db::Pool pool);
// Logs the counters and the stall warnings as seen at `now_ms`.
void status_report(const StatsCounters& counters, std::int64_t now_ms);

// "Stats collection took too long" past 800 ms; "Database save took too long" past 1 s.
bool collection_was_slow(std::chrono::nanoseconds elapsed);
bool save_was_slow(std::chrono::nanoseconds elapsed);

// The map as a compact JSON object ("{}" when empty; a value that is not finite is null).
std::string archive_ops_json(const std::map<std::string, double>& ops);

// INSERT OR REPLACE of one sample, keyed by its timestamp.
runtime::Task<db::DbResult<void>> save_system_stats(db::Pool pool, SystemStats sample);

}  // namespace pelorin::stats
