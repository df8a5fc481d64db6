#pragma once
// Segment timing (video DTS range, gaps, corruption) and audio stream analysis with the
// FFmpeg libraries. Blocking: callers run these on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::media {

// All timestamps are 90 kHz ticks.
struct TimingInfo {
    std::string segment_name;
    std::int64_t first_packet_dts = 0;
    std::int64_t first_pts = 0;
    std::int64_t last_packet_dts = 0;
    std::int64_t last_pts = 0;
    std::int64_t first_dts = 0;
    std::int64_t last_dts = 0;
    std::int64_t dts_base = 0;
    std::uint32_t duration = 0;
    bool has_gaps = false;
    bool corruption = false;

    bool operator==(const TimingInfo&) const = default;
};

struct AudioStreamAnalysis {
    std::uint32_t video_count = 0;
    std::uint32_t audio_count = 0;
    std::vector<std::string> names;  // language tag, else "audio_<stream index>", in container order
};

// DTS bookkeeping of a segment's video packets, fed one packet at a time.
class VideoTimeline {
public:
    static constexpr std::int64_t kLargeStep = 900000;     // 10 s
    static constexpr std::int64_t kCorruptStep = 1800000;  // 20 s
    static constexpr std::size_t kMaxPackets = 100;

    explicit VideoTimeline(std::string segment_name) : segment_name_(std::move(segment_name)) {}

    // Timestamps absent when the packet has none. Returns false once enough packets were seen.
    bool add(std::optional<std::int64_t> dts, std::optional<std::int64_t> pts);
    std::size_t packets() const { return packets_; }
    // nullopt when no packet was added.
    std::optional<TimingInfo> finish() const;

private:
    std::string segment_name_;
    std::size_t packets_ = 0;
    std::size_t large_steps_ = 0;
    std::optional<std::int64_t> first_dts_, last_dts_, first_pts_, last_pts_;
    bool has_gaps_ = false;
    bool corruption_ = false;
};

std::optional<TimingInfo> analyze_segment_timing(const std::filesystem::path& path, std::string_view segment_name);
std::optional<TimingInfo> analyze_segment_timing(std::span<const std::uint8_t> data, std::string_view segment_name);

// Zero counts and no names when the segment cannot be opened.
AudioStreamAnalysis analyze_audio_streams(const std::filesystem::path& path, std::string_view segment_name);
AudioStreamAnalysis analyze_audio_streams(std::span<const std::uint8_t> data, std::string_view segment_name);

}  // namespace pelorin::media
