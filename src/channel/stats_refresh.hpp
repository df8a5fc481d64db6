#pragma once
// Viewer deliveries ask the statistics loop to refresh a channel's record. One request
// per channel waits in the stats channel at a time, and two are at least kRefreshSpacing
// apart: the refresh reads the channel's traffic watch, which holds every delivery made
// until it runs, so a burst of viewers never floods the channel (nor makes the loop lag),
// and a busy channel wakes the loop about once a second instead of once a request.
#include <chrono>
#include <memory>
#include <vector>

#include "runtime/task.hpp"

namespace pelorin::channel {

struct StreamHandle;

// How long a waiting refresh holds back others. A loop that never takes it (its receiver
// gone) is then found out by the next send, which reaches nobody.
inline constexpr std::chrono::seconds kRefreshClaimLife{5};
// The least time between two refreshes a channel's viewers ask for. Deliveries in between
// only add to the traffic watch: the next refresh, or the loop's 5-second round over every
// channel, reads them.
inline constexpr std::chrono::seconds kRefreshSpacing{1};

// True when the caller is to send the refresh message: none is waiting for the channel
// (or the one waiting was sent longer than kRefreshClaimLife ago) and the last one was
// sent at least kRefreshSpacing before `now`.
bool claim_stats_refresh(const std::shared_ptr<StreamHandle>& handle,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Gives a claim back when its message could not be sent (the next delivery may send).
void release_stats_refresh(const StreamHandle& handle);
// The loop takes the waiting request before it reads the channel's figures.
void take_stats_refresh(const StreamHandle& handle);
// True while a claim made for the channel waits for the loop (and has not lapsed).
bool stats_refresh_waiting(const StreamHandle& handle);
// Waits until the loop has taken the claims waiting for these channels, at most
// kRefreshClaimLife. A sender of many messages at once claims each channel as it
// sends and waits here between batches, so it never overruns the stats channel.
runtime::Task<void> wait_stats_refreshes(std::vector<std::shared_ptr<StreamHandle>> handles);

}  // namespace pelorin::channel
