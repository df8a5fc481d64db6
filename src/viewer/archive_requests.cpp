/*
 * Answers viewers' timeshift requests, first for a playlist and then for the segments it lists.
 * Both handlers validate the session before they touch the archive, then use archive_road to
 * choose between the local recording and the upstream. The playlist handler checks the window,
 * takes a snapshot under the channel's archive lock and builds the text after releasing it. The
 * segment handler goes through the shared segment cache, where a pending mark lets one request
 * fetch while others for the same name wait. Delivered answers are counted by
 * update_session_stats.
 */
#include "viewer/archive_requests.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "archive/extract.hpp"
#include "archive/local_playlist.hpp"
#include "archive/master_playlist.hpp"
#include "archive/proxy_state.hpp"
#include "archive/segment_names.hpp"
#include "archive/layout.hpp"
#include "channel/stream_handle.hpp"
#include "config/file_io.hpp"
#include "db/database.hpp"
#include "runtime/blocking.hpp"
#include "runtime/time_text.hpp"
#include "viewer/archive_proxy.hpp"
#include "viewer/delivery.hpp"
#include "viewer/hls_playlist.hpp"
#include "viewer/request_log.hpp"
#include "viewer/session_settings.hpp"
#include "viewer/session_store.hpp"
#include "viewer/session_validate.hpp"
#include "viewer/token_text.hpp"

