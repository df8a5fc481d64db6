#pragma once
// The segment pipeline of one running channel: order and continuity checks, the
// reorder queue and the commit of each segment that is next in sequence.
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/segment_clock.hpp"
#include "channel/stats.hpp"
#include "channel/stream_handle.hpp"
#include "config/segment.hpp"
#include "media/transcoder.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "server/state.hpp"

namespace pelorin::channel {

using SysTime = std::chrono::system_clock::time_point;

struct RecentSegment {
  std::string name;
  std::int64_t order = 0;
  SysTime time;
};

// The viewer-facing names of a run's processed segments. A segment is named after the
// whole UTC second of its start on the server's clock (archive::SegmentClock, which
// never gives one before the last); the first segment named in a
// second gets the plain name, each further one with the same plain name gets "-1",
// "-2", ... before ".ts". Counts are kept for as long as a segment so named can still be
// in the caches (the last `window` names), so no name is given twice while it may be
// served, at any segment rate, after a clock step back, or with any buffer size.
class ProcessedNames {
 public:
  std::string next(const std::string& channel, SysTime t, std::uint32_t duration_ms);
  // A name a previous run gave and this run serves again: never given a second time.
  void taken(const std::string& channel, SysTime t, std::uint32_t duration_ms, std::string_view name);
  // The processed cache may hold this many segments (the largest buffer size seen).
  void widen(std::uint64_t window) { window_ = std::max<std::uint64_t>(window_, std::max<std::uint64_t>(window, 1)); }

 private:
  struct Uses {
    std::uint64_t next_suffix = 0;
    std::uint64_t live = 0;  // names with this base still within the window
  };
  std::unordered_map<std::string, Uses> uses_;
  std::deque<std::string> order_;  // plain names, oldest first
  std::uint64_t window_ = 1;
};

// Owned by the channel's manage_stream task for one run; lent to process_segments.
struct SegmentPipelineState {
  StreamStats stats;
  config::StreamConfig config;  // snapshot at start; its name is the channel name in every log line
  std::deque<std::pair<std::uint64_t, double>> bitrate_samples;
  // Held unread so that sends on the handle's broadcasts find a receiver while the pipeline runs.
  runtime::BroadcastReceiver<StatsMessage> events_rx;
  runtime::BroadcastReceiver<SegmentNotice> segment_rx;
  runtime::BroadcastReceiver<std::optional<StreamInfo>> stream_info_rx;
  runtime::WatchReceiver<bool> stop_rx;

  std::deque<config::Segment> segment_queue;
  std::deque<RecentSegment> recent_segments;
  SysTime last_receive_time;
  SysTime last_segment_time;
  archive::SegmentClock timeline;  // where each segment of the run starts: names never step back
  std::int64_t last_segment_order = -1;
  std::uint64_t queued_count = 0;
  std::uint64_t small_segment_count = 0;
  std::uint64_t max_small_segments = 5;
  ProcessedNames names;
  // Where the run leaves what the next run of the channel goes on from (none: nowhere).
  std::optional<std::filesystem::path> run_state_file;
  bool run_state_failing = false;  // warned once until a save succeeds again

  std::function<SysTime()> clock = [] { return std::chrono::system_clock::now(); };
};

// A fresh pipeline state for one run, subscribed to the handle's broadcasts.
std::shared_ptr<SegmentPipelineState> make_pipeline_state(const std::shared_ptr<StreamHandle>& handle,
                                                         config::StreamConfig config);

// One segment through the checks, the reorder queue and the commits it allows.
// `buffer_size` limits the queue; an overfull queue is cut to `trim_target` entries.
runtime::Task<void> process_segments(config::Segment segment, std::shared_ptr<SegmentPipelineState> ps,
                                     std::shared_ptr<StreamHandle> handle, server::StatePtr state,
                                     std::uint64_t buffer_size, std::size_t trim_target = 1);

// "<channel>/YYYY/MM/DD/HH/MM/SS-<duration ms, at least 5 digits>.ts" in UTC.
std::string processed_segment_name(const std::string& channel, SysTime t, std::uint32_t duration_ms);

// The transcoder options of the commit: the layout's ffmpeg and the system temporary
// folder. Tests point them at a stand-in program; nullopt restores the defaults.
void set_transcoder_options(std::optional<media::TranscoderOptions> options);

// At the server's stop: no segment is committed from now on (the next run fetches it
// again), so the live windows kept for the next start end with the last committed.
void hold_commits();
// Commits begun before hold_commits() that have not yet ended.
std::size_t commits_under_way();

// Longest a transcode (including its wait for a permit) may hold up a commit.
inline constexpr auto kTranscodeLimit = std::chrono::seconds(5);
// Longest the stream information probe may hold up a commit.
inline constexpr auto kStreamInfoLimit = std::chrono::seconds(10);

}  // namespace pelorin::channel
