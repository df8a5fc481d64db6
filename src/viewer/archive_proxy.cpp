/*
 * Serves archive playlists and segments by fetching them from a stream's upstream sources.
 * proxy_archive_playlist opens a session, rewrites the upstream playlist and maps the segments it
 * keeps to numbers; proxy_archive_segment turns a requested name back into such a mapping, answers
 * from the cache or fetches, and starts a preload of a later segment. Without a usable mapping,
 * direct_fetch_segment rebuilds the upstream name from the time in the requested one. Sessions,
 * cached segments and pending marks sit in state->archive_proxy; a pending mark tells others that
 * a key is being fetched.
 */
#include "viewer/archive_proxy.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "archive/proxy_state.hpp"
#include "archive/segment_names.hpp"
#include "runtime/time_text.hpp"
#include "runtime/utf8.hpp"
#include "viewer/hls_playlist.hpp"
#include "viewer/token_text.hpp"

namespace pelorin::viewer {

namespace {

using http::Rejection;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr auto kPlaylistTimeout = 10s;
// Set on each upstream request anew, so direct_fetch_segment may spend about 90 s on three sources
// that all run into it.
constexpr auto kSegmentTimeout = 30s;
// How long the playlist reply may be held back for the session's first segment.
constexpr auto kPrecacheWait = 3s;
// How long preload_segments waits for the one fetch it started before it goes on to clear the
// pending mark.
constexpr auto kPreloadWait = 5s;
// How many numbers after the served one are looked at in search of a segment to fetch: after
// number 7, numbers 8 to 17.
constexpr int kPreloadLookahead = 10;
// Ten looks, each followed by 200 ms, make the 2 seconds named in a log line of
// proxy_archive_segment; change that text along with them.
constexpr int kWaitLooks = 10;
constexpr auto kWaitStep = 200ms;

// The time a segment is filed under in the cache and the session. A name without a readable time
// is dated now, so the segment is still kept.
Clock::time_point segment_time_of(std::string_view name) {
  auto ts = archive::parse_clock_second(name);
  return ts ? *archive::segment_instant(*ts) : Clock::now();
}

// Returns the client already set up in the state. nullopt means there is none, which the callers
// turn into a rejection.
std::optional<http::Client> proxy_client(const server::ServerState& state) {
  if (!state.http_clients || !state.http_clients->archive_proxy) {
    spdlog::error("Failed to build HTTP client");
    return std::nullopt;
  }
  return *state.http_clients->archive_proxy;
}

// The cap bounds how much of an upstream body is taken in; playlists and segments each pass their
// own.
http::ClientRequest proxy_get(std::string url, std::chrono::seconds timeout, std::size_t cap) {
  auto request = http::ClientRequest::get(std::move(url));
  request.timeout = timeout;
  request.max_body_size = cap;
  return request;
}

// The counter may be absent, and then nothing is counted. Relaxed order loses no addition; it only
// gives no ordering for other data.
void add_incoming(const server::ServerState& state, std::size_t bytes) {
  if (state.total_incoming_bytes) state.total_incoming_bytes->fetch_add(bytes, std::memory_order_relaxed);
}

// For log lines only, in the form {"a": "1", "b": "2"}. Values pass through mask_token_params,
// since a header such as Location can repeat a URL with its token.
std::string headers_text(const http::ClientHeaders& headers) {
  std::string out = "{";
  for (const auto& f : headers) {
    // The opening brace alone makes the size 1, so a comma is put before each entry but the first.
    if (out.size() > 1) out += ", ";
    out += fmt::format("\"{}\": \"{}\"", f.name, mask_token_params(f.value));
  }
  return out + "}";
}

// What one spawned fetch works on; built outside the coroutine that takes it.
struct FetchJob {
  // The upstream name, which can carry a token in its query; mask it before it goes into a log
  // line.
  std::string source_name;
  archive::SegmentRef ref;
  // Held by value, so a task that runs longer than its request does not refer to the request's
  // configuration.
  config::StreamConfig config;
  server::StatePtr state;
};

// The job is shared and const: a caller and the task it spawns can both hold it, and whichever
// ends last frees it.
std::shared_ptr<const FetchJob> make_job(std::string source_name, archive::SegmentRef ref,
                                         const config::StreamConfig& config, server::StatePtr state) {
  return std::make_shared<const FetchJob>(FetchJob{std::move(source_name), std::move(ref), config, std::move(state)});
}

// Fetches one mapped segment and caches it under its key; true when it did.
runtime::Task<bool> fetch_into_cache(std::shared_ptr<const FetchJob> job, std::string_view what) {
  // `what` is a view that has to last across the co_await below; the callers pass string literals,
  // which do.
  const std::string masked = mask_token_params(job->source_name);
  auto fetched = co_await fetch_proxy_segment(job->source_name, job->config, job->state);
  if (!fetched) {
    spdlog::warn("Failed to {} segment number {}: {} - {}", what, job->ref.number, masked,
                 fetched.error().debug_string());
    co_return false;
  }
  // The key is derived as in the callers' contains and mark_pending checks. Under another key the
  // segment would be stored where they do not look.
  const std::string key(archive::cache_key(job->source_name));
  job->state->archive_proxy->segments->add(job->config.name, key, *fetched, segment_time_of(key));
  add_incoming(*job->state, fetched->size());
  co_return true;
}

// Leaves the pending mark alone: precache_first sets it before the spawn and
// proxy_archive_playlist clears it.
runtime::Task<bool> precache_initial_segment(std::shared_ptr<const FetchJob> job) {
  spdlog::debug("Pre-loading initial segment number {}: {}", job->ref.number, mask_token_params(job->source_name));
  const bool ok = co_await fetch_into_cache(job, "pre-cache initial");
  if (ok)
    spdlog::debug("Pre-cached initial segment number {}: {}", job->ref.number, mask_token_params(job->source_name));
  co_return ok;
}

// Leaves the pending mark alone: preload_segments sets it before the spawn and clears it after the
// join.
runtime::Task<bool> prefetch_segment(std::shared_ptr<const FetchJob> job) {
  spdlog::debug("Pre-fetching segment number {}: {}", job->ref.number, mask_token_params(job->source_name));
  const bool ok = co_await fetch_into_cache(job, "pre-cache");
  if (ok) spdlog::debug("Pre-cached segment number {}: {}", job->ref.number, mask_token_params(job->source_name));
  co_return ok;
}

// After segment `job->ref` was served: fetches the next mapped segment of its
// session that nobody holds or fetches, one at a time.
runtime::Task<void> preload_segments(std::shared_ptr<const FetchJob> job) {
  // Refers into the job, and stays valid across the suspensions because this coroutine holds a
  // share of it.
  const auto& ref = job->ref;
  spdlog::debug("Starting preload from segment number: {}", ref.number);
  if (!job->config.archive_proxy_source) {
    spdlog::debug("Source fetching disabled for preloading segments");
    co_return;
  }
  auto& proxy = *job->state->archive_proxy;
  const std::string& stream = job->config.name;
  std::optional<runtime::TaskHandle<bool>> started;
  std::string started_key;
  // A number without a mapping ends the search, while one that is cached or marked is passed over.
  // With 7 just served, 8 cached and 9 marked, 10 is fetched and the loop stops there.
  for (int i = 1; i <= kPreloadLookahead; ++i) {
    archive::SegmentRef next{ref.session_id, ref.number + static_cast<std::uint64_t>(i)};
    auto source = proxy.sessions->source_name(next);
    if (!source) {
      spdlog::debug("No more segments to preload after number {}", next.number);
      break;
    }
    const std::string key(archive::cache_key(*source));
    // contains is asked first so that a cached segment gets no mark. Once mark_pending succeeds,
    // the mark is this task's to clear.
    if (proxy.segments->contains(stream, key) || !proxy.segments->mark_pending(stream, key)) {
      spdlog::debug("Segment number {} already in cache or being fetched: {}", next.number,
                    mask_token_params(*source));
      continue;
    }
    auto ex = co_await boost::asio::this_coro::executor;
    started = runtime::spawn(ex, prefetch_segment(make_job(*source, next, job->config, job->state)), "prefetch_segment");
    started_key = key;
    spdlog::debug("Reached preload limit of {} segments", 1);
    break;
  }
  int loaded = 0;
  if (started) {
    // No value means that the 5 s ran out, and another status that the task failed. Even a task
    // that returned counts as loaded only if prefetch_segment gave true.
    auto joined = co_await started->join_for(kPreloadWait);
    if (!joined) spdlog::debug("Preload task timed out");
    else if (joined->status != runtime::JoinStatus::returned) spdlog::warn("Preload task failed: {}", joined->error);
    else if (joined->value.value_or(false)) ++loaded;
  }
  spdlog::debug("Preload completed: {}/{} segments successfully loaded", loaded, started ? 1 : 0);
  // Done after each outcome of the join, because a mark left behind would make later fetches of
  // this key hold off.
  if (started) proxy.segments->clear_pending(stream, started_key);
}

// Awaited just before a mapped segment is returned. The preload is detached so that the viewer's
// reply does not wait for another segment.
runtime::Task<void> after_mapped_delivery(std::shared_ptr<const FetchJob> job) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The task gets a share of its own, as `job` is still needed for the cleanup below.
  std::shared_ptr<const FetchJob> preload = job;
  runtime::spawn_detached(ex, preload_segments(std::move(preload)), "preload_segments");
  job->state->archive_proxy->sessions->cleanup_old_mappings(job->ref);
}


// first_source and first_ref mean something only when has_first is true. It stays false when no
// line of the upstream playlist could be used, and the pre-cache is then left out.
struct BuiltPlaylist {
  std::string text;
  bool has_first = false;
  std::string first_source;
  archive::SegmentRef first_ref;
};

// The viewer's playlist from the upstream one; every listed segment is mapped in
// the session, in playlist order.
BuiltPlaylist build_playlist(archive::ProxyState& proxy, const std::string& session_id, const std::string& base,
                             std::string_view body, std::int64_t start_time, const std::string& token) {
  const UpstreamPlaylist parsed = parse_upstream_playlist(body);
  spdlog::debug("Found {} source segments", parsed.segment_lines.size());
  Clock::time_point header_time = Clock::now();
  // The upstream's own time wins, then the requested start, then the present. The bounds keep the
  // conversion from overflowing: a signed 64-bit count of nanoseconds ends near 9.22 billion
  // seconds, just beyond the 9 billion allowed here.
  if (parsed.program_date_time) header_time = *parsed.program_date_time;
  else if (start_time > -9'000'000'000LL && start_time < 9'000'000'000LL)
    header_time = Clock::time_point(std::chrono::seconds(start_time));
  BuiltPlaylist out;
  out.text = fmt::format(
      "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:{}\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXT-X-PROGRAM-DATE-TIME:{}\n",
      parsed.target_duration, runtime::rfc3339(header_time));
  // Each segment line carries the viewer's token, not the upstream one, because
  // proxy_archive_segment looks the mapping up with it. It is encoded since it lands in a query;
  // an empty token adds no query.
  const std::string query = token.empty() ? std::string() : "?token=" + percent_encode(token);
  // `i` counts dropped lines too, which keeps it in step with segment_durations.
  for (std::size_t i = 0; i < parsed.segment_lines.size(); ++i) {
    const std::string& line = parsed.segment_lines[i];
    auto entry = resolve_upstream_entry(base, line);
    // A dropped line gets neither a playlist entry nor a mapping, so the session has no number for
    // it.
    if (!entry) {
      spdlog::warn("Dropped upstream segment line outside the upstream archive: {}", mask_token_params(line));
      continue;
    }
    const auto seg_time = segment_time_of(entry->local_name);
    // Lines are mapped in playlist order because preload_segments takes the next number to be the
    // next segment.
    const std::uint64_t number = proxy.sessions->add_mapping(session_id, entry->source_name,
                                                             mask_token_params(entry->source_name), entry->local_name,
                                                             seg_time);
    proxy.sessions->update_access(session_id, seg_time);
    // The upstream entry's own duration; the target duration for a line without one.
    const std::optional<double> own = i < parsed.segment_durations.size() ? parsed.segment_durations[i] : std::nullopt;
    // An own duration of 5.76 gives "#EXTINF:5.760,"; a line without one under a target duration
    // of 6 gives "#EXTINF:6.000,".
    out.text += fmt::format("#EXTINF:{:.3f},\n", own.value_or(static_cast<double>(parsed.target_duration)));
    out.text += entry->local_name;
    out.text += query;
    out.text += '\n';
    // The first line kept with a nonzero number becomes the segment to pre-cache; 0 is not taken
    // for a usable mapping.
    if (!out.has_first && number > 0) {
      out.has_first = true;
      out.first_source = entry->source_name;
      out.first_ref = archive::SegmentRef{session_id, number};
    }
  }
  // Tells the player that the list is complete, as the VOD type above promises, so it does not ask
  // for the playlist again.
  out.text += "#EXT-X-ENDLIST\n";
  return out;
}

// Pre-caches a new session's first segment unless it is cached or being fetched,
// waiting at most 3 s; 1 when it was loaded in that time.
runtime::Task<int> precache_first(std::shared_ptr<const FetchJob> job) {
  auto& proxy = *job->state->archive_proxy;
  const std::string key(archive::cache_key(job->source_name));
  // A mark set here is still set on each return below; clearing it is left to
  // proxy_archive_playlist, so another caller of this function would have to do the same.
  if (proxy.segments->contains(job->config.name, key) || !proxy.segments->mark_pending(job->config.name, key)) {
    spdlog::debug("Initial segment number {} already in cache or being fetched: {}", job->ref.number,
                  mask_token_params(job->source_name));
    co_return 0;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  std::shared_ptr<const FetchJob> task_job = job;
  auto task = runtime::spawn(ex, precache_initial_segment(std::move(task_job)), "precache_initial_segment");
  // A slow or failed first segment does not spoil the playlist: these cases end in 0, which only
  // shows in a log line.
  auto joined = co_await task.join_for(kPrecacheWait);
  if (!joined) {
    spdlog::debug("Initial preload task timed out");
    co_return 0;
  }
  if (joined->status != runtime::JoinStatus::returned) {
    spdlog::warn("Initial preload task failed: {}", joined->error);
    co_return 0;
  }
  co_return joined->value.value_or(false) ? 1 : 0;
}

}  // namespace

// Tries the sources in list order and returns the first successful reply, without caching it; the
// callers store it under their key. Only an unsuccessful status leads on to the next source. A
// source URL that cannot be parsed or a failed transfer ends the call at once, and
// proxy_archive_segment then turns to direct_fetch_segment.
runtime::Task<std::expected<config::Bytes, http::Rejection>> fetch_proxy_segment(std::string source_name,
                                                                                 config::StreamConfig config,
                                                                                 server::StatePtr state) {
  const std::string masked = mask_token_params(source_name);
  if (!config.archive_proxy_source) {
    spdlog::debug("Source fetching disabled for segment {}", masked);
    co_return std::unexpected(Rejection::not_found());
  }
  auto client = proxy_client(*state);
  if (!client) co_return std::unexpected(Rejection::custom("Failed to build HTTP client"));
  for (std::size_t i = 0; i < config.source_urls.size(); ++i) {
    const std::string& source = config.source_urls[i];
    auto base = upstream_base(source);
    if (!base) {
      spdlog::warn("Failed to parse source URL {}: {}", mask_token_params(upstream_http_url(source)), base.error());
      co_return std::unexpected(Rejection::custom(fmt::format("Invalid source URL: {}", base.error())));
    }
    std::string url = *base + "/" + source_name;
    // A name that already brings a token from the upstream playlist keeps it; otherwise the token
    // of the source being tried is added.
    if (source_name.find("token=") == std::string::npos) url += "?token=" + source_token(source);
    const std::string shown = mask_token_params(url);
    spdlog::debug("Fetching segment from URL: {}", shown);
    auto reply = co_await client->request(proxy_get(url, kSegmentTimeout, kProxySegmentCap));
    // Must stand before the general error check, which would take this case as well. Here the
    // reply had begun and its body failed, which gives not-found instead of a custom rejection.
    if (!reply && reply.error().after_head) {
      spdlog::warn("Failed to read segment data: {}", mask_token_params(reply.error().message));
      co_return std::unexpected(Rejection::not_found());
    }
    if (!reply) {
      const std::string error = mask_token_params(reply.error().message);
      spdlog::warn("Failed to fetch segment {}: {}", shown, error);
      co_return std::unexpected(Rejection::custom(fmt::format("Failed to fetch segment: {}", error)));
    }
    if (!reply->ok()) {
      spdlog::warn("Segment {} returned status: {}", shown, reply->status_text());
      continue;
    }
    spdlog::debug("Response headers for {}: {}", shown, headers_text(reply->headers));
    // The search starts at index 0 whichever source is active, so an index other than the active
    // one is only noted in the log.
    if (i != config.active_source_index) spdlog::debug("Switching to source index {} for {}", i, masked);
    co_return config::Bytes::copy_of(std::string_view(reply->body));
  }
  // Reached when each source answered with an unsuccessful status, or when there are no sources.
  co_return std::unexpected(Rejection::not_found());
}

// The way out when a request has no usable mapping or its mapped fetch failed. It needs no
// session: the time in the requested name is enough to build the upstream name. Unlike
// fetch_proxy_segment it puts the result into the cache itself.
runtime::Task<std::expected<config::Bytes, http::Rejection>> direct_fetch_segment(std::string segment_name,
                                                                                  config::StreamConfig config,
                                                                                  server::StatePtr state) {
  spdlog::debug("Attempting direct fetch for segment: {}", mask_token_params(segment_name));
  if (!config.archive_proxy_source) {
    spdlog::debug("Source fetching disabled for direct fetch");
    co_return std::unexpected(Rejection::not_found());
  }
  const std::string name(archive::cache_key(segment_name));
  // Without a readable time there is nothing to build an upstream name from, so the request ends
  // as not found before a source is asked.
  auto ts = archive::parse_clock_second(name);
  if (!ts) {
    spdlog::warn("Cannot parse timestamp from segment {}: {}", name, ts.error());
    co_return std::unexpected(Rejection::not_found());
  }
  // Only the parsed time reaches the upstream URL, never the requested text.
  auto rebuilt = archive::build_archive_segment_name(*ts);
  if (!rebuilt) co_return std::unexpected(Rejection::not_found());
  auto client = proxy_client(*state);
  if (!client) co_return std::unexpected(Rejection::custom("Failed to build HTTP client"));
  for (std::size_t i = 0; i < config.source_urls.size(); ++i) {
    const std::string& source = config.source_urls[i];
    const std::string token = source_token(source);
    auto base = upstream_base(source);
    // Here a source that cannot be parsed, reached or read to the end is passed over, so that a
    // later one may still answer.
    if (!base) {
      spdlog::warn("Failed to parse source URL {}: {}", mask_token_params(upstream_http_url(source)), base.error());
      continue;
    }
    const std::string url = fmt::format("{}/{}?token={}", *base, *rebuilt, token);
    const std::string shown = mask_token_params(url);
    spdlog::debug("Direct fetch: trying to fetch segment from URL: {}", shown);
    auto reply = co_await client->request(proxy_get(url, kSegmentTimeout, kProxySegmentCap));
    if (!reply && reply.error().after_head) {
      spdlog::warn("Failed to read segment data from {}: {}", shown, mask_token_params(reply.error().message));
      continue;
    }
    if (!reply) {
      spdlog::warn("Failed to fetch segment {} from source {}: {}", shown, i, mask_token_params(reply.error().message));
      continue;
    }
    if (!reply->ok()) {
      spdlog::debug("Direct fetch: segment {} returned status: {} from source {}", shown, reply->status_text(), i);
      continue;
    }
    auto bytes = config::Bytes::copy_of(std::string_view(reply->body));
    spdlog::debug("Direct fetch successful for segment {}, data length: {}", name, bytes.size());
    // Cached under the key of the requested name, not the rebuilt one, so that it is found by the
    // name viewers use. The time stored with it is the one parsed above.
    state->archive_proxy->segments->add(config.name, name, bytes, *archive::segment_instant(*ts));
    if (i != config.active_source_index) spdlog::debug("Switched to source index {} for direct fetch: {}", i, name);
    co_return bytes;
  }
  spdlog::warn("Direct fetch failed for segment {} on all sources", name);
  co_return std::unexpected(Rejection::not_found());
}

// Works from the cheapest answer to the dearest: the cache, then a fetch already under way
// elsewhere, then an own fetch through the mapping, then the direct fetch. Answers that come
// through the mapping also start the preload; those from the direct fetch do not, as they go
// without a session number.
runtime::Task<std::expected<config::Bytes, http::Rejection>> proxy_archive_segment(config::StreamConfig config,
                                                                                   std::string segment_name,
                                                                                   std::string token,
                                                                                   server::StatePtr state) {
  const std::string stream = config.name;
  auto& proxy = *state->archive_proxy;
  spdlog::debug("Fetching proxy segment: {} for stream {}", segment_name, stream);
  // The viewer's token takes part in the lookup, so the token written into the playlist lines has
  // to come back with the request.
  auto ref = proxy.sessions->find(stream, archive::cache_key(segment_name), token);
  if (!ref) {
    spdlog::warn("Segment number not found for: {}. Attempting direct fetch from source.", segment_name);
    co_return co_await direct_fetch_segment(segment_name, config, state);
  }
  spdlog::debug("Segment {} has number: {}", segment_name, ref->number);
  auto source = proxy.sessions->source_name(*ref);
  if (!source) {
    spdlog::warn("Source name not found for segment number: {}. Attempting direct fetch.", ref->number);
    co_return co_await direct_fetch_segment(segment_name, config, state);
  }
  const std::string masked = mask_token_params(*source);
  spdlog::debug("Segment number {} maps to source: {}", ref->number, masked);
  const std::string key(archive::cache_key(*source));
  auto job = make_job(*source, *ref, config, state);
  // Looked up under the upstream name's key, the one fetch_into_cache stores with, so segments
  // loaded ahead are found here.
  if (auto hit = proxy.segments->get(stream, key)) {
    spdlog::debug("Serving segment {} (number: {}) from cache, data length: {}", segment_name, ref->number,
                  hit->size());
    co_await after_mapped_delivery(job);
    co_return std::move(*hit);
  }
  spdlog::debug("Segment {} not in cache, fetching from source: {}", segment_name, masked);
  // Local names are the upstream names without query, so the caller's mark on the
  // requested name normally covers this fetch already.
  const bool own_mark = key != archive::cache_key(segment_name);
  // When own_mark is false, no mark is set or cleared here. When it is true and the marking fails,
  // another fetch of this key is running and is waited for instead of doubled.
  if (own_mark && !proxy.segments->mark_pending(stream, key)) {
    spdlog::debug("Segment {} already being fetched, waiting...", masked);
    // Looks first and sleeps after, so a segment that has just arrived is served without delay.
    // The looks fall at about 0, 200 and so on up to 1800 ms, and the direct fetch follows at
    // about 2 s.
    for (int attempt = 1; attempt <= kWaitLooks; ++attempt) {
      if (auto hit = proxy.segments->get(stream, key)) {
        spdlog::debug("Serving segment {} (number: {}) from cache after waiting (attempt {}), data length: {}",
                      segment_name, ref->number, attempt, hit->size());
        co_await after_mapped_delivery(job);
        co_return std::move(*hit);
      }
      co_await runtime::sleep_for(kWaitStep);
    }
    spdlog::warn("Failed to fetch segment {} after waiting 2 seconds. Trying direct fetch.", segment_name);
    co_return co_await direct_fetch_segment(segment_name, config, state);
  }
  spdlog::debug("Starting new request for segment: {}", masked);
  auto fetched = co_await fetch_proxy_segment(*source, config, state);
  if (!fetched) {
    spdlog::warn("Failed to fetch segment {} from mapped source: {}. Trying direct fetch.", masked,
                 fetched.error().debug_string());
    // Released before the fallback, which does not use this mark and may take long over several
    // sources.
    if (own_mark) proxy.segments->clear_pending(stream, key);
    co_return co_await direct_fetch_segment(segment_name, config, state);
  }
  // Stored before the mark is cleared below. In the other order another request could find the
  // segment neither cached nor marked and fetch it a second time.
  proxy.segments->add(stream, key, *fetched, segment_time_of(key));
  add_incoming(*state, fetched->size());
  spdlog::debug("Successfully cached segment number {}: {}, data length: {}", ref->number, masked, fetched->size());
  if (own_mark) proxy.segments->clear_pending(stream, key);
  co_await after_mapped_delivery(job);
  spdlog::debug("Successfully returning segment {} (number: {}) with data length: {}", segment_name, ref->number,
                fetched->size());
  co_return std::move(*fetched);
}

// Asks the active source only and does not try the others. A session is opened, the upstream text
// is rewritten with a mapping for each line kept, and the first segment is given up to 3 s to load
// before the text is returned. Upstream failures come back as custom rejections with masked
// tokens; a stream with source fetching disabled gives not-found.
runtime::Task<std::expected<std::string, http::Rejection>> proxy_archive_playlist(config::StreamConfig config,
                                                                                  std::int64_t start_time,
                                                                                  std::string duration,
                                                                                  std::string token,
                                                                                  server::StatePtr state) {
  if (!config.archive_proxy_source) {
    spdlog::debug("Source fetching disabled for playlist");
    co_return std::unexpected(Rejection::not_found());
  }
  const std::string stream = config.name;
  auto& proxy = *state->archive_proxy;
  const std::string masked_token = mask_token(token);
  auto session = archive::open_proxy_session(proxy, stream, token, masked_token, start_time, duration);
  spdlog::debug("Session ID: {}, is_new: {}", session.log_id, true);

  // Also covers an empty source list, since index 0 is not below a size of 0, and so guards the
  // access that follows.
  if (config.active_source_index >= config.source_urls.size()) {
    spdlog::warn("No active source URL");
    co_return std::unexpected(Rejection::custom("No active source URL"));
  }
  const std::string& source = config.source_urls[config.active_source_index];
  const std::string upstream_token = source_token(source);
  spdlog::debug("Source token: {}", mask_token(upstream_token));
  spdlog::debug("Source URL after scheme replacement: {}", mask_token_params(upstream_http_url(source)));
  auto base = upstream_base(source);
  if (!base) {
    spdlog::warn("Failed to parse source URL {}: {}", mask_token_params(upstream_http_url(source)), base.error());
    co_return std::unexpected(Rejection::custom(fmt::format("Invalid source URL: {}", base.error())));
  }
  spdlog::debug("Base URL after trimming playlist: {}", *base);
  // A start of 1700000000 and a duration of "3600" ask for video-1700000000-3600.m3u8, with the
  // source's token and not the viewer's.
  const std::string url = fmt::format("{}/video-{}-{}.m3u8?token={}", *base, start_time, duration, upstream_token);
  spdlog::debug("Fetching source playlist from URL: {}", mask_token_params(url));
  spdlog::info("Fetching source playlist from URL: {}", mask_token_params(url));

  auto client = proxy_client(*state);
  if (!client) co_return std::unexpected(Rejection::custom("Failed to build HTTP client"));
  auto reply = co_await client->request(proxy_get(url, kPlaylistTimeout, kProxyPlaylistCap));
  // Tested before the general error case so that a body that broke off is reported as a read
  // failure, not as a failed fetch.
  if (!reply && reply.error().after_head) {
    const std::string error = mask_token_params(reply.error().message);
    spdlog::warn("Failed to read source playlist: {}", error);
    co_return std::unexpected(Rejection::custom(fmt::format("Failed to read source playlist: {}", error)));
  }
  if (!reply) {
    const std::string error = mask_token_params(reply.error().message);
    spdlog::warn("Failed to fetch source playlist: {}", error);
    co_return std::unexpected(Rejection::custom(fmt::format("Failed to fetch source playlist: {}", error)));
  }
  if (!reply->ok()) {
    spdlog::warn("Source returned status: {}", reply->status_text());
    co_return std::unexpected(Rejection::custom(fmt::format("Source returned status: {}", reply->status_text())));
  }
  // An upstream body may hold any bytes; it is made valid UTF-8 before it is parsed, logged and
  // copied into the viewer's playlist.
  const std::string body = runtime::to_valid_utf8(reply->body);
  spdlog::debug("Source playlist data:\n{}", mask_token_params(body));

  auto built = std::make_shared<const BuiltPlaylist>(
      build_playlist(proxy, session.session_id, *base, body, start_time, token));
  spdlog::debug("Starting initial preload for new session: {}", session.log_id);
  int loaded = 0;
  // False when no line of the upstream playlist could be used; the viewer then gets a playlist
  // with only the header and the end mark.
  if (built->has_first) {
    auto job = make_job(built->first_source, built->first_ref, config, state);
    loaded = co_await precache_first(std::move(job));
    proxy.segments->clear_pending(stream, archive::cache_key(built->first_source));
  }
  spdlog::debug("Initial preload completed: {}/{} segments loaded", loaded, 1);
  spdlog::debug("Generated playlist for client (session: {}):\n{}", session.log_id, mask_token_params(built->text));
  co_return built->text;
}

}  // namespace pelorin::viewer
