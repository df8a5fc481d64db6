/*
 * Turns the per-device write rates into one JSON object; an empty map gives an empty object.
 */
#include "stats/system_stats.hpp"

#include "runtime/json_record.hpp"

namespace pelorin::stats {

void write_archive_ops(runtime::json::Writer& w, const std::map<std::string, double>& ops) {
  w.begin_object();
  for (const auto& [device, rate] : ops) {
    w.key_lossy(device);
    w.floating(rate);
  }
  w.end_object();
}

}  // namespace pelorin::stats
