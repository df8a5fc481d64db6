/*
 * Runs the periodic statistics work: one loop takes samples, one stores them in the database and
 * one logs how both are doing. They share a StatsState: the collection cycle puts the newest
 * sample in the cache, the save cycle copies it from there, and both raise the atomic counters
 * that the status report reads. Sampling and saving run as spawned tasks, so a cycle stops waiting
 * for a slow host reading or database at its time limit. The state must be made before the loops
 * start, since they use it without checking it.
 */
#include "stats/tasks.hpp"

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "runtime/blocking.hpp"
#include "runtime/interval.hpp"
#include "runtime/json_record.hpp"
#include "runtime/saturating.hpp"
#include "runtime/time_text.hpp"
#include "stats/host.hpp"
#include "stats/sampler.hpp"

namespace pelorin::stats {

namespace {

using Clock = std::chrono::steady_clock;

// The ten placeholders are filled by position, so the column order must match the parameter list
// in save_system_stats. A row that clashes with an existing one on a unique key replaces it.
constexpr std::string_view kInsertSql =
    "INSERT OR REPLACE INTO system_stats (\n"
    "            timestamp, cpu_usage, memory_total, memory_used, disk_total, disk_used, network_in, network_out, "
    "uptime, disk_archive_ops\n"
    "        ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

std::int64_t unix_ms_now() { return runtime::unix_millis(std::chrono::system_clock::now()); }

std::chrono::nanoseconds since(Clock::time_point start) {
  auto d = Clock::now() - start;
  return d < Clock::duration::zero() ? std::chrono::nanoseconds{0} : std::chrono::nanoseconds{d};
}

// Clears the running mark however the save ends.
runtime::Task<db::DbResult<void>> tracked_save(std::shared_ptr<StatsState> stats, db::Pool pool, SystemStats sample) {
  // A destructor does the clearing, so it also happens when the save throws or its coroutine is
  // destroyed. The raw pointer stays valid because the stats parameter lives in the coroutine
  // frame longer than this local.
  struct Done {
    StatsState* st;
    ~Done() { st->abandoned_save.running.store(false); }
  } done{stats.get()};
  co_return co_await save_system_stats(std::move(pool), std::move(sample));
}

SampleFn server_sampler(server::StatePtr state) {
  return [state]() { return collect_system_stats(state); };
}

}  // namespace

bool collection_was_slow(std::chrono::nanoseconds elapsed) { return elapsed > std::chrono::milliseconds(800); }
bool save_was_slow(std::chrono::nanoseconds elapsed) { return elapsed > std::chrono::seconds(1); }

std::string archive_ops_json(const std::map<std::string, double>& ops) {
  runtime::json::Writer w(false);
  write_archive_ops(w, ops);
  return w.take();
}

runtime::Task<db::DbResult<void>> save_system_stats(db::Pool pool, SystemStats sample) {
  std::string ops = archive_ops_json(sample.disk_archive_ops);
  std::vector<db::Value> params{
      db::int_value(sample.timestamp),       static_cast<double>(sample.cpu_usage),
      db::int_value(sample.memory_total),    db::int_value(sample.memory_used),
      db::int_value(sample.disk_total),      db::int_value(sample.disk_used),
      sample.network_in,                     sample.network_out,
      db::int_value(sample.uptime),          db::text_value(std::move(ops)),
  };
  auto done = co_await db::execute(pool, std::string(kInsertSql), std::move(params));
  // A database error is returned, not thrown; save_cycle tells it apart from a task that failed.
  if (!done) co_return std::unexpected(done.error());
  spdlog::debug("Stats saved to database: timestamp={}, cpu={:.2f}%", sample.timestamp, sample.cpu_usage);
  co_return db::DbResult<void>{};
}

runtime::Task<void> collection_cycle(std::shared_ptr<StatsState> stats, SampleFn sample) {
  auto start = Clock::now();
  spdlog::debug("Starting stats collection cycle");
  // Past the limit the sample is no longer waited for, but it is not cut short either:
  // its file reads run to their end in its own task, holding the samplers' locks
  // until then, and its result is dropped.
  auto work = sample();
  auto ex = co_await boost::asio::this_coro::executor;
  auto handle = runtime::spawn(ex, std::move(work), "stats sample");
  auto joined = co_await handle.join_for(kCollectionLimit);
  if (joined && joined->status == runtime::JoinStatus::failed) throw std::runtime_error(joined->error);
  std::optional<SystemStats> taken;
  if (joined && joined->value) taken = std::move(*joined->value);
  // Still empty when the wait ran past the limit: nothing is cached, and the error counter goes up
  // instead of the collection counter.
  if (!taken) {
    spdlog::error("Stats collection timed out after 3 seconds");
    stats->counters.collection_errors.fetch_add(1);
    co_return;
  }
  auto elapsed = since(start);
  {
    // Only tries the lock, so a busy cache costs this sample and does not block the thread. The
    // collection still counts: ten completed samples with one busy lock give 10 collections and 9
    // cache updates.
    std::unique_lock lock(stats->cache.lock, std::try_to_lock);
    if (lock.owns_lock()) {
      stats->cache.sample = std::move(*taken);
      stats->counters.cache_updates.fetch_add(1);
    } else {
      spdlog::warn("Cache mutex locked, skipping cache update");
    }
  }
  stats->counters.collections.fetch_add(1);
  stats->counters.last_collection_time.store(static_cast<std::uint64_t>(unix_ms_now()));
  if (collection_was_slow(elapsed)) spdlog::warn("Stats collection took too long: {}", runtime::duration_text(elapsed));
  else spdlog::debug("Stats collection completed in {}", runtime::duration_text(elapsed));
}

runtime::Task<void> save_cycle(std::shared_ptr<StatsState> stats, db::Pool pool) {
  auto start = Clock::now();
  spdlog::debug("Starting database save cycle");
  std::optional<SystemStats> copy;
  bool busy = false;
  {
    // The lock covers only the copy; the database work below uses that copy, and a newer sample
    // can be cached meanwhile.
    std::unique_lock lock(stats->cache.lock, std::try_to_lock);
    if (!lock.owns_lock()) busy = true;
    else copy = stats->cache.sample;
  }
  if (busy) {
    spdlog::warn("Cache mutex locked, skipping database save");
    co_return;
  }
  if (!copy) {
    spdlog::debug("No stats available in cache for database save");
    co_return;
  }
  // A cycle skipped for this reason counts as a database error.
  if (stats->abandoned_save.running.load()) {
    spdlog::warn("The save of sample {} abandoned earlier is still waiting for the database; skipping this save",
                 stats->abandoned_save.sample_timestamp.load());
    stats->counters.db_errors.fetch_add(1);
    co_return;
  }
  // The save runs as a task of its own: its statement blocks a thread of the blocking
  // pool, which no time-out can cut short, and a wait that cancelled it would still wait
  // for that thread. Past the limit it is left to finish on its own, and says when.
  const std::int64_t timestamp = copy->timestamp;
  auto ex = co_await boost::asio::this_coro::executor;
  stats->abandoned_save.sample_timestamp.store(timestamp);
  // Must be set before the task is spawned. Set afterwards, a save that ended at once would have
  // cleared it already, and the mark would stay true and block later saves.
  stats->abandoned_save.running.store(true);
  // The sample is moved away here, which is why its timestamp was kept for the message below.
  auto handle = runtime::spawn(ex, tracked_save(stats, std::move(pool), std::move(*copy)), "stats save");
  auto joined = co_await handle.join_for(kSaveLimit);
  // An empty result means the limit passed. The running mark stays up until tracked_save ends, and
  // a save that succeeds after this point is not added to db_saves.
  if (!joined) {
    spdlog::error("Database save timed out after 5 seconds");
    spdlog::warn("The save of sample {} was left running; it ends when the database answers, and no other save "
                 "starts until then",
                 timestamp);
    stats->counters.db_errors.fetch_add(1);
    co_return;
  }
  // Here the task itself ended without a result; an error the database reported arrives as a value
  // and is handled below.
  if (joined->status == runtime::JoinStatus::failed || !joined->value) {
    spdlog::error("Database save failed: {}", joined->error);
    stats->counters.db_errors.fetch_add(1);
    co_return;
  }
  db::DbResult<void> saved = std::move(*joined->value);
  if (!saved) {
    spdlog::error("Database save failed: {}", saved.error().text());
    stats->counters.db_errors.fetch_add(1);
    co_return;
  }
  stats->counters.db_saves.fetch_add(1);
  stats->counters.last_db_save_time.store(static_cast<std::uint64_t>(unix_ms_now()));
  auto elapsed = since(start);
  if (save_was_slow(elapsed)) spdlog::warn("Database save took too long: {}", runtime::duration_text(elapsed));
  else spdlog::debug("Database save completed in {}", runtime::duration_text(elapsed));
}

void status_report(const StatsCounters& c, std::int64_t now_ms) {
  auto collection_errors = c.collection_errors.load();
  auto db_errors = c.db_errors.load();
  spdlog::info("Stats system status: collections={}, db_saves={}, cache_updates={}, collection_errors={}, db_errors={}",
               c.collections.load(), c.db_saves.load(), c.cache_updates.load(), collection_errors, db_errors);
  // Nothing here resets the counters, so after one error this warning comes back with each report.
  if (collection_errors != 0) spdlog::warn("Stats collection errors detected: {}", collection_errors);
  if (db_errors != 0) spdlog::warn("Database save errors detected: {}", db_errors);
  auto last_collection = static_cast<std::int64_t>(c.last_collection_time.load());
  auto last_save = static_cast<std::int64_t>(c.last_db_save_time.load());
  // A time of 0 means it never happened: an age from the epoch would say nothing, and
  // nothing is stalled before its first interval has passed since the start.
  const auto started = static_cast<std::int64_t>(c.started_time.load());
  // With a start at 1,000,000 ms and no collection yet, a report at 1,008,000 sees a gap of 8,000
  // and stays quiet; at 1,012,000 the gap is 12,000 and it warns with "never". A clock set back
  // before the last collection gives no warning.
  auto collection_gap = runtime::saturating_sub(now_ms, last_collection == 0 ? started : last_collection);
  if (collection_gap > 10'000) {
    if (last_collection == 0) spdlog::warn("Stats collection appears stalled (last: never)");
    else spdlog::warn("Stats collection appears stalled (last: {}ms ago)", collection_gap);
  }
  auto save_gap = runtime::saturating_sub(now_ms, last_save == 0 ? started : last_save);
  if (save_gap > 30'000) {
    if (last_save == 0) spdlog::warn("Database saves appear stalled (last: never)");
    else spdlog::warn("Database saves appear stalled (last: {}ms ago)", save_gap);
  }
}

runtime::Task<std::shared_ptr<StatsState>> make_stats_state(std::filesystem::path root, std::int64_t built_at_ms) {
  auto stats = std::make_shared<StatsState>();
  stats->counters.started_time.store(static_cast<std::uint64_t>(unix_ms_now()));
  stats->system.root = root;
  stats->settings_source = [] { return config::get_settings(); };
  auto first_job = [root] { return read_interface_counters(root); };
  auto counters = co_await runtime::spawn_blocking(std::move(first_job));
  // The new state is not shared with another task yet, so the two values are filled without taking
  // their locks.
  refresh_network_table(stats->networks.value, counters);
  stats->network_baseline.value = built_at_ms;
  co_return stats;
}

runtime::Task<void> stats_collection_task(server::StatePtr state) {
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Interval tick(ex, kCollectionPeriod);
  SampleFn sample = server_sampler(state);
  for (;;) {
    co_await tick.tick();
    // The cycle is awaited before the next tick, so cycles do not overlap, though a sample past
    // its limit may still be running when the next one starts.
    co_await collection_cycle(state->stats, sample);
  }
}

runtime::Task<void> stats_db_save_task(server::StatePtr state) {
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Interval tick(ex, kSavePeriod);
  for (;;) {
    co_await tick.tick();
    // Until a first sample is cached, the cycle returns without counting an error.
    co_await save_cycle(state->stats, state->pool);
  }
}

runtime::Task<void> stats_status_task(server::StatePtr state) {
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Interval tick(ex, kStatusPeriod);
  for (;;) {
    co_await tick.tick();
    status_report(state->stats->counters, unix_ms_now());
  }
}

}  // namespace pelorin::stats
