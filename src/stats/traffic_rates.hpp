#pragma once
// The server's incoming and outgoing rates, worked out from its byte totals
// (`total_incoming_bytes`, `total_outgoing_bytes`) between two readings.
#include <chrono>
#include <cstdint>

#include "runtime/task.hpp"
#include "server/state.hpp"

namespace pelorin::stats {

// Readings closer together than this keep the rates of the last interval: segments
// arrive every few seconds, so a shorter interval would show bursts and silences.
inline constexpr std::chrono::seconds kTrafficRateWindow{5};

struct TrafficRates {
  double incoming_mbps = 0.0;
  double outgoing_mbps = 0.0;
};

// `traffic` keeps the last reading (`total_*_bytes`, `last_updated`) and the rates.
// With at least kTrafficRateWindow since that reading, the rates become megabits per
// second of the bytes counted since, and the reading moves to now. A total below
// the last reading (the counters were reset) counts from zero; a clock that went
// back starts a new interval.
TrafficRates next_traffic_rates(server::TrafficStats& traffic, std::uint64_t incoming, std::uint64_t outgoing,
                                std::chrono::system_clock::time_point now);

// The same on the server state's totals and record, under its lock.
runtime::Task<TrafficRates> current_traffic_rates(const server::ServerState& state);

}  // namespace pelorin::stats
