#pragma once
// One system statistics sample, as taken by the sampler and stored in `system_stats`.
#include <cstdint>
#include <map>
#include <string>

namespace pelorin::stats {

struct SystemStats {
    std::int64_t timestamp = 0;  // milliseconds since the Unix epoch (UTC)
    float cpu_usage = 0.0f;      // percent, 0 to 100
    std::uint64_t memory_total = 0;
    std::uint64_t memory_used = 0;
    std::uint64_t disk_total = 0;
    std::uint64_t disk_used = 0;
    double network_in = 0.0;   // megabits per second, smoothed
    double network_out = 0.0;  // megabits per second, smoothed
    std::int64_t uptime = 0;   // whole seconds since the server state was built
    std::map<std::string, double> disk_archive_ops;  // device -> writes per second
};

}  // namespace pelorin::stats

namespace pelorin::runtime::json {
class Writer;
}

namespace pelorin::stats {

// `disk_archive_ops` as a JSON object: keys in ascending order, written valid even
// when a device name is not UTF-8; a rate that is not finite is null.
void write_archive_ops(runtime::json::Writer& w, const std::map<std::string, double>& ops);

}  // namespace pelorin::stats