namespace pelorin::viewer {

namespace {

using http::Rejection;
using http::Response;

constexpr std::string_view kPlaylistType = "application/vnd.apple.mpegurl";
constexpr std::int64_t kTooOldSeconds = 315360000;  // ten years of 365 days
// Seconds assumed for a window when neither the path nor the query gives a duration.
constexpr std::int64_t kStatusWindow = 3600;
// Together with kPendingWait this bounds the wait for another request's fetch to about one second
// (10 x 100 ms).
constexpr int kPendingLooks = 10;
constexpr auto kPendingWait = std::chrono::milliseconds(100);

std::string some_or_none(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::int64_t now_seconds() { return runtime::unix_seconds(std::chrono::system_clock::now()); }

// Also used for the 400 and 403 answers, so those error texts leave with the playlist content
// type.
Response playlist_reply(unsigned status, std::string body) {
  return Response::text(status, std::move(body), kPlaylistType);
}

// Clears a segment's pending mark on every way out of its fetch.
struct PendingMark {
  // Shared ownership keeps the cache alive until the destructor has run. Create a PendingMark only
  // after mark_pending returned true; otherwise its destructor clears the mark of the request that
  // is really fetching.
  std::shared_ptr<archive::SegmentCache> cache;
  std::string channel;
  std::string name;
  ~PendingMark() { cache->clear_pending(channel, name); }
};

// Extracts one segment of the local recording and caches it under its name. The caller holds the
// channel's archive lock, and the manager must outlive the call because it is taken by reference
// across suspensions. Errors are logged here in detail, as the caller turns them into a plain 404.
runtime::Task<std::expected<config::Bytes, std::string>> get_local_segment(const archive::ArchiveManager& manager,
                                                                           std::string segment_name,
                                                                           std::shared_ptr<archive::SegmentCache> cache) {
  const std::string& stream = manager.stream_name();
  spdlog::debug("Fetching local segment: {} for stream {}", segment_name, stream);
  // Looked up again although the caller already did: another request may have finished this
  // segment while this one waited for the lock.
  if (auto hit = cache->get(stream, segment_name)) {
    spdlog::debug("Serving segment {} from cache", segment_name);
    co_return std::move(*hit);
  }
  auto ts = archive::parse_clock_second(segment_name);
  if (!ts) {
    spdlog::warn("Invalid segment name format: {}: {}", segment_name, ts.error());
    co_return std::unexpected(std::move(ts.error()));
  }
  // Only the parsed second reaches the file layer, never the name itself.
  auto seg = co_await archive::extract_dvr_segment(manager, *ts, archive::archive_segment_ordinal(segment_name));
  if (!seg) {
    spdlog::warn("Failed to extract segment from DVR: {}: {}", segment_name, seg.error());
    co_return std::unexpected(std::move(seg.error()));
  }
  cache->add(stream, segment_name, seg->data, *archive::segment_instant(*ts));
  spdlog::debug("Extracted and cached segment from DVR: {}", segment_name);
  co_return std::move(seg->data);
}

// Where a window of a channel's archive is served from, decided once for a playlist
// and for the segments it lists: the local archive when its playlist of the window
// the viewer asked would list anything, else the upstream archive when the channel
// has one. Without an upstream, a window that meets a recorded hour still gets the
// local (empty) playlist, one that meets none the fallback playlist. A segment's
// window is the second its name gives, so a segment goes where the playlist that
// listed it went. The caller holds the channel's archive lock.
enum class ArchiveRoad { local, upstream, none };
// The snapshot is null unless the road is local, so check the road before dereferencing it. The
// default means no archive serves the window.
struct RoadChoice {
  ArchiveRoad road = ArchiveRoad::none;
  std::shared_ptr<const archive::PlaylistSnapshot> snapshot;  // of the local archive, when local
};

runtime::Task<std::expected<RoadChoice, std::string>> archive_road(const archive::ArchiveManager& manager,
                                                                   const config::StreamConfig& config,
                                                                   std::int64_t start,
                                                                   std::optional<std::int64_t> duration) {
  // The answer when local recording is switched off; the manager is then not read at all.
  const ArchiveRoad elsewhere = config.archive_proxy_source ? ArchiveRoad::upstream : ArchiveRoad::none;
  if (!config.enable_archive) co_return RoadChoice{elsewhere, nullptr};
  auto snapshot = co_await archive::take_local_playlist_snapshot(manager, start, duration);
  if (!snapshot) {
    // Unreadable local indexes: an upstream still serves the window.
    if (config.archive_proxy_source) co_return RoadChoice{ArchiveRoad::upstream, nullptr};
    co_return std::unexpected(std::move(snapshot.error()));
  }
  // Local recordings win over the upstream whenever they have something to list.
  if ((*snapshot)->lists_anything()) co_return RoadChoice{ArchiveRoad::local, std::move(*snapshot)};
  if (config.archive_proxy_source) co_return RoadChoice{ArchiveRoad::upstream, nullptr};
  // Reached only without an upstream, thus only for playlists: the segment handler calls this
  // function just for channels that have one.
  const std::int64_t span = duration.value_or(kStatusWindow);
  if (span >= 0) {  // a window that ends before it starts meets nothing
    auto status = co_await archive::get_segments_status(manager, start, span);
    // A failed status lookup counts like no recorded hours and ends in the fallback playlist
    // instead of an error.
    if (status && status->recorded_hours > 0) co_return RoadChoice{ArchiveRoad::local, std::move(*snapshot)};
  }
  co_return RoadChoice{ArchiveRoad::none, nullptr};
}

}  // namespace

// Books one answered request in four places: the session's counters, the channel's traffic, the
// client response log and the database. A blocked session ends the call before the last three,
// whereas an unknown session only gives a warning and the rest is still booked. Failures to log or
// send are reported in the log and never reach the viewer's answer.
void update_session_stats(const http::PeerAddress& client, const std::string& session_id, const std::string& stream,
                          const std::string& request, const server::ServerState& state, std::uint64_t bytes,
                          const std::optional<std::string>& user_agent, std::uint32_t allowed_sessions,
                          std::uint16_t status, bool playlist) {
  const auto now = std::chrono::system_clock::now();
  bool blocked = false;
  ViewerSession updated;
  // The callback changes the stored session in place and copies it to `updated`, so the log line
  // below needs no second lookup. For a blocked session it leaves all counters and the activity
  // time as they were.
  const bool found = sessions().update(session_id, [&](ViewerSession& s) {
    if (s.blocked) {
      blocked = true;
      return;
    }
    // Playlist bytes stay out of the session's bytes_downloaded, but they do count in the channel
    // traffic below.
    if (playlist) {
      ++s.playlists_downloaded;
    } else {
      ++s.segments_downloaded;
      s.bytes_downloaded += bytes;
      s.last_segment = request;
    }
    s.last_activity = now;
    // Whole seconds, cut off and not rounded: 59.9 s of viewing is stored as 59.
    s.duration = std::chrono::duration_cast<std::chrono::seconds>(now - s.start_time).count();
    updated = s;
  });
  if (blocked) {
    spdlog::debug("Session {} for stream {} is blocked, rejecting request for {}", session_id, stream, request);
    return;
  }
  if (found) {
    spdlog::debug(
        "Session {} updated for stream {}: segments_downloaded={}, playlists_downloaded={}, bytes_downloaded={}, "
        "last_activity={}, ip={}, user_agent={}",
        session_id, stream, updated.segments_downloaded, updated.playlists_downloaded, updated.bytes_downloaded,
        runtime::rfc3339(updated.last_activity), client.to_string(), user_agent.value_or("None"));
  } else {
    spdlog::warn("Session {} not found for stream {}", session_id, stream);
  }
  if (state.streams) {
    if (auto handle = state.streams->get(stream)) {
      auto stats = add_channel_traffic(**handle, bytes, false);
      if (stats) {
        if (auto sent = send_stats(state, *handle, stream, std::move(*stats)); !sent)
          spdlog::warn("Failed to send stats for {}: {}", stream, sent.error());
      }
    }
  }
  if (auto r = queue_client_response(state, session_id, stream, allowed_sessions, status); !r)
    spdlog::error("Failed to log client response for {}: {}", stream, r.error());
  if (state.db) {
    auto r = db::try_log_record(*state.db, db::ClientRequest{client_ip_text(client), stream, user_agent, std::nullopt,
                                                             std::chrono::system_clock::now()});
    if (!r) spdlog::error("Failed to log client request for {}: {}", stream, r.error().text());
  }
}

// Refusals come in a fixed order: a bad track filter (400), an unknown stream, a failed session
// (403), then a bad window. Only the last kind is counted in the session's statistics, since no
// session is known before it.
runtime::Task<http::Outcome> handle_archive_request(std::string stream, std::int64_t start_time, std::string duration,
                                                    std::optional<std::string> prefix, ViewerQuery query,
                                                    http::PeerAddress client, http::HeaderMap headers,
                                                    server::StatePtr state) {
  const std::string token = query.token.value_or(std::string());
  spdlog::debug(
      "Handling archive request for stream: {}, prefix: {}, start_time: {}, duration: {}, token: {}, ip: {}, "
      "filter.tracks: {}",
      stream, some_or_none(prefix), start_time, some_or_none(duration), mask_token(token), client.to_string(),
      some_or_none(query.filter_tracks));

  // Parsed before the stream lookup and the session check, so a malformed filter is answered
  // without opening or touching a session.
  std::optional<config::TrackFilter> filter;
  if (query.filter_tracks) {
    auto parsed = config::parse_track_filter(*query.filter_tracks);
    if (!parsed) {
      spdlog::warn("Invalid filter.tracks parameter '{}' for archive request: {}", *query.filter_tracks,
                   parsed.error());
      co_return playlist_reply(400, fmt::format("Invalid filter.tracks parameter: {}", parsed.error()));
    }
    filter = std::move(*parsed);
  }

  auto found = state->streams->get(stream);
  if (!found) {
    spdlog::error("Stream {} not found", stream);
    co_return http::reject(Rejection::custom("Stream not found"));
  }
  // This copy keeps the channel's handle alive across the suspensions below, and the lookup result
  // is released before the first of them.
  std::shared_ptr<channel::StreamHandle> handle = *found;
  found.reset();
  // A copy, so the whole request works with one configuration even if the channel's settings
  // change while it is suspended.
  const config::StreamConfig config = handle->config();

  std::optional<std::string> user_agent = request_user_agent(headers).value_or("Unknown");
  http::Client api = state->http_clients->api_client;
  auto validated = co_await validate_session(stream, token, client, user_agent, state, std::move(api),
                                             RequestType::Dvr);
  if (!validated) {
    spdlog::debug("Session validation failed with rejection: {}", validated.error());
    // No session exists at this point, hence the id "unknown" and zero allowed sessions.
    if (auto r = queue_client_response(*state, "unknown", stream, 0, 403); !r)
      spdlog::error("Failed to log client response for {}: {}", stream, r.error());
    const std::string& message = validated.error();
    co_return playlist_reply(403, message.starts_with("Forbidden: ") ? message : "Forbidden: " + message);
  }
  const std::string session_id = validated->session.session_id;
  // The session's token can differ from the one in the request, which may be empty. From here on
  // the playlist and the generated-token header use this one.
  const std::string session_token = validated->session.token;
  const std::uint32_t allowed = validated->allowed_sessions;
  spdlog::debug("Session validated: session_id={}, token={}, stream={}, ip={}, request_type={}", session_id,
                mask_token(session_token), stream, client.to_string(),
                request_type_name(validated->session.request_type));
  spdlog::debug("Logging request: ip={}, user_agent={}, stream={}, token={}", client_ip_text(client),
                user_agent.value_or("None"), stream, mask_token(session_token));
  if (auto r = queue_client_request(*state, client_ip_text(client), user_agent.value_or(""), stream, session_token); !r)
    spdlog::error("Failed to log client request for {}: {}", stream, r.error());

  // The duration in the path wins over the one in the query: "600" gives 600, and "abc" with a
  // query duration of 1800 gives 1800. With neither, the window stays empty and the range check
  // assumes kStatusWindow.
  std::optional<std::int64_t> window = parse_decimal_i64(duration);
  if (!window) window = query.duration;
  // Counts the refused playlist as a 400 with zero bytes before rejecting, so use it only once
  // session_id and allowed are set.
  auto refuse = [&](std::string message) -> http::Outcome {
    update_session_stats(client, session_id, stream, "playlist", *state, 0, user_agent, allowed, 400, true);
    return http::reject(Rejection::custom(std::move(message)));
  };
  const std::int64_t now = now_seconds();
  if (start_time > now) {
    spdlog::debug("Requested start_time {} is in the future for stream {}", start_time, stream);
    co_return refuse("Requested time is in the future");
  }
  // With now at 1700000000 the oldest accepted start is 1384640000. A start exactly on either
  // limit is accepted.
  if (start_time < now - kTooOldSeconds) {
    spdlog::debug("Requested start_time {} is too old for stream {}", start_time, stream);
    co_return refuse("Requested time is too old");
  }
  // Checked: a window whose end (or an hour past it) overflows or leaves the
  // calendar is refused here, before any index is read.
  auto end = archive::checked_add(start_time, window.value_or(kStatusWindow));
  // A duration of the largest 64-bit value overflows in the first addition, leaves `end` empty and
  // is refused without a second addition.
  auto past = end ? archive::checked_add(*end, 3600) : std::nullopt;
  if (!end || !past || !archive::civil_second(*past)) {
    spdlog::debug("Requested duration {} is out of range for stream {}", window.value_or(kStatusWindow), stream);
    co_return refuse("Requested duration is out of range");
  }

  // The archive lock covers only the status and the snapshot of the indexes: the
  // recorder of the channel waits for them, never for the session check or the
  // building of the playlist text.
  std::optional<std::string> text;
  // Set when the text came from an archive and still needs the track filter; the fallback playlist
  // is generated with the filter already applied.
  bool from_archive = false;
  if (config.enable_archive) {
    auto guard = co_await handle->archive_manager->lock.lock();
    const archive::ArchiveManager& manager = handle->archive_manager->manager;
    auto choice = co_await archive_road(manager, config, start_time, window);
    // Taken while the lock is held, because the builder runs after the unlock and gets this source
    // and the snapshot instead of the manager.
    archive::PlaylistSource source = archive::playlist_source(manager);
    guard.unlock();
    // archive_road fails only for a channel without an upstream, so giving up here skips no other
    // source.
    if (!choice) co_return http::reject(Rejection::custom(std::move(choice.error())));
    if (choice->road == ArchiveRoad::local) {
      spdlog::debug("Using LOCAL archive for stream: {}, with track filter: {}", stream,
                    some_or_none(query.filter_tracks));
      // Must be tested before building: such a window is valid by the calendar but lists too many
      // segments, and the viewer gets the same message as for an out-of-range duration.
      if (choice->snapshot->too_long) {
        spdlog::debug("Requested duration {} lists more than {} segments for stream {}",
                      window.value_or(kStatusWindow), archive::kMaxPlaylistEntries, stream);
        co_return refuse("Requested duration is out of range");
      }
      std::string encoded = percent_encode(session_token);
      auto local = co_await archive::build_local_playlist(std::move(source), std::move(choice->snapshot),
                                                          std::move(encoded), state->archive_proxy->segments);
      if (!local) co_return http::reject(Rejection::custom(std::move(local.error())));
      text = std::move(*local);
      from_archive = true;
    }
  }
  // Reached without a text when recording is switched off or when the road was upstream or none.
  // The archive lock is already released, so a slow upstream does not hold up the recorder.
  if (!text && config.archive_proxy_source) {
    spdlog::debug("Using REMOTE PROXY archive for stream: {}, with track filter: {}", stream,
                  some_or_none(query.filter_tracks));
    // Named first: a temporary built inside a co_await expression reaches the callee broken.
    std::string duration_text = window ? std::to_string(*window) : std::string("0");
    auto proxied = co_await proxy_archive_playlist(config, start_time, std::move(duration_text), session_token, state);
    if (!proxied) co_return http::reject(std::move(proxied.error()));
    text = std::move(*proxied);
    from_archive = true;
  }
  // No archive covers the window, yet the viewer still gets a 200 with a generated master
  // playlist.
  if (!text) {
    spdlog::debug("No archive available for stream: {}", stream);
    text = archive::generate_archive_master_playlist(filter);
  }
  if (from_archive && filter) text = archive::rewrite_master_playlist(*text, *filter);

  // The size has to be read before the next line moves the text into the reply.
  update_session_stats(client, session_id, stream, "playlist", *state, text->size(), user_agent, allowed, 200, true);
  Response reply = playlist_reply(200, std::move(*text));
  // A viewer who came without a token learns from this header which token the session was given.
  if (current_settings()->allow_no_token && token.empty()) {
    spdlog::debug("Adding X-Generated-Token header: {}", mask_token(session_token));
    insert_generated_token_header(reply.headers, session_token);
  }
  co_return reply;
}

// Returns the bytes of one segment, or a rejection. The steps are ordered by cost: session, cache,
// choice of road, then the fetch itself under a pending mark.
runtime::Task<std::expected<config::Bytes, http::Rejection>> handle_archive_segment_request(
    config::StreamConfig config, std::string segment_path, std::string token, http::PeerAddress client,
    std::string user_agent_text, server::StatePtr state) {
  const std::string stream = config.name;
  const std::optional<std::string> user_agent = user_agent_text;
  http::Client api = state->http_clients->api_client;
  // Must stay ahead of the cache lookup; otherwise a cached segment would go out without a session
  // check.
  auto validated = co_await validate_session(stream, token, client, user_agent, state, std::move(api),
                                             RequestType::Dvr);
  if (!validated) co_return std::unexpected(Rejection::custom(std::move(validated.error())));
  const std::string session_id = validated->session.session_id;
  const std::uint32_t allowed = validated->allowed_sessions;
  spdlog::debug("Processing segment request {} for stream: {}", segment_path, stream);
  if (validated->session.blocked) {
    spdlog::debug("Session {} for stream {} is blocked, rejecting segment request for {}", session_id, stream,
                  segment_path);
    co_return std::unexpected(
        Rejection::custom(fmt::format("Forbidden: Session {} is blocked for stream {}", session_id, stream)));
  }
  std::shared_ptr<archive::SegmentCache> cache = state->archive_proxy->segments;
  // Every successful way out passes through here exactly once: the first cache hit, a hit after
  // waiting and a fresh fetch. The byte total is a plain sum that orders no other memory access,
  // so relaxed ordering is enough.
  auto deliver = [&](config::Bytes bytes) {
    update_session_stats(client, session_id, stream, segment_path, *state, bytes.size(), user_agent, allowed, 200,
                         false);
    if (state->total_outgoing_bytes) state->total_outgoing_bytes->fetch_add(bytes.size(), std::memory_order_relaxed);
    return bytes;
  };
  // The key is channel and segment name without the viewer's token, so one viewer's fetch serves
  // the others.
  if (auto hit = cache->get(stream, segment_path)) {
    spdlog::debug("Serving segment {} from cache", segment_path);
    co_return deliver(std::move(*hit));
  }

  // At most one of the two becomes true. Both stay false when the channel neither records nor has
  // an upstream, and the request then ends in a 404.
  bool use_local = false;
  bool use_proxy = false;
  if (config.enable_archive) {
    auto found = state->streams->get(stream);
    if (!found) co_return std::unexpected(Rejection::custom("Stream not found"));
    std::shared_ptr<channel::StreamHandle> handle = *found;
    found.reset();
    // A name without a readable second is no local name: only a proxy mapping can know it.
    auto second = archive::parse_clock_second(segment_path);
    // The default for a name without a readable second. With an upstream, archive_road answers
    // only local or upstream, so the road is never none below.
    ArchiveRoad road = config.archive_proxy_source ? ArchiveRoad::upstream : ArchiveRoad::local;
    // Without an upstream every road leads to the local archive: nothing to look up.
    if (second && config.archive_proxy_source) {
      auto guard = co_await handle->archive_manager->lock.lock();
      // A duration of 0 asks about the named second alone. The guard lives only in this block, so
      // the lock is free again before any waiting or fetching.
      auto choice = co_await archive_road(handle->archive_manager->manager, config, *second, std::int64_t{0});
      road = choice ? choice->road : ArchiveRoad::upstream;
    }
    // Extraction decides what the local archive holds.
    use_proxy = road == ArchiveRoad::upstream;
    use_local = !use_proxy;
  } else {
    use_proxy = config.archive_proxy_source;
  }

  // False means another request is already fetching this segment. This one looks into the cache at
  // about 0, 100 and so on up to 900 ms, and answers 404 if the bytes have not arrived. It owns no
  // mark and therefore must not clear one.
  if (!cache->mark_pending(stream, segment_path)) {
    for (int i = 0; i < kPendingLooks; ++i) {
      if (auto hit = cache->get(stream, segment_path)) {
        spdlog::debug("Serving segment {} from cache after waiting", segment_path);
        co_return deliver(std::move(*hit));
      }
      co_await runtime::sleep_for(kPendingWait);
    }
    spdlog::warn("Failed to fetch segment {} after waiting", segment_path);
    update_session_stats(client, session_id, stream, segment_path, *state, 0, user_agent, allowed, 404, false);
    co_return std::unexpected(Rejection::not_found());
  }
  // From here on every return, including the error ones, releases the mark, so a failed fetch does
  // not block later requests for the same name.
  PendingMark mark{cache, stream, segment_path};

  config::Bytes bytes;
  if (use_local) {
    spdlog::debug("Fetching local segment: {} for stream {}", segment_path, stream);
    auto found = state->streams->get(stream);
    if (!found) co_return std::unexpected(Rejection::custom("Stream not found"));
    std::shared_ptr<channel::StreamHandle> handle = *found;
    found.reset();
    // Held during the whole extraction, which reads through the manager the lock protects. The
    // pending mark is taken before this lock, so requests for the same segment wait on the cache
    // and do not queue here.
    auto guard = co_await handle->archive_manager->lock.lock();
    auto local = co_await get_local_segment(handle->archive_manager->manager, segment_path, cache);
    guard.unlock();
    if (!local) co_return std::unexpected(Rejection::not_found());
    bytes = std::move(*local);
  } else if (use_proxy) {
    spdlog::debug("Fetching proxy segment: {} for stream {}", segment_path, stream);
    // Runs without the archive lock, and the proxy's own rejection is passed on unchanged.
    auto proxied = co_await proxy_archive_segment(config, segment_path, token, state);
    if (!proxied) co_return std::unexpected(std::move(proxied.error()));
    bytes = std::move(*proxied);
  } else {
    spdlog::debug("No archive available for segment: {} in stream {}", segment_path, stream);
    co_return std::unexpected(Rejection::not_found());
  }
  auto ts = archive::parse_clock_second(segment_path);
  // A proxied name may carry no readable second; it is then filed under the current time.
  const auto segment_time = ts ? *archive::segment_instant(*ts) : std::chrono::system_clock::now();
  // The bytes enter the cache before the mark is cleared at the end of the function, so a waiting
  // request finds them and no gap opens for a second fetch.
  cache->add(stream, segment_path, bytes, segment_time);
  spdlog::debug("Cached archive segment: {}", segment_path);
  co_return deliver(std::move(bytes));
}

}  // namespace pelorin::viewer
