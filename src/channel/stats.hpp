#pragma once
// A channel's figures, its media description, the statistics message and the
// per-channel status record that the admin API shows.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::channel {

struct StreamInfo {
  std::string resolution;
  std::string video_codec;
  std::string audio_codec;
  std::vector<std::string> audio_tracks;
  std::vector<std::string> audio_bitrates;
  std::string frame_rate;
  bool operator==(const StreamInfo&) const = default;
};

// `StreamInfo { resolution: "1280x720", ... }`, the form log lines print.
std::string debug_text(const StreamInfo& info);
std::string debug_text(const std::optional<StreamInfo>& info);

struct StreamStats {
  std::optional<double> bitrate_kbps;
  std::optional<std::vector<std::string>> audio_tracks;
  std::uint64_t incoming_traffic = 0;
  std::uint64_t outgoing_traffic = 0;
  std::int64_t last_update_time = 0;  // UNIX seconds, 0 = never
  std::int64_t total_uptime = 0;
  std::int64_t last_active_session_time = 0;  // UNIX seconds, 0 = never
  std::uint32_t viewers = 0;
  bool operator==(const StreamStats&) const = default;
};

// Orders missing between the lowest and the highest of `orders` (a repeated
// order counts as present), ascending, and only the `limit` smallest: two orders
// far apart would otherwise make a list of billions.
std::vector<std::int64_t> missing_orders(std::vector<std::int64_t> orders, std::size_t limit);
inline constexpr std::size_t kMaxReportedGaps = 1000;

// The statistics message on ServerState::stats_tx.
struct StatsMessage {
  StreamStats stats;
  std::string stream_name;
  std::optional<StreamInfo> stream_info;
};

// The per-channel status record held in ServerState::stream_cache.
struct StreamCacheEntry {
  using SysTime = std::chrono::system_clock::time_point;
  std::string name;
  bool is_active = false;
  std::uint32_t viewers = 0;
  std::uint64_t incoming_traffic = 0;
  std::uint64_t outgoing_traffic = 0;
  double bitrate_kbps = 0;
  std::vector<std::string> audio_tracks;
  std::string status;
  double buffer_duration = 0;
  std::string connection_status;  // "starting", "active", "inactive"
  std::optional<StreamInfo> stream_info;
  std::int64_t uptime = 0;
  std::optional<SysTime> uptime_start;
  std::int64_t total_uptime = 0;
  std::uint64_t source_count = 0;
  std::uint64_t active_source_index = 0;
  std::string title;
  bool transcode = false;
  std::uint64_t segment_count = 0;
  std::map<std::int64_t, std::int64_t> segment_timestamps;  // order -> UNIX seconds
  std::vector<std::int64_t> segments;
  std::vector<std::int64_t> gaps;
  std::uint64_t buffer_size = 0;
  bool enable_archive = false;
  bool archive_proxy_source = false;
};

}  // namespace pelorin::channel
