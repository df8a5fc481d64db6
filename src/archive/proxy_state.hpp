#pragma once
// The archive proxy's shared members. The segment cache and its pending set
// serve local playback already; the session and segment-number members are
// stand-ins until the remote-archive proxy lands.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "archive/segment_cache.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"

namespace pelorin::archive {

struct ProxyState {
  std::shared_ptr<SegmentCache> segments = std::make_shared<SegmentCache>();
  std::shared_ptr<server::RwLocked<std::map<std::string, std::string>>> map3 =
      std::make_shared<server::RwLocked<std::map<std::string, std::string>>>();
  std::shared_ptr<server::RwLocked<std::map<std::string, std::string>>> map4 =
      std::make_shared<server::RwLocked<std::map<std::string, std::string>>>();
  std::shared_ptr<server::RwLocked<std::uint64_t>> counter = [] {
    auto c = std::make_shared<server::RwLocked<std::uint64_t>>();
    c->value = 1;
    return c;
  }();
  std::shared_ptr<server::RwLocked<std::map<std::string, std::string>>> sessions =
      std::make_shared<server::RwLocked<std::map<std::string, std::string>>>();
  std::shared_ptr<server::RwLocked<std::map<std::string, std::string>>> map7 =
      std::make_shared<server::RwLocked<std::map<std::string, std::string>>>();
  std::shared_ptr<server::RwLocked<std::chrono::system_clock::time_point>> last_cleanup = [] {
    auto t = std::make_shared<server::RwLocked<std::chrono::system_clock::time_point>>();
    t->value = std::chrono::system_clock::now();
    return t;
  }();
  std::shared_ptr<server::RwLocked<std::uint64_t>> cached_bytes = std::make_shared<server::RwLocked<std::uint64_t>>();
};

// Runs every 10 seconds for the life of the process: drops aged cache entries
// and every pending mark.
runtime::Task<void> proxy_periodic_cleanup(std::shared_ptr<ProxyState> proxy);

}  // namespace pelorin::archive
