#pragma once
// Stand-ins for the viewer session tasks until the session layer lands; they idle
// for the life of the process so start-up wiring stays as it will be.
#include "db/database.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"
#include "viewer/session_record.hpp"

namespace pelorin::server::standin {

runtime::Task<void> token_validation_task(StatePtr state);
runtime::Task<void> session_cleanup_task(StatePtr state);
runtime::Task<void> session_update_task(StatePtr state, runtime::Receiver<viewer::ViewerSession> updates);

}  // namespace pelorin::server::standin
