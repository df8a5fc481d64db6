/*
 * Bundles what one fetch task needs with what a test reads back from it. A test builds a
 * TestChannel, passes inputs() to the task, then polls with wait_segments(), wait_row() or
 * statuses(). The task reaches the cache and the log rows through shared pointers, and a mutex
 * guards the rows because the task writes them while the test thread reads. Trickle adds a reply
 * that keeps sending but does not complete while the object lives.
 */
#pragma once
// A channel's worth of inputs for running one fetch task against real loopback sources.
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "config/segment_cache.hpp"
#include "harness/fake_http.hpp"
#include "ingest/fetch_common.hpp"
#include "runtime/runtime.hpp"

namespace pelorin::ingest::test {

struct TestChannel {
  // Declared first and so destroyed last, after the client built on its executor.
  runtime::Runtime rt{2};
  std::optional<http::Client> client;
  runtime::WatchSender<config::StreamConfig> config_tx;
  runtime::WatchReceiver<config::StreamConfig> config_rx;
  runtime::WatchSender<bool> stop_tx;
  runtime::WatchSender<bool> fetch_stop_tx;
  SourceStatusSender status{16};
  runtime::BroadcastReceiver<SourceStatus> status_rx;
  std::shared_ptr<std::atomic<std::uint64_t>> order_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<config::RawSegmentCache> cache =
      std::make_shared<config::RawSegmentCache>([] { return std::uint64_t{1000}; });
  std::shared_ptr<std::mutex> rows_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> rows = std::make_shared<std::vector<std::string>>();

  explicit TestChannel(std::string name, std::vector<std::string> urls) {
    rt.start();
    client.emplace(http::Client::create(rt.executor(), {.user_agent = "hls-stream-server"}).value());
    config::StreamConfig cfg;
    cfg.name = std::move(name);
    cfg.source_urls = std::move(urls);
    cfg.is_active = true;
    std::tie(config_tx, config_rx) = runtime::make_watch(cfg);
    stop_tx = runtime::make_watch(false).first;
    fetch_stop_tx = runtime::make_watch(false).first;
    // Subscribed before a task can exist, so statuses() can see the first report too.
    status_rx = status.subscribe();
  }
  ~TestChannel() {
    // Stop and join come before the members are destroyed, so no runtime thread is left using
    // them.
    rt.stop();
    rt.join();
  }

  FetchInputs inputs() {
    // The callbacks capture these copies and not `this`, so they own what they write to.
    auto c = cache;
    auto mu = rows_mu;
    auto r = rows;
    return FetchInputs{
        .config_rx = config_rx,
        .stop_rx = stop_tx.subscribe(),
        .fetch_stop_rx = fetch_stop_tx.subscribe(),
        .client = *client,
        .source_status_tx = status,
        .add_segment = [c](config::Segment s) { return c->add_segment(std::move(s)); },
        .order_counter = order_counter,
        .stream_log = StreamLog([mu, r](std::string_view level, std::string_view message) {
          std::lock_guard lock(*mu);
          // Level and message are joined by one space: "info" and "started" give "info started",
          // which has_row() searches as one text.
          r->push_back(std::string(level) + " " + std::string(message));
        }),
    };
  }

  std::vector<config::Segment> segments() { return rt.block_on(cache->get_all_segments()); }

  // Returns on n segments or at the deadline with whatever is there, so callers must check the
  // size.
  std::vector<config::Segment> wait_segments(std::size_t n, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto s = segments();
      if (s.size() >= n || std::chrono::steady_clock::now() > deadline) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::vector<std::string> log_rows() {
    std::lock_guard lock(*rows_mu);
    return *rows;
  }
  bool has_row(std::string_view text) {
    for (const auto& r : log_rows())
      if (r.find(text) != std::string::npos) return true;
    return false;
  }
  bool wait_row(std::string_view text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (has_row(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last look catches a row that arrived during the final sleep.
    return has_row(text);
  }
  std::vector<SourceStatus> statuses() {
    std::vector<SourceStatus> out;
    for (;;) {
      auto v = status_rx.try_recv();
      if (!v) {
        // Lagged means that older reports were overwritten; the ones still queued follow, so
        // reading goes on. Another error, such as an empty queue, ends the drain without waiting.
        if (v.error().kind == runtime::RecvError::lagged) continue;
        break;
      }
      out.push_back(*v);
    }
    return out;
  }
};

// A reply whose body never ends and comes one byte every 50 ms: a source that trickles.
class Trickle {
 public:
  Trickle() : feed_(std::make_shared<pelorin::test::ByteFeed>()) {
    thread_ = std::thread([this] {
      while (!stop_) {
        feed_->publish("#");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      feed_->close();
    });
  }
  ~Trickle() {
    // The thread sees the flag after its current sleep, closes the feed and ends, so the join
    // takes about 50 ms at most.
    stop_ = true;
    thread_.join();
  }
  pelorin::test::Reply reply(std::string content_type) const {
    pelorin::test::Reply r;
    r.content_type = std::move(content_type);
    r.stream = feed_;
    return r;
  }

 private:
  std::shared_ptr<pelorin::test::ByteFeed> feed_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Orders strictly increasing by one, names unique, all data present.
inline void expect_well_formed(const std::vector<config::Segment>& segs) {
  // An empty list passes, so callers check the count themselves. Orders 7, 8, 9 pass; 7, 9 fails.
  for (std::size_t i = 0; i < segs.size(); ++i) {
    EXPECT_FALSE(segs[i].data.empty());
    EXPECT_TRUE(segs[i].has_iframe);
    EXPECT_TRUE(segs[i].pdt.has_value());
    if (i > 0) {
      EXPECT_EQ(segs[i].order, segs[i - 1].order + 1) << segs[i].name;
      EXPECT_NE(segs[i].name, segs[i - 1].name);
    }
  }
}

}  // namespace pelorin::ingest::test
