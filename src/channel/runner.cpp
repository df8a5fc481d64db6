#include "channel/runner.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "channel/kept_segments.hpp"
#include "channel/run_state.hpp"
#include "channel/source_monitor.hpp"
#include "db/database.hpp"
#include "ingest/fetch_dash.hpp"
#include "ingest/fetch_hls.hpp"
#include "ingest/fetch_mpegts.hpp"
#include "ingest/source_url.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/wakeup.hpp"

namespace pelorin::channel {

namespace {

using namespace std::chrono_literals;

// Longest a start waits for the previous run of the channel to finish its stop.
constexpr auto kPreviousRunWait = 15s;
constexpr auto kFetchAbortWait = 5s;
constexpr auto kManagerEndWait = 5s;

struct FetchEntry {
  runtime::TaskHandle<ingest::FetchResult> task;  // invalid: a placeholder
};
using FetchEntryPtr = std::shared_ptr<FetchEntry>;

runtime::ConcurrentMap<FetchEntryPtr>& fetch_tasks() {
  static runtime::ConcurrentMap<FetchEntryPtr> map;  // FETCH_TASKS
  return map;
}

std::atomic<std::size_t>& supervisors() {
  static std::atomic<std::size_t> n{0};
  return n;
}

// This run's claim on its channel. Released once, also when the supervisor is
// aborted, so the channel can always be started again.
class RunClaim {
 public:
  RunClaim(std::shared_ptr<StreamHandle> handle, std::uint64_t generation)
      : handle_(std::move(handle)), generation_(generation) {
    supervisors().fetch_add(1);
  }
  RunClaim(const RunClaim&) = delete;
  RunClaim& operator=(const RunClaim&) = delete;
  ~RunClaim() { end(); }
  // Marks the channel stopped, then ends the run.
  void end() {
    if (!handle_) return;
    handle_->stop_tx.send(true);
    supervisors().fetch_sub(1);
    handle_->run->release(generation_);
    handle_.reset();
  }

