// System statistics: what one sampler tick costs on this host, and how long the
// history endpoint takes over 30 days of stored samples (518,400 rows), next to
// the bare aggregating query as its reference.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include <spdlog/spdlog.h>

#include "db/database.hpp"
#include "db/pool.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time_text.hpp"
#include "stats/history.hpp"
#include "stats/host.hpp"
#include "stats/sampler.hpp"

namespace {

using namespace pelorin;
using namespace std::chrono_literals;

// Times the statistics sampler on the live host and the history endpoint on a seeded database. One
// sampler benchmark runs a full tick, the other only the host readings; the history benchmarks
// share one HistoryDb, seeded on first use and kept until the process exits. query_for turns the
// benchmark argument into the same request for the handler and the bare query, so that their times
// can be compared. temp_dir puts the process id into the folder name and empties what an earlier
// process with that id may have left.
std::filesystem::path temp_dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// One whole tick on the real host: a CPU reading (on an ordinary host it spans the
// 100 ms interval the usage is measured over), memory, network, disks, archive disks.
void BM_SamplerTick(benchmark::State& state) {
  // Keeps info messages out of the timed loop.
  spdlog::set_level(spdlog::level::warn);
  runtime::Runtime rt(2);
  auto now_ms = runtime::unix_millis(std::chrono::system_clock::now());
  auto stats = rt.block_on(stats::make_stats_state("/", now_ms));
  stats::SampleContext ctx{std::chrono::system_clock::now(), {"/var/tmp"}};
  for (auto _ : state) {
    auto sample = rt.block_on(stats::collect_system_stats(stats, ctx));
    // A running host has memory, so a total of 0 means the reading failed and the timing would be
    // worthless.
    if (sample.memory_total == 0) {
      state.SkipWithError("no memory figures read");
      break;
    }
  }
}
BENCHMARK(BM_SamplerTick)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The host readings of one tick without that interval: the sampler's own work.
void BM_SamplerHostReadings(benchmark::State& state) {
  stats::SystemSampler sampler;
  // Sampler and baseline live outside the loop because usage and write rates come from comparing a
  // reading with the one before it.
  stats::DiskWriteBaseline baseline;
  const std::filesystem::path root = "/";
  // A made-up clock that moves on one second per iteration. The loop takes far less than that, and
  // real whole seconds would often show no time passed between two readings.
  std::int64_t now_s = 0;
  for (auto _ : state) {
    bool vm = stats::is_virtual_machine(root);
    // On a virtual machine this is a usage figure. Elsewhere only the CPU counters are read once,
    // and the value is just 1 or 0 for whether that worked, which skips the wait between two
    // readings.
    float cpu = vm ? stats::virtual_machine_cpu_usage(sampler, std::chrono::steady_clock::now())
                   : static_cast<float>(stats::read_cpu_times(root).has_value());
    auto memory = stats::read_memory(root);
    auto interfaces = stats::read_interface_counters(root);
    auto disks = stats::read_disk_space(root);
    auto archive = stats::read_archive_disks(root, {"/var/tmp"});
    auto ops = stats::archive_write_rates(archive, baseline, ++now_s);
    benchmark::DoNotOptimize(cpu);
    benchmark::DoNotOptimize(interfaces);
    benchmark::DoNotOptimize(ops);
    if (memory.total == 0 || disks.total == 0) {
      state.SkipWithError("host figures missing");
      break;
    }
  }
}
BENCHMARK(BM_SamplerHostReadings)->Unit(benchmark::kMicrosecond);

// 30 days of samples every 5 s, ending now, in a fresh database.
struct HistoryDb {
  std::filesystem::path dir = temp_dir("pelorin-stats-bench");
  runtime::Runtime rt{2};
  std::optional<db::Database> db;
  std::int64_t now_ms = runtime::unix_millis(std::chrono::system_clock::now());
  // One sample every 5 s makes 86,400 / 5 = 17,280 a day, so 518,400 rows in 30 days.
  static constexpr std::int64_t kRows = 30 * 17'280;

