/*
 * Turns the raw parts of a viewer's request into checked values: query strings into records,
 * playlist file names into a start and a duration, headers and peer into text. The parsers are all
 * or nothing, so one bad known field gives nullopt and no half-filled record gets out.
 * read_viewer_query turns that nullopt into the rejection a route returns. The functions share no
 * state and can be called in any order.
 */
#include "viewer/viewer_query.hpp"

#include <charconv>

namespace pelorin::viewer {

namespace {

// Tells a repeated key by the field being set already, not by its text: "token=&token=a" fails
// too, since an empty value still fills the optional.
template <class T>
bool set_once(std::optional<T>& field, T value) {
    if (field) return false;
    field = std::move(value);
    return true;
}

}  // namespace

std::optional<ViewerQuery> parse_viewer_query(std::string_view query) {
    ViewerQuery q;
    // No query at all is valid and gives a record with every field unset.
    if (query.empty()) return q;
    auto pairs = http::parse_form(query);
    if (!pairs) return std::nullopt;
    for (auto& [key, value] : *pairs) {
        // Stays true for a key that matches no branch, which is how unknown keys pass.
        bool ok = true;
        if (key == "token") ok = set_once(q.token, std::move(value));
        else if (key == "utc") ok = set_once(q.utc, std::move(value));
        else if (key == "lutc") ok = set_once(q.lutc, std::move(value));
        else if (key == "filter.tracks") ok = set_once(q.filter_tracks, std::move(value));
        else if (key == "start_time" || key == "duration") {
            auto n = parse_decimal_i64(value);
            if (!n) return std::nullopt;
            ok = set_once(key == "start_time" ? q.start_time : q.duration, *n);
        }
        if (!ok) return std::nullopt;
    }
    return q;
}

// Only these three keys are known here: "start_time=100&duration=60&utc=5" gives 100, 60 and no
// token, and a repeated "utc" does no harm.
std::optional<ArchiveQuery> parse_archive_query(std::string_view text) {
    auto pairs = http::parse_form(text);
    if (!pairs) return std::nullopt;
    std::optional<std::int64_t> start_time;
    std::optional<std::int64_t> duration;
    std::optional<std::string> token;
    for (auto& [key, value] : *pairs) {
        if (key == "token") {
            if (token) return std::nullopt;
            token = std::move(value);
        } else if (key == "start_time" || key == "duration") {
            auto& field = key == "start_time" ? start_time : duration;
            auto n = parse_decimal_i64(value);
            if (!n || field) return std::nullopt;
            field = *n;
        }
    }
    // Also refuses an empty query, as both numbers are required.
    if (!start_time || !duration) return std::nullopt;
    return ArchiveQuery{*start_time, *duration, std::move(token)};
}

// For "video-100-60.m3u8" rest is "100-60.m3u8" and middle "100-60", giving prefix "video", start
// 100 and duration 60.
std::optional<DvrName> parse_dvr_name(std::string_view file) {
    DvrName out;
    std::string_view rest;
    for (std::string_view p : {std::string_view("archive-"), std::string_view("video-"), std::string_view("index-")}) {
        if (file.starts_with(p)) {
            rest = file.substr(p.size());
            // The last character is cut so that the prefix is stored without its dash; "archive-"
            // leaves it unset.
            if (p != "archive-") out.prefix = std::string(p.substr(0, p.size() - 1));
            break;
        }
    }
    // A name with none of the three prefixes ends here too, because rest is still empty.
    if (rest.size() < 5 || !rest.ends_with(".m3u8")) return std::nullopt;
    std::string_view middle = rest.substr(0, rest.size() - 5);
    auto dash = middle.find('-');
    // Exactly one dash may remain, so a negative number never gets through: "-5-60" and "100--60"
    // both hold a second one.
    if (dash == std::string_view::npos || middle.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
    auto start = parse_decimal_i64(middle.substr(0, dash));
    auto duration = parse_decimal_i64(middle.substr(dash + 1));
    if (!start || !duration) return std::nullopt;
    out.start = *start;
    out.duration = *duration;
    return out;
}

std::expected<ViewerQuery, http::Rejection> read_viewer_query(const http::Request& req) {
    auto q = parse_viewer_query(req.query);
    if (!q) return std::unexpected(http::Rejection::of(http::RejectionKind::invalid_query, "Invalid query string"));
    return std::move(*q);
}

http::PeerAddress client_address(const http::Request& req) {
    if (req.peer) return *req.peer;
    return http::PeerAddress{boost::asio::ip::address_v4::any(), 0};
}

// One byte outside the range replaces the whole text, so an agent with UTF-8 letters is reported
// as "Unknown". A header that is present but empty stays an empty string.
std::optional<std::string> request_user_agent(const http::HeaderMap& headers) {
    auto ua = headers.get("user-agent");
    if (!ua) return std::nullopt;
    for (unsigned char c : *ua)
        if (c != '\t' && (c < 32 || c > 126)) return std::string("Unknown");
    return std::string(*ua);
}

// The fallback covers only the missing header; an empty one is still returned empty.
std::string request_user_agent_or_unknown(const http::HeaderMap& headers) {
    return request_user_agent(headers).value_or("Unknown");
}

bool may_name_channel(std::string_view name) noexcept {
    // Counts bytes and runs first, so the loop looks at 15 at the most however long the path
    // segment is.
    if (name.size() < 2 || name.size() > 15) return false;
    for (char c : name) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string client_ip_text(const http::PeerAddress& address) { return address.ip.to_string(); }

}  // namespace pelorin::viewer
