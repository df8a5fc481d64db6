/*
 * Gives coroutines short, locked access to the shared map of assignments: readers get copies and
 * writers hand over whole records, so no reference into the map leaves the lock.
 */
#include "cluster/assignment_cache.hpp"

namespace pelorin::cluster {

runtime::Task<AssignmentMap> copy_assignments(SharedAssignments cache) {
  auto guard = co_await cache->lock.read();
  co_return cache->value;
}

runtime::Task<std::optional<db::StreamAssignment>> cached_assignment(SharedAssignments cache, std::string name) {
  auto guard = co_await cache->lock.read();
  auto it = cache->value.find(name);
  if (it == cache->value.end()) co_return std::nullopt;
  co_return it->second;
}

runtime::Task<void> store_assignment(SharedAssignments cache, db::StreamAssignment assignment) {
  auto guard = co_await cache->lock.write();
  // The key needs its own copy, because the record holding the name is moved into the map.
  std::string key = assignment.stream_name;
  cache->value.insert_or_assign(std::move(key), std::move(assignment));
}

runtime::Task<bool> drop_assignment(SharedAssignments cache, std::string name) {
  auto guard = co_await cache->lock.write();
  co_return cache->value.erase(name) > 0;
}

}  // namespace pelorin::cluster
