/*
 * Keeps the channels' status records in state->stream_cache up to date and stops on_request
 * channels that nobody watches. stats_loop waits for a statistics message or its 5-second tick;
 * both paths lead to handle_stats_update, which combines the segment cache, the viewer count and
 * the statistics watch into a fresh record. Viewer refreshes pass through one process-wide table
 * of claims: a sender claims before it sends, and handle_stats_update takes the claim before it
 * reads. stop_stream signals the stop, empties the caches and queues a message that brings another
 * update.
 */
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <boost/asio/this_coro.hpp>
#include <fmt/chrono.h>
#include <spdlog/spdlog.h>

#include "channel/runner.hpp"
#include "channel/stats_refresh.hpp"
#include "db/database.hpp"
#include "runtime/interval.hpp"
#include "runtime/select.hpp"

namespace pelorin::channel {

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
std::int64_t unix_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A zero or an empty optional in `in` means no news and leaves the field alone, so a default
// StreamStats changes nothing. Traffic and update time can only grow: 500 bytes merged with 300
// stay 500, which keeps an old message from turning a counter back.
void merge(StreamStats& into, const StreamStats& in) {
  if (in.bitrate_kbps) into.bitrate_kbps = in.bitrate_kbps;
  if (in.audio_tracks) into.audio_tracks = in.audio_tracks;
  if (in.incoming_traffic != 0) into.incoming_traffic = std::max(into.incoming_traffic, in.incoming_traffic);
  if (in.outgoing_traffic != 0) into.outgoing_traffic = std::max(into.outgoing_traffic, in.outgoing_traffic);
  if (in.last_update_time > 0) into.last_update_time = std::max(into.last_update_time, in.last_update_time);
  if (in.total_uptime > 0) into.total_uptime = in.total_uptime;
  if (in.viewers != 0) into.viewers = in.viewers;
}

// The last viewer refresh of each channel: when it was sent and whether it still waits in
// the stats channel. Every delivery asks, so the common answer ("one is waiting", "one was
// sent a moment ago") takes only a shared lock.
struct RefreshClaims {
  std::shared_mutex mu;
  struct Claim {
    // Weak, so a claim dies with its channel and never holds back one made later at the same address.
    std::weak_ptr<StreamHandle> handle;
    std::chrono::steady_clock::time_point sent;
    bool waiting = true;  // not taken by the loop yet
  };
  std::unordered_map<const StreamHandle*, Claim> claims;
};
RefreshClaims& refresh_claims() {
  static RefreshClaims claims;
  return claims;
}

// A claim sent 3 seconds ago still holds back others while it waits (3 is below 5), but no longer
// does once the loop has taken it (3 is past the spacing of 1).
bool holds_back(const RefreshClaims::Claim& c, std::chrono::steady_clock::time_point now) {
  if (c.handle.expired()) return false;
  return now - c.sent < (c.waiting ? std::chrono::steady_clock::duration(kRefreshClaimLife)
                                   : std::chrono::steady_clock::duration(kRefreshSpacing));
}

}  // namespace

bool claim_stats_refresh(const std::shared_ptr<StreamHandle>& handle, std::chrono::steady_clock::time_point now) {
  auto& c = refresh_claims();
  {
    std::shared_lock lock(c.mu);
    auto it = c.claims.find(handle.get());
    if (it != c.claims.end() && holds_back(it->second, now)) return false;
  }
  // A shared lock cannot be turned into an exclusive one, so another caller may claim in between.
  // The lookup and holds_back therefore run again, and of two simultaneous callers just one gets
  // true.
  std::unique_lock lock(c.mu);
  auto it = c.claims.find(handle.get());
  if (it == c.claims.end()) {
    // A new channel: claims of channels gone since go first.
    std::erase_if(c.claims, [](const auto& kv) { return kv.second.handle.expired(); });
    c.claims.emplace(handle.get(), RefreshClaims::Claim{handle, now, true});
    return true;
  }
  if (holds_back(it->second, now)) return false;
  // The handle is overwritten too, since the entry found may belong to a dead channel whose
  // address this one now has.
  it->second = RefreshClaims::Claim{handle, now, true};
  return true;
}

void release_stats_refresh(const StreamHandle& handle) {
  auto& c = refresh_claims();
  std::unique_lock lock(c.mu);
  // Erasing the entry drops its send time as well, so the spacing does not delay the next attempt
  // after a failed send.
  c.claims.erase(&handle);
}

