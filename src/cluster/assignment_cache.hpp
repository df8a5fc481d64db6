#pragma once
// Reading and writing the shared assignment cache (channel name -> its
// assignment): each call holds the cache lock for one copy, insertion or removal
// only, never across a database call or a request.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "db/cluster.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"

namespace pelorin::cluster {

using AssignmentMap = std::map<std::string, db::StreamAssignment>;
using SharedAssignments = std::shared_ptr<server::RwLocked<AssignmentMap>>;

// A copy of the whole map.
runtime::Task<AssignmentMap> copy_assignments(SharedAssignments cache);
// A copy of one channel's assignment, nullopt when it has none.
runtime::Task<std::optional<db::StreamAssignment>> cached_assignment(SharedAssignments cache, std::string name);
// Inserts or replaces the channel's assignment.
runtime::Task<void> store_assignment(SharedAssignments cache, db::StreamAssignment assignment);
// Removes the channel's assignment; false when there was none.
runtime::Task<bool> drop_assignment(SharedAssignments cache, std::string name);

}  // namespace pelorin::cluster