 private:
  std::shared_ptr<StreamHandle> handle_;
  std::uint64_t generation_;
};

bool unfinished(const FetchEntryPtr& e) { return e && e->task.valid() && !e->task.is_finished(); }

std::string result_text(const runtime::JoinResult<ingest::FetchResult>& r) {
  if (!r.value) return "None";
  if (*r.value) return "Ok(())";
  return fmt::format("Err(\"{}\")", r.value->error());
}

bool begins_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

bool is_ts_url(std::string_view s) { return begins_with_any(s, {"tshttp://", "tshttps://"}); }
bool is_dash_url(std::string_view s) { return begins_with_any(s, {"dash://", "dashs://"}); }

ingest::SegmentSink make_sink(std::shared_ptr<config::RawSegmentCache> cache) {
  return [cache = std::move(cache)](config::Segment s) { return cache->add_segment(std::move(s)); };
}

ingest::StreamLog make_stream_log(std::shared_ptr<db::Database> db, std::string name) {
  return ingest::StreamLog([db = std::move(db), name = std::move(name)](std::string_view level, std::string_view msg) {
    if (db) db::log_stream(*db, name, std::string(level), std::string(msg));
  });
}

// The entries a playlist source's first pass takes: what a viewer's window lists,
// and at least what an on-request start waits for.
std::size_t first_pass_segments() {
  const auto settings = current_settings();
  return static_cast<std::size_t>(std::max<std::uint64_t>(settings ? settings->window_size : 5, 5));
}

// Built outside the coroutine (g++ 12: no capturing lambdas in coroutine frames).
std::function<std::optional<RunState>()> load_previous_run(std::filesystem::path path) {
  return [path = std::move(path)] { return load_run_state(path); };
}

// How far the end announced for a kept window may be from the pipeline's own end
// and still be where the next run goes on (the DASH timeline's largest correction).
constexpr auto kKeptEndSlack = std::chrono::milliseconds(1000);

// Built outside the coroutine, as above.
struct KeptWindow {
  std::vector<config::Segment> segments;
  std::vector<std::uint64_t> numbers;  // as announced, 0 where never
};
std::function<KeptWindow()> take_kept(std::filesystem::path path) {
  return [path = std::move(path)] {
    KeptWindow w;
    w.segments = take_kept_segments(path, std::chrono::system_clock::now(), &w.numbers);
    return w;
  };
}

// The newest of the cache's segments, with the times DASH announced for them.
std::function<std::expected<void, std::string>()> keep_segments(std::filesystem::path path, std::string channel,
                                                                 std::vector<config::Segment> cached) {
  return [path = std::move(path), channel = std::move(channel), cached = std::move(cached)] {
    auto kept = choose_kept_segments(cached, first_pass_segments());
    const auto numbers = use_announced_times(channel, kept);
    spdlog::info("Keeping {} live segments of {} for the next start (first number {})", kept.size(), channel,
                 numbers.empty() ? 0 : numbers.front());
    return save_kept_segments(path, kept, numbers);
  };
}

ingest::FetchInputs make_fetch_inputs(const std::shared_ptr<StreamHandle>& handle,
                                      const runtime::WatchSender<bool>& fetch_stop_tx, const http::Client& client,
                                      const ingest::SourceStatusSender& status_tx, const server::ServerState& state) {
  return ingest::FetchInputs{
      .config_rx = handle->config_rx,
      .stop_rx = handle->stop_tx.subscribe(),
      .fetch_stop_rx = fetch_stop_tx.subscribe(),
      .client = client,
      .source_status_tx = status_tx,
      .add_segment = make_sink(handle->raw_cache),
      .order_counter = handle->order_counter,
      .stream_log = make_stream_log(state.db, handle->config_rx.borrow().name),
  };
}

runtime::Task<ingest::FetchResult> fetch_task_for(SourceProtocol kind, ingest::FetchInputs in) {
  switch (kind) {
    case SourceProtocol::HLS: return ingest::fetch_hls_segments_from_source(std::move(in));
    case SourceProtocol::MPEGTS: return ingest::fetch_mpeg_segments_from_source(std::move(in));
    case SourceProtocol::DASH: break;
  }
  return ingest::fetch_dash_segments_from_source(std::move(in));
}

// Copy-on-write change of a channel's status record; false when it has none.
template <class F>
runtime::Task<bool> modify_cache_entry(server::StatePtr state, std::string name, F change) {
  auto guard = co_await state->stream_cache->lock.write();
  auto& map = state->stream_cache->value;
  auto it = map.find(name);
  if (it == map.end()) co_return false;
  auto copy = std::make_shared<StreamCacheEntry>(*it->second);
  change(*copy);
  it->second = std::move(copy);
  co_return true;
}

void set_started(StreamCacheEntry& e) {
  e.uptime_start = std::chrono::system_clock::now();
  e.is_active = true;
  e.connection_status = "starting";
}
void zero_segments(StreamCacheEntry& e) {
  e.segment_count = 0;
  e.segments.clear();
  e.gaps.clear();
}

// Ends the fetch task of `entry`: stop signal, abort, bounded wait. Returns the join outcome.
runtime::Task<std::optional<runtime::JoinResult<ingest::FetchResult>>> end_fetch_task(
    FetchEntryPtr entry, runtime::WatchSender<bool>* fetch_stop_tx) {
  fetch_stop_tx->send(true);
  entry->task.abort();
  auto r = co_await entry->task.join_for(kFetchAbortWait);
  co_return r;
}

enum class PreviousRun { ended, taken_over, still_stopping };

// Waits, at most `bound`, for the channel's previous run to end. A start that sees a run
// holding the channel while the stop signal is false (another first viewer's start got
// there first, or is just taking it) is a duplicate: taken_over, at once.
runtime::Task<PreviousRun> wait_previous_run(std::shared_ptr<RunTracker> tracker, runtime::WatchReceiver<bool> stop,
                                             runtime::Duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool stop_open = true;
  for (;;) {
    if (!tracker->running()) co_return PreviousRun::ended;
    if (!stop.borrow()) co_return PreviousRun::taken_over;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= runtime::Duration::zero()) co_return PreviousRun::still_stopping;
    if (stop_open) {
      auto woke = co_await runtime::first_of(tracker->wait_idle(left), stop.changed());
      if (woke.index() == 1 && !std::get<1>(woke)) stop_open = false;
    } else {
      co_await tracker->wait_idle(left);
    }
  }
}

// A wait that never ends once its source is closed, so a select can keep the branch.
template <class T>
runtime::Task<bool> changed_while_open(runtime::WatchReceiver<T>& rx, bool open) {
  if (open) co_return co_await rx.changed();
  co_await runtime::sleep_for(std::chrono::hours(24 * 365));
  co_return false;
}

runtime::Task<std::optional<ManagerCommand>> recv_while_open(runtime::Receiver<ManagerCommand>& rx, bool open) {
  if (open) co_return co_await rx.recv();
  co_await runtime::sleep_for(std::chrono::hours(24 * 365));
  co_return std::nullopt;
}

// The polling loops below wait on a plain timer. The rare events that must cut
// such a wait short (stop, new configuration, commands) are heard by one helper
// task per loop, parked until one comes: a tick then costs one timer wake-up,
// not a race of waiting tasks torn down with exceptions.
struct AbortOnExit {
  runtime::TaskHandle<void> task;
  ~AbortOnExit() { task.abort(); }
};

struct SupervisorEvents {
  runtime::Wakeup wake;
  std::atomic<bool> stop_changed{false};
  std::atomic<bool> config_changed{false};
  runtime::WatchReceiver<bool> stop_rx;
  runtime::WatchReceiver<config::StreamConfig> config_rx;
};

// Copies of the supervisor's own receivers, so the helper hears what they would.
std::shared_ptr<SupervisorEvents> make_supervisor_events(const runtime::WatchReceiver<bool>& stop_rx,
                                                         const runtime::WatchReceiver<config::StreamConfig>& config_rx) {
  auto ev = std::make_shared<SupervisorEvents>();
  ev->stop_rx = stop_rx;
  ev->config_rx = config_rx;
  return ev;
}

runtime::Task<void> hear_supervisor_events(std::shared_ptr<SupervisorEvents> events) {
  auto ev = events;
  bool stop_open = true;
  bool config_open = true;
  while (stop_open || config_open) {
    auto w = co_await runtime::first_of(changed_while_open(ev->stop_rx, stop_open),
                                        changed_while_open(ev->config_rx, config_open));
    if (w.index() == 0) {
      if (!std::get<0>(w)) stop_open = false;
      else ev->stop_changed.store(true);
    } else {
      if (!std::get<1>(w)) config_open = false;
      else ev->config_changed.store(true);
    }
    ev->wake.notify();
  }
}

struct ManagerEvents {
  runtime::Wakeup wake;
  std::atomic<bool> shutdown{false};
  runtime::WatchReceiver<bool> own_stop;
  runtime::WatchReceiver<bool> pipeline_stop;
  runtime::Receiver<ManagerCommand> commands;
};

// Both receivers of the stop signal (the pipeline state's may be fed on its own) and the commands.
std::shared_ptr<ManagerEvents> make_manager_events(const std::shared_ptr<StreamHandle>& handle,
                                                   const SegmentPipelineState& ps,
                                                   runtime::Receiver<ManagerCommand> commands) {
  auto ev = std::make_shared<ManagerEvents>();
  ev->own_stop = handle->stop_tx.subscribe();
  ev->pipeline_stop = ps.stop_rx;
  ev->commands = std::move(commands);
  return ev;
}

runtime::Task<void> hear_manager_events(std::shared_ptr<ManagerEvents> events) {
  auto ev = events;
  bool own_open = true;
  bool pipeline_open = true;
  bool commands_open = true;
  while (own_open || pipeline_open || commands_open) {
    auto w = co_await runtime::first_of(
        runtime::first_of(changed_while_open(ev->own_stop, own_open),
                          changed_while_open(ev->pipeline_stop, pipeline_open)),
        recv_while_open(ev->commands, commands_open));
    if (w.index() == 0) {
      // A sender that is gone leaves nothing more to read there.
      const auto& stop = std::get<0>(w);
      if (stop.index() == 0 && !std::get<0>(stop)) own_open = false;
      if (stop.index() == 1 && !std::get<1>(stop)) pipeline_open = false;
    } else {
      const auto cmd = std::get<1>(w);
      if (!cmd) {
        commands_open = false;
      } else if (*cmd == ManagerCommand::Shutdown) {
        ev->shutdown.store(true);
      }
    }
    ev->wake.notify();
  }
}

}  // namespace

