/*
 * Gives each accepted stream request its own ByteFeed, filled by a thread from a fresh
 * subscription to the source's feed. cut() closes those feeds, which also ends the copy loops, so
 * the destructor calls it before joining the threads. The source must outlive the relay.
 */
#include "harness/ts_relay.hpp"

namespace pelorin::test {

using namespace std::chrono_literals;

CuttableTsRelay::CuttableTsRelay(LiveTsSource& source) : source_(source) {
  http_.on("GET", "/live/stream.ts", [this](const RecordedRequest&) {
    if (down_) return Reply::fault_reply(Reply::Fault::close_immediately);
    auto feed = std::make_shared<ByteFeed>();
    {
      std::lock_guard lock(mu_);
      feeds_.push_back(feed);
      threads_.emplace_back([feed, reader = source_.feed().subscribe()]() mutable {
        while (!feed->closed()) {
          // The 100 ms limit lets the loop notice a closed feed even while the source is silent.
          auto chunk = reader.next(100ms);
          if (chunk.ended) break;
          if (!chunk.data.empty()) feed->publish(std::move(chunk.data));
        }
        feed->close();
      });
    }
    Reply reply;
    reply.content_type = "video/mp2t";
    reply.stream = feed;
    return reply;
  });
}

CuttableTsRelay::~CuttableTsRelay() {
  cut();
  http_.stop();
  std::lock_guard lock(mu_);
  for (auto& t : threads_) t.join();
}

void CuttableTsRelay::cut() {
  std::lock_guard lock(mu_);
  for (auto& f : feeds_) f->close();
}

std::string CuttableTsRelay::channel_url(std::string_view query) const {
  return with_scheme(http_.url("/live/stream.ts" + std::string(query)), "tshttp");
}

}  // namespace pelorin::test
