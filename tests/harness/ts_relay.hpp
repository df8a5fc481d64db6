#pragma once
// Passes a live TS source through connections a test can cut, like an upstream that drops
// its clients mid-stream and takes them back on the same address.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness/fake_http.hpp"
#include "harness/live_sources.hpp"

namespace pelorin::test {

class CuttableTsRelay {
 public:
  explicit CuttableTsRelay(LiveTsSource& source);
  ~CuttableTsRelay();
  CuttableTsRelay(const CuttableTsRelay&) = delete;
  CuttableTsRelay& operator=(const CuttableTsRelay&) = delete;

  // Ends the body of every connection open now.
  void cut();
  // While down, new connections are closed unanswered.
  void set_down(bool down) { down_ = down; }
  // The relay's address with the `tshttp` scheme; `query` tells sources apart.
  std::string channel_url(std::string_view query = "") const;
  std::size_t connections() const { return http_.request_count(); }

 private:
  LiveTsSource& source_;
  FakeHttpServer http_;
  std::atomic<bool> down_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<ByteFeed>> feeds_;
  std::list<std::thread> threads_;
};

}  // namespace pelorin::test
