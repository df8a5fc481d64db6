#pragma once
// A host tree of /proc, /sys and /dev files for the sampler, and a statistics state
// reading it, on a real runtime with captured log lines.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db_test_support.hpp"
#include "harness/files.hpp"
#include "stats/state.hpp"

namespace pelorin::stats::testing {

// The keys of GET /api/system_stats, in the order the reply writes them.
inline const std::vector<std::string> kSystemStatsKeys = {
    "active_sessions", "active_streams", "cpu_usage", "disk_archive_ops", "disk_total",    "disk_used",
    "memory_total",    "memory_used",    "network_in", "network_out",     "stats_system", "timestamp",
    "total_streams",   "traffic",        "uptime"};

// A /proc/stat text whose aggregate line holds these counters.
inline std::string proc_stat(std::uint64_t user, std::uint64_t nice, std::uint64_t system, std::uint64_t idle,
                             std::uint64_t iowait = 0, std::uint64_t steal = 0) {
  return "cpu  " + std::to_string(user) + " " + std::to_string(nice) + " " + std::to_string(system) + " " +
         std::to_string(idle) + " " + std::to_string(iowait) + " 0 0 " + std::to_string(steal) +
         " 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\nintr 1\n";
}

// /proc/net/dev with (name, received, sent) rows.
inline std::string net_dev(const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>& rows) {
  std::string out =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  for (const auto& [name, rx, tx] : rows)
    out += "  " + name + ": " + std::to_string(rx) + " 10 0 0 0 0 0 0 " + std::to_string(tx) + " 10 0 0 0 0 0 0\n";
  return out;
}

// One /proc/diskstats line (writes completed in the eighth field).
inline std::string diskstats_line(int minor, const std::string& name, std::uint64_t writes) {
  return "   8       " + std::to_string(minor) + " " + name + " 100 0 800 10 " + std::to_string(writes) +
         " 0 1600 20 0 30 30 0 0 0 0\n";
}

class HostTree {
 public:
  HostTree() : dir_("pelorin-stats-host") {}
  const std::filesystem::path& root() const { return dir_.path(); }
  void write(std::string_view relative, std::string_view text) const { dir_.write(relative, text); }
  void remove(std::string_view relative) const { std::filesystem::remove(dir_ / relative); }
  std::filesystem::path mkdir(std::string_view relative) const { return dir_.mkdir(relative); }
  void symlink(std::string_view relative, const std::filesystem::path& target) const {
    auto where = dir_ / relative;
    std::filesystem::create_directories(where.parent_path());
    std::filesystem::create_symlink(target, where);
  }

 private:
  test::TempDir dir_;
};

class StatsTest : public db::testing::DbTest {
 protected:
  std::shared_ptr<StatsState> make_state(std::int64_t built_at_ms = 0) {
    auto st = run(make_stats_state(host_.root(), built_at_ms));
    st->settings_source = {};
    return st;
  }
  std::vector<std::string> lines_with(std::string_view needle) {
    std::vector<std::string> out;
    for (auto& l : sink_->lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

  HostTree host_;
};

}  // namespace pelorin::stats::testing