std::optional<SourceProtocol> protocol_for_url(std::string_view url) {
  if (begins_with_any(url, {"hls://", "hlss://"})) return SourceProtocol::HLS;
  if (begins_with_any(url, {"tshttp://", "tshttps://"})) return SourceProtocol::MPEGTS;
  if (begins_with_any(url, {"dash://", "dashs://"})) return SourceProtocol::DASH;
  return std::nullopt;
}

std::string protocol_text(std::optional<SourceProtocol> p) {
  if (!p) return "None";
  switch (*p) {
    case SourceProtocol::HLS: return "Some(HLS)";
    case SourceProtocol::MPEGTS: return "Some(MPEGTS)";
    case SourceProtocol::DASH: return "Some(DASH)";
  }
  return "None";
}

std::size_t live_supervisor_count() { return supervisors().load(); }

std::size_t live_fetch_task_count() {
  std::size_t n = 0;
  for (const auto& [k, v] : fetch_tasks().snapshot())
    if (unfinished(v)) ++n;
  return n;
}

bool has_fetch_task(std::string_view stream_name) {
  auto e = fetch_tasks().get(stream_name);
  return e && unfinished(*e);
}

runtime::Task<void> run_stream(std::string stream_name, server::StatePtr state, runtime::WatchReceiver<bool> stop_rx) {
  const std::string name = stream_name;
  spdlog::info("Starting run_stream for: {}", name);
  auto found = state->streams->get(name);
  if (!found) {
    spdlog::error("Stream {} not found in state.streams", name);
    co_return;
  }
  std::shared_ptr<StreamHandle> handle = *found;
  // A start asked of a handle that has since been replaced or removed is not ours to
  // run: stops now go to the registered handle, and this run would never hear them.
  if (!handle->stop_tx.feeds(stop_rx)) {
    spdlog::info("Stream {} was replaced since this start was asked. Aborting run_stream.", name);
    co_return;
  }
  if (!handle->config_rx.borrow().is_active) {
    spdlog::info("Stream {} is not active. Aborting run_stream.", name);
    co_return;
  }
  if (!stop_rx.borrow()) {
    spdlog::info("Stream {} is already running (stop_signal = false). Aborting duplicate run_stream.", name);
    co_return;
  }
  spdlog::info("Stream {} is stopped (stop_signal = true), starting new instance", name);
  // A stop only asks; the previous run may still be stopping. Wait for its end so
  // that two supervisors never run one channel.
  auto tracker = handle->run;
  auto stop_watch = handle->stop_tx.subscribe();
  auto previous_wait = wait_previous_run(tracker, std::move(stop_watch), kPreviousRunWait);
  const PreviousRun previous = co_await std::move(previous_wait);
  if (previous == PreviousRun::still_stopping) {
    spdlog::error("Previous run of stream {} did not end within {}s; not starting a new one", name,
                  std::chrono::duration_cast<std::chrono::seconds>(kPreviousRunWait).count());
    co_return;
  }
  std::optional<std::uint64_t> claimed;
  if (previous == PreviousRun::ended) claimed = tracker->try_claim();
  // The stop signal goes from true to false in one step, so no second start can take it too.
  const bool took = claimed && handle->stop_tx.send_if_modified([](bool& stopped) {
    if (!stopped) return false;
    stopped = false;
    return true;
  });
  if (!took) {
    if (claimed) tracker->release(*claimed);
    spdlog::info("Stream {} is already running (stop_signal = false). Aborting duplicate run_stream.", name);
    co_return;
  }
  RunClaim claim(handle, *claimed);
  // A stop sent just before the step above was taken back by it. Every stop from the
  // administration (toggle, edit, delete, replacement) first turns the channel inactive
  // or unregisters its handle, so looking again now tells whether one came.
  const config::StreamConfig start_config = handle->config_rx.borrow();
  auto registered = state->streams->get(name);
  if (!start_config.is_active || !registered || *registered != handle) {
    spdlog::info("Stream {} was stopped while starting. Aborting run_stream.", name);
    co_return;  // the claim's end marks the channel stopped again
  }
  spdlog::debug("Checking STARTING_FLAGS for stream {}", name);

  bool had_entry = co_await modify_cache_entry(state, name, set_started);
  if (had_entry) spdlog::debug("Set uptime_start for stream {} at run_stream start", name);

  if (auto old = fetch_tasks().remove(name); old && unfinished(*old)) {
    (*old)->task.abort();
    spdlog::debug("Aborted existing fetch task for {} from previous run", name);
  }
  auto placeholder = std::make_shared<FetchEntry>();
  fetch_tasks().insert(name, placeholder);
  FetchEntryPtr current = placeholder;  // this run's own entry

  http::Client client = state->http_clients->source_client;

  if (start_config.source_urls.empty()) {
    spdlog::error("No source URLs configured for stream {}", name);
    fetch_tasks().remove_if_same(name, current);
    claim.end();
    co_return;
  }

  runtime::WatchSender<bool> fetch_stop_tx = runtime::make_watch(false).first;
  ingest::SourceStatusSender status_tx(16);
  auto status_rx_keep = status_tx.subscribe();  // held for the whole run, never read
  auto commands = runtime::make_channel<ManagerCommand>(10);
  runtime::Sender<ManagerCommand> command_tx = std::move(commands.first);
  runtime::Receiver<ManagerCommand> command_rx = std::move(commands.second);

  // The channel's helpers (manager, monitor, fetch task and its source requests) share one
  // single-threaded loop: a segment's steps then hand over to one another without waking
  // another thread.
  const auto ex = runtime::connection_executor(co_await boost::asio::this_coro::executor);
  auto ps = make_pipeline_state(handle, start_config);
  // A run goes on from where the channel's previous run stopped: orders keep rising,
  // and the source's media that run took is not taken again.
  std::optional<ingest::ResumePoint> resume;
  {
    auto path = run_state_path(handle->archive_manager->manager.index_root(), name);
    auto job = load_previous_run(path);
    auto previous = co_await runtime::spawn_blocking(std::move(job));
    // The live window the previous run left on its clean stop, served again (never
    // recorded again) so that players refreshing across a restart find it whole.
    auto kept_job = take_kept(kept_segments_path(handle->archive_manager->manager.index_root(), name));
    KeptWindow kept_window = co_await runtime::spawn_blocking(std::move(kept_job));
    std::vector<config::Segment>& kept = kept_window.segments;
    if (previous) {
      if (previous->next_order > handle->order_counter->load()) handle->order_counter->store(previous->next_order);
      const auto next_order = static_cast<std::int64_t>(handle->order_counter->load());
      resume = std::move(previous->last);
      std::optional<config::UtcTime> end = previous->last_end;
      if (!kept.empty() && kept.back().order < next_order) {
        ps->names.widen(kept.size());
        // The window ends with the last segment committed: the media after it goes on
        // where the players were told it ends (that may differ from the pipeline's
        // own end by the timeline's small corrections).
        const auto kept_end = *kept.back().start + std::chrono::milliseconds(kept.back().duration_ms);
        if (kept.back().order + 1 == next_order && end && std::chrono::abs(kept_end - *end) <= kKeptEndSlack)
          end = kept_end;
        kept_listed_again(name, kept, kept_window.numbers);
        for (auto& s : kept) {
          ps->names.taken(name, *s.start, s.duration_ms, s.name);
          co_await handle->processed_cache->add_segment(std::move(s));
        }
        spdlog::info("Stream {} lists {} segments kept from its previous run (first number {})", name, kept.size(),
                     kept_window.numbers.empty() ? 0 : kept_window.numbers.front());
      }
      if (end) {
        // The previous run's last segment placed again where it ended: media that
        // follows it by the source's dates then goes on at its end, not where the
        // restart's delay would put it.
        if (resume && resume->pdt && previous->last_duration_ms > 0)
          ps->timeline.place(*end, resume->pdt, std::chrono::milliseconds(previous->last_duration_ms));
        ps->timeline.resume_after(*end);
      }
      spdlog::info("Stream {} goes on from its previous run: next order {}", name, handle->order_counter->load());
    }
    ps->run_state_file = std::move(path);
  }
  auto manager = runtime::spawn(ex, manage_stream(ps, handle, state, std::move(command_rx)), "manage_stream " + name);
  runtime::spawn_detached(
      ex, run_source_availability_monitor(handle, state, status_tx.subscribe(), source_monitor_timings()),
      "source monitor " + name);

  auto config_rx = handle->config_rx;
  std::optional<SourceProtocol> kind;
  std::string last_url;
  bool stopping = false;
  auto events = make_supervisor_events(stop_rx, config_rx);
  AbortOnExit events_helper{runtime::spawn(ex, hear_supervisor_events(events), "supervisor events " + name)};

  while (!stopping) {
    const config::StreamConfig cfg = config_rx.borrow();
    if (spdlog::should_log(spdlog::level::debug)) {
      spdlog::debug("Current config for {}: active_index={}, source_urls={}", name, cfg.active_source_index,
                    ingest::mask_url_passwords(fmt::format("{}", cfg.source_urls)));
    }
    if (cfg.source_urls.empty()) {
      // A running channel whose list was emptied keeps what it has until the list is usable again.
      spdlog::error("No source URLs configured for stream {}", name);
    } else {
      const std::size_t index = std::min<std::uint64_t>(cfg.active_source_index, cfg.source_urls.size() - 1);
      const std::string url = cfg.source_urls[index];
      const auto new_kind = protocol_for_url(url);
      const bool protocol_changed = new_kind != kind;
      const bool ts_pair = is_ts_url(url) && is_ts_url(last_url);
      const bool dash_pair = is_dash_url(url) && is_dash_url(last_url);
      const bool url_changed = (ts_pair || dash_pair) && url != last_url;
      auto entry = fetch_tasks().get(name);
      const bool flags_empty_or_finished =
          !entry || !(*entry)->task.valid() || (*entry)->task.is_finished();
      spdlog::debug("Checking restart conditions for {}: protocol_changed={}, url_changed={}, "
                    "flags_empty_or_finished={}",
                    name, protocol_changed, url_changed, flags_empty_or_finished);
      if (protocol_changed || url_changed || flags_empty_or_finished) {
        // Only this run's entry is ours to end.
        if (fetch_tasks().remove_if_same(name, current) && current->task.valid()) {
          spdlog::debug("Stopping existing fetch task for {}", name);
          if (protocol_changed) {
            spdlog::debug("Aborted fetch task for {} due to protocol change (protocol: {} -> {})", name,
                          protocol_text(kind), protocol_text(new_kind));
          } else if (url_changed && ts_pair) {
            spdlog::debug("Aborted fetch task for {} due to URL change for MPEG-TS (from {} to {})", name,
                          ingest::mask_url_passwords(last_url), ingest::mask_url_passwords(url));
          } else if (url_changed) {
            spdlog::debug("Aborted fetch task for {} due to URL change for DASH (from {} to {})", name,
                          ingest::mask_url_passwords(last_url), ingest::mask_url_passwords(url));
          } else {
            spdlog::debug("Aborted fetch task for {} due to finished or missing handle", name);
          }
          auto r = co_await end_fetch_task(current, &fetch_stop_tx);
          if (!r) {
            spdlog::warn("Timeout waiting for task {} to abort, forcing cleanup", name);
          } else if (r->status != runtime::JoinStatus::returned) {
            spdlog::debug("Previous fetch task for {} was aborted", name);
          } else {
            spdlog::debug("Previous fetch task for {} completed with result: {}", name, result_text(*r));
          }
          fetch_stop_tx.send(false);
        }
        auto next = std::make_shared<FetchEntry>();
        if (new_kind) {
          const char* label = *new_kind == SourceProtocol::HLS      ? "HLS"
                              : *new_kind == SourceProtocol::MPEGTS ? "MPEG-TS"
                                                                    : "DASH";
          spdlog::info("Switching to {} protocol for stream {} source {}", label, name, index);
          auto inputs = make_fetch_inputs(handle, fetch_stop_tx, client, status_tx, *state);
          inputs.first_pass_segments = first_pass_segments();
          inputs.resume = std::exchange(resume, std::nullopt);  // the first fetch task only
          next->task = runtime::spawn(ex, fetch_task_for(*new_kind, std::move(inputs)), "fetch " + name);
        } else {
          spdlog::error("Unknown protocol for stream {} source {}: {}", name, index, ingest::mask_url_passwords(url));
        }
        fetch_tasks().insert(name, next);
        current = next;
        kind = new_kind;
        last_url = url;
      }
    }

    // Wait for a stop, a new configuration or one second.
    // On the whole-second grid: the checks of all channels share one wake-up.
    const bool woken = co_await events->wake.wait_until(runtime::next_on_grid(1s));
    if (events->stop_changed.exchange(false)) {
      if (stop_rx.borrow()) stopping = true;
    } else if (events->config_changed.exchange(false)) {
      spdlog::debug("Configuration changed for stream {}", name);
    } else if (!woken) {
      spdlog::debug("No config or stop signal changes for {} in 1 seconds, checking again", name);
    }
  }
  events_helper.task.abort();
  co_await events_helper.task.join_for(kFetchAbortWait);

  spdlog::info("Received stop signal for run_stream {}", name);
  if (fetch_tasks().remove_if_same(name, current) && current->task.valid()) {
    spdlog::debug("Aborted fetch task for {} due to stop signal", name);
    auto r = co_await end_fetch_task(current, &fetch_stop_tx);
    if (!r) {
      spdlog::warn("Timeout waiting for task {} to abort on stop signal", name);
    } else if (r->status != runtime::JoinStatus::returned) {
      spdlog::debug("Fetch task for {} was aborted", name);
    } else {
      spdlog::debug("Fetch task for {} completed with result: {}", name, result_text(*r));
    }
  } else if (current->task.valid()) {
    current->task.abort();  // stop_stream took the entry; the task is still ours to end
    co_await current->task.join_for(kFetchAbortWait);
  }
  co_await handle->raw_cache->clear();
  co_await handle->processed_cache->clear();

  StreamStats reset = handle->stream_stats_rx.borrow();
  reset.bitrate_kbps.reset();
  reset.audio_tracks.reset();
  reset.incoming_traffic = 0;
  reset.outgoing_traffic = 0;
  reset.last_update_time = 0;
  reset.total_uptime = 0;
  reset.viewers = 0;
  if (!state->stats_tx || state->stats_tx->send(StatsMessage{reset, name, std::nullopt}) == 0) {
    spdlog::debug("Failed to send cleanup stats for {}: {}", name, "channel closed");
  }
  bool zeroed = co_await modify_cache_entry(state, name, zero_segments);
  if (zeroed) {
    spdlog::debug("Zeroed stream_cache for {}: segment_count=0, segments=[], gaps=[]", name);
  } else {
    spdlog::debug("No stream_cache entry found for {}, skipping update of segment_count, segments, gaps", name);
  }

  if (!command_tx.is_closed()) co_await runtime::with_timeout(1s, command_tx.send(ManagerCommand::Shutdown));
  // The run has ended only once its manager has: wait for it, bounded.
  auto ended = co_await manager.join_for(kManagerEndWait);
  if (!ended) {
    manager.abort();
    spdlog::debug("Aborted manage_stream task for {} due to stop signal", name);
    ended = co_await manager.join_for(kManagerEndWait);
    if (!ended) spdlog::warn("manage_stream task for {} did not end within {}s of its abort", name, 5);
  }
  if (fetch_tasks().remove_if_same(name, current) && unfinished(current)) {
    current->task.abort();
    spdlog::debug("Aborted lingering fetch task for {} during cleanup", name);
  }
  // A commit that was under way when the caches were cleared (a transcode takes up to
  // 5 s) has added its segment since: a stopped channel keeps nothing.
  co_await handle->raw_cache->clear();
  co_await handle->processed_cache->clear();
  // Said before the claim goes: whoever waits for the run's end may tear down what
  // this line is written with as soon as it sees the channel released.
  spdlog::info("Stream {} fully stopped and marked with stop_signal = true", name);
  claim.end();
}

