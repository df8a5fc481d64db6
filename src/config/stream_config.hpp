#pragma once
// Channel definitions: records, JSON forms and validation.
#include <cstdint>
#include <expected>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json_record.hpp"

namespace pelorin::config {

struct AudioTrack {
    std::uint64_t source_index = 0;
    std::string language;
    std::string codec;
    std::uint32_t bitrate = 0;
    bool operator==(const AudioTrack&) const = default;
};

struct TranscodeSettings {
    std::optional<std::string> resolution;
    std::optional<std::string> video_codec;
    std::optional<std::uint32_t> video_bitrate;
    std::optional<std::uint32_t> frame_rate;
    std::optional<bool> transcode_video_only;
    std::optional<std::string> audio_codec;
    std::optional<std::uint32_t> audio_bitrate;
    std::optional<bool> transcode_audio_only;
    std::optional<std::vector<AudioTrack>> audio_tracks;
    std::optional<std::string> preset;
    std::optional<std::uint32_t> gop_size;
    std::optional<std::string> custom_options;
    bool operator==(const TranscodeSettings&) const = default;
};

struct StreamConfig {
    std::string name;
    std::string title;
    std::vector<std::string> source_urls;
    std::uint64_t active_source_index = 0;
    bool is_active = false;
    std::string status;
    bool enable_archive = false;
    bool archive_proxy_source = false;
    std::optional<std::uint32_t> archive_duration_hours;
    bool transcode = false;
    TranscodeSettings transcode_settings;
    std::optional<std::string> cluster_node;
    bool operator==(const StreamConfig&) const = default;
};

std::optional<std::string> default_preset();

// Field number 1..12 of a StreamConfig key (exact comparison), or nullopt.
std::optional<int> stream_config_field_id(std::string_view key);

// channels.json text -> definitions (strict; a failure anywhere fails all).
std::expected<std::vector<StreamConfig>, std::string> parse_stream_configs(std::string_view text);
// From a body already parsed into a JSON value (repeated keys kept their last value).
std::expected<StreamConfig, std::string> deserialize_stream_config(const nlohmann::json& value);
std::expected<StreamConfig, std::string> deserialize_stream_config_text(std::string_view text);
std::expected<TranscodeSettings, std::string> deserialize_transcode_settings(std::string_view text);
std::expected<TranscodeSettings, std::string> deserialize_transcode_settings_value(const nlohmann::json& value);

// Pretty text of channels.json ("[]" for an empty list, no final newline).
std::string serialize_stream_configs(const std::vector<StreamConfig>& configs);
// Compact forms for replies.
std::string serialize_stream_config(const StreamConfig& config);
std::string serialize_stream_config_list(const std::vector<StreamConfig>& configs);
void serialize_transcode_settings_field(runtime::json::Writer& w, const TranscodeSettings& t);
void serialize_audio_tracks_field(runtime::json::Writer& w, const std::optional<std::vector<AudioTrack>>& tracks);

// STREAM_NAME_PATTERN: "^[0-9a-zA-Z_-]{2,15}$", compiled once.
const std::regex& stream_name_pattern();

// Audio tracks one channel may ask the transcoder for: far more than a broadcast
// carries, far fewer than would flood the log and the encoder's argument list.
inline constexpr std::size_t kMaxAudioTracks = 32;

// The first broken rule's message, or success. Pure: logs nothing. cluster_node is
// kept as written; every cluster decision reads it with surrounding white space
// trimmed, and a blank one as none.
std::expected<void, std::string> validate_stream_config(const StreamConfig& config);

}  // namespace pelorin::config

template<>
struct pelorin::runtime::json::Record<pelorin::config::AudioTrack> {
    using A = pelorin::config::AudioTrack;
    static constexpr std::string_view name = "AudioTrack";
    static constexpr auto fields = std::make_tuple(field("source_index", &A::source_index),
                                                   field("language", &A::language), field("codec", &A::codec),
                                                   field("bitrate", &A::bitrate));
};

template<>
struct pelorin::runtime::json::Record<pelorin::config::TranscodeSettings> {
    using T = pelorin::config::TranscodeSettings;
    static constexpr std::string_view name = "TranscodeSettings";
    static constexpr auto fields = std::make_tuple(
        field("resolution", &T::resolution), field("video_codec", &T::video_codec),
        field("video_bitrate", &T::video_bitrate), field("frame_rate", &T::frame_rate),
        field("transcode_video_only", &T::transcode_video_only), field("audio_codec", &T::audio_codec),
        field("audio_bitrate", &T::audio_bitrate), field("transcode_audio_only", &T::transcode_audio_only),
        field("audio_tracks", &T::audio_tracks),
        field("preset", &T::preset, [] { return pelorin::config::default_preset(); }),
        field("gop_size", &T::gop_size), field("custom_options", &T::custom_options));
};

template<>
struct pelorin::runtime::json::Record<pelorin::config::StreamConfig> {
    using C = pelorin::config::StreamConfig;
    static constexpr std::string_view name = "StreamConfig";
    static constexpr auto fields = std::make_tuple(
        field("name", &C::name), field("title", &C::title), field("source_urls", &C::source_urls),
        field("active_source_index", &C::active_source_index), field("is_active", &C::is_active),
        field("status", &C::status), field("enable_archive", &C::enable_archive),
        field("archive_proxy_source", &C::archive_proxy_source, [] { return false; }),
        field("archive_duration_hours", &C::archive_duration_hours, [] { return std::optional<std::uint32_t>{}; }),
        field("transcode", &C::transcode, [] { return false; }),
        // Absent key: every option absent, preset included.
        field("transcode_settings", &C::transcode_settings, [] { return pelorin::config::TranscodeSettings{}; }),
        field("cluster_node", &C::cluster_node, [] { return std::optional<std::string>{}; }));
};
