#pragma once
// The monitors that move a running channel between its sources: the availability
// monitor leaves a source that keeps failing, the primary monitor brings the
// channel back to its first source once that works again. Both change only the
// channel's configuration watch; channels.json keeps the index it had.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "channel/stream_handle.hpp"
#include "ingest/fetch_common.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"

namespace pelorin::channel {

struct SourceMonitorTimings {
  // Before the primary monitor first looks at the first source.
  runtime::Duration primary_first_wait = std::chrono::seconds(30);
  // The rhythm of its checks after that.
  runtime::Duration primary_check_period = std::chrono::seconds(15);
  // One check's limit, body included.
  runtime::Duration primary_check_limit = std::chrono::seconds(5);
};

// What run_stream hands to the monitors it starts; tests shorten the waits.
SourceMonitorTimings source_monitor_timings();
void set_source_monitor_timings(SourceMonitorTimings timings);

// Failures of the active source since its last success that make the channel move.
inline constexpr std::uint32_t kSwitchAfterFailures = 3;

// One run of a channel: reads the fetchers' source status updates from
// `status_rx` (subscribed before the run's fetchers start) until the channel
// stops or every sender of the status channel is gone; then it also ends the
// primary monitor it started.
runtime::Task<void> run_source_availability_monitor(std::shared_ptr<StreamHandle> handle, server::StatePtr state,
                                                    runtime::BroadcastReceiver<ingest::SourceStatus> status_rx,
                                                    SourceMonitorTimings timings = {});

// Checks the channel's first source until it answers with a media playlist that
// lists segments, then sets the channel back on it and sends true on `restore_tx`.
// Ends also when the channel is back on its first source or stops.
runtime::Task<void> run_primary_source_monitor(std::string primary_url, std::string stream_name,
                                               std::shared_ptr<StreamHandle> handle, server::StatePtr state,
                                               runtime::Sender<bool> restore_tx, SourceMonitorTimings timings = {});

// Monitors of each kind running now, over all channels.
std::size_t live_availability_monitor_count();
std::size_t live_primary_monitor_count();

}  // namespace pelorin::channel
