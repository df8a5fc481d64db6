/*
 * Builds a channel's handle and holds the process-wide state that outlives single handles: the
 * settings source, the viewer counts and one RunTracker per channel name. StreamHandle::create
 * wires watches, broadcasts, caches and the archive manager into a handle that begins stopped. A
 * run claims its generation with try_claim and gives it back through release, which wakes whoever
 * waits in wait_idle.
 */
#include "channel/stream_handle.hpp"

#include <bit>
#include <chrono>

#include "runtime/task.hpp"

namespace pelorin::channel {

namespace {
std::mutex& source_mu() {
  static std::mutex mu;
  return mu;
}
std::function<config::SettingsPtr()>& source_fn() {
  static std::function<config::SettingsPtr()> fn;
  return fn;
}
}  // namespace

config::SettingsPtr current_settings() {
  std::function<config::SettingsPtr()> fn;
  {
    std::lock_guard lock(source_mu());
    // Copied under the lock and called after it, so a source that is slow or itself calls
    // set_settings_source blocks nobody.
    fn = source_fn();
  }
  return fn ? fn() : config::get_settings();
}

void set_settings_source(std::function<config::SettingsPtr()> source) {
  std::lock_guard lock(source_mu());
  source_fn() = std::move(source);
}

std::size_t segment_broadcast_capacity(std::uint64_t buffer_size) {
  if (buffer_size <= 1) return 1;
  return static_cast<std::size_t>(std::bit_ceil(buffer_size));
}

std::shared_ptr<RunTracker> run_tracker(std::string_view channel_name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<RunTracker>, std::less<>> trackers;
  std::lock_guard lock(mu);
  auto it = trackers.find(channel_name);
  if (it != trackers.end()) return it->second;
  auto t = std::make_shared<RunTracker>();
  // Entries are not removed, so a name keeps the same tracker as long as the process runs.
  trackers.emplace(std::string(channel_name), t);
  return t;
}

void ActiveViewerCounts::add(std::string_view stream, std::int64_t delta) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(stream);
  if (it == counts_.end()) it = counts_.emplace(std::string(stream), 0).first;
  // Clamped at zero, because get would turn a negative count into a huge unsigned one. Channels
  // that reach zero are erased, so the map holds just those with viewers.
  it->second = std::max<std::int64_t>(0, it->second + delta);
  if (it->second == 0) counts_.erase(it);
}

std::uint32_t ActiveViewerCounts::get(std::string_view stream) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(stream);
  return it == counts_.end() ? 0 : static_cast<std::uint32_t>(it->second);
}

ActiveViewerCounts& active_viewer_counts() {
  static ActiveViewerCounts counts;
  return counts;
}

RunTracker::RunTracker() : ended_tx_(runtime::make_watch<std::uint64_t>(0).first) {}

std::optional<std::uint64_t> RunTracker::try_claim() {
  std::lock_guard lock(mu_);
  if (running_) return std::nullopt;
  running_ = true;
  return ++generation_;
}

void RunTracker::release(std::uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    // With generation 5 running, a late release(4) returns here and cannot end the newer run.
    if (!running_ || generation != generation_) return;
    running_ = false;
  }
  // Sent after mu_ is free, because a woken waiter calls running(), which takes the same mutex.
  ended_tx_.send_modify([](std::uint64_t& v) { ++v; });
}

bool RunTracker::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::uint64_t RunTracker::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

runtime::Task<bool> RunTracker::wait_idle(runtime::Duration bound) {
  // Subscribes at the call, before the first running() check, so a run that ends between the check
  // and the wait still shows as a change. The shared pointer keeps the tracker alive meanwhile.
  return wait_idle_impl(shared_from_this(), ended_tx_.subscribe(), bound);
}

runtime::Task<bool> RunTracker::wait_idle_impl(std::shared_ptr<RunTracker> self,
                                               runtime::WatchReceiver<std::uint64_t> rx, runtime::Duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (!self->running()) co_return true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= runtime::Duration::zero()) co_return false;
    auto changed = co_await runtime::with_timeout(left, rx.changed());
    // After a timeout, one last look catches a run that ended right at the bound.
    if (!changed) co_return !self->running();
  }
}

runtime::Task<std::shared_ptr<StreamHandle>> StreamHandle::create(config::StreamConfig config) {
  auto roots = current_settings()->archive_path;
  return create(std::move(config), archive::ArchiveLayout{.archive_paths = std::move(roots)});
}

namespace {
config::BufferSizeSource buffer_size_source() {
  return [] { return current_settings()->buffer_size; };
}
archive::ArchiveServices archive_services() {
  return archive::ArchiveServices{.disk_limit = [] { return current_settings()->disk_limit; }};
}
}  // namespace

runtime::Task<std::shared_ptr<StreamHandle>> StreamHandle::create(config::StreamConfig config,
                                                                  archive::ArchiveLayout layout) {
  auto h = std::make_shared<StreamHandle>();
  h->run = run_tracker(config.name);
  std::tie(h->config_tx, h->config_rx) = runtime::make_watch(config);
  std::tie(h->stop_tx, h->stop_rx) = runtime::make_watch(true);
  const auto settings = current_settings();
  h->segment_tx = runtime::Broadcast<SegmentNotice>(segment_broadcast_capacity(settings->buffer_size));
  std::tie(h->stream_stats_tx, h->stream_stats_rx) = runtime::make_watch(StreamStats{});
  std::tie(h->stream_info_tx, h->stream_info_rx) = runtime::make_watch(std::optional<StreamInfo>{});
  auto services = archive_services();
  // The configuration is moved away only here, after the tracker lookup and the watch have used
  // it.
  auto manager = co_await archive::ArchiveManager::create(std::move(config), std::move(layout), std::move(services));
  h->archive_manager = std::make_shared<LockedArchive>(std::move(manager));
  // The cache gets a function, not a number, so it can see a later buffer_size, while segment_tx
  // keeps the capacity computed above.
  h->raw_cache = std::make_shared<config::RawSegmentCache>(buffer_size_source());
  h->processed_cache = std::make_shared<config::ProcessedSegmentCache>(buffer_size_source());
  co_return h;
}

}  // namespace pelorin::channel