void take_stats_refresh(const StreamHandle& handle) {
  auto& c = refresh_claims();
  {
    // The 5-second round takes every channel: most have nothing waiting.
    std::shared_lock lock(c.mu);
    auto it = c.claims.find(&handle);
    if (it == c.claims.end() || !it->second.waiting) return;
  }
  std::unique_lock lock(c.mu);
  auto it = c.claims.find(&handle);
  // Just the flag is cleared: `sent` stays and goes on enforcing kRefreshSpacing. The entry is
  // looked up anew because it may have been released between the two locks.
  if (it != c.claims.end()) it->second.waiting = false;
}

bool stats_refresh_waiting(const StreamHandle& handle) {
  auto& c = refresh_claims();
  const auto now = std::chrono::steady_clock::now();
  std::shared_lock lock(c.mu);
  auto it = c.claims.find(&handle);
  return it != c.claims.end() && it->second.waiting && !it->second.handle.expired() &&
         now - it->second.sent < kRefreshClaimLife;
}

// The vector is taken by value so that the coroutine keeps the handles alive across its sleeps.
// One deadline covers all of them together, and null handles are passed over.
runtime::Task<void> wait_stats_refreshes(std::vector<std::shared_ptr<StreamHandle>> handles) {
  const auto until = std::chrono::steady_clock::now() + kRefreshClaimLife;
  for (;;) {
    bool waiting = false;
    for (const auto& h : handles) {
      if (h && stats_refresh_waiting(*h)) {
        waiting = true;
        break;
      }
    }
    if (!waiting || std::chrono::steady_clock::now() >= until) co_return;
    co_await runtime::sleep_for(std::chrono::milliseconds(2));
  }
}

