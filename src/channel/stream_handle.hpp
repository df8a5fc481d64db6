#pragma once
// One channel's entry in ServerState::streams: its configuration watch, stop
// signal, segment caches, archive manager and the channels through which its
// pipeline publishes segments, stream information and statistics. Shared by
// pointer among the channel's tasks and the request handlers.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <memory>
#include <mutex>
#include <optional>

#include "archive/archive_manager.hpp"
#include "channel/stats.hpp"
#include "config/segment_cache.hpp"
#include "config/settings_store.hpp"
#include "config/stream_config.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/sync.hpp"
#include "runtime/watch.hpp"

namespace pelorin::channel {

// The settings snapshot the channel code reads (get_settings in production).
config::SettingsPtr current_settings();
// Tests replace where the snapshot comes from; an empty function restores get_settings.
void set_settings_source(std::function<config::SettingsPtr()> source);

// One notice per committed segment: its byte count and its duration in seconds.
struct SegmentNotice {
  std::uint64_t bytes = 0;
  double seconds = 0;
};

struct LockedArchive {
  runtime::AsyncMutex lock;
  archive::ArchiveManager manager;
  explicit LockedArchive(archive::ArchiveManager m) : manager(std::move(m)) {}
};

// Which run of the channel is live. The stop signal says "stop requested"; this
// says whether a supervisor still runs, so a new start can wait for the end of
// the previous run instead of racing it.
class RunTracker : public std::enable_shared_from_this<RunTracker> {
 public:
  RunTracker();
  // The generation of a new run, or nullopt while another run is live.
  std::optional<std::uint64_t> try_claim();
  // Ends run `generation`; a stale generation changes nothing.
  void release(std::uint64_t generation);
  bool running() const;
  std::uint64_t generation() const;
  // true once no run is live (at once when none is), false when `bound` lapsed.
  runtime::Task<bool> wait_idle(runtime::Duration bound);

 private:
  static runtime::Task<bool> wait_idle_impl(std::shared_ptr<RunTracker> self,
                                            runtime::WatchReceiver<std::uint64_t> rx, runtime::Duration bound);
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  bool running_ = false;
  runtime::WatchSender<std::uint64_t> ended_tx_;  // bumped at every end of a run
};

// The tracker of a channel name, shared by every handle ever built for that name,
// so a restart that builds a fresh handle still waits for the old handle's run.
std::shared_ptr<RunTracker> run_tracker(std::string_view channel_name);

// Active viewer sessions per channel, kept current by the session layer (it
// adds 1 when a session of a channel becomes active and takes 1 away when it
// ends or turns inactive), so statistics never walk all sessions.
class ActiveViewerCounts {
 public:
  void add(std::string_view stream, std::int64_t delta);
  std::uint32_t get(std::string_view stream) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t, std::less<>> counts_;
};
ActiveViewerCounts& active_viewer_counts();

struct StreamHandle {
  runtime::WatchSender<config::StreamConfig> config_tx;
  runtime::WatchReceiver<config::StreamConfig> config_rx;
  std::shared_ptr<LockedArchive> archive_manager;
  runtime::Broadcast<StatsMessage> events_tx{32};
  std::shared_ptr<config::RawSegmentCache> raw_cache;
  std::shared_ptr<config::ProcessedSegmentCache> processed_cache;
  runtime::WatchSender<bool> stop_tx;
  runtime::WatchReceiver<bool> stop_rx;
  std::shared_ptr<std::atomic<std::uint64_t>> order_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  runtime::Broadcast<SegmentNotice> segment_tx{1};
  runtime::Broadcast<std::optional<StreamInfo>> stream_info_broadcast{16};
  runtime::WatchSender<StreamStats> stream_stats_tx;
  runtime::WatchReceiver<StreamStats> stream_stats_rx;
  runtime::WatchSender<std::optional<StreamInfo>> stream_info_tx;
  runtime::WatchReceiver<std::optional<StreamInfo>> stream_info_rx;
  std::shared_ptr<RunTracker> run;  // run_tracker(name)

  // StreamHandle::new: a stopped channel with empty caches and a fresh archive manager.
  static runtime::Task<std::shared_ptr<StreamHandle>> create(config::StreamConfig config);
  static runtime::Task<std::shared_ptr<StreamHandle>> create(config::StreamConfig config,
                                                             archive::ArchiveLayout layout);

  config::StreamConfig config() const { return config_rx.borrow(); }
  bool stopped() const { return stop_rx.borrow(); }
};

// `buffer_size` rounded up to a power of two (1 stays 1, 0 becomes 1).
std::size_t segment_broadcast_capacity(std::uint64_t buffer_size);

}  // namespace pelorin::channel
