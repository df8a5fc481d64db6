// The incoming and outgoing rates worked out from the server's byte totals, as the
// statistics reply and the rate record carry them.
#include <chrono>

#include <nlohmann/json.hpp>

#include "stats/system_stats_handler.hpp"
#include "stats/traffic_rates.hpp"
#include "stats_test_support.hpp"
#include "viewer/session_store.hpp"

namespace pelorin::stats::traffic_rates_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

struct RateCase {
  const char* what;
  std::uint64_t last_in, last_out;  // the record's last reading
  Clock::duration since;             // from that reading to this one
  std::uint64_t in, out;             // the totals now
  double last_in_rate, last_out_rate;
  double want_in, want_out;
  bool reading_moves;
};

TEST(TrafficRates, RatesFollowTheBytesCountedBetweenReadings) {
  const Clock::time_point t0 = Clock::time_point{} + 1'800'000'000s;
  const std::vector<RateCase> cases = {
      // 1,125,000 bytes in 10 s are 0.9 Mbit/s; 2,500,000 bytes out are 2 Mbit/s.
      {"steady flow", 4'000'000, 1'000'000, 10s, 5'125'000, 3'500'000, 0, 0, 0.9, 2.0, true},
      {"exactly the window", 0, 0, kTrafficRateWindow, 625'000, 0, 7, 7, 1.0, 0.0, true},
      {"nothing moved", 500, 500, 20s, 500, 500, 3.0, 4.0, 0.0, 0.0, true},
      {"too soon keeps the last rates", 0, 0, 2s, 10'000'000, 10'000'000, 0.9, 2.0, 0.9, 2.0, false},
      // After a reset the totals restart from 0: what they hold now arrived since.
      {"counters reset", 9'000'000, 9'000'000, 10s, 1'250'000, 0, 5.0, 5.0, 1.0, 0.0, true},
      {"clock went back", 100, 100, -30s, 5'000'000, 5'000'000, 0.5, 0.25, 0.5, 0.25, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server::TrafficStats record;
    record.total_incoming_bytes = c.last_in;
    record.total_outgoing_bytes = c.last_out;
    record.incoming_rate_mbps = c.last_in_rate;
    record.outgoing_rate_mbps = c.last_out_rate;
    record.last_updated = t0;
    const auto now = t0 + c.since;
    auto rates = next_traffic_rates(record, c.in, c.out, now);
    EXPECT_DOUBLE_EQ(rates.incoming_mbps, c.want_in);
    EXPECT_DOUBLE_EQ(rates.outgoing_mbps, c.want_out);
    EXPECT_DOUBLE_EQ(record.incoming_rate_mbps, c.want_in);
    EXPECT_DOUBLE_EQ(record.outgoing_rate_mbps, c.want_out);
    if (c.reading_moves) {
      EXPECT_EQ(record.last_updated, now);
      EXPECT_EQ(record.total_incoming_bytes, c.in);
      EXPECT_EQ(record.total_outgoing_bytes, c.out);
    } else {
      EXPECT_EQ(record.last_updated, t0);
      EXPECT_EQ(record.total_incoming_bytes, c.last_in);
    }
  }
}

// A sequence of readings: a pause in the traffic brings the rate down to 0 and it
// comes back with the traffic; no reading in between changes it.
TEST(TrafficRates, RateFallsToZeroWhenTheTrafficStopsAndReturnsWithIt) {
  server::TrafficStats record;
  const Clock::time_point t0 = Clock::time_point{} + 1'800'000'000s;
  record.last_updated = t0;
  std::uint64_t in = 0;
  const std::vector<std::pair<std::uint64_t, double>> steps = {
      {1'125'000, 0.9}, {0, 0.0}, {2'500'000, 2.0}, {1'125'000, 0.9}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    in += steps[i].first;
    const auto at = t0 + (i + 1) * 10s;
    // Readings within the window on the way leave the rate as it was.
    const double before = record.incoming_rate_mbps;
    EXPECT_DOUBLE_EQ(next_traffic_rates(record, in / 2, 0, at - 6s).incoming_mbps, before);
    EXPECT_DOUBLE_EQ(next_traffic_rates(record, in, 0, at).incoming_mbps, steps[i].second);
  }
}

class TrafficRatesReplyTest : public testing::StatsTest {
 protected:
  void SetUp() override {
    StatsTest::SetUp();
    viewer::sessions().clear();
    auto st = std::make_shared<server::ServerState>();
    st->streams = std::make_shared<server::StreamMap>();
    st->stream_cache =
        std::make_shared<server::RwLocked<std::map<std::string, std::shared_ptr<channel::StreamCacheEntry>>>>();
    st->stats = make_state();
    st->total_incoming_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    st->total_outgoing_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    st->traffic = std::make_shared<server::RwLocked<server::TrafficStats>>();
    st->start_time = Clock::now();
    state_ = st;
  }
  void TearDown() override {
    viewer::sessions().clear();
    StatsTest::TearDown();
  }
  nlohmann::json traffic_reply() {
    auto reply = run(get_system_stats_handler(state_));
    EXPECT_EQ(reply.status, 200u);
    return nlohmann::json::parse(std::get<http::SharedBody>(reply.body).view())["traffic"];
  }
  std::shared_ptr<server::ServerState> state_;
};

// About 0.9 Mbit/s in and 1.8 out over the last ten seconds show as such, not as 0.0.
TEST_F(TrafficRatesReplyTest, SystemStatsReplyCarriesTheRatesOfTheCountedBytes) {
  // The last reading was taken ten seconds ago, on the totals as they were then.
  state_->traffic->value.last_updated = Clock::now() - 10s;
  state_->traffic->value.total_incoming_bytes = 0;
  state_->traffic->value.total_outgoing_bytes = 0;
  state_->total_incoming_bytes->store(1'125'000);
  state_->total_outgoing_bytes->store(2'250'000);

  auto traffic = traffic_reply();
  // Ten seconds and the time this test took so far: a little under the exact figures.
  const double in = traffic["incoming_rate_mbps"].get<double>();
  const double out = traffic["outgoing_rate_mbps"].get<double>();
  EXPECT_GT(in, 0.8);
  EXPECT_LE(in, 0.9);
  EXPECT_GT(out, 1.6);
  EXPECT_LE(out, 1.8);
  EXPECT_EQ(traffic["total_incoming_bytes"], 1'125'000);
  EXPECT_EQ(traffic["total_outgoing_bytes"], 2'250'000);

  // A second reply right after keeps those rates: the interval is too short to measure.
  state_->total_incoming_bytes->store(50'000'000);
  auto again = traffic_reply();
  EXPECT_DOUBLE_EQ(again["incoming_rate_mbps"].get<double>(), in);
  EXPECT_DOUBLE_EQ(again["outgoing_rate_mbps"].get<double>(), out);
}

}  // namespace
}  // namespace pelorin::stats::traffic_rates_test
