#pragma once
// PAT/PMT analysis of one MPEG-TS segment held in memory: which PID carries the
// program map and which elementary streams (video, audio, other) the program has.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace pelorin::media {

inline constexpr std::size_t kTsPacketSize = 188;
inline constexpr std::uint8_t kTsSyncByte = 0x47;

// One elementary stream of a PMT.
struct TsStreamInfo {
    std::uint16_t pid = 0;
    std::uint8_t stream_type = 0;
    bool is_video = false;
    bool is_audio = false;
    // Position within its kind's list (video and audio counted separately); 0 for other streams.
    std::size_t track_index = 0;

    bool operator==(const TsStreamInfo&) const = default;
};

struct TsAnalysis {
    std::optional<std::uint16_t> pmt_pid;
    std::vector<TsStreamInfo> video_streams;
    std::vector<TsStreamInfo> audio_streams;
    std::vector<TsStreamInfo> other_streams;

    bool operator==(const TsAnalysis&) const = default;
};

// Header of one 188-byte transport packet; borrows the packet bytes.
class TsPacket {
public:
    // `bytes` must be exactly one packet; the error is "Invalid sync byte: 0xNN".
    static std::expected<TsPacket, std::string> parse(std::span<const std::uint8_t> bytes);

    bool transport_error_indicator() const { return transport_error_indicator_; }
    bool payload_unit_start() const { return payload_unit_start_; }
    std::uint16_t pid() const { return pid_; }
    std::uint8_t adaptation_field_control() const { return adaptation_field_control_; }
    std::uint8_t continuity_counter() const { return continuity_counter_; }
    // Bytes after the header and any adaptation field; nullopt when the packet carries none.
    std::optional<std::span<const std::uint8_t>> payload() const;

private:
    std::span<const std::uint8_t> bytes_;
    bool transport_error_indicator_ = false;
    bool payload_unit_start_ = false;
    std::uint16_t pid_ = 0;
    std::uint8_t adaptation_field_control_ = 0;
    std::uint8_t continuity_counter_ = 0;
};

// PMT PID of the first real program (program_number != 0) in a PAT payload (pointer_field included).
std::expected<std::uint16_t, std::string> parse_pat(std::span<const std::uint8_t> payload);
// Streams of a PMT section in table order, each with track_index 0. At most 101 entries.
std::expected<std::vector<TsStreamInfo>, std::string> parse_pmt(std::span<const std::uint8_t> payload);
std::string_view stream_type_name(std::uint8_t stream_type);
bool is_video_stream_type(std::uint8_t stream_type);
bool is_audio_stream_type(std::uint8_t stream_type);

// Never fails: malformed input yields an absent pmt_pid and/or empty lists (and log events).
TsAnalysis analyze_ts_segment(std::span<const std::uint8_t> data);

// Debug renderings used in log lines: `TsAnalysis { pmt_pid: Some(4096), video_streams: [...], ... }`.
std::string debug_text(const TsStreamInfo& info);
std::string debug_text(const TsAnalysis& analysis);

}  // namespace pelorin::media

template <>
struct fmt::formatter<pelorin::media::TsStreamInfo> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const pelorin::media::TsStreamInfo& v, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(pelorin::media::debug_text(v), ctx);
    }
};

template <>
struct fmt::formatter<pelorin::media::TsAnalysis> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const pelorin::media::TsAnalysis& v, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(pelorin::media::debug_text(v), ctx);
    }
};
