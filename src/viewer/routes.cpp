/*
 * Turns viewer requests into replies by trying fifteen route coroutines in a fixed order. A route
 * that finds a path is not its own ends with not_found, which leaves the request to the routes
 * after it, while a refusal ends with a rejection that carries a reason. Apart from the redirect,
 * the routes copy what they need out of the request and pass it, with the shared state, to a
 * handler or to validate_session. serve_viewer_request runs the tree behind CORS, logs the request
 * and has the admin rejection handler answer what no route did.
 */
#include "viewer/routes.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "admin/rejection.hpp"
#include "viewer/archive_requests.hpp"
#include "viewer/dash_manifest.hpp"
#include "channel/stream_handle.hpp"
#include "config/settings_store.hpp"
#include "config/stream_config.hpp"
#include "viewer/hls_playlist.hpp"
#include "viewer/live_handlers.hpp"
#include "viewer/session_validate.hpp"
#include "viewer/viewer_query.hpp"

namespace pelorin::viewer {

namespace {

using http::Outcome;
using http::Rejection;
using http::Request;
using http::Response;
using runtime::Task;
using server::StatePtr;

Rejection invalid_query() { return Rejection::of(http::RejectionKind::invalid_query, "Invalid query string"); }

// The path's "{}" segments, when the path matches and its first segment may name a channel.
std::optional<std::vector<std::string_view>> match_channel_path(std::string_view path, std::string_view pattern) {
  // The pattern must hold at least one "{}", since the first parameter is read without a check.
  // The result holds views, so callers copy the channel name into a string of their own before
  // handing it to a handler.
  auto params = http::match_path(path, pattern);
  if (!params || !may_name_channel((*params)[0])) return std::nullopt;
  return params;
}

// True for anything stat can reach, a directory included. A failure of any kind, such as a missing
// permission on the way, counts as absent.
bool file_exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

void log_stream_request(const Request& req) {
  // Leaving early spares a request the settings lookup and the two stat calls below when the line
  // would not be written.
  if (!spdlog::should_log(spdlog::level::debug)) return;
  auto settings = config::get_settings();
  // The scheme in the log line is inferred from both files being present under the working
  // directory, not read from the connection. With only one of the two present the line says http.
  const bool tls_files = file_exists("ssl/cert.pem") && file_exists("ssl/key.pem");
  std::string_view path = req.path.empty() ? std::string_view("/") : std::string_view(req.path);
  std::string ip = req.peer ? req.peer->to_string() : std::string("unknown");
  spdlog::debug("Stream request: method={}, url={}://{}:{}{}, ip={}", req.method, tls_files ? "https" : "http",
                settings->address, settings->stream_port, path, ip);
}

// ---- routes 1 and 2: timeshift entries ----

Task<Outcome> archive_redirect_route(const Request& req) {
  // Only a redirect: no session, so the name is passed on as it stands.
  auto params = http::match_path(req.path, "/{}/archive.m3u8");
  // Only the path decides here, so any method and query on "/news/archive.m3u8" get as far as the
  // checks below.
  if (!params) co_return http::not_found();
  auto query = read_viewer_query(req);
  if (!query) co_return http::reject(std::move(query.error()));
  if (auto refused = http::require_method(req, "GET")) co_return http::reject(std::move(*refused));
  // Both ends of the window are needed for a redirect. Without utc the request falls through to
  // the live route that also matches archive.m3u8; with utc but no lutc that route declines as
  // well.
  if (!query->utc || !query->lutc) co_return http::not_found();
  const std::string stream((*params)[0]);
  auto utc = parse_decimal_i64(*query->utc);
  if (!utc) {
    spdlog::debug("Invalid utc parameter for stream {}: {}", stream, *query->utc);
    co_return http::reject(Rejection::custom("Invalid utc parameter"));
  }
  auto lutc = parse_decimal_i64(*query->lutc);
  if (!lutc) {
    spdlog::debug("Invalid lutc parameter for stream {}: {}", stream, *query->lutc);
    co_return http::reject(Rejection::custom("Invalid lutc parameter"));
  }
  std::int64_t duration = 0;
  // A plain signed subtraction would be undefined on overflow, so the builtin subtracts and
  // reports whether the result fitted. Only a duration that fitted is used below.
  if (__builtin_sub_overflow(*lutc, *utc, &duration)) {
    // The window does not fit a 64-bit duration: no end time can make sense of it.
    spdlog::debug("Invalid lutc parameter for stream {}: {}", stream, *query->lutc);
    co_return http::reject(Rejection::custom("Invalid lutc parameter"));
  }
  // Equal times are refused too: a zero duration names an empty window.
  if (duration <= 0) {
    spdlog::debug("Invalid duration for stream {}: start_time={}, end_time={}", stream, *utc, *lutc);
    co_return http::reject(Rejection::custom("End time must be greater than start time"));
  }
  // The end time becomes a length: utc=1000 and lutc=1600 on channel news give
  // "/news/archive-1000-600.m3u8". That name comes back as a new request and is meant for
  // dvr_playlist_route.
  std::string target = fmt::format("/{}/archive-{}-{}.m3u8", stream, *utc, duration);
  std::vector<std::string> params_out;
  // Only the token and the track filter are carried over; utc and lutc are already in the path.
  // Encoding keeps a value that holds "&" from splitting into two parameters.
  if (query->token) params_out.push_back("token=" + percent_encode(*query->token));
  if (query->filter_tracks) params_out.push_back("filter.tracks=" + percent_encode(*query->filter_tracks));
  // The "?" is added only when there is a parameter to follow it, so a bare request redirects to a
  // bare path.
  if (!params_out.empty()) target += fmt::format("?{}", fmt::join(params_out, "&"));
  spdlog::debug("Redirecting archive.m3u8 request for stream {} to: {}", stream, target);
  Response reply = Response::empty(302);
  reply.headers.add("location", std::move(target));
  reply.headers.add("content-type", "text/plain");
  co_return reply;
}

// Serves playlist names that carry a start time and a duration, with or without a prefix. Its
// pattern matches any two-segment path and it runs near the front of the tree, so it must decline
// whatever is not such a name.
Task<Outcome> dvr_playlist_route(const Request& req, StatePtr state) {
  auto params = match_channel_path(req.path, "/{}/{}");
  if (!params) co_return http::not_found();
  std::string_view file = (*params)[1];
  // These three names belong to the live playlist routes further down. Declining them before the
  // parse also keeps them out of the "Invalid DVR path" debug line.
  if (file == "archive.m3u8" || file == "index.m3u8" || file == "video.m3u8") co_return http::not_found();
  std::string stream((*params)[0]);
  // A name that does not parse is no error: manifest.mpd, mpegts or a segment name arrives here
  // first and has to travel on to its own route.
  auto name = parse_dvr_name(file);
  if (!name) {
    spdlog::debug("Invalid DVR path for stream {}: {}", stream, file);
    co_return http::not_found();
  }
  // The method is checked only once the name is known to be a DVR one. Checked earlier, it would
  // refuse requests here that later routes should judge.
  if (auto refused = http::require_method(req, "GET")) co_return http::reject(std::move(*refused));
  auto query = read_viewer_query(req);
  if (!query) co_return http::reject(std::move(query.error()));
  if (!name->prefix) {
    spdlog::debug("Archive request: stream={}, start_time={}, duration={}", stream, name->start, name->duration);
  } else {
    spdlog::debug("DVR request: stream={}, prefix={}, start_time={}, duration={}", stream, *name->prefix, name->start,
                  name->duration);
  }
  // The request is const and only borrowed, so the address and headers are taken as values that
  // the handler can own across its suspensions.
  http::PeerAddress client = client_address(req);
  http::HeaderMap headers = req.headers;
  // The handler takes the duration as text, so the parsed number is written out again, for example
  // 600 as "600".
  std::string duration_text = std::to_string(name->duration);
  auto reply = co_await handle_archive_request(std::move(stream), name->start, std::move(duration_text),
                                                        std::move(name->prefix), std::move(*query), client,
                                                        std::move(headers), std::move(state));
  co_return reply;
}

// ---- routes 3 to 6: the live playlist under four names ----

Task<Outcome> live_playlist_route(const Request& req, std::string_view pattern, bool mono, StatePtr state) {
  // The pattern is a view held by the coroutine for its whole run. The callers pass string
  // literals, which outlive any task.
  auto params = match_channel_path(req.path, pattern);
  if (!params) co_return http::not_found();
  // The query is read before the method is checked, so a request with both a bad query and a wrong
  // method is refused for the query.
  auto query = read_viewer_query(req);
  if (!query) co_return http::reject(std::move(query.error()));
  if (auto refused = http::require_method(req, "GET")) co_return http::reject(std::move(*refused));
  // Timeshift requests belong to the archive routes.
  if (query->utc) co_return http::not_found();
  std::string stream((*params)[0]);
  // The flag changes only the log line. The handler is not given it and can tell a mono request
  // only by the path it receives.
  if (mono) {
    spdlog::debug("Live stream request (mono) for {}", stream);
  } else {
    spdlog::debug("Live stream request for {}", stream);
  }
  http::PeerAddress client = client_address(req);
  http::HeaderMap headers = req.headers;
  // The tail keeps the channel segment, so "/news/index.m3u8" is passed on as "news/index.m3u8",
  // next to the channel name on its own.
  std::string path(http::path_tail(req.path));
  auto reply = co_await hls_stream_handler(std::move(stream), std::move(path), std::move(*query), client,
                                           std::move(headers), std::move(state));
  co_return reply;
}

// ---- routes 7 to 9: DASH manifests and the continuous MPEG-TS response ----

enum class StreamRouteKind { manifest_mpd, index_mpd, mpegts };

// One coroutine serves three patterns; the kind picks the handler and the wording of the log line.
// Pattern and kind must agree, because the kind is not derived from the path. Unlike the live
// playlist route, it checks the method before the query.
Task<Outcome> dash_mpegts_route(const Request& req, std::string_view pattern, StreamRouteKind kind, StatePtr state) {
  auto params = match_channel_path(req.path, pattern);
  if (!params) co_return http::not_found();
  if (auto refused = http::require_method(req, "GET")) co_return http::reject(std::move(*refused));
  auto query = read_viewer_query(req);
  if (!query) co_return http::reject(std::move(query.error()));
  std::string stream((*params)[0]);
  http::PeerAddress client = client_address(req);
  http::HeaderMap headers = req.headers;
  // The continuous response needs no path, so this branch ends before the tail is built.
  if (kind == StreamRouteKind::mpegts) {
    auto reply = co_await mpegts_stream_handler(std::move(stream), std::move(*query), client, std::move(headers),
                                                std::move(state));
    co_return reply;
  }
  // The two manifest names differ only in this log line. Both go to the same handler, which sees
  // the name in the path tail.
  if (kind == StreamRouteKind::manifest_mpd) {
    spdlog::debug("DASH manifest request for {}", stream);
  } else {
    spdlog::debug("DASH index.mpd request for {}", stream);
  }
  std::string path(http::path_tail(req.path));
  auto reply = co_await dash_manifest_handler(std::move(stream), std::move(path), std::move(*query), client,
                                              std::move(headers), std::move(state));
  co_return reply;
}

// ---- route 10: RTMP placeholder ----

Task<Outcome> rtmp_route(const Request& req, StatePtr state) {
  // Validates a live session as a real output would, then answers with a line of text naming the
  // channel and the session; no media is sent.
  auto params = match_channel_path(req.path, "/{}/rtmp");
  if (!params) co_return http::not_found();
  if (auto refused = http::require_method(req, "GET")) co_return http::reject(std::move(*refused));
  auto query = read_viewer_query(req);
  if (!query) co_return http::reject(std::move(query.error()));
  std::string stream((*params)[0]);
  std::optional<std::string> user_agent = request_user_agent(req.headers);
  // A request without a token passes an empty string, so validate_session always receives a value
  // here, never an empty optional.
  std::optional<std::string> token = query->token.value_or(std::string());
  std::optional<http::PeerAddress> client = client_address(req);
  http::Client api = state->http_clients->api_client;
  auto validated = co_await validate_session(stream, std::move(token), std::move(client), std::move(user_agent), state,
                                             std::move(api), RequestType::Live);
  // The validation error is plain text and has to be wrapped as a custom rejection before the
  // rejection handler can answer it.
  if (!validated) co_return http::reject(Rejection::custom(std::move(validated.error())));
  // A reference into validated, which stays in the coroutine frame until the reply has been built.
  const std::string& session_id = validated->session.session_id;
  spdlog::debug("RTMP stream request for {} from session {}", stream, session_id);
  Response reply = Response::empty(200);
  reply.body = http::SharedBody::from_string(fmt::format("RTMP stream {} for session {}", stream, session_id));
  co_return reply;
}

// ---- route 11: archive query form ----

Task<Outcome> archive_query_route(const Request& req, StatePtr state) {
  // Takes the window from query parameters instead of the file name, then joins the same handler
  // as dvr_playlist_route.
  auto params = match_channel_path(req.path, "/{}/archive");
  if (!params) co_return http::not_found();
  // This route has its own parser in place of read_viewer_query. Its error is dropped and replaced
  // by the general "Invalid query string" rejection.
  auto query = parse_archive_query(req.query);
  if (!query) co_return http::reject(invalid_query());
  std::string stream((*params)[0]);
  spdlog::debug("Generating archive playlist for stream: {}", stream);
  // The handler expects a ViewerQuery, so one is built from the parsed values. Fields other than
  // start time, duration and token keep their defaults, so a track filter in this form of request
  // has no effect here.
  ViewerQuery viewer_query;
  viewer_query.start_time = query->start_time;
  viewer_query.duration = query->duration;
  viewer_query.token = std::move(query->token);
  std::string duration_text = std::to_string(query->duration);
  http::PeerAddress client = client_address(req);
  http::HeaderMap headers = req.headers;
  // The nullopt stands for the missing prefix, the same value a DVR name without a prefix gives in
  // dvr_playlist_route.
  auto reply = co_await handle_archive_request(std::move(stream), query->start_time, std::move(duration_text),
                                                        std::nullopt, std::move(viewer_query), client,
                                                        std::move(headers), std::move(state));
  co_return reply;
}

// ---- route 12: ".ts" segments, live or archive ----

Task<Outcome> ts_segment_route(const Request& req, StatePtr state) {
  // The query is read before the suffix is looked at, so an unreadable query is refused here even
  // when the path is not a ".ts" one.
  auto query = read_viewer_query(req);
  if (!query) co_return http::reject(std::move(query.error()));
  std::string_view tail = http::path_tail(req.path);
  if (!tail.ends_with(".ts")) co_return http::not_found();
  // The split is at the first slash: "news/a/b.ts" gives channel "news" and segment "a/b.ts".
  // Without a slash the whole tail is the channel and the segment is empty.
  auto slash = tail.find('/');
  std::string stream(tail.substr(0, slash));
  std::string segment = slash == std::string_view::npos ? std::string() : std::string(tail.substr(slash + 1));
  // An unknown channel is rejected with a reason rather than declined, so the three kinds of
  // segment below share one lookup and one error text.
  auto handle = state->streams->get(stream);
  if (!handle) {
    spdlog::warn("Stream {} not found", stream);
    co_return http::reject(Rejection::custom("Stream not found"));
  }
  http::PeerAddress client = client_address(req);
  // Tested before the "dvr-" prefix, so a name that reads as a timeline time goes to the DASH
  // handler. The channel handle is let go first, so this frame does not hold it while the handler
  // runs.
  if (dash_address_time(segment)) {
    // A DASH segment by its time on the channel's timeline.
    handle.reset();
    // The tail is only a view, so the handler is given a string of its own.
    std::string tail_text(tail);
    http::HeaderMap headers = req.headers;
    auto reply = co_await dash_segment_handler(std::move(tail_text), std::move(*query), client, std::move(headers),
                                               std::move(state));
    co_return reply;
  }
  if (segment.starts_with("dvr-")) {
    // The configuration is copied out while the handle is still held; after the reset below the
    // archive handler works from the copy alone.
    config::StreamConfig config = (*handle)->config();
    handle.reset();
    // The archive handler takes plain strings, so a missing agent becomes "Unknown" and a missing
    // token an empty string.
    std::string user_agent = request_user_agent(req.headers).value_or("Unknown");
    spdlog::debug("Processing archive segment: {} for stream {}", segment, stream);
    std::string token = query->token.value_or(std::string());
    auto bytes = co_await handle_archive_segment_request(std::move(config), std::move(segment),
                                                                  std::move(token), client, std::move(user_agent),
                                                                  std::move(state));
    // The error is a finished rejection already, so it is passed on without the custom wrapping
    // used for text errors.
    if (!bytes) co_return http::reject(std::move(bytes.error()));
    co_return Response::shared(200, http::SharedBody(bytes->shared()), "video/mp2t");
  }
  // The live handler reads the tail itself and looks the channel up again.
  handle.reset();
  // The segment name split off above is not used on this path; the whole tail, channel included,
  // goes to the live handler.
  std::string tail_text(tail);
  http::HeaderMap headers = req.headers;
  auto reply = co_await hls_segment_handler(std::move(tail_text), std::move(*query), client, std::move(headers),
                                            std::move(state));
  co_return reply;
}

// ---- route 13: the MP4-boxed playlist ----

Task<Outcome> fmp4_playlist_route(const Request& req, StatePtr state) {
  // The fixed name "index.fmp4.m3u8" is distinct from "index.m3u8", so this route and the live
  // playlist route cannot both match one path.
  auto params = match_channel_path(req.path, "/{}/index.fmp4.m3u8");
  if (!params) co_return http::not_found();
  if (auto refused = http::require_method(req, "GET")) co_return http::reject(std::move(*refused));
  auto query = read_viewer_query(req);
  if (!query) co_return http::reject(std::move(query.error()));
  std::string stream((*params)[0]);
  http::PeerAddress client = client_address(req);
  http::HeaderMap headers = req.headers;
  auto reply = co_await fmp4_stream_handler(std::move(stream), std::move(*query), client, std::move(headers),
                                            std::move(state));
  co_return reply;
}

// ---- routes 14 and 15: ".fmp4" and ".m4s"/".mp4" segments ----

Task<Outcome> fmp4_segment_route(const Request& req, StatePtr state) {
  auto query = read_viewer_query(req);
  if (!query) co_return http::reject(std::move(query.error()));
  std::string tail(http::path_tail(req.path));
  // The suffix alone decides. No channel name is taken out here, so the handler has to find it in
  // the tail.
  if (!tail.ends_with(".fmp4")) co_return http::not_found();
  spdlog::debug("fMP4 segment route: {}", tail);
  http::PeerAddress client = client_address(req);
  http::HeaderMap headers = req.headers;
  auto reply = co_await fmp4_segment_handler(std::move(tail), std::move(*query), client, std::move(headers),
                                             std::move(state));
  co_return reply;
}

// Takes segments by suffix for DASH. The same handler is also reached from ts_segment_route, for
// ".ts" names that address a time.
Task<Outcome> dash_segment_route(const Request& req, StatePtr state) {
  auto query = read_viewer_query(req);
  if (!query) co_return http::reject(std::move(query.error()));
  std::string tail(http::path_tail(req.path));
  // Either suffix is enough; the full tail is passed on, so the handler can still tell the two
  // apart.
  if (!tail.ends_with(".m4s") && !tail.ends_with(".mp4")) co_return http::not_found();
  spdlog::debug("DASH segment route: {}", tail);
  http::PeerAddress client = client_address(req);
  http::HeaderMap headers = req.headers;
  auto reply = co_await dash_segment_handler(std::move(tail), std::move(*query), client, std::move(headers),
                                             std::move(state));
  co_return reply;
}

// ---- the pipeline ----

Task<Response> serve_viewer_request(const Request& req, std::shared_ptr<const http::Route> route) {
  // The shared pointer is a by-value parameter, so the route lives as long as this coroutine does.
  // The request is only a reference and must outlive the task.
  Outcome outcome = co_await (*route)(req);
  // Logged after the route has finished and before the outcome is examined, so answered and
  // refused requests both get the line.
  log_stream_request(req);
  if (outcome) co_return std::move(*outcome);
  // The rejection is moved out of the outcome, which is not read again after this.
  Rejection refusal = std::move(outcome.error());
  Response reply = co_await admin::handle_rejection(req, std::move(refusal));
  co_return reply;
}

}  // namespace

http::CorsPolicy viewer_cors_policy() {
  return http::CorsPolicy{
      {"GET", "POST", "OPTIONS"}, {"content-type", "authorization", "x-requested-with"}, std::chrono::seconds(86400)};
}

// Order is part of the behaviour: several patterns overlap, and the first route that does not
// decline wins. A new route has to be placed with regard to the broad two-segment DVR match and to
// the suffix matches near the end.
http::Route viewer_route_tree(StatePtr state) {
  // The route objects are built here, outside any coroutine, and hold the state by value.
  std::vector<http::Route> routes;
  // Must stay ahead of the live archive.m3u8 route, so that a request with a full time window is
  // redirected before the live route sees it.
  routes.push_back([](const Request& req) { return archive_redirect_route(req); });
  // The lambdas are no coroutines themselves: each passes a copy of the state into its route's
  // parameter, so a running task does not depend on the lambda's captures.
  routes.push_back([state](const Request& req) { return dvr_playlist_route(req, state); });
  routes.push_back([state](const Request& req) { return live_playlist_route(req, "/{}/video.m3u8", false, state); });
  routes.push_back([state](const Request& req) { return live_playlist_route(req, "/{}/index.m3u8", false, state); });
  // Reached by archive.m3u8 requests without a time window, which are then served as the live
  // playlist.
  routes.push_back([state](const Request& req) { return live_playlist_route(req, "/{}/archive.m3u8", false, state); });
  routes.push_back([state](const Request& req) { return live_playlist_route(req, "/{}/mono.m3u8", true, state); });
  routes.push_back([state](const Request& req) {
    return dash_mpegts_route(req, "/{}/manifest.mpd", StreamRouteKind::manifest_mpd, state);
  });
  routes.push_back(
      [state](const Request& req) { return dash_mpegts_route(req, "/{}/index.mpd", StreamRouteKind::index_mpd, state); });
  routes.push_back(
      [state](const Request& req) { return dash_mpegts_route(req, "/{}/mpegts", StreamRouteKind::mpegts, state); });
  routes.push_back([state](const Request& req) { return rtmp_route(req, state); });
  routes.push_back([state](const Request& req) { return archive_query_route(req, state); });
  // From here on three of the four routes match by suffix at any depth, not by a fixed two-segment
  // pattern.
  routes.push_back([state](const Request& req) { return ts_segment_route(req, state); });
  routes.push_back([state](const Request& req) { return fmp4_playlist_route(req, state); });
  routes.push_back([state](const Request& req) { return fmp4_segment_route(req, state); });
  routes.push_back([state](const Request& req) { return dash_segment_route(req, state); });
  return http::first_of(std::move(routes));
}

http::Service stream_server_service(StatePtr state) {
  // The tree is built and wrapped in CORS once; the returned service shares that one object
  // between requests instead of building it again for each.
  auto route = std::make_shared<const http::Route>(http::with_cors(viewer_cors_policy(), viewer_route_tree(state)));
  return [route](const Request& req) { return serve_viewer_request(req, route); };
}

http::Service viewer_server_filter(http::Route acme, StatePtr state) {
  // The order decides: a request that acme declines goes on to the pipeline, which answer_always
  // turns into a route so that first_of can hold both.
  http::Route filter = http::first_of({std::move(acme), http::answer_always(stream_server_service(std::move(state)))});
  // The pipeline always answers, so the handler only stands behind it.
  return http::recover(std::move(filter), admin::handle_rejection);
}

}  // namespace pelorin::viewer
