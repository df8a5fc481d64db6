/*
 * Turns byte totals into rates by comparing each reading with the one stored in the traffic
 * record. current_traffic_rates gathers both totals, takes the record's write lock and hands over
 * to next_traffic_rates, which updates the record and returns the rates it then holds.
 */
#include "stats/traffic_rates.hpp"

namespace pelorin::stats {

namespace {

// Decimal megabits: 12,500,000 bytes over 5 s are 100 megabits, so 20 per second. The caller must
// pass a non-zero time.
double megabits_per_second(std::uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) * 8.0 / 1'000'000.0 / seconds;
}

std::uint64_t counted_since(std::uint64_t total, std::uint64_t last) { return total >= last ? total - last : total; }

}  // namespace

TrafficRates next_traffic_rates(server::TrafficStats& traffic, std::uint64_t incoming, std::uint64_t outgoing,
                                std::chrono::system_clock::time_point now) {
  const auto elapsed = now - traffic.last_updated;
  // Only the baseline moves here and the old rates stay. Without this branch the rates would
  // freeze until the clock passed the stored time again.
  if (elapsed < std::chrono::system_clock::duration::zero()) {
    traffic.total_incoming_bytes = incoming;
    traffic.total_outgoing_bytes = outgoing;
    traffic.last_updated = now;
  } else if (elapsed >= kTrafficRateWindow) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    traffic.incoming_rate_mbps = megabits_per_second(counted_since(incoming, traffic.total_incoming_bytes), seconds);
    traffic.outgoing_rate_mbps = megabits_per_second(counted_since(outgoing, traffic.total_outgoing_bytes), seconds);
    traffic.total_incoming_bytes = incoming;
    traffic.total_outgoing_bytes = outgoing;
    traffic.last_updated = now;
  }
  return TrafficRates{traffic.incoming_rate_mbps, traffic.outgoing_rate_mbps};
}

runtime::Task<TrafficRates> current_traffic_rates(const server::ServerState& state) {
  if (!state.traffic) co_return TrafficRates{};
  const std::uint64_t incoming = state.total_incoming_bytes ? state.total_incoming_bytes->load() : 0;
  const std::uint64_t outgoing = state.total_outgoing_bytes ? state.total_outgoing_bytes->load() : 0;
  auto guard = co_await state.traffic->lock.write();
  co_return next_traffic_rates(state.traffic->value, incoming, outgoing, std::chrono::system_clock::now());
}

}  // namespace pelorin::stats
