#pragma once
// The supervisor of a running channel, its stream manager and the statistics loop.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channel/pipeline.hpp"
#include "channel/stream_handle.hpp"
#include "ingest/fetch_common.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "server/state.hpp"

namespace pelorin::channel {

enum class SourceProtocol { HLS, MPEGTS, DASH };
// By case-sensitive scheme prefix; nullopt for anything else.
std::optional<SourceProtocol> protocol_for_url(std::string_view url);
// "None" or "Some(HLS)".
std::string protocol_text(std::optional<SourceProtocol> p);

enum class ManagerCommand { Shutdown };

// The supervisor of one run of a channel. `stop_rx` is a receiver of the channel's
// stop signal, subscribed by the caller before the spawn.
runtime::Task<void> run_stream(std::string stream_name, server::StatePtr state, runtime::WatchReceiver<bool> stop_rx);

// The stream manager: takes segments from the raw cache into the pipeline until stopped.
runtime::Task<void> manage_stream(std::shared_ptr<SegmentPipelineState> ps, std::shared_ptr<StreamHandle> handle,
                                  server::StatePtr state, runtime::Receiver<ManagerCommand> command_rx);

// Spawns run_stream for a channel of `state.streams` (subscribing its stop receiver first).
// false when the channel is not in the map.
bool spawn_run_stream(runtime::Executor ex, server::StatePtr state, const std::string& stream_name);

// Registers `handle` under `name`. A different handle it displaces is stopped: a run
// that started on it meanwhile would otherwise go on unseen, and no later stop would reach it.
void register_handle(server::StreamMap& streams, const std::string& name, std::shared_ptr<StreamHandle> handle);

// Asks the channel to stop and waits, at most `bound`, until its run has really
// ended. true when no run is live afterwards.
runtime::Task<bool> stop_and_wait(std::shared_ptr<StreamHandle> handle, runtime::Duration bound);

// The process-wide statistics task: applies every statistics message and checks
// every channel every 5 seconds. Ends only when the statistics channel closes.
runtime::Task<void> stats_loop(server::StatePtr state);

runtime::Task<void> handle_stats_update(std::optional<StreamStats> stats, std::string stream_name,
                                        std::optional<StreamInfo> stream_info, server::StatePtr state);

// Stops a channel from outside its supervisor; false when the channel is not in state.streams.
runtime::Task<bool> stop_stream(std::string stream_name, std::string reason, server::StatePtr state);

// At the server's stop: each channel's live window is kept for the next start (a
// channel with nothing cached keeps nothing). Runs are left running.
runtime::Task<void> keep_live_windows(server::StatePtr state);

// Supervisors that hold a claimed run right now, over all channels.
std::size_t live_supervisor_count();

// Fetch tasks alive in FETCH_TASKS (for tests and the status report).
std::size_t live_fetch_task_count();
bool has_fetch_task(std::string_view stream_name);

}  // namespace pelorin::channel
