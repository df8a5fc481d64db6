/*
 * Keeps a channel on a working source: it counts failure reports per source, moves the channel to
 * another one when the active source keeps failing, and polls the first source to bring the
 * channel back. The availability monitor is the long-lived half; it reads one event queue fed by
 * two forwarder tasks and starts a primary monitor whenever the channel sits on a backup. The two
 * monitors meet in the channel's published configuration, where the active index is changed in one
 * step, and in a restore signal sent after that change. Both end with the channel's stop signal,
 * and the availability monitor ends its helper tasks before it returns.
 */
#include "channel/source_monitor.hpp"

#include <atomic>
#include <algorithm>
#include <expected>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "db/database.hpp"
#include "ingest/hls_playlist.hpp"
#include "ingest/segment_sniff.hpp"
#include "ingest/source_url.hpp"
#include "runtime/interval.hpp"
#include "runtime/select.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::channel {

namespace {

// The mutex and the slot are function-local statics, so they are built on first use and do not
// depend on initialization order between files. Hold this mutex for each access to timings_slot().
std::mutex& timings_mu() {
  static std::mutex mu;
  return mu;
}
SourceMonitorTimings& timings_slot() {
  static SourceMonitorTimings t;
  return t;
}

std::atomic<std::size_t> availability_monitors{0};
std::atomic<std::size_t> primary_monitors{0};

// Counts a running monitor for as long as its frame lives.
class LiveMonitor {
 public:
  // The count goes up here and down in the destructor, so an early exit or an aborted coroutine is
  // counted out when its frame is destroyed. Copying is deleted because a copy would lower the
  // count without having raised it.
  explicit LiveMonitor(std::atomic<std::size_t>* n) : n_(n) { n_->fetch_add(1); }
  LiveMonitor(const LiveMonitor&) = delete;
  LiveMonitor& operator=(const LiveMonitor&) = delete;
  ~LiveMonitor() { n_->fetch_sub(1); }