  HistoryDb() {
    auto opened = rt.block_on(db::init_db(dir / "data", dir / ".env"));
    // Leaves db empty, which the benchmarks check before they use it.
    if (!opened) return;
    db = std::move(*opened);
    // The first row lies 518,400 * 5,000 ms = 2,592,000,000 ms, or 30 days, before now_ms; the
    // last one lies 5 s before it.
    auto fill = [from = now_ms - kRows * 5'000](db::Connection& c) -> db::DbResult<void> {
      // One transaction around the whole fill; otherwise each of the 518,400 inserts would be
      // committed by itself.
      if (auto r = c.exec_script("BEGIN"); !r) return r;
      for (std::int64_t i = 0; i < kRows; ++i) {
        // The INSERT names no columns, so these ten values must stand in the table's column order.
        // Several vary with i to give the aggregation changing input.
        std::vector<db::Value> v{from + i * 5'000,
                                 static_cast<double>(i % 100),
                                 std::int64_t{16'000'000'000},
                                 std::int64_t{8'000'000'000 + i},
                                 std::int64_t{500'000'000'000},
                                 std::int64_t{200'000'000'000},
                                 0.125 * static_cast<double>(i % 8),
                                 0.5,
                                 i * 5,
                                 std::string(R"({"sdb1":12.5,"mapper/vg0-archive":3.0})")};
        auto r = c.execute("INSERT INTO system_stats VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", v);
        if (!r) return std::unexpected(r.error());
      }
      return c.exec_script("COMMIT");
    };
    // A failed fill drops the database, so the benchmarks skip instead of timing a partly filled
    // history.
    if (!rt.block_on(db::with_connection(db->pool, fill))) db.reset();
  }
  ~HistoryDb() {
    // Closing runs on rt, which is still alive in the destructor body, and comes before the files
    // are removed.
    if (db) rt.block_on(db::close_db(*db));
    std::filesystem::remove_all(dir);
  }
};

HistoryDb& history_db() {
  // Built on the first call and only once. The benchmarks make that call ahead of their loops, so
  // seeding is not timed.
  static HistoryDb instance;
  return instance;
}

stats::StatsHistoryQuery query_for(std::int64_t arg) {
  // 0: {"days":30} (the 900 s width of the default window); 1: 30 days in 1-minute buckets.
  if (arg == 0) return {.days = 30};
  auto& h = history_db();
  // Bounds are passed as text in milliseconds and taken from the seeding time, not the current
  // one, so they cover exactly the stored rows however late the benchmark runs.
  return {.start_time = std::to_string(h.now_ms - HistoryDb::kRows * 5'000), .end_time = std::to_string(h.now_ms),
          .interval = "1min"};
}

void BM_HistoryEndpoint(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  auto& h = history_db();
  if (!h.db) {
    state.SkipWithError("database not seeded");
    return;
  }
  std::int64_t replies = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto reply = h.rt.block_on(stats::get_system_stats_history_handler(query_for(state.range(0)), h.db->pool));
    // The status can be read only when there is a reply, so the order of the two tests matters.
    if (!reply || reply->status != 200) {
      state.SkipWithError("history request refused");
      break;
    }
    ++replies;
    // Holds the size of the last reply, not a sum.
    bytes = std::get<http::SharedBody>(reply->body).size();
  }
  state.counters["replies"] = static_cast<double>(replies);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HistoryEndpoint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the same aggregating query with nothing done with its rows.
void BM_HistoryQueryOnly(benchmark::State& state) {
  auto& h = history_db();
  if (!h.db) {
    state.SkipWithError("database not seeded");
    return;
  }
  // Planned once outside the loop, so only the query and the fetching of its rows are timed.
  auto window = stats::plan_history(query_for(state.range(0)), runtime::unix_millis(std::chrono::system_clock::now()));
  if (!window) {
    state.SkipWithError(window.error().c_str());
    return;
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    // Rebuilt in each iteration because the call below moves it away.
    std::vector<db::Value> params{window->query_start, window->end};
    auto fetched = h.rt.block_on(db::fetch_all(h.db->pool, stats::history_sql(window->width), std::move(params)));
    if (!fetched) {
      state.SkipWithError(fetched.error().text().c_str());
      break;
    }
    rows = fetched->size();
  }
  state.counters["records"] = static_cast<double>(rows);
}
BENCHMARK(BM_HistoryQueryOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
