/*
 * Answers viewers' DASH requests for a live channel: the MPD manifest and the media segments it
 * lists. A manifest request passes through start_listing, which either ends it with a finished
 * reply or yields the session, token and cached segments that generate_mpd turns into text;
 * finish_listing then completes the reply. Segment requests go through deliver_segment, with
 * DashSegment supplying the DASH-specific parts. Both sides share dash_timelines(): building a
 * manifest records a time for each segment it places, and a later segment request turns the time
 * in its address back into the cached name.
 */
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "channel/stream_handle.hpp"
#include "viewer/dash_manifest.hpp"
#include "viewer/delivery.hpp"
#include "viewer/live_handlers.hpp"
#include "viewer/on_request_start.hpp"
#include "viewer/segment_delivery.hpp"
#include "viewer/request_log.hpp"
#include "viewer/session_settings.hpp"
#include "viewer/session_validate.hpp"
#include "viewer/token_text.hpp"

namespace pelorin::viewer {

namespace {

// A run's first documents wait for this many segments (see MpdInput::min_listed).
constexpr std::size_t kMinListed = 3;

// `run` serves only as an identity: the timeline compares the pointer with the last one and never
// reads through it. A different value drops the channel's old entries, while times and numbers
// carry on from where they ended.
std::string build_manifest(const std::vector<config::SegmentInfo>& segments, const std::string& stream,
                           const std::string& token, std::uint64_t window_size, std::uint64_t bandwidth,
                           const void* run) {
    MpdInput in;
    in.segments = segments;
    in.stream = stream;
    in.token = token;
    in.window_size = window_size;
    in.bandwidth_bps = bandwidth;
    // The process-wide timelines, not a set local to this call: otherwise generate_mpd would place
    // the segments in a throwaway table and cache_key could not resolve the addresses it
    // announced.
    in.timelines = &dash_timelines();
    in.run = run;
    in.min_listed = kMinListed;
    return generate_mpd(in);
}

}  // namespace

runtime::Task<http::Outcome> dash_manifest_handler(std::string stream, ViewerQuery query, http::PeerAddress client,
                                                   http::HeaderMap headers, server::StatePtr state) {
    // Built in its own statement because the call below moves `stream`, and the order in which
    // arguments are evaluated is unspecified.
    std::string path = stream + "/index.mpd";
    return dash_manifest_handler(std::move(stream), std::move(path), std::move(query), client, std::move(headers),
                                 std::move(state));
}

runtime::Task<http::Outcome> dash_manifest_handler(std::string stream_arg, std::string path_arg,
                                                   ViewerQuery query_arg, http::PeerAddress client_arg,
                                                   http::HeaderMap headers_arg, server::StatePtr state_arg) {
    const std::string stream = std::move(stream_arg);
    const std::string path = std::move(path_arg);
    const ViewerQuery query = std::move(query_arg);
    const http::PeerAddress client = client_arg;
    const http::HeaderMap headers = std::move(headers_arg);
    const server::StatePtr state = std::move(state_arg);

    const auto started = std::chrono::steady_clock::now();
    const config::SettingsPtr settings = current_settings();
    if (spdlog::should_log(spdlog::level::debug))
        spdlog::debug("DASH manifest request for {}, token={}, ip={}", stream, token_log_text(query.token),
                      client.to_string());

    auto begun = co_await start_listing(Listing::dash, stream, path, query, client, headers, state);
    // Alternative 1 is an outcome already decided, so it goes out unchanged and no manifest is
    // built.
    if (begun.index() == 1) co_return std::move(std::get<1>(begun));
    const ListingStart start = std::move(std::get<0>(begun));
    const std::string session_id = start.session_id;
    const std::string token = start.token;
    // A reference into what `start` holds, so `start` must stay alive and unmoved while it is
    // used.
    const std::vector<config::SegmentInfo>& segments = start.segments->segments;

    std::string text = build_manifest(segments, stream, token, settings->window_size, channel_bandwidth_bps(*start.handle),
                                      start.handle->processed_cache.get());
    // Text is empty when some segments are listed but fewer than the smaller of kMinListed and
    // window_size. With a window of 6, two segments give 503 and a third gives a manifest; with a
    // window of 2, two are enough. The times placed meanwhile stay in the timeline, so a retry
    // announces the same ones.
    if (text.empty()) {  // the run has just begun: as with nothing cached yet
        // A failure to queue the record is only logged; the viewer still gets the 503.
        if (auto r = queue_client_response(*state, session_id, stream, start.allowed, 503); !r)
            spdlog::error("Failed to log DASH client response for {}: {}", stream, r.error());
        co_return http::Outcome(bare_reply(503, std::string(STREAM_STARTING_BODY)));
    }
    // Reached only with a real manifest, so the 503 above is not counted here.
    count_playlist(session_id);
    spdlog::debug("Generating DASH MPD for stream {}, cache size: {}", stream, segments.size());
    // Taken before `text` is moved into the body, after which its size can no longer be relied on.
    const std::uint64_t length = text.size();

    http::Response reply = http::Response::empty(200);
    reply.headers.add("Content-Type", "application/dash+xml");
    // The manifest changes as segments arrive, so a stored copy would hide new ones from the
    // player.
    reply.headers.add("Cache-Control", "no-store, no-cache, must-revalidate, private");
    reply.headers.add("Connection", "keep-alive");
    reply.headers.add("Keep-Alive", "timeout=10, max=30");
    reply.headers.add("Access-Control-Allow-Origin", "*");
    reply.body = http::SharedBody::from_string(std::move(text));
    auto done = finish_listing(Listing::dash, start, stream, query, *settings, *state, std::move(reply), length,
                               started);
    co_return done;
}

namespace {

constexpr SegmentTexts kDashSegmentTexts{
    .request = "DASH segment request: path={0}, token={1}, ip={2}",
    .redirect = "Cluster redirect for DASH segment {0}",
    .no_channel = "Stream {0} not found for DASH segment {1}",
    .refused = "Session validation failed for DASH segment: {0}",
    .validated = "Session validated for DASH segment: session_id={0}, stream={1}",
    .not_cached = "DASH segment {0} not found in cache",
    .no_session = "Session {0} not found after validation for DASH",
    .blocked = "Session {0} is blocked, rejecting DASH request",
    .counted = "",
    .send_failed = "Failed to send stats for DASH {0}: {1}",
    .build_failed = "Failed to build DASH response: {0}",
    .token_header = "Added X-Generated-Token header for DASH segment: {0}",
    .done = "DASH segment handler for {0} completed in {1}ms",
};

// Sent as it sits in the cache, sharing the cached buffer.
class DashSegment final : public SegmentFormat {
public:
    DashSegment() : SegmentFormat(LogSource::dash, kDashSegmentTexts) { open_origin = true; }

