#pragma once
// Viewer deliveries ask the statistics loop to refresh a channel's record. One request
// per channel waits in the stats channel at a time: the refresh reads the channel's
// traffic watch, which holds every delivery made until it runs, so a burst of viewers
// never floods the channel (nor makes the loop lag).
#include <memory>

namespace pelorin::channel {

struct StreamHandle;

// True when the caller is to send the refresh message: none is waiting for the channel.
bool claim_stats_refresh(const std::shared_ptr<StreamHandle>& handle);
// Gives a claim back when its message could not be sent.
void release_stats_refresh(const StreamHandle& handle);
// The loop takes the waiting request before it reads the channel's figures.
void take_stats_refresh(const StreamHandle& handle);

}  // namespace pelorin::channel