 private:
  std::atomic<std::size_t>* n_;
};

// The defaults make a source that was never reported eligible for failover. failure_count holds
// the failures since the last good report, not a total.
struct SourceHealth {
  bool available = true;
  std::uint32_t failure_count = 0;
};

// Without a database the message is dropped; the spdlog lines beside the calls do not depend on
// it.
void channel_log(const server::ServerState& state, const std::string& name, const char* level, std::string message) {
  if (state.db) db::log_stream(*state.db, name, level, std::move(message));
}

// Applied to error texts as well as to URLs before they are logged. The result is for display;
// requests must use the unmasked URL.
std::string masked(std::string_view url) { return ingest::mask_url_passwords(url); }

// Moves the channel to source `index` of its current list in one step, so a
// configuration published meanwhile by someone else keeps everything but the index.
enum class MoveOutcome { moved, already_there, no_such_source };
// The outcome stays no_such_source until the index has passed the range check. list_size is filled
// in either way, so a caller can report how long the list was.
struct Move {
  MoveOutcome outcome = MoveOutcome::no_such_source;
  std::string url;        // the URL at `index` (moved, already_there)
  std::size_t list_size = 0;
};

// The lambda edits the configuration inside send_if_modified and returns whether it changed, so a
// false return publishes nothing. With three sources, index 3 gives no_such_source and list_size
// 3. With keep_if_there false, an index that is already active still counts as moved and is
// published again.
Move move_to_source(StreamHandle& handle, std::size_t index, bool keep_if_there) {
  Move m;
  auto change = [&](config::StreamConfig& c) {
    m.list_size = c.source_urls.size();
    if (index >= c.source_urls.size()) return false;
    m.url = c.source_urls[index];
    if (keep_if_there && c.active_source_index == index) {
      m.outcome = MoveOutcome::already_there;
      return false;
    }
    c.active_source_index = index;
    m.outcome = MoveOutcome::moved;
    return true;
  };
  handle.config_tx.send_if_modified(change);
  return m;
}

// The lowest position other than `active` whose last report was not a failure.
std::optional<std::size_t> choose_source(const std::vector<SourceHealth>& table, std::size_t active) {
  // The order of the list is the order of preference. If source 0 has failed, sources 1 and 2 are
  // available and 0 is active, the answer is 1; if 2 is active and 0 has reported well since, the
  // answer is 0.
  for (std::size_t i = 0; i < table.size(); ++i)
    if (i != active && table[i].available) return i;
  return std::nullopt;
}

// Built outside the monitor's own frame: a coroutine must not hand its parameters
// straight to a coroutine it spawns (g++ 12).
runtime::TaskHandle<void> start_primary_monitor(runtime::Executor ex, const std::string& url, const std::string& name,
                                                const std::shared_ptr<StreamHandle>& handle,
                                                const server::StatePtr& state, const runtime::Sender<bool>& restore_tx,
                                                const SourceMonitorTimings& timings) {
  return runtime::spawn(std::move(ex), run_primary_source_monitor(url, name, handle, state, restore_tx, timings),
                        "primary source monitor " + name);
}

// Bounded: an aborted monitor ends at its current wait.
constexpr auto kPrimaryEndWait = std::chrono::seconds(5);

// The handle is taken by reference and cleared at the end, so the caller's later valid() checks
// see no monitor. It is cleared even when the wait runs out.
runtime::Task<void> end_primary_monitor(runtime::TaskHandle<void>& task) {
  task.abort();
  co_await task.join_for(kPrimaryEndWait);
  task = {};
}

// The newest segment of the first source's playlist, fetched as the channel's fetcher fetches
// a segment: the channel left the source because its fetches failed, and a playlist alone does
// not show that they would work now (a source that lists segments and trickles them does not).
runtime::Task<bool> check_primary_segment(const http::Client& client, const std::string& name,
                                          const std::string& playlist_url, const std::string& final_url,
                                          const std::string& uri) {
  // An absolute URI is the only candidate. A relative one is resolved against the requested
  // playlist URL first and then against the URL that finally answered, which differ after a
  // redirect; equal results are tried once.
  std::vector<std::string> candidates;
  if (uri.starts_with("http://") || uri.starts_with("https://")) {
    candidates.push_back(uri);
  } else {
    for (const auto* base_of : {&playlist_url, &final_url}) {
      auto base = ingest::playlist_base_url(*base_of);
      if (!base) continue;
      auto url = ingest::resolve_segment_url(*base, uri);
      if (url && std::find(candidates.begin(), candidates.end(), *url) == candidates.end())
        candidates.push_back(*url);
    }
  }
  for (const auto& url : candidates) {
    const std::string shown = masked(url);
    // The candidates are tried in turn and the first that delivers decides; a failure of one only
    // moves on to the next.
    auto head = co_await client.stream(ingest::media_fetch(url, ingest::segment_head_limit));
    if (!head) {
      spdlog::info("Primary source segment check failed for {}: {}: {}", name, shown, masked(head.error().message));
      continue;
    }
    if (!head->head.ok()) {
      // The body of a refused answer is not going to be read, so its transfer is ended here.
      head->body.abort();
      spdlog::info("Primary source segment check failed for {}: {}: HTTP status {}", name, shown,
                   head->head.status_text());
      continue;
    }
    auto body = co_await ingest::read_body_bytes(head->body, ingest::max_segment_bytes);
    if (!body) {
      spdlog::info("Primary source segment check failed for {}: {}: {}", name, shown, masked(body.error()));
      continue;
    }
    // A good status and a complete body are not enough: a server may answer 200 with an error
    // page, so the bytes themselves must be accepted as a segment.
    if (!ingest::accept_hls_segment_body(*body, shown, name)) {
      spdlog::info("Primary source segment check failed for {}: {}: not a media segment", name, shown);
      continue;
    }
    spdlog::info("Primary source segment for {} delivered: {} bytes from {}", name, body->size(), shown);
    co_return true;
  }
  // Also reached when no candidate could be built, for instance when neither playlist URL gives a
  // base for a relative URI.
  co_return false;
}

// One GET of the first source; true when it answers 2xx with a media playlist that lists
// segments and its newest segment comes whole within the fetcher's limits.
runtime::Task<bool> check_primary(const http::Client& client, const std::string& name, const std::string& url,
                                  runtime::Duration limit) {
  const std::string shown = masked(url);
  spdlog::info("Checking primary source for {} at time {}", name,
               runtime::unix_seconds(std::chrono::system_clock::now()));
  spdlog::debug("Attempting to fetch primary source for {} at URL: {}", name, shown);
  // The limit is set on the playlist request only; the segment request that follows is built by
  // media_fetch without it.
  auto request = ingest::whole_fetch(url).with_timeout(limit);
  auto reply = co_await client.stream(std::move(request));
  if (!reply) {
    spdlog::info("Failed to check primary source for {}: {}", name, masked(reply.error().message));
    co_return false;
  }
  const std::string status = reply->head.status_text();
  spdlog::info("Primary source response status for {}: {}", name, status);
  if (!reply->head.ok()) {
    reply->body.abort();
    spdlog::info("Primary source check failed for {}: status {}", name, status);
    co_return false;
  }
  auto body = co_await ingest::read_body(reply->body, ingest::max_playlist_bytes);
  if (!body) {
    spdlog::info("Failed to read bytes from primary source for {} - {}: {}", name, shown, masked(body.error()));
    co_return false;
  }
  auto playlist = ingest::parse_playlist(*body);
  // Null both when parsing failed and when the result is another kind of playlist. The pointer
  // refers into `playlist`, which must stay alive and unchanged while media is used.
  const auto* media = playlist ? std::get_if<ingest::MediaPlaylist>(&*playlist) : nullptr;
  if (!media) {
    spdlog::info("Failed to parse playlist for primary source {}: not a media playlist", name);
    co_return false;
  }
  spdlog::info("Primary source playlist segments for {}: {}", name, media->segments.size());
  if (media->segments.empty()) {
    spdlog::info("Primary source has no segments for {} at URL: {}", name, shown);
    co_return false;
  }
  // Falls back to the requested URL when the reply carries none, in which case both bases are the
  // same and one candidate remains.
  const std::string final_url = reply->head.url.empty() ? url : reply->head.url;
  // back() needs a non-empty list, which the check above ensures. The last entry is the newest
  // segment of the playlist.
  co_return co_await check_primary_segment(client, name, url, final_url, media->segments.back().uri);
}

// What wakes the availability monitor, in the order it came. Status updates come with
// every playlist pass of every channel; a stop or a restore seldom. The monitor waits on
// this one queue: racing the three waits for each update cancelled two of them each time.
struct MonitorEvent {
  enum class Kind { update, restore, stop_changed, handle_gone } kind;
  // Meaningful only for Kind::update; the other kinds carry this default error, so the kind must
  // be looked at first.
  std::expected<ingest::SourceStatus, runtime::RecvError> update = std::unexpected(runtime::RecvError{});
};

runtime::Task<void> forward_updates(runtime::BroadcastReceiver<ingest::SourceStatus> updates,
                                    runtime::Sender<MonitorEvent> events) {
  auto rx = std::move(updates);
  auto tx = std::move(events);
  for (;;) {
    auto got = co_await rx.recv();
    // Worked out before `got` is moved into the event. A lagged error is passed on and the loop
    // continues; a closed one is passed on too, so the monitor learns of it, and then the
    // forwarder ends.
    const bool closed = !got && got.error().kind == runtime::RecvError::closed;
    if (!co_await tx.send(MonitorEvent{MonitorEvent::Kind::update, std::move(got)}) || closed) co_return;
  }
}

runtime::Task<void> forward_rare_events(runtime::WatchReceiver<bool> stop_rx, runtime::Receiver<bool> restore_rx,
                                        runtime::Sender<MonitorEvent> events) {
  auto stop = std::move(stop_rx);
  auto restore = std::move(restore_rx);
  auto tx = std::move(events);
  for (;;) {
    auto event = co_await runtime::first_of(stop.changed(), restore.recv());
    MonitorEvent::Kind kind = MonitorEvent::Kind::restore;
    // Index 0 is the stop signal: true means its value changed, false that its sender is gone.
    // Otherwise a restore arrived and the default kind stands; the bool it carried is not looked
    // at.
    if (event.index() == 0) kind = std::get<0>(event) ? MonitorEvent::Kind::stop_changed : MonitorEvent::Kind::handle_gone;
    // The monitor holds a restore sender for as long as it runs, so that queue stays open.
    if (!co_await tx.send(MonitorEvent{kind}) || kind == MonitorEvent::Kind::handle_gone) co_return;
  }
}

// Bounded: a forwarder ends at its current wait.
constexpr auto kForwarderEndWait = std::chrono::seconds(5);

}  // namespace

