#pragma once
// What the live delivery handlers (HLS, MP4-boxed HLS, DASH) share: the permit pool
// that bounds them together, their bare replies, and the counters a delivery adds to.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channel/stream_handle.hpp"
#include "config/segment_cache.hpp"
#include "config/settings.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "runtime/task.hpp"
#include "runtime/sync.hpp"
#include "server/state.hpp"
#include "viewer/session_record.hpp"
#include "viewer/session_store.hpp"
#include "viewer/viewer_query.hpp"

namespace pelorin::viewer {

// DELIVERY_SEMAPHORE: requests past it wait for a permit, they are never refused.
inline constexpr std::size_t DELIVERY_PERMITS = 10000;
runtime::AsyncSemaphore& delivery_semaphore();

inline constexpr std::string_view STREAM_STARTING_BODY = "Stream is starting, please retry in a few seconds";
inline constexpr std::string_view SESSION_BLOCKED_BODY = "Session is blocked";
// Why a segment reply could not be finished: a token no header can carry.
inline constexpr std::string_view INVALID_HEADER_VALUE = "invalid header value";

// A reply that carries only the server's own headers (no content type).
http::Response bare_reply(unsigned status, std::string body);
// 403 for a refused session: the message with exactly one leading "Forbidden: ".
http::Response session_refused_reply(std::string_view message);

// The channel part of a request tail: up to the first "/", the whole tail without one.
std::string_view channel_of_tail(std::string_view tail);

// Token-less viewers learn their session token when the settings let them in.
bool wants_generated_token(const config::Settings& settings, const ViewerQuery& query);

// The optional query token as debug lines show it: masked, or "None".
std::string token_log_text(const std::optional<std::string>& token);

// Whole milliseconds since `since`.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since);

// The record fields of the request/response rows the playlist handlers queue
// themselves. Errors are the database layer's texts.
std::expected<void, std::string> queue_client_request(const server::ServerState& state, std::string ip,
                                                      std::string user_agent, std::string stream, std::string token);
std::expected<void, std::string> queue_client_response(const server::ServerState& state, std::string session_id,
                                                       std::string stream, std::uint32_t allowed,
                                                       std::uint16_t code);

// Adds `bytes` to the channel's outgoing traffic and stamps the update time, in one
// step under the watch's lock so overlapping deliveries never lose each other's bytes.
// `require_receiver`: fail (storing nothing) when nobody reads the watch any more.
std::expected<channel::StreamStats, std::string> add_channel_traffic(channel::StreamHandle& handle,
                                                                     std::uint64_t bytes, bool require_receiver);
// Asks the statistics loop to refresh the channel's record (on stats_tx); fails when no
// receiver is subscribed. One refresh per channel is queued at a time, and a channel's
// refreshes are spaced (channel::kRefreshSpacing): a refresh reads the traffic of every
// delivery made until it runs, so viewers never flood the channel nor wake its loop per request.
std::expected<void, std::string> send_stats(const server::ServerState& state,
                                            const std::shared_ptr<channel::StreamHandle>& handle,
                                            const std::string& stream, channel::StreamStats stats);

// A playlist delivered: +1 playlist and the activity time. false when the session is gone.
bool count_playlist(const std::string& session_id, ViewerSession* updated = nullptr);

using SegmentCount = SessionStore::SegmentCount;
// A segment delivered: bytes, activity time, last segment and +1 segment, all under the
// session's shard lock; a blocked session is left unchanged.
SegmentCount count_segment(const std::string& session_id, std::uint64_t bytes, const std::string& segment_name,
                           ViewerSession* updated = nullptr);

// The channel's bit rate in bits per second (0 while not measured yet).
std::uint64_t channel_bandwidth_bps(const channel::StreamHandle& handle);

}  // namespace pelorin::viewer

namespace pelorin::viewer {

// The live playlist and the DASH manifest run the same steps around their own text;
// they differ only in the wording of their log lines.
enum class Listing { hls, dash };

struct ListingStart {
    runtime::Permit permit;
    std::string session_id;
    std::string token;
    std::uint32_t allowed = 0;
    std::shared_ptr<channel::StreamHandle> handle;
    std::shared_ptr<const config::SegmentSnapshot> segments;  // never empty
};

// Cluster redirect, permit, session, request row, channel lookup, on-demand start and
// the segment snapshot. Either what the listing is built from, or the request's outcome.
// `path` is the request path without its leading "/", which a redirect keeps.
runtime::Task<std::variant<ListingStart, http::Outcome>> start_listing(Listing kind, std::string stream,
                                                                       std::string path,
                                                                       ViewerQuery query, http::PeerAddress client,
                                                                       http::HeaderMap headers,
                                                                       server::StatePtr state);

// Counts the listing's bytes into the channel statistics, adds the generated-token
// header when due and writes the 200 response row.
http::Outcome finish_listing(Listing kind, const ListingStart& start, const std::string& stream,
                             const ViewerQuery& query, const config::Settings& settings,
                             const server::ServerState& state, http::Response reply, std::uint64_t length,
                             std::chrono::steady_clock::time_point started);

}  // namespace pelorin::viewer