// Gathers the figures into locals first, then builds the record whole and swaps it in at the end.
// Without stats and stream_info, as on the periodic round, it works from the channel's live state
// alone.
runtime::Task<void> handle_stats_update(std::optional<StreamStats> stats, std::string stream_name,
                                        std::optional<StreamInfo> stream_info, server::StatePtr state) {
  const std::string name = stream_name;
  auto found = state->streams->get(name);
  if (!found) {
    spdlog::warn("Stream {} not found in state.streams, skipping update", name);
    co_return;
  }
  std::shared_ptr<StreamHandle> handle = *found;
  // Taken before the figures are read: a delivery after this point queues a new refresh.
  take_stats_refresh(*handle);
  const config::StreamConfig cfg = handle->config_rx.borrow();

  const auto listing = co_await handle->processed_cache->get_segments();
  double buffer_duration = 0;
  std::vector<std::int64_t> segments;
  std::map<std::int64_t, std::int64_t> timestamps;
  bool any_iframe = false;
  segments.reserve(listing.size());
  for (const auto& s : listing) {
    segments.push_back(s.order);
    // Only segments with an I-frame count towards the buffered time: 4000 ms and 6000 ms with one,
    // plus 2000 ms without, give 10.0 seconds.
    if (s.has_iframe) {
      any_iframe = true;
      buffer_duration += s.duration_ms / 1000.0;
      if (s.pdt) timestamps[s.order] = unix_of(*s.pdt);
    }
  }
  std::vector<std::int64_t> gaps = missing_orders(segments, kMaxReportedGaps);

  StreamStats current = handle->stream_stats_rx.borrow();
  const std::uint32_t active_sessions = active_viewer_counts().get(name);
  current.viewers = active_sessions;
  if (active_sessions > 0) current.last_active_session_time = unix_now();
  if (stats) merge(current, *stats);

  const std::int64_t now = unix_now();
  // -1 stands for a channel that has had no update yet. It passes the `<= 9` tests below, so a
  // channel that has just started is not treated as lost.
  const std::int64_t since_update = current.last_update_time > 0 ? now - current.last_update_time : -1;

  std::optional<std::chrono::system_clock::time_point> uptime_start;
  {
    // A write lock, since a missing start time is stored here. The block must end before
    // stop_stream further down asks for the same lock.
    auto guard = co_await state->stream_cache->lock.write();
    auto& map = state->stream_cache->value;
    auto it = map.find(name);
    if (it != map.end() && it->second->uptime_start) {
      uptime_start = it->second->uptime_start;
    } else {
      uptime_start = std::chrono::system_clock::now();
      if (it != map.end()) {
        // The record is replaced by a changed copy, not edited in place, so whoever still holds
        // the old pointer keeps a consistent record.
        auto copy = std::make_shared<StreamCacheEntry>(*it->second);
        copy->uptime_start = uptime_start;
        it->second = std::move(copy);
        spdlog::debug("First run for stream {}, setting uptime_start to {}", name, *uptime_start);
      }
    }
  }

  std::int64_t uptime = 0;
  bool connection_lost = false;
  if (cfg.is_active) {
    // An update at most 9 seconds old, or none yet, keeps the clock running: a start at 1000 and a
    // `now` of 1060 give an uptime of 60.
    if (since_update <= 9) {
      uptime = now - unix_of(*uptime_start);
    } else if (since_update > 10 && current.incoming_traffic != 0) {
      spdlog::debug("Connection lost for stream {}, resetting total_uptime and uptime_start", name);
      // The flag makes the new record carry no uptime_start, so the next update starts the clock
      // afresh.
      connection_lost = true;
    }
  }
  current.total_uptime = uptime;
  // Deliveries add their bytes to the live record meanwhile: only the fields this loop
  // owns are written back, and the message's figures merge into the live values.
  handle->stream_stats_tx.send_modify([&](StreamStats& live) {
    live.viewers = active_sessions;
    if (active_sessions > 0) live.last_active_session_time = current.last_active_session_time;
    if (stats) merge(live, *stats);
    live.total_uptime = uptime;
    // Takes the merged live values back, so the record includes bytes delivered since the first
    // borrow.
    current = live;
  });

  const std::string connection_status = cfg.is_active && any_iframe && since_update <= 9 ? "active" : "inactive";

  // The stop signal is tested so that a channel already told to stop is not stopped again on later
  // rounds.
  if (cfg.status == "on_request" && !handle->stop_rx.borrow() && active_sessions == 0) {
    // Without a recorded session the uptime is measured instead, so a channel that no viewer
    // opened can time out too. With a timeout of 60, 60 seconds keep it running and 61 stop it.
    const std::int64_t since_session =
        current.last_active_session_time > 0 ? now - current.last_active_session_time : uptime;
    spdlog::debug("Checking on_request stream {}: active_sessions={}, last_active_session_time={}, "
                  "time_since_last_session={}s, connection_status={}",
                  name, active_sessions, current.last_active_session_time, since_session, connection_status);
    const auto timeout = static_cast<std::int64_t>(current_settings()->on_request_timeout);
    if (since_session > timeout) {
      spdlog::info("Stopping on_request stream {} due to inactivity (no viewers for {}s, timeout={}s)", name,
                   since_session, timeout);
      bool stopped = co_await stop_stream(name, "inactivity", state);
      if (stopped && state->db) {
        db::try_log_system(*state->db, "INFO",
                           fmt::format("Stopped on_request stream {} due to inactivity (no viewers for {}s)", name,
                                       since_session));
      }
    }
  }

  if (stream_info) handle->stream_info_tx.send(stream_info);

  auto entry = std::make_shared<StreamCacheEntry>();
  entry->name = name;
  entry->is_active = cfg.is_active;
  entry->viewers = current.viewers;
  entry->incoming_traffic = current.incoming_traffic;
  entry->outgoing_traffic = current.outgoing_traffic;
  entry->bitrate_kbps = current.bitrate_kbps.value_or(0);
  entry->audio_tracks = current.audio_tracks.value_or(std::vector<std::string>{});
  entry->status = cfg.status;
  entry->buffer_duration = buffer_duration;
  entry->connection_status = connection_status;
  entry->stream_info = stream_info;
  entry->uptime = uptime;
  entry->uptime_start = connection_lost ? std::nullopt : uptime_start;
  entry->total_uptime = uptime;
  entry->source_count = cfg.source_urls.size();
  entry->active_source_index = cfg.active_source_index;
  entry->title = cfg.title;
  entry->transcode = cfg.transcode;
  entry->segment_count = listing.size();
  entry->segment_timestamps = std::move(timestamps);
  entry->segments = std::move(segments);
  entry->gaps = std::move(gaps);
  entry->buffer_size = current_settings()->buffer_size;
  entry->enable_archive = cfg.enable_archive;
  entry->archive_proxy_source = cfg.archive_proxy_source;
  auto guard = co_await state->stream_cache->lock.write();
  state->stream_cache->value[name] = std::move(entry);
}