// Returns a copy taken under the lock. Monitors receive their timings by value, so a later set
// does not alter one that is already running.
SourceMonitorTimings source_monitor_timings() {
  std::lock_guard lock(timings_mu());
  return timings_slot();
}

void set_source_monitor_timings(SourceMonitorTimings timings) {
  std::lock_guard lock(timings_mu());
  timings_slot() = timings;
}

std::size_t live_availability_monitor_count() { return availability_monitors.load(); }
std::size_t live_primary_monitor_count() { return primary_monitors.load(); }

// Works through events one at a time, so the health table and the primary handle are touched by
// this coroutine alone and need no lock. Failover happens in reaction to a status update; there is
// no timer here.
runtime::Task<void> run_source_availability_monitor(std::shared_ptr<StreamHandle> handle, server::StatePtr state,
                                                    runtime::BroadcastReceiver<ingest::SourceStatus> status_rx,
                                                    SourceMonitorTimings timings) {
  LiveMonitor live(&availability_monitors);
  const std::shared_ptr<StreamHandle> h = handle;
  const server::StatePtr st = state;
  const SourceMonitorTimings waits = timings;
  runtime::BroadcastReceiver<ingest::SourceStatus> updates = std::move(status_rx);
  auto ex = co_await boost::asio::this_coro::executor;

  // A snapshot from the start of the run. The health table takes its size from this list and is
  // not resized, while the active index is read fresh from the configuration for each update.
  const config::StreamConfig start = h->config_rx.borrow();
  const std::string name = start.name;
  const std::vector<std::string> start_urls = start.source_urls;
  spdlog::debug("Started source availability monitor for stream: {}", name);
  channel_log(*st, name, "DEBUG", "Started source availability monitor");

  // Used to read the current value at the top of the loop. The forwarder waits on a subscription
  // of its own.
  auto stop_rx = h->stop_tx.subscribe();
  // restore_tx stays in this frame and each primary monitor gets a copy, so the channel remains
  // open between one primary monitor and the next.
  auto restore = runtime::make_channel<bool>(1);
  runtime::Sender<bool> restore_tx = std::move(restore.first);
  runtime::Receiver<bool> restore_rx = std::move(restore.second);
  auto health = std::make_shared<std::vector<SourceHealth>>(start_urls.size());
  runtime::TaskHandle<void> primary;
  // The last out-of-range index reported, so a broken configuration is logged once, not per update.
  std::optional<std::pair<std::uint64_t, std::size_t>> reported_range;

  auto queue = runtime::make_channel<MonitorEvent>(16);
  runtime::Receiver<MonitorEvent> events = std::move(queue.second);
  runtime::TaskHandle<void> forwarders[] = {
      runtime::spawn(ex, forward_updates(std::move(updates), queue.first), "source updates " + name),
      runtime::spawn(ex, forward_rare_events(h->stop_tx.subscribe(), std::move(restore_rx), queue.first),
                     "source monitor events " + name)};
  // Drops this frame's own sender. Only the forwarders then hold one, so the queue closes once
  // both have ended and recv() below returns nothing instead of waiting forever.
  queue.first = {};

  // A run that starts on a backup (the channel stopped while on it) looks for its
  // way back at once: nothing else would bring the first source back.
  if (start.active_source_index > 0 && start.active_source_index < start_urls.size()) {
    primary = start_primary_monitor(ex, start_urls.front(), name, h, st, restore_tx, waits);
    spdlog::debug("Launched primary source monitor for stream {}, which starts on source {}", name,
                  start.active_source_index);
  }

  for (;;) {
    // Each `continue` below comes back through this test, so a stop is seen before the next event
    // is taken, including one set before the monitor began.
    if (stop_rx.borrow()) {
      spdlog::debug("Stream {} stopped; ending its source availability monitor", name);
      break;
    }
    auto event = co_await events.recv();
    if (!event || event->kind == MonitorEvent::Kind::handle_gone) break;  // the channel's handle is gone
    if (event->kind == MonitorEvent::Kind::stop_changed) continue;       // the loop's top reads the new value
    if (event->kind == MonitorEvent::Kind::restore) {
      // A restore signal; the monitor holds a sender, so the channel cannot close.
      spdlog::debug("Received primary source restoration signal for stream {}", name);
      channel_log(*st, name, "DEBUG", "Received primary source restoration signal");
      // The primary monitor has already set the index to 0 before it signals, so already_there is
      // the usual outcome and nothing is published twice. A real move happens here only if the
      // index left 0 between that change and this event.
      const Move m = move_to_source(*h, 0, true);
      if (m.outcome == MoveOutcome::already_there) {
        spdlog::debug("Primary source already active for {}, no action needed", name);
      } else if (m.outcome == MoveOutcome::no_such_source) {
        spdlog::warn("Cannot restore primary source for stream {}: it has no source URLs", name);
      } else {
        spdlog::info("Restored primary source for stream {} at URL: {}", name, masked(m.url));
        channel_log(*st, name, "INFO", fmt::format("Restored primary source at URL: {}", masked(m.url)));
        if (primary.valid()) {
          co_await end_primary_monitor(primary);
          spdlog::debug("Aborted primary source monitor for stream {} after restoration", name);
        }
      }
      continue;
    }

    auto& update = event->update;
    if (!update) {
      if (update.error().kind == runtime::RecvError::lagged) {
        // Reading goes on from the oldest update still held; failover stays on.
        spdlog::warn("Source availability monitor for stream {} fell behind and missed {} status updates", name,
                     update.error().skipped);
        continue;
      }
      spdlog::debug("Source status channel of stream {} closed; ending its source availability monitor", name);
      break;
    }
    const std::size_t idx = update->first;
    const bool available = update->second;
    spdlog::debug("Received source status update for {}: idx={}, available={}", name, idx, available);
    auto& table = *health;
    // Reports for positions beyond the starting list are not recorded, though the check of the
    // active source below still runs.
    if (idx < table.size()) {
      if (available) {
        // One good report clears the whole count, so only failures in a row add up: fail, fail,
        // good, fail leaves a count of 1.
        table[idx] = SourceHealth{};
      } else {
        table[idx].available = false;
        table[idx].failure_count += 1;
      }
    }

    // Read anew because the primary monitor, or another holder of the handle, may have changed the
    // index since the last update.
    const std::uint64_t active = h->config_rx.borrow().active_source_index;
    if (active >= table.size()) {
      const std::pair<std::uint64_t, std::size_t> range{active, table.size()};
      if (reported_range != range) {
        spdlog::warn("Active source index {} of stream {} is outside its {} monitored sources; not switching", active,
                     name, table.size());
        reported_range = range;
      }
      continue;
    }
    // Back in range, so a later out-of-range index is reported again even if it is the same one as
    // before.
    reported_range.reset();
    // Tested after each update, whichever source it was about. The active source must fail
    // repeatedly to be left, while a candidate is ruled out by a single failed last report.
    if (table[active].failure_count < kSwitchAfterFailures) continue;

    const auto next = choose_source(table, active);
    // With no candidate the channel stays on its failing source; the next update tries the choice
    // again.
    if (!next) {
      spdlog::warn("No available sources to switch to for stream {}", name);
      continue;
    }
    const Move m = move_to_source(*h, *next, false);
    // `next` comes from the starting list, but the move is checked against the current one. If the
    // table has three entries and the list has shrunk to two, choosing 2 fails here and the index
    // stays as it was.
    if (m.outcome != MoveOutcome::moved) {
      spdlog::warn("Cannot switch stream {} to source {}: its list now holds {} sources", name, *next, m.list_size);
      continue;
    }
    spdlog::warn("Switching stream {} from source {} to source {}", name, active, *next);
    channel_log(*st, name, "INFO", fmt::format("Switched to alternative source {}: {}", *next, masked(m.url)));
    // The earlier monitor is ended before another is started, so a move from one backup to the
    // next does not leave two of them polling the first source.
    if (primary.valid()) {
      co_await end_primary_monitor(primary);
      spdlog::debug("Aborted previous primary source monitor for stream {}", name);
    }
    // On source 0 there is nothing to return to, so no primary monitor is needed.
    if (start_urls.size() < 2 || *next == 0) {
      spdlog::debug("No need to launch primary monitor for stream {}: already on primary source", name);
      continue;
    }
    primary = start_primary_monitor(ex, start_urls.front(), name, h, st, restore_tx, waits);
    spdlog::debug("Launched primary source monitor for stream {} after switching to source {}", name, *next);
  }

  // Reached from every break above. The primary monitor holds the channel's handle and could still
  // change its index, so it is ended before this coroutine returns.
  if (primary.valid()) {
    co_await end_primary_monitor(primary);
    spdlog::debug("Ended primary source monitor of stream {} with its availability monitor", name);
  }
  // All are aborted before the first is awaited, so they wind down side by side and not one after
  // the other.
  for (auto& f : forwarders) f.abort();
  for (auto& f : forwarders) co_await f.join_for(kForwarderEndWait);
  spdlog::debug("Source availability monitor for stream {} has stopped", name);
}

