#pragma once
// One viewer session: the in-memory record, also mirrored into `session_logs`.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::viewer {

// Kind of delivery a session serves.
enum class RequestType { Live, Dvr, Vod };

// The text stored in `session_logs.request_type`.
constexpr std::string_view request_type_text(RequestType t) {
    switch (t) {
    case RequestType::Live: return "live-hls";
    case RequestType::Dvr: return "dvr";
    case RequestType::Vod: return "vod";
    }
    return "live-hls";
}

// The type's own name, as written in log lines ("Live", "Dvr", "Vod").
constexpr std::string_view request_type_name(RequestType t) {
    switch (t) {
    case RequestType::Live: return "Live";
    case RequestType::Dvr: return "Dvr";
    case RequestType::Vod: return "Vod";
    }
    return "Live";
}

struct ViewerSession {
    using SysTime = std::chrono::system_clock::time_point;

    std::string session_id;
    std::string stream_name;
    std::string token;
    SysTime start_time{};
    bool active = true;
    std::uint64_t bytes_downloaded = 0;
    SysTime last_activity{};
    std::string ip;
    std::optional<std::string> last_segment;
    bool persistent = false;
    bool blocked = false;
    std::uint32_t playlists_downloaded = 0;
    std::uint32_t segments_downloaded = 0;
    std::optional<std::string> user_agent;
    RequestType request_type = RequestType::Live;
    std::optional<SysTime> end_time;
    bool api_notified = false;
    std::int64_t duration = 0;  // whole seconds from start_time to last_activity
};

}  // namespace pelorin::viewer
