// One cycle of each statistics task: the cache, the counters, the stored rows and
// the log lines they leave.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <thread>

#include "harness/wait.hpp"
#include "runtime/time_text.hpp"
#include "stats/sampler.hpp"
#include "stats/tasks.hpp"
#include "stats_test_support.hpp"

namespace pelorin::stats {
namespace {

using namespace std::chrono_literals;
using testing::net_dev;
using testing::proc_stat;
using testing::StatsTest;

SystemStats sample_at(std::int64_t timestamp, float cpu = 12.5f) {
  SystemStats s;
  s.timestamp = timestamp;
  s.cpu_usage = cpu;
  s.memory_total = 16;
  s.memory_used = 8;
  s.disk_total = std::numeric_limits<std::uint64_t>::max();
  s.disk_used = 100;
  s.network_in = 1.25;
  s.network_out = 0.5;
  s.uptime = 42;
  return s;
}

SampleFn fixed_sample(SystemStats s) {
  return [s]() -> runtime::Task<SystemStats> { co_return s; };
}

std::int64_t now_ms() { return runtime::unix_millis(std::chrono::system_clock::now()); }

class StatsTasksTest : public StatsTest {};

TEST_F(StatsTasksTest, CollectionSwapsTheSampleIntoTheCache) {
  auto stats = make_state();
  run(collection_cycle(stats, fixed_sample(sample_at(1000))));
  run(collection_cycle(stats, fixed_sample(sample_at(2000))));
  ASSERT_TRUE(stats->cache.sample.has_value());
  EXPECT_EQ(stats->cache.sample->timestamp, 2000);
  EXPECT_EQ(stats->counters.collections.load(), 2u);
  EXPECT_EQ(stats->counters.cache_updates.load(), 2u);
  EXPECT_NEAR(static_cast<double>(stats->counters.last_collection_time.load()), now_ms(), 5000);
  EXPECT_EQ(lines_with("debug|Starting stats collection cycle").size(), 2u);
  EXPECT_EQ(lines_with("debug|Stats collection completed in ").size(), 2u);

  // While someone else holds the cache, the sample is dropped but still counted.
  stats->counters.last_collection_time = 0;
  {
    std::lock_guard held(stats->cache.lock);
    run(collection_cycle(stats, fixed_sample(sample_at(3000))));
    run(save_cycle(stats, open_pool()));
  }
  EXPECT_EQ(stats->cache.sample->timestamp, 2000);
  EXPECT_EQ(stats->counters.collections.load(), 3u);
  EXPECT_EQ(stats->counters.cache_updates.load(), 2u);
  EXPECT_GT(stats->counters.last_collection_time.load(), 0u);
  EXPECT_EQ(lines_with("warning|Cache mutex locked, skipping cache update").size(), 1u);
  EXPECT_EQ(lines_with("warning|Cache mutex locked, skipping database save").size(), 1u);
  EXPECT_EQ(stats->counters.db_saves.load() + stats->counters.db_errors.load(), 0u);
}

TEST_F(StatsTasksTest, AbandonedSampleReleasesTheSamplersLocks) {
  // A write lease on /proc/net/dev held here: the real sampler's open waits on it,
  // holding the network table's lock, until the time limit abandons it.
  host_.write("proc/stat", proc_stat(1, 0, 1, 10));
  host_.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n");
  host_.write("proc/net/dev", net_dev({}));
  auto stats = make_state();
  auto leased = host_.root() / "proc/net/dev";
  std::signal(SIGIO, SIG_IGN);  // the lease holder's notice of the waiting open
  int holder = ::open(leased.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::fcntl(holder, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
  SampleFn real = [stats]() { return collect_system_stats(stats, SampleContext{}); };

  auto started = std::chrono::steady_clock::now();
  run(collection_cycle(stats, real));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 3s);
  EXPECT_LT(waited, 6s);
  EXPECT_EQ(lines_with("error|Stats collection timed out after 3 seconds").size(), 1u);
  EXPECT_EQ(stats->counters.collection_errors.load(), 1u);
  EXPECT_EQ(stats->counters.collections.load(), 0u);
  EXPECT_EQ(stats->counters.last_collection_time.load(), 0u);
  EXPECT_FALSE(stats->cache.sample.has_value());

  // Let the stranded reading finish, then sample again: nothing is left locked.
  ::fcntl(holder, F_SETLEASE, F_UNLCK);
  ::close(holder);
  host_.write("proc/net/dev", net_dev({{"eth0", 10, 10}}));
  run(collection_cycle(stats, real));
  EXPECT_EQ(stats->counters.collections.load(), 1u);
  ASSERT_TRUE(stats->cache.sample.has_value());
  EXPECT_EQ(stats->cache.sample->memory_used, 500u * 1024);
}

TEST(StatsThresholds, SlowCycleWarningsStartPastTheirLimits) {
  EXPECT_FALSE(collection_was_slow(800ms));
  EXPECT_TRUE(collection_was_slow(801ms));
  EXPECT_FALSE(save_was_slow(1s));
  EXPECT_TRUE(save_was_slow(1s + 1ns));
}

TEST(ArchiveOpsJson, CompactObjectOfShortestNumbers) {
  EXPECT_EQ(archive_ops_json({}), "{}");
  EXPECT_EQ(archive_ops_json({{"sda1", 12.0}, {"mapper/vg0-archive", 0.5}}), R"({"mapper/vg0-archive":0.5,"sda1":12.0})");
  EXPECT_EQ(archive_ops_json({{"nvme0n1p2", std::nan("")}, {"sdb", 1.0 / 3}}),
            R"({"nvme0n1p2":null,"sdb":0.3333333333333333})");
  // A device name that is not UTF-8 still gives valid JSON.
  auto text = archive_ops_json({{"dev\xff", 1.0}});
  EXPECT_EQ(text, "{\"dev\xEF\xBF\xBD\":1.0}");
  EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded());
}

TEST_F(StatsTasksTest, SaveStoresTheCachedSampleOnce) {
  auto pool = open_pool();
  auto stats = make_state();
  db::testing::RawDb raw(db_path());

  // Nothing cached yet: one debug line, no counter moves.
  run(save_cycle(stats, pool));
  EXPECT_EQ(lines_with("No stats available in cache for database save").size(), 1u);
  EXPECT_EQ(stats->counters.db_saves.load() + stats->counters.db_errors.load(), 0u);
  EXPECT_EQ(stats->counters.last_db_save_time.load(), 0u);

  stats->cache.sample = sample_at(1'700'000'000'000);
  run(save_cycle(stats, pool));
  run(save_cycle(stats, pool));  // the collection stalled: the same row again
  EXPECT_EQ(raw.scalar_int("SELECT COUNT(*) FROM system_stats"), 1);
  EXPECT_EQ(stats->counters.db_saves.load(), 2u);
  EXPECT_NEAR(static_cast<double>(stats->counters.last_db_save_time.load()), now_ms(), 5000);
  EXPECT_EQ(raw.scalar_text("SELECT disk_archive_ops FROM system_stats"), "{}");
  EXPECT_EQ(raw.scalar_text("SELECT printf('%d|%.17g|%d|%d|%d|%d|%.17g|%.17g|%d', timestamp, cpu_usage, "
                            "memory_total, memory_used, disk_total, disk_used, network_in, network_out, uptime) "
                            "FROM system_stats"),
            "1700000000000|12.5|16|8|9223372036854775807|100|1.25|0.5|42");
  EXPECT_EQ(lines_with("debug|Stats saved to database: timestamp=1700000000000, cpu=12.50%").size(), 2u);
  EXPECT_EQ(lines_with("debug|Database save completed in ").size(), 2u);

  auto next = sample_at(1'700'000'005'000, 0.125f);
  next.disk_archive_ops = {{"sdb1", 4.5}};
  stats->cache.sample = next;
  run(save_cycle(stats, pool));
  EXPECT_EQ(raw.scalar_int("SELECT COUNT(*) FROM system_stats"), 2);
  EXPECT_EQ(raw.scalar_text("SELECT disk_archive_ops FROM system_stats WHERE timestamp = 1700000005000"),
            R"({"sdb1":4.5})");

  // A database that fails: the error line and the error counter.
  run(pool.close());
  run(save_cycle(stats, pool));
  EXPECT_EQ(stats->counters.db_errors.load(), 1u);
  EXPECT_EQ(stats->counters.db_saves.load(), 3u);
  EXPECT_EQ(lines_with("error|Database save failed: ").size(), 1u);
}

// The save's limit holds even though its statement cannot be cut short: the cycle
// comes back at the limit with the statement still waiting for the lock, says so, and
// starts no second save behind it until the first has ended.
TEST_F(StatsTasksTest, ASaveThatOutlastsItsLimitIsLeftRunningAndSaysSo) {
  db::PoolOptions opts;
  opts.busy_timeout = 120s;  // far past the limit: only the bound can end the wait
  auto pool = open_pool(opts);
  auto stats = make_state();
  stats->cache.sample = sample_at(1'700'000'000'000);
  db::testing::RawDb holder(db_path());
  holder.exec("BEGIN IMMEDIATE");
  run(save_cycle(stats, pool));
  EXPECT_EQ(pool.size() - pool.idle(), 1u) << "the cycle waited for its statement";
  EXPECT_TRUE(stats->abandoned_save.running.load());
  EXPECT_EQ(lines_with("error|Database save timed out after 5 seconds").size(), 1u);
  EXPECT_EQ(lines_with("warning|The save of sample 1700000000000 was left running").size(), 1u);
  EXPECT_EQ(stats->counters.db_errors.load(), 1u);

  run(save_cycle(stats, pool));
  EXPECT_EQ(pool.size() - pool.idle(), 1u) << "a second save started behind the first";
  EXPECT_EQ(lines_with("warning|The save of sample 1700000000000 abandoned earlier is still waiting").size(), 1u);
  EXPECT_EQ(stats->counters.db_errors.load(), 2u);

  holder.exec("COMMIT");
  ASSERT_TRUE(test::eventually([&] { return !stats->abandoned_save.running.load(); }, 30s));
  EXPECT_EQ(holder.scalar_int("SELECT COUNT(*) FROM system_stats"), 1);
  run(save_cycle(stats, pool));
  EXPECT_EQ(stats->counters.db_saves.load(), 1u);
  EXPECT_EQ(stats->counters.db_errors.load(), 2u);
}

// A healthy start reports no stall before the first interval has passed; one whose
// first collection and save never come says so once their intervals are over.
TEST_F(StatsTasksTest, NothingIsStalledBeforeItsFirstInterval) {
  auto stats = make_state();
  const auto started = static_cast<std::int64_t>(stats->counters.started_time.load());
  EXPECT_NEAR(static_cast<double>(started), static_cast<double>(now_ms()), 60'000);
  struct Case {
    std::int64_t after;
    bool collection_stall, save_stall;
  };
  for (const auto& k : std::vector<Case>{{0, false, false}, {1, false, false}, {10'000, false, false},
                                         {10'001, true, false}, {30'000, true, false}, {30'001, true, true}}) {
    SCOPED_TRACE(k.after);
    sink_->clear();
    status_report(stats->counters, started + k.after);
    EXPECT_EQ(lines_with("warning|Stats collection appears stalled (last: never)").size(), k.collection_stall ? 1u : 0u);
    EXPECT_EQ(lines_with("warning|Database saves appear stalled (last: never)").size(), k.save_stall ? 1u : 0u);
    EXPECT_EQ(lines_with("ms ago").size(), 0u);
  }
}

TEST_F(StatsTasksTest, StatusReportWarnsOfErrorsAndStalls) {
  StatsCounters c;
  struct Case {
    std::string name;
    std::int64_t since_collection, since_save;
    bool collection_stall, save_stall;
  };
  const std::vector<Case> cases = {
      {"fresh", 0, 0, false, false},
      {"collection at the limit", 10'000, 0, false, false},
      {"collection past it", 10'001, 0, true, false},
      {"save at the limit", 0, 30'000, false, false},
      {"save past it", 0, 30'001, false, true},
  };
  const std::int64_t now = 1'700'000'000'000;
  for (const auto& k : cases) {
    sink_->clear();
    c.last_collection_time = static_cast<std::uint64_t>(now - k.since_collection);
    c.last_db_save_time = static_cast<std::uint64_t>(now - k.since_save);
    status_report(c, now);
    EXPECT_EQ(lines_with("Stats collection appears stalled (last: " + std::to_string(k.since_collection) + "ms ago)")
                  .size(),
              k.collection_stall ? 1u : 0u)
        << k.name;
    EXPECT_EQ(lines_with("Database saves appear stalled (last: " + std::to_string(k.since_save) + "ms ago)").size(),
              k.save_stall ? 1u : 0u)
        << k.name;
    EXPECT_EQ(lines_with("errors detected").size(), 0u) << k.name;
  }

  // Before anything finished the report says so, not an age counted from the epoch;
  // errors repeat at every report.
  c.last_collection_time = 0;
  c.last_db_save_time = 0;
  c.collections = 7;
  c.db_saves = 1;
  c.cache_updates = 6;
  c.collection_errors = 2;
  c.db_errors = 1;
  for (int i = 0; i < 2; ++i) {
    sink_->clear();
    status_report(c, now);
    EXPECT_EQ(lines_with("info|Stats system status: collections=7, db_saves=1, cache_updates=6, collection_errors=2, "
                         "db_errors=1")
                  .size(),
              1u);
    EXPECT_EQ(lines_with("warning|Stats collection errors detected: 2").size(), 1u);
    EXPECT_EQ(lines_with("warning|Database save errors detected: 1").size(), 1u);
    EXPECT_EQ(lines_with("warning|Stats collection appears stalled (last: never)").size(), 1u);
    EXPECT_EQ(lines_with("warning|Database saves appear stalled (last: never)").size(), 1u);
    EXPECT_EQ(lines_with("ms ago").size(), 0u);
  }
}

}  // namespace
}  // namespace pelorin::stats