// Polls until the first source works, the index is 0 again, or the channel stops. It restores at
// most once; after a later failover the availability monitor starts a new one.
runtime::Task<void> run_primary_source_monitor(std::string primary_url, std::string stream_name,
                                               std::shared_ptr<StreamHandle> handle, server::StatePtr state,
                                               runtime::Sender<bool> restore_tx, SourceMonitorTimings timings) {
  LiveMonitor live(&primary_monitors);
  // The first URL as last seen in the configuration, in its raw form, kept to notice when it is
  // edited.
  std::string held_url = primary_url;
  const std::string name = stream_name;
  const std::shared_ptr<StreamHandle> h = handle;
  const server::StatePtr st = state;
  runtime::Sender<bool> restore = std::move(restore_tx);
  const SourceMonitorTimings waits = timings;
  const http::Client client = st->http_clients->source_client;
  auto ex = co_await boost::asio::this_coro::executor;

  runtime::Interval timer(ex, waits.primary_check_period);
  spdlog::info("Started primary source monitor for stream: {}", name);
  channel_log(*st, name, "DEBUG", "Started primary source monitor");
  spdlog::debug("Waiting {} seconds before first primary source check for {}",
                std::chrono::duration_cast<std::chrono::seconds>(waits.primary_first_wait).count(), name);

  // The monitor ends with its channel: it never polls an upstream for a stopped channel.
  auto stop_rx = h->stop_tx.subscribe();
  bool stopped = stop_rx.borrow();
  if (!stopped) {
    auto first = co_await runtime::first_of(runtime::sleep_for(waits.primary_first_wait), stop_rx.changed());
    // Stopped if the signal's sender is gone or its value is true. A change that leaves the value
    // false only cuts the first wait short.
    stopped = first.index() == 1 && (!std::get<1>(first) || stop_rx.borrow());
  }
  auto config_rx = h->config_rx;

  while (!stopped) {
    const config::StreamConfig cfg = h->config_rx.borrow();
    spdlog::info("Primary monitor checking config for {}: active_source_index={}", name, cfg.active_source_index);
    // The index may have been set to 0 by something else, for example a failover that chose source
    // 0; the work is then done.
    if (cfg.active_source_index == 0) {
      spdlog::info("Primary source already active for {}, exiting primary monitor", name);
      break;
    }
    const std::string configured = cfg.source_urls.empty() ? std::string() : cfg.source_urls.front();
    const std::string request_url = ingest::normalize_source_url(configured);
    // A new URL is checked at once without waiting for the timer. With A held and B configured,
    // this pass checks B; if that fails, the next pass finds B held and waits for a tick. The
    // comparison uses the raw URL and the request the normalized one.
    if (configured != held_url) {
      spdlog::debug("Primary source URL changed for {} from {} to {}", name, masked(held_url), masked(configured));
      held_url = configured;
    } else {
      // Outer index 1 is the stop signal. Outer index 0 wraps the inner race, where 0 is the timer
      // and 1 a configuration change. Only a timer tick goes on to the check; the other two return
      // to the top, where the configuration is read again.
      auto waited = co_await runtime::first_of(runtime::first_of(timer.tick(), config_rx.changed()), stop_rx.changed());
      if (waited.index() == 1) {
        stopped = !std::get<1>(waited) || stop_rx.borrow();
        continue;
      }
      if (std::get<0>(waited).index() == 1) {
        spdlog::debug("Configuration changed for primary monitor of {}", name);
        continue;
      }
    }

    const bool works = co_await check_primary(client, name, request_url, waits.primary_check_limit);
    if (!works) continue;

    // The check takes time, and the index may have become 0 meanwhile; keep_if_there then reports
    // that without publishing again.
    const Move m = move_to_source(*h, 0, true);
    if (m.outcome == MoveOutcome::already_there) {
      spdlog::info("Primary source already active in config for {}, exiting", name);
      break;
    }
    if (m.outcome == MoveOutcome::no_such_source) {
      spdlog::warn("Cannot switch stream {} back to its primary source: it has no source URLs", name);
      // The list was empty at the moment of the move. The monitor keeps running, so a list filled
      // in later is picked up.
      continue;
    }
    spdlog::warn("Primary source restored for stream {} at URL: {}", name, masked(m.url));
    spdlog::info("Switched back to primary source for stream {} at URL: {}", name, masked(m.url));
    channel_log(*st, name, "INFO", fmt::format("Switched back to primary source at URL: {}", masked(m.url)));
    // Sent after the configuration has changed, so the availability monitor finds index 0 when it
    // handles the signal. A failed send is only logged, as the switch itself is already published.
    const bool sent = co_await restore.send(true);
    if (!sent) spdlog::warn("Failed to send primary restore signal for {}", name);
    break;
  }
  if (stopped) spdlog::debug("Stream {} stopped; ending its primary source monitor", name);
  spdlog::info("Primary monitor for stream {} has stopped", name);
}

}  // namespace pelorin::channel
