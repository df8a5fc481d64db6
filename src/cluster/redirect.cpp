/*
 * Decides for one viewer request whether this node serves the channel or answers with a 302 to the
 * channel's primary node. The settings are tested first, then the assignment is looked up, the
 * primary's address is resolved and its liveness is checked, and only then is a URL built. Early
 * exits mean "serve here", except for an address that cannot be resolved, an unknown kind or a
 * value unfit for a header, which are rejections. The query is built as two parallel texts, so
 * that the log gets a masked token while the Location carries the real one.
 */
#include "cluster/redirect.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "channel/stream_handle.hpp"
#include "cluster/assignment_cache.hpp"
#include "cluster/cluster_manager.hpp"
#include "cluster/node_address.hpp"
#include "cluster/node_health.hpp"
#include "cluster/selection.hpp"
#include "db/cluster.hpp"
#include "viewer/hls_playlist.hpp"
#include "viewer/token_text.hpp"

namespace pelorin::cluster {

namespace {

using Decision = std::expected<std::optional<http::Response>, http::Rejection>;

// Success with an empty optional. The three outcomes stay distinct: this one, success holding a
// reply, and a rejection in the error.
Decision serve_locally() { return std::optional<http::Response>{}; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986 pchar and "/", without "%" (handled on its own).
bool is_path_char(unsigned char c) {
  // The ranges are spelled out, so the answer does not depend on the locale; bytes from 0x80 up
  // reach the default case and are refused.
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    // "?" and "#" are left out on purpose of the syntax: unencoded, they would end the path and
    // begin a query or a fragment.
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

// The assignment of `stream`: the cache first; on the master the database when the
// cache has none (not cached: the row may be written at any moment).
runtime::Task<std::optional<db::StreamAssignment>> find_assignment(const config::Settings& settings,
                                                                   const std::string& stream,
                                                                   const server::ServerState& state) {
  if (state.stream_assignments) {
    auto cached = co_await cached_assignment(state.stream_assignments, stream);
    if (cached) co_return cached;
  }
  // Only the master goes on to the database. On any other node a cache miss ends the search, and
  // the caller then serves the channel here.
  if (!settings.cluster_enabled_master) {
    spdlog::debug("No assignment in cache for stream {}, processing locally", stream);
    co_return std::nullopt;
  }
  std::optional<db::StreamAssignment> found;
  // A failed read is only logged. found stays empty, so a database error leads to local service
  // and not to a refused viewer.
  if (state.db) {
    auto row = co_await db::get_stream_assignment(state.db->pool, stream);
    if (row)
      found = std::move(*row);
    else
      spdlog::warn("Failed to get stream assignment for {}: {}", stream, row.error());
  }
  if (!found) spdlog::debug("No assignment found for stream {}, processing locally", stream);
  co_return found;
}

// Whether this node sees `node_id` as live in its node table (an absent table or
// entry is not live).
runtime::Task<bool> sees_live(const server::ServerState& state, const std::string& node_id,
                              const std::string& own_id) {
  if (!state.known_nodes) co_return false;
  const auto now = std::chrono::system_clock::now();
  // The read lock is held until the result is computed, because `it` points into the map. The time
  // was taken before waiting for the lock, so a heartbeat stored meanwhile may lie slightly after
  // now; is_live_node counts that as live.
  auto guard = co_await state.known_nodes->lock.read();
  auto it = state.known_nodes->value.find(node_id);
  if (it == state.known_nodes->value.end()) co_return false;
  co_return is_live_node(it->first, it->second, now, own_id, static_cast<std::int64_t>(kNodeTimeoutSecs));
}

// Both texts carry the same parameters in the same order and differ only in the token's value.
struct QueryText {
  std::string sent;    // what the Location carries
  std::string logged;  // the same with the token masked
};

// The viewer values the request had, each percent-encoded; the token first, then
// start_time, then the rest in a fixed order.
QueryText query_text(const viewer::ViewerQuery& q) {
  std::vector<std::string> sent;
  std::vector<std::string> logged;
  // Puts one parameter into both lists. The copy for logged has to come first, since part is moved
  // from on the next line. Only the value is encoded, so a key must already be fit for a URL.
  auto add = [&](std::string_view key, const std::string& value) {
    std::string part = fmt::format("{}={}", key, viewer::percent_encode(value));
    logged.push_back(part);
    sent.push_back(std::move(part));
  };
  // The token does not go through add, because its two texts differ.
  if (q.token) {
    sent.push_back("token=" + viewer::percent_encode(*q.token));
    logged.push_back("token=" + viewer::mask_token(*q.token));
  }
  if (q.start_time) add("start_time", std::to_string(*q.start_time));
  if (q.duration) add("duration", std::to_string(*q.duration));
  if (q.utc) add("utc", *q.utc);
  if (q.lutc) add("lutc", *q.lutc);
  if (q.filter_tracks) add("filter.tracks", *q.filter_tracks);
  QueryText out;
  // Without parameters both texts stay empty and the URL gets no lone "?". A start_time of 100 and
  // a duration of 60 give "?start_time=100&duration=60".
  if (!sent.empty()) {
    out.sent = fmt::format("?{}", fmt::join(sent, "&"));
    out.logged = fmt::format("?{}", fmt::join(logged, "&"));
  }
  return out;
}

}  // namespace

// Works byte by byte, so a multi-byte character becomes several escapes. A "%" is kept only when
// two hex digits follow, and those digits then pass as ordinary path characters; this prevents
// double encoding. "a%20b c%" becomes "a%20b%20c%25".
std::string encode_request_path(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    // The bound is tested before the two following bytes are read, so a "%" among the last two
    // bytes never counts as an escape.
    const bool escape = c == '%' && i + 2 < raw.size() && is_hex(raw[i + 1]) && is_hex(raw[i + 2]);
    if (is_path_char(c) || escape)
      out.push_back(raw[i]);
    else
      out += viewer::percent_encode(raw.substr(i, 1));
  }
  return out;
}

// Takes the current settings once, so the whole check works from one snapshot even if they are
// replaced while it waits.
runtime::Task<Decision> check_cluster_redirect(std::string stream, viewer::ViewerQuery query, std::string kind,
                                               std::string path, server::StatePtr state) {
  co_return co_await check_cluster_redirect(channel::current_settings(), std::move(stream), std::move(query),
                                            std::move(kind), std::move(path), std::move(state));
}

runtime::Task<Decision> check_cluster_redirect(config::SettingsPtr settings, std::string stream,
                                               viewer::ViewerQuery query, std::string kind, std::string path,
                                               server::StatePtr state) {
  if (!settings->cluster_enabled) {
    spdlog::debug("Clustering disabled, processing locally");
    co_return serve_locally();
  }
  spdlog::debug("Checking cluster redirect for stream: {}, type: {}", stream, kind);
  // Any mode text other than "replication" goes on as load balancing.
  if (settings->cluster_mode == "replication") co_return serve_locally();
  auto assignment = co_await find_assignment(*settings, stream, *state);
  if (!assignment) co_return serve_locally();
  const std::string primary = assignment->primary_node;
  // Tested before the address and the liveness, so a channel of this node's own needs neither.
  if (primary == settings->node_id) {
    spdlog::debug("Stream {} should be processed locally (primary node: {})", stream, primary);
    co_return serve_locally();
  }

  // Resolved before the liveness test: a primary without a usable address is an error, even if
  // that node is down as well.
  auto address = find_cluster_node(primary, *settings);
  if (!address) co_return http::reject(http::Rejection::custom(address.error()));
  // A viewer sent to a node that is down gets nothing; this node can still serve.
  if (!co_await sees_live(*state, primary, settings->node_id)) {
    spdlog::info("Primary node {} of stream {} is not live, processing locally", primary, stream);
    co_return serve_locally();
  }
  spdlog::info("Redirecting stream {} from {} to {} (load_balancing)", stream, settings->node_id, primary);

  // Checked only once a redirect is due; a channel served here never has its kind examined.
  if (kind != "playlist" && kind != "segment")
    co_return http::reject(http::Rejection::custom(fmt::format("Unknown request type: {}", kind)));

  const std::string scheme = node_scheme();
  // The port comes from this node's settings, so the redirect relies on the target streaming on
  // the same port.
  const std::uint16_t port = scheme == "https" ? settings->stream_port_ssl : settings->stream_port;
  // Only a playlist has a default path: stream "news" gives "news/index.m3u8". The name is encoded
  // together with the rest of the path below.
  if (path.empty() && kind == "playlist") path = stream + "/index.m3u8";
  const std::string base = fmt::format("{}://{}:{}/{}", scheme, *address, port, encode_request_path(path));
  const QueryText q = query_text(query);
  const std::string url = base + q.sent;
  // Logs q.logged and not url, which holds the viewer's real token.
  spdlog::debug("Built redirect URL: {}", base + q.logged);

  std::string body = fmt::format("Redirecting to node {} (load_balancing)", primary);
  if (!http::is_valid_header_value(url) || !http::is_valid_header_value(primary)) {
    // A configured id or address that cannot stand in a header: no half-built reply.
    spdlog::warn("Cannot redirect stream {} to node {}: its id or address is not usable in a header", stream, primary);
    co_return http::reject(http::Rejection::custom(fmt::format("Invalid redirect target for node {}", primary)));
  }
  http::Response reply = http::Response::empty(302);
  reply.headers.add("Location", url);
  reply.headers.add("X-Cluster-Redirect", "true");
  reply.headers.add("X-Target-Node", primary);
  reply.headers.add("X-Cluster-Mode", "load_balancing");
  // Keeps clients from reusing the redirect after the channel has moved to another node or its
  // primary has gone down.
  reply.headers.add("Cache-Control", "no-cache, no-store, must-revalidate");
  reply.body = http::SharedBody::from_string(std::move(body));
  co_return std::optional<http::Response>(std::move(reply));
}

}  // namespace pelorin::cluster
