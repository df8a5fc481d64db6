/*
 * Answers viewers' requests for live TS playlists and for the segments those playlists name. A
 * playlist request parses its track filter, lets start_listing either end the request or supply
 * session, token and segment snapshot, then renders the channel's shared template for this viewer
 * and closes through finish_listing. A segment request leaves the flow to deliver_segment, with
 * HlsSegment supplying the filter check, the bytes and the headers. The filter makes a round trip:
 * the playlist writes it into its segment URIs, and the segment request parses it again with the
 * same read_filter.
 */
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "channel/stream_handle.hpp"
#include "config/track_filter.hpp"
#include "viewer/delivery.hpp"
#include "viewer/hls_playlist.hpp"
#include "viewer/hls_segment.hpp"
#include "viewer/live_handlers.hpp"
#include "viewer/on_request_start.hpp"
#include "viewer/segment_delivery.hpp"
#include "viewer/request_log.hpp"
#include "viewer/session_settings.hpp"
#include "viewer/session_store.hpp"
#include "viewer/session_validate.hpp"
#include "viewer/token_text.hpp"

namespace pelorin::viewer {

namespace {

// Keeps three cases apart: no parameter is a success holding an empty optional, a well-formed one
// is a success holding the filter, and a malformed one is an error with the parser's text. Callers
// must test the expected first and the optional inside it second.
std::expected<std::optional<config::TrackFilter>, std::string> read_filter(const ViewerQuery& query) {
    if (!query.filter_tracks) return std::optional<config::TrackFilter>{};
    auto parsed = config::parse_track_filter(*query.filter_tracks);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return std::optional<config::TrackFilter>(std::move(*parsed));
}

// The text can hold one viewer's token in its segment URIs and goes out of date as the channel
// moves on, so the reply forbids storing it; a cached copy could give another viewer that token or
// a stale list.
http::Response playlist_reply(std::string text) {
    http::Response r = http::Response::empty(200);
    r.headers.add("Content-Type", "application/vnd.apple.mpegurl");
    r.headers.add("Cache-Control", "no-store, no-cache, must-revalidate, private");
    r.headers.add("Connection", "keep-alive");
    r.headers.add("Keep-Alive", "timeout=10, max=30");
    r.body = http::SharedBody::from_string(std::move(text));
    return r;
}

}  // namespace

runtime::Task<http::Outcome> hls_stream_handler(std::string stream, ViewerQuery query, http::PeerAddress client,
                                                http::HeaderMap headers, server::StatePtr state) {
    // Built before the call because stream is moved from in the same argument list, where the
    // evaluation order is unspecified.
    std::string path = stream + "/index.m3u8";
    return hls_stream_handler(std::move(stream), std::move(path), std::move(query), client, std::move(headers),
                              std::move(state));
}

runtime::Task<http::Outcome> hls_stream_handler(std::string stream_arg, std::string path_arg, ViewerQuery query_arg,
                                                http::PeerAddress client_arg, http::HeaderMap headers_arg,
                                                server::StatePtr state_arg) {
    // The arguments are moved into const locals of the coroutine frame, so they stay valid and
    // unchanged across the co_await below.
    const std::string stream = std::move(stream_arg);
    const std::string path = std::move(path_arg);
    const ViewerQuery query = std::move(query_arg);
    const http::PeerAddress client = client_arg;
    const http::HeaderMap headers = std::move(headers_arg);
    const server::StatePtr state = std::move(state_arg);

    const auto started = std::chrono::steady_clock::now();
    // Fetched once, so the window size and finish_listing work from the same settings object for
    // the whole request.
    const config::SettingsPtr settings = current_settings();
    // Arguments of debug lines are built only when the line is written: this runs per request.
    const bool debug = spdlog::should_log(spdlog::level::debug);
    if (debug)
        spdlog::debug("Stream request for {}, token={}, ip={}", stream, token_log_text(query.token),
                      client.to_string());

    // Parsed before start_listing, so a malformed filter ends in a 400 without that step having
    // run.
    auto filter = read_filter(query);
    if (!filter) {
        spdlog::warn("Invalid filter.tracks parameter '{}': {}", *query.filter_tracks, filter.error());
        co_return bare_reply(400, fmt::format("Invalid filter.tracks parameter: {}", filter.error()));
    }
    if (*filter)
        spdlog::debug("Track filter parsed: video_tracks={}, audio_tracks={}", (*filter)->video_tracks,
                      (*filter)->audio_tracks);

    auto begun = co_await start_listing(Listing::hls, stream, path, query, client, headers, state);
    // Alternative 1 is a finished outcome and is passed on as it is; only alternative 0 carries
    // the data for a playlist.
    if (begun.index() == 1) co_return std::move(std::get<1>(begun));
    const ListingStart start = std::move(std::get<0>(begun));
    // These references lead into start, which has to outlive them; it stays in the coroutine frame
    // until the end.
    const std::string& session_id = start.session_id;
    const std::string& token = start.token;
    const std::vector<config::SegmentInfo>& segments = start.segments->segments;

    if (debug) spdlog::debug("Active sessions for stream {}: {}", stream, sessions().active_count(stream));
    count_playlist(session_id);
    // The first dereference opens the expected, the second the optional. The pointer refers to the
    // local filter, and null stands for no filter.
    const config::TrackFilter* filter_ptr = *filter ? &**filter : nullptr;
    if (debug) {
        spdlog::debug("Generating playlist for stream {}, cache size: {}", stream, segments.size());
        spdlog::debug("Generating playlist for {}, filter: {}", stream, track_filter_text(filter_ptr));
        spdlog::debug("{}", filter_ptr ? "Track filter specified: generating filtered playlist"
                                       : "No track filter: generating simple playlist");
    }
    // The list's text is shared by every viewer until the list changes; only the token
    // (and filter) of this viewer is put into it here.
    const auto tpl = shared_playlist_template(start.segments, stream, settings->window_size);
    std::string text = render_playlist(*tpl, token, filter_ptr);
    // Taken before text is moved into the reply, since the size of a moved-from string can't be
    // relied on.
    const std::uint64_t length = text.size();

    auto done = finish_listing(Listing::hls, start, stream, query, *settings, *state,
                               playlist_reply(std::move(text)), length, started);
    co_return done;
}

namespace {

// Placeholders carry argument numbers, so a text can leave arguments out: redirect prints argument
// 1 and skips argument 0.
constexpr SegmentTexts kHlsSegmentTexts{
    .request = "Segment request: path={0}, token={1}, ip={2}",
    .redirect = "Cluster redirect for segment {1}",
    .no_channel = "Stream {0} not found for segment {1}",
    .refused = "Session validation failed: {0}",
    .validated = "Session validated: session_id={0}, stream={1}",
    .not_cached = "Segment {0} not found in cache",
    .no_session = "Session {0} not found after validation",
    .blocked = "Session {0} is blocked, rejecting request",
    .counted = "",
    .send_failed = "Failed to send stats for {0}: {1}",
    .build_failed = "Failed to build response: {0}",
    .token_header = "Added X-Generated-Token header: {0}",
    .done = "Segment handler for {0} completed in {1}ms (filtered: {2})",
};

// TS as cached, or cut down to the tracks the viewer asked for.
class HlsSegment final : public SegmentFormat {
public:
    HlsSegment() : SegmentFormat(LogSource::hls, kHlsSegmentTexts) {}

