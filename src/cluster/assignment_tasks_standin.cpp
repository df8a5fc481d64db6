#include "cluster/cluster_manager.hpp"

// Stand-in until channel assignment, failover, local reconciliation and channel
// sync land: start_cluster_manager already spawns these in their places, and
// each ends at once.
namespace pelorin::cluster {

runtime::Task<void> channels_sync_task(ManagerPtr) { co_return; }
runtime::Task<void> reconcile_local_streams_task(ManagerPtr) { co_return; }
runtime::Task<void> rebalance_task(ManagerPtr) { co_return; }
runtime::Task<void> failover_task(ManagerPtr) { co_return; }
runtime::Task<void> initial_rebalance_task(ManagerPtr) { co_return; }

}  // namespace pelorin::cluster
