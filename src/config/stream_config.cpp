/*
 * Converts channel definitions between JSON and records through the shared record reader and
 * writer, and checks a single definition against the channel rules. The parse and deserialize
 * functions do not apply those rules, so a caller has to run validate_stream_config on each record
 * itself.
 */
#include "config/stream_config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pelorin::config {

namespace json = runtime::json;

// Used when a transcode_settings object is present but has no preset key.
std::optional<std::string> default_preset() { return "fast"; }

// Numbers follow the order of the Record table: name has index 0 and gives 1, cluster_node has
// index 11 and gives 12. Reordering the table renumbers the keys.
std::optional<int> stream_config_field_id(std::string_view key) {
    auto i = json::field_index<StreamConfig>(key);
    if (!i) return std::nullopt;
    return static_cast<int>(*i) + 1;
}

std::expected<std::vector<StreamConfig>, std::string> parse_stream_configs(std::string_view text) {
    return json::read<std::vector<StreamConfig>>(text);
}

std::expected<StreamConfig, std::string> deserialize_stream_config(const nlohmann::json& value) {
    return json::read_value<StreamConfig>(value);
}

std::expected<StreamConfig, std::string> deserialize_stream_config_text(std::string_view text) {
    return json::read<StreamConfig>(text);
}

std::expected<TranscodeSettings, std::string> deserialize_transcode_settings(std::string_view text) {
    return json::read<TranscodeSettings>(text);
}

std::expected<TranscodeSettings, std::string> deserialize_transcode_settings_value(const nlohmann::json& value) {
    return json::read_value<TranscodeSettings>(value);
}

std::string serialize_stream_configs(const std::vector<StreamConfig>& configs) { return json::write_pretty(configs); }

std::string serialize_stream_config(const StreamConfig& config) { return json::write_compact(config); }

std::string serialize_stream_config_list(const std::vector<StreamConfig>& configs) {
    return json::write_compact(configs);
}

void serialize_transcode_settings_field(json::Writer& w, const TranscodeSettings& t) {
    w.key("transcode_settings");
    json::write(w, t);
}

// The key is written even when tracks holds no list. The caller must have an object open in the
// writer.
void serialize_audio_tracks_field(json::Writer& w, const std::optional<std::vector<AudioTrack>>& tracks) {
    w.key("audio_tracks");
    json::write(w, tracks);
}

const std::regex& stream_name_pattern() {
    // Built on the first call and then shared. "tv_1" matches; "a" is too short and "my tv"
    // contains a space.
    static const std::regex pattern("^[0-9a-zA-Z_-]{2,15}$");
    return pattern;
}

std::expected<void, std::string> validate_stream_config(const StreamConfig& c) {
    if (c.name.empty()) return std::unexpected("Stream name cannot be empty");
    if (!std::regex_match(c.name, stream_name_pattern()))
        return std::unexpected(
            "Stream name must contain only letters (a-z, A-Z) and numbers (1-9) (_-), no spaces or special "
            "characters, and be between 2 and 15 characters long");
    // Checked before the index, since with no URLs even index 0 would be reported as out of
    // bounds.
    if (c.source_urls.empty()) return std::unexpected("Source URLs cannot be empty");
    // Indexes count from 0, so with 2 URLs the value 1 passes and 2 fails.
    if (c.active_source_index >= c.source_urls.size())
        return std::unexpected(fmt::format("Active source index {} is out of bounds for {} URLs",
                                           c.active_source_index, c.source_urls.size()));
    static constexpr std::string_view prefixes[] = {"hls://", "hlss://", "tshttp://", "tshttps://"};
    for (std::size_t i = 0; i < c.source_urls.size(); ++i) {
        const auto& url = c.source_urls[i];
        bool ok = std::any_of(std::begin(prefixes), std::end(prefixes), [&](auto p) { return url.starts_with(p); });
        if (!ok)
            return std::unexpected(fmt::format(
                "Invalid source URL at index {}: '{}'. Must start with 'hls://' 'hlss://' or 'tshttp://' 'tshttps://'",
                i, url));
    }
    // Each track is one more output stream and one more encoder argument per segment.
    if (const auto& tracks = c.transcode_settings.audio_tracks; tracks && tracks->size() > kMaxAudioTracks)
        return std::unexpected(fmt::format("Invalid audio tracks: {} given, at most {} are allowed",
                                           tracks->size(), kMaxAudioTracks));
    // Reached with no track list or with up to 32 tracks; 33 are refused above.
    return {};
}

}  // namespace pelorin::config
