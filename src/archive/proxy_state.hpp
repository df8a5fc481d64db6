#pragma once
// Stand-in until the remote-archive proxy lands: its nine shared members and its
// periodic clean-up task (which finds nothing to clean yet).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "runtime/task.hpp"
#include "server/state.hpp"

namespace pelorin::archive {

struct ProxyState {
  std::shared_ptr<server::MutexLocked<std::map<std::string, std::string>>> cached_segments =
      std::make_shared<server::MutexLocked<std::map<std::string, std::string>>>();
  std::shared_ptr<server::RwLocked<std::map<std::string, std::chrono::system_clock::time_point>>> pending_requests =
      std::make_shared<server::RwLocked<std::map<std::string, std::chrono::system_clock::time_point>>>();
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

// Runs every 10 seconds for the life of the process.
runtime::Task<void> proxy_periodic_cleanup(std::shared_ptr<ProxyState> proxy);

}  // namespace pelorin::archive