    SegmentReplyBody body(config::Segment& segment, const std::string& tail) override {
        spdlog::debug("Got DASH segment {} with {} bytes", tail, segment.data.size());
        return SegmentReplyBody{segment.data.shared(), segment.name, false};
    }

    std::string content_type(const std::string& tail) const override {
        return std::string(dash_segment_content_type(tail));
    }

    // "{stream}/dash-{t}.ts" is the segment the channel's timeline announced at t.
    std::string cache_key(const std::string& tail) const override {
        // For "news/dash-4000.ts" the channel is "news" and the time 4000, and the key is the name
        // of the segment announced at exactly 4000 ms. A tail with no slash, another file name or
        // a time not in the timeline is used as the key unchanged.
        const auto slash = tail.find('/');
        if (slash == std::string::npos) return tail;
        const auto t = dash_address_time(std::string_view(tail).substr(slash + 1));
        if (!t) return tail;
        return dash_timelines().name_at(std::string_view(tail).substr(0, slash), *t).value_or(tail);
    }
};

}  // namespace

runtime::Task<http::Outcome> dash_segment_handler(std::string tail, ViewerQuery query, http::PeerAddress client,
                                                  http::HeaderMap headers, server::StatePtr state) {
    // Lives in this coroutine's frame, so awaiting the delivery here keeps it alive until the
    // reply is ready; handing back the inner task instead would destroy it too early.
    DashSegment format;
    co_return co_await deliver_segment(format, std::move(tail), std::move(query), client, std::move(headers),
                                       std::move(state));
}

}  // namespace pelorin::viewer