runtime::Task<void> manage_stream(std::shared_ptr<SegmentPipelineState> ps, std::shared_ptr<StreamHandle> handle,
                                  server::StatePtr state, runtime::Receiver<ManagerCommand> command_rx) {
  const std::string name = ps->config.name;
  spdlog::info("Starting stream manager for {}", name);
  auto own_stop = handle->stop_tx.subscribe();
  {
    auto guard = co_await handle->raw_cache->lock().read();
    std::int64_t lowest = 0;
    bool any = false;
    for (const auto& s : handle->raw_cache->segments()) {
      if (!any || s.order < lowest) lowest = s.order;
      any = true;
    }
    // Nothing fetched yet: the next order to be given (a run goes on from the last).
    ps->last_segment_order = any ? lowest - 1 : static_cast<std::int64_t>(handle->order_counter->load()) - 1;
  }
  spdlog::debug("Initialized last_segment_order for {} as {}", name, ps->last_segment_order);
  auto events = make_manager_events(handle, *ps, std::move(command_rx));
  auto ex = co_await boost::asio::this_coro::executor;
  AbortOnExit events_helper{runtime::spawn(ex, hear_manager_events(events), "manager events " + name)};
  auto last_cleanup = std::chrono::steady_clock::time_point{};
  // Ticks on the 100 ms grid, so the channels of one thread share its wake-ups.
  auto next_tick = runtime::next_on_grid(100ms);
  // The raw cache's add count when it was last taken; all taken is then handled,
  // so while the count stays put a tick has nothing to take. Such ticks are not
  // waited for: an add wakes the loop, which then takes it at the next tick.
  std::optional<std::uint64_t> taken;
  struct AddWatch {
    std::shared_ptr<config::RawSegmentCache> cache;
    std::uint64_t key;
    ~AddWatch() { cache->unwatch_adds(key); }
  } add_watch{handle->raw_cache, handle->raw_cache->watch_adds(events->wake)};

  for (;;) {
    if (own_stop.borrow()) {
      spdlog::info("Received stop signal in manage_stream for {}", name);
      break;
    }
    if (ps->stop_rx.borrow()) {
      spdlog::info("Received stop signal for stream {}", name);
      break;
    }
    if (events->shutdown.load()) {
      spdlog::info("Received shutdown command for stream manager {}", name);
      break;
    }
    if (std::chrono::steady_clock::now() - last_cleanup >= 10s) {
      last_cleanup = std::chrono::steady_clock::now();
      spdlog::debug("Performing periodic cleanup of RawSegmentCache for {}", name);
      co_await handle->raw_cache->cleanup_old_segments(60);
    }
    if (taken == handle->raw_cache->added()) {
      // Nothing new: sleep until an add, a stop, a command or the clean-up is due. An
      // add coming after the look above is a pending notification, not a lost one.
      co_await events->wake.wait_until(last_cleanup + 10s);
      next_tick = runtime::next_on_grid(100ms);
      continue;
    }
    // A stop or a command ends the wait early; the loop's top reads it.
    const bool woken = co_await events->wake.wait_until(next_tick);
    if (woken) continue;
    next_tick = runtime::next_on_grid(100ms);
    const std::uint64_t added = handle->raw_cache->added();
    taken = added;
    auto segments = co_await handle->raw_cache->get_all_segments();
    for (auto& s : segments) {
      const std::int64_t order = s.order;
      const auto buffer_size = current_settings()->buffer_size;
      co_await process_segments(std::move(s), ps, handle, state, buffer_size, 1);
      // Through the cache, so its byte count goes down with it.
      co_await handle->raw_cache->remove_segment(order);
    }
  }
  events_helper.task.abort();
  co_await events_helper.task.join_for(kFetchAbortWait);
  spdlog::info("Stream manager for {} stopped", name);
}