    // Has to run before body and add_trailing_headers, which read the filter_ stored here; without
    // it they would act as if no filter had been asked for. A malformed filter yields the 400
    // reply, and nullopt means no objection.
    std::optional<http::Outcome> check(const ViewerQuery& query) override {
        auto filter = read_filter(query);
        if (!filter) {
            spdlog::warn("Invalid filter.tracks parameter for segment '{}': {}", *query.filter_tracks,
                         filter.error());
            return bare_reply(400, fmt::format("Invalid filter.tracks parameter: {}", filter.error()));
        }
        filter_ = std::move(*filter);
        if (filter_)
            spdlog::debug("Track filter parsed for segment: video_tracks={}, audio_tracks={}", filter_->video_tracks,
                          filter_->audio_tracks);
        return std::nullopt;
    }

    // Hands out the segment's own bytes or a filtered copy, as segment_body decides. The flag
    // passed on tells that a filter was given, which can be true while the bytes are still the
    // whole segment.
    SegmentReplyBody body(config::Segment& segment, const std::string&) override {
        spdlog::debug("Got segment {} with {} bytes", segment.name, segment.data.size());
        SegmentBody cut = segment_body(segment, filter_ ? &*filter_ : nullptr);
        spdlog::debug("Serving segment {} with {} bytes (filter applied: {})", segment.name, cut.bytes.size(),
                      cut.filter_given);
        return SegmentReplyBody{cut.bytes.shared(), segment.name, cut.filter_given};
    }

    std::string content_type(const std::string&) const override { return "video/mp2t"; }

    void add_trailing_headers(http::Response& reply) const override {
        // The headers depend on the parsed filter alone, not on how many bytes were cut. Its text
        // has the same form that render_playlist writes into the URIs.
        if (!filter_) return;
        reply.headers.add("X-Track-Filter-Applied", "true");
        reply.headers.add("X-Track-Filter", config::format_track_filter(filter_->original_order));
    }

private:
    // Holds the state of one request: hls_segment_handler creates a new HlsSegment each time, so
    // requests don't share it.
    std::optional<config::TrackFilter> filter_;
};

}  // namespace

runtime::Task<http::Outcome> hls_segment_handler(std::string tail, ViewerQuery query, http::PeerAddress client,
                                                 http::HeaderMap headers, server::StatePtr state) {
    // Lives in this coroutine's frame, and awaiting deliver_segment keeps that frame alive until
    // delivery ends. Returning the inner task directly would destroy format too early.
    HlsSegment format;
    co_return co_await deliver_segment(format, std::move(tail), std::move(query), client, std::move(headers),
                                       std::move(state));
}

}  // namespace pelorin::viewer
