#pragma once
// Cutting a continuous MPEG-TS byte stream into segments at H.264 key frames.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pelorin::ingest {

inline constexpr std::size_t ts_packet_size = 188;
inline constexpr std::uint8_t ts_sync_byte = 0x47;
inline constexpr std::size_t ts_input_capacity = 192'512;        // 1,024 packets
inline constexpr std::size_t ts_input_shrink_above = 62'914'560;  // 60 MiB
inline constexpr std::size_t ts_segment_capacity = 1'925'120;
inline constexpr std::size_t ts_forced_cut_bytes = 31'457'280;    // 30 MiB
inline constexpr double ts_nominal_duration = 5.0;

enum class PidKind { video, audio, unknown };
enum class AudioCodec { unknown, aac, none };
enum class VideoCodec { unknown, h264, h265, mpeg2, none };

std::string_view to_string(PidKind kind);
std::string_view to_string(AudioCodec codec);
std::string_view to_string(VideoCodec codec);

struct PidStats {
  std::optional<double> last_keyframe_pts;  // after continuity correction
  // Spacing of key-frame candidates is judged on the stream's own clock; comparing a raw
  // time stamp with a corrected one would drop good key frames after every correction.
  std::optional<double> last_keyframe_raw_pts;
  std::uint64_t packets = 0;
  std::uint64_t short_intervals = 0;
  bool has_keyframes = false;
  PidKind kind = PidKind::unknown;
  AudioCodec audio_codec = AudioCodec::none;
  VideoCodec video_codec = VideoCodec::none;
};

using PidStatsMap = std::unordered_map<std::uint16_t, PidStats>;

// Keeps key-frame time stamps of a stream continuous across reconnections and restarts.
struct PtsRecord {
  double base = 0.0;
  double offset = 0.0;
  double last = 0.0;
};

// Process-wide map of continuity records by stream name, at most 100 entries.
class PtsMappings {
 public:
  static PtsMappings& instance();
  static constexpr std::size_t max_entries = 100;

  PtsRecord load(const std::string& stream) const;
  // Runs the continuity step for an accepted key frame under the lock and trims the map.
  double correct(const std::string& stream, double pts);
  // Trims the map to `max_entries`, logging how many went.
  void trim();
  std::size_t size() const;
  void clear();

 private:
  void trim_locked();
  mutable std::mutex mutex_;
  std::map<std::string, PtsRecord> records_;
};

// Continuity of p against a record (see the cutter): returns the corrected time stamp.
// `segment_start` is given only for the attempt's own record.
double pts_continuity(PtsRecord& record, double p, std::optional<double> segment_start, std::string_view stream);

// What the analysis of one packet found.
struct PacketInfo {
  std::uint16_t pid = 0;
  double pts = 0.0;  // seconds, 0 when none
  bool video = false;
  bool audio = false;
  bool keyframe_candidate = false;
  bool analysed = false;  // false when the header/payload could not be read
};

// Packet analysis without the per-PID and continuity steps.
PacketInfo analyse_packet(std::span<const std::uint8_t, ts_packet_size> p, std::string_view stream);

// One finished segment, ready for naming and hand-off.
struct CutSegment {
  std::vector<std::uint8_t> data;
  std::uint64_t packets = 0;
  double duration = 0.0;  // seconds, before clamping
};

class TsCutter {
 public:
  using Clock = std::chrono::steady_clock;

  // `stream` names the channel in logs and in the process-wide continuity map.
  TsCutter(std::string stream, PidStatsMap& pid_stats, PtsMappings& mappings = PtsMappings::instance(),
           Clock::time_point now = Clock::now());

  // Takes one chunk; appends every segment it completes to `out`, in order.
  void feed(std::span<const std::uint8_t> chunk, std::vector<CutSegment>& out, Clock::time_point now = Clock::now());
  // End of data: the open segment, if any.
  std::optional<CutSegment> finish(Clock::time_point now = Clock::now());

  std::uint32_t packets_processed() const { return packets_processed_; }
  std::uint64_t segments_cut() const { return segments_cut_; }
  std::size_t buffered_bytes() const { return input_.size() - input_pos_; }
  std::size_t input_capacity() const { return input_.capacity(); }

 private:
  void process_packet(std::span<const std::uint8_t, ts_packet_size> p, std::vector<CutSegment>& out,
                      Clock::time_point now);
  CutSegment take_segment(double duration, Clock::time_point now);
  double snap(double duration) const;

  std::string stream_;
  PidStatsMap& pid_stats_;
  PtsMappings& mappings_;

  std::vector<std::uint8_t> input_;
  std::size_t input_pos_ = 0;
  std::vector<std::uint8_t> segment_;
  std::size_t last_segment_size_ = 0;

  std::uint32_t packets_processed_ = 0;
  std::uint64_t segments_cut_ = 0;
  std::uint64_t segment_packets_ = 0;
  bool segment_started_ = false;
  bool waiting_for_keyframe_ = true;
  std::optional<double> segment_start_pts_;
  Clock::time_point segment_start_time_;
  PtsRecord own_;
};

}  // namespace pelorin::ingest