namespace {

// Handles the messages already waiting, without waiting for more.
runtime::Task<void> take_waiting_messages(runtime::BroadcastReceiver<StatsMessage>& rx, const server::StatePtr& state) {
  for (;;) {
    auto msg = rx.try_recv();
    if (!msg) {
      if (msg.error().kind != runtime::RecvError::lagged) co_return;  // none waiting; a close is seen by the loop
      spdlog::warn("Stats channel lagged: {} messages skipped", msg.error().skipped);
      continue;
    }
    co_await handle_stats_update(std::move(msg->stats), std::move(msg->stream_name), std::move(msg->stream_info),
                                 state);
  }
}

}  // namespace

runtime::Task<void> stats_loop(server::StatePtr state) {
  auto rx = state->stats_tx->subscribe();
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Interval ticker(ex, std::chrono::seconds(5));
  for (;;) {
    auto got = co_await runtime::first_of(rx.recv(), ticker.tick());
    if (got.index() == 0) {
      auto msg = std::get<0>(std::move(got));
      if (!msg) {
        if (msg.error().kind == runtime::RecvError::lagged) {
          // A burst of viewer traffic must not end all statistics and inactivity stops.
          spdlog::warn("Stats channel lagged: {} messages skipped", msg.error().skipped);
          continue;
        }
        spdlog::error("Stats channel error: {}", "channel closed");
        co_return;
      }
      co_await handle_stats_update(std::move(msg->stats), std::move(msg->stream_name), std::move(msg->stream_info),
                                   state);
    } else {
      // With hundreds of channels the round takes long enough for the channel's 100
      // places to fill: the messages waiting are taken between two channels.
      for (const auto& name : state->streams->keys()) {
        // A name whose handle is gone by now is logged and skipped inside the call, so channels
        // may be removed during the round.
        co_await handle_stats_update(std::nullopt, name, std::nullopt, state);
        co_await take_waiting_messages(rx, state);
      }
    }
  }
}

// Asks for the stop and does not wait for the run to end: true means that the channel was found
// and signalled, false that its name is unknown.
runtime::Task<bool> stop_stream(std::string stream_name, std::string reason, server::StatePtr state) {
  const std::string name = stream_name;
  spdlog::debug("Stopping stream {} due to {}", name, reason);
  auto found = state->streams->get(name);
  if (!found) {
    spdlog::warn("Stream {} not found in state.streams", name);
    co_return false;
  }
  std::shared_ptr<StreamHandle> handle = *found;
  // Signalled before the caches are emptied; the other way round, the pipeline would not yet know
  // to stop while they are being cleared.
  handle->stop_tx.send(true);
  co_await handle->raw_cache->clear();
  co_await handle->processed_cache->clear();
  bool had = false;
  {
    auto guard = co_await state->stream_cache->lock.write();
    auto& map = state->stream_cache->value;
    auto it = map.find(name);
    if (it != map.end()) {
      auto copy = std::make_shared<StreamCacheEntry>(*it->second);
      // Without a start time here, the next update that finds this copy sets a new one.
      copy->uptime_start.reset();
      copy->segment_count = 0;
      copy->segments.clear();
      copy->gaps.clear();
      it->second = std::move(copy);
      had = true;
    }
  }
  if (had) {
    spdlog::debug("Zeroed stream_cache for {}: segment_count=0, segments=[], gaps=[]", name);
  } else {
    spdlog::debug("No stream_cache entry found for {}, skipping update of segment_count, segments, gaps", name);
  }
  // An empty StreamStats merges as no change, so the message serves just to trigger an update. A
  // send that returns 0 reached no receiver.
  if (!state->stats_tx || state->stats_tx->send(StatsMessage{StreamStats{}, name, std::nullopt}) == 0) {
    spdlog::debug("Failed to send stats update for {}: {}", name, "channel closed");
  } else {
    spdlog::debug("Sent stats update for {} to trigger stream_cache refresh", name);
  }
  // The supervisor ends its own fetch task as part of its stop sequence.
  spdlog::debug("Stream {} stopped processing", name);
  co_return true;
}

}  // namespace pelorin::channel
