#include "viewer/delivery.hpp"

#include <cmath>

#include "db/database.hpp"
#include "runtime/time_text.hpp"
#include "viewer/session_store.hpp"
#include "viewer/token_text.hpp"

namespace pelorin::viewer {

namespace {
constexpr std::string_view kForbidden = "Forbidden: ";
// What a bounded channel without receivers reports.
constexpr std::string_view kClosed = "channel closed";

// The session's duration follows its last activity.
void touch(ViewerSession& s, ViewerSession::SysTime now) {
    s.last_activity = now;
    s.duration = std::chrono::duration_cast<std::chrono::seconds>(now - s.start_time).count();
}
}  // namespace

runtime::AsyncSemaphore& delivery_semaphore() {
    static runtime::AsyncSemaphore semaphore(DELIVERY_PERMITS);
    return semaphore;
}

http::Response bare_reply(unsigned status, std::string body) {
    auto r = http::Response::empty(status);
    r.body = http::SharedBody::from_string(std::move(body));
    return r;
}

http::Response session_refused_reply(std::string_view message) {
    if (message.starts_with(kForbidden)) return bare_reply(403, std::string(message));
    std::string body(kForbidden);
    body += message;
    return bare_reply(403, std::move(body));
}

std::string_view channel_of_tail(std::string_view tail) {
    auto slash = tail.find('/');
    return slash == std::string_view::npos ? tail : tail.substr(0, slash);
}

bool wants_generated_token(const config::Settings& settings, const ViewerQuery& query) {
    return settings.allow_no_token && !query.token.has_value();
}

std::string token_log_text(const std::optional<std::string>& token) {
    return token ? mask_token(*token) : std::string("None");
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

std::expected<void, std::string> queue_client_request(const server::ServerState& state, std::string ip,
                                                      std::string user_agent, std::string stream, std::string token) {
    if (!state.db) return {};  // a state without database (benchmarks) keeps no records
    auto r = db::try_log_record(*state.db, db::ClientRequest{std::move(ip), std::move(stream), std::move(user_agent),
                                                             std::move(token), std::chrono::system_clock::now()});
    if (!r) return std::unexpected(r.error().text());
    return {};
}

std::expected<void, std::string> queue_client_response(const server::ServerState& state, std::string session_id,
                                                       std::string stream, std::uint32_t allowed,
                                                       std::uint16_t code) {
    if (!state.db) return {};
    auto r = db::try_log_record(*state.db, db::ClientResponse{std::move(session_id), std::move(stream),
                                                              std::chrono::system_clock::now(), allowed, code});
    if (!r) return std::unexpected(r.error().text());
    return {};
}

std::expected<channel::StreamStats, std::string> add_channel_traffic(channel::StreamHandle& handle,
                                                                     std::uint64_t bytes, bool require_receiver) {
    if (require_receiver && handle.stream_stats_tx.receiver_count() == 0)
        return std::unexpected(std::string(kClosed));
    const std::int64_t now = runtime::unix_seconds(std::chrono::system_clock::now());
    channel::StreamStats updated;
    handle.stream_stats_tx.send_modify([&](channel::StreamStats& s) {
        s.outgoing_traffic += bytes;
        s.last_update_time = now;
        updated = s;
    });
    return updated;
}

std::expected<void, std::string> send_stats(const server::ServerState& state, const std::string& stream,
                                            channel::StreamStats stats) {
    if (!state.stats_tx) return std::unexpected(std::string(kClosed));
    if (state.stats_tx->send(channel::StatsMessage{std::move(stats), stream, std::nullopt}) == 0)
        return std::unexpected(std::string(kClosed));
    return {};
}

bool count_playlist(const std::string& session_id, ViewerSession* updated) {
    const auto now = std::chrono::system_clock::now();
    return sessions().update(session_id, [&](ViewerSession& s) {
        ++s.playlists_downloaded;
        touch(s, now);
        if (updated) *updated = s;
    });
}

SegmentCount count_segment(const std::string& session_id, std::uint64_t bytes, const std::string& segment_name,
                           ViewerSession* updated) {
    const auto now = std::chrono::system_clock::now();
    bool blocked = false;
    bool found = sessions().update(session_id, [&](ViewerSession& s) {
        if (s.blocked) {
            blocked = true;
            return;
        }
        s.bytes_downloaded += bytes;
        touch(s, now);
        s.last_segment = segment_name;
        ++s.segments_downloaded;
        if (updated) *updated = s;
    });
    if (!found) return SegmentCount::missing;
    return blocked ? SegmentCount::blocked : SegmentCount::counted;
}

std::uint64_t channel_bandwidth_bps(const channel::StreamHandle& handle) {
    auto kbps = handle.stream_stats_rx.borrow().bitrate_kbps;
    if (!kbps || !std::isfinite(*kbps) || *kbps <= 0) return 0;
    return static_cast<std::uint64_t>(std::llround(*kbps * 1000.0));
}

}  // namespace pelorin::viewer