bool spawn_run_stream(runtime::Executor ex, server::StatePtr state, const std::string& stream_name) {
  auto handle = state->streams->get(stream_name);
  if (!handle) return false;
  auto rx = (*handle)->stop_tx.subscribe();
  runtime::spawn_detached(std::move(ex), run_stream(stream_name, std::move(state), std::move(rx)),
                          "run_stream " + stream_name);
  return true;
}

void register_handle(server::StreamMap& streams, const std::string& name, std::shared_ptr<StreamHandle> handle) {
  auto kept = handle;
  if (auto displaced = streams.insert(name, std::move(handle)); displaced && *displaced != kept)
    (*displaced)->stop_tx.send(true);
}

runtime::Task<bool> stop_and_wait(std::shared_ptr<StreamHandle> handle, runtime::Duration bound) {
  handle->stop_tx.send(true);
  auto tracker = handle->run;
  co_return co_await tracker->wait_idle(bound);
}

runtime::Task<void> keep_live_windows(server::StatePtr state) {
  hold_commits();
  // A commit under way ends within its transcode limit; the window then ends with it.
  const auto deadline = std::chrono::steady_clock::now() + kTranscodeLimit + std::chrono::seconds(1);
  while (commits_under_way() > 0 && std::chrono::steady_clock::now() < deadline)
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
  for (const auto& [name, handle] : state->streams->snapshot()) {
    if (!handle->processed_cache || !handle->archive_manager) continue;
    auto cached = co_await handle->processed_cache->get_all_segments();
    auto job = keep_segments(kept_segments_path(handle->archive_manager->manager.index_root(), name), name,
                             std::move(cached));
    auto saved = co_await runtime::spawn_blocking(std::move(job));
    if (!saved) spdlog::warn("Failed to keep the live segments of {}: {}", name, saved.error());
  }
}

}  // namespace pelorin::channel
