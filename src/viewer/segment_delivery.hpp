#pragma once
// The one delivery path of the live segment outputs (TS, MP4-boxed, DASH): permit,
// cluster redirect, channel lookup, session, request and response rows, cache lookup,
// session and channel counters, statistics and the reply. A format brings only its own
// steps (what it checks first, how it turns the cached segment into a body, its own
// headers) and the wording of its log lines.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/segment.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "runtime/task.hpp"
#include "server/state.hpp"
#include "viewer/request_log.hpp"
#include "viewer/viewer_query.hpp"

namespace pelorin::viewer {

// Debug and error lines of one format, as fmt texts. The numbers say which argument a
// line may name; a line leaves out what its format does not show. An empty
// `redirect`, `refused` or `counted` means the format has no such step or line.
struct SegmentTexts {
    std::string_view request;       // {0} tail, {1} query token, {2} ip, {3} ms waited for the permit
    std::string_view redirect;      // {0} stream, {1} tail
    std::string_view no_channel;    // {0} stream, {1} tail
    std::string_view refused;       // {0} refusal
    std::string_view validated;     // {0} session id, {1} stream, {2} masked token, {3} ip
    std::string_view not_cached;    // {0} tail
    std::string_view no_session;    // {0} session id, {1} masked token, {2} stream, {3} ip
    std::string_view blocked;       // {0} session id, {1} masked token, {2} stream
    std::string_view counted;       // {0} session id, {1} bytes, {2} segments, {3} last activity
    std::string_view send_failed;   // {0} stream, {1} error
    std::string_view build_failed;  // {0} error
    std::string_view token_header;  // {0} masked token
    std::string_view done;          // {0} tail, {1} ms, {2} filter applied, {3} stream
};

struct SegmentReplyBody {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::string name;  // what the session records as its last segment
    bool filter_given = false;
};

class SegmentFormat {
public:
    SegmentFormat(LogSource source, const SegmentTexts& texts) : source(source), texts(texts) {}
    SegmentFormat(const SegmentFormat&) = delete;
    SegmentFormat& operator=(const SegmentFormat&) = delete;
    virtual ~SegmentFormat() = default;

    // Runs right after the permit: a refusal ends the request before anything else.
    virtual std::optional<http::Outcome> check(const ViewerQuery&) { return std::nullopt; }
    virtual std::string cache_key(const std::string& tail) const { return tail; }
    // The reply body of the cached segment (which it may consume).
    virtual SegmentReplyBody body(config::Segment& segment, const std::string& tail) = 0;
    virtual std::string content_type(const std::string& tail) const = 0;
    // Headers of the format's own, after the generated-token header.
    virtual void add_trailing_headers(http::Response&) const {}

    const LogSource source;
    const SegmentTexts& texts;
    // A viewer without a readable User-Agent reaches the session as "Unknown" (else as none).
    bool unknown_agent_to_session = true;
    // A segment missing from the cache still gets its 404 response row.
    bool logs_not_cached = true;
    // The server-wide outgoing byte count includes this format.
    bool counts_total_outgoing = true;
    // "Access-Control-Allow-Origin: *" before the token header.
    bool open_origin = false;
};

runtime::Task<http::Outcome> deliver_segment(SegmentFormat& format, std::string tail, ViewerQuery query,
                                             http::PeerAddress client, http::HeaderMap headers,
                                             server::StatePtr state);

}  // namespace pelorin::viewer
