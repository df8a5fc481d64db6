/*
 * Ties a viewer request to a session or refuses it, in two halves around one possible wait.
 * prepare() settles the token and refuses what it can without waiting. The token API is asked only
 * if the allowed count is still open, and finish() then reuses an active session or creates one
 * within that count. The session store may change during the wait, so finish() looks sessions up
 * afresh. Refusals and failures travel as the error string of the result, and database records are
 * queued only when the state has a database.
 */
#include "viewer/session_validate.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "db/database.hpp"
#include "viewer/session_notify.hpp"
#include "viewer/session_settings.hpp"
#include "viewer/session_store.hpp"
#include "viewer/token_text.hpp"
#include "viewer/token_validate.hpp"

namespace pelorin::viewer {

namespace {

using Clock = std::chrono::system_clock;
using Result = std::expected<ValidatedSession, std::string>;

// What the two halves share about one viewer request: prepare() fills it, and finish() only reads
// it after the wait.
struct Request {
    std::string stream;
    ViewerIdentity identity;
    std::string ip;        // without port
    std::string token;     // own or chosen
    bool own_token = false;
    bool generated = false;  // the token is (or becomes) one this server issued
    std::string rt;
    std::chrono::steady_clock::time_point started;
};

void sys_log(const server::ServerState& st, const char* level, std::string message) {
    if (st.db) db::try_log_system(*st.db, level, std::move(message));
}

// Having no database counts as success, so an error from here always means a record that could not
// be queued.
db::DbResult<void> queue(const server::ServerState& st, db::LogRecord record) {
    if (!st.db) return {};
    return db::try_log_record(*st.db, std::move(record));
}

db::DbResult<void> queue_response(const server::ServerState& st, std::string session_id, const std::string& stream,
                                  std::uint32_t allowed, std::uint16_t code) {
    return queue(st, db::ClientResponse{std::move(session_id), stream, Clock::now(), allowed, code});
}

// Logs a refusal's records and returns its message.
std::string refuse(const server::ServerState& st, std::string log_text, std::string session_id,
                   const std::string& stream, std::uint32_t allowed, std::string message) {
    sys_log(st, "WARN", std::move(log_text));
    // A response record that cannot be queued replaces the refusal's message. The request is
    // refused either way; only the text differs.
    if (auto r = queue_response(st, std::move(session_id), stream, allowed, 403); !r)
        return fmt::format("Failed to log response: {}", r.error().text());
    return message;
}

// Saturates instead of wrapping: 5,000,000,000 becomes 4,294,967,295, where a plain cast would
// give 705,032,704.
std::uint32_t clamp_count(std::uint64_t v) {
    return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(v);
}

// Only a token the viewer brought takes part in store lookups. One chosen by prepare() may be
// brand new and held by no session, so a default TokenMatch goes in its place.
TokenMatch match_of(const Request& r) { return r.own_token ? TokenMatch(r.token) : TokenMatch(); }

struct Prepared {
    Request req;
    std::optional<std::uint32_t> allowed;  // nullopt: ask the token API
};

// Steps up to the allowed count, everything that needs no waiting.
std::expected<Prepared, std::string> prepare(const server::ServerState& st, const config::Settings& settings,
                                             std::string stream, const std::optional<std::string>& token,
                                             const std::optional<http::PeerAddress>& peer,
                                             std::optional<std::string> user_agent, RequestType rt) {
    Prepared p;
    Request& r = p.req;
    r.started = std::chrono::steady_clock::now();
    // Copied, because the identity below takes the string itself by move.
    r.stream = stream;
    r.ip = peer ? peer->ip.to_string() : std::string("unknown");
    r.rt = std::string(request_type_name(rt));
    r.identity = ViewerIdentity{std::move(stream), std::move(user_agent), rt};
    auto& store = sessions();

    bool system_token = false;
    // An empty token is treated like a missing one.
    if (token && !token->empty()) {
        r.token = *token;
        r.own_token = true;
        system_token = st.system_token && constant_time_equals(r.token, *st.system_token);
    } else if (!settings.allow_no_token) {
        spdlog::debug("No token provided for stream {} and allow_no_token is false", r.stream);
        return std::unexpected(refuse(st, fmt::format("No token provided for stream {}", r.stream), "unknown",
                                      r.stream, 0, fmt::format("Forbidden: No token provided for stream {}", r.stream)));
    } else {
        // A viewer without a token keeps the one its active session already has, so repeated
        // requests do not each get a new one. Otherwise one is made up: with a key it carries a
        // seal that can be recognised after a restart, without a key it is a plain UUID that only
        // the store can recognise.
        r.generated = true;
        if (auto found = store.find_active(r.identity, std::nullopt))
            r.token = found->token;
        else
            r.token = st.issued_token_key ? issue_viewer_token(*st.issued_token_key) : new_uuid_v4();
    }
    // Built for the debug line alone: not on every request.
    if (spdlog::should_log(spdlog::level::debug))
        spdlog::debug("Validating session for stream={}, token={}, ip(ignored)={}, request_type={}", r.stream,
                      mask_token(r.token), peer ? peer->to_string() : std::string("unknown"), r.rt);

    // Comes before any count is chosen, so a block also holds for the system token and for issued
    // tokens, and no token API call is spent on it. The response is recorded with 0 allowed
    // sessions.
    if (auto blocked = store.find_blocked(r.identity, match_of(r))) {
        spdlog::debug("Blocked session {} found for stream {} (IP ignored), rejecting request", blocked->session_id,
                      r.stream);
        return std::unexpected(refuse(st, fmt::format("Blocked session {} for stream {} (IP ignored)",
                                                      blocked->session_id, r.stream),
                                      blocked->session_id, r.stream, 0,
                                      fmt::format("Forbidden: Session {} is blocked for stream {}",
                                                  blocked->session_id, r.stream)));
    }

    // Only tokens this server issued to token-less viewers skip the token API (also
    // those of an earlier run, known by their seal); the look of a token never does.
    if (r.own_token && settings.allow_no_token && !system_token && issued_by_this_server(st, r.token)) r.generated = true;
    // Both cases take the configured limit. For any other token the count stays empty, which tells
    // validate_session() to ask the token API.
    if (system_token || r.generated) p.allowed = clamp_count(settings.max_sessions_per_token);
    return p;
}

// The new session is kept apart from the result because a request can still fail after its session
// was stored, when the 200 response cannot be queued. The start notification goes out in that case
// too.
struct Finished {
    Result result;
    std::optional<ViewerSession> created;
};

// Reuse, limit, create and accept.
Finished finish(const server::ServerState& st, const Request& r, std::uint32_t allowed) {
    auto& store = sessions();
    const auto masked = mask_token(r.token);
    const auto match = match_of(r);
    const auto now = Clock::now();
    std::optional<ViewerSession> session;
    std::optional<ViewerSession> created;
    std::string queue_error;

    // Runs inside touch_active(), so a queueing error is carried out through queue_error and
    // checked after the call.
    auto on_reuse = [&](const ViewerSession& s) {
        spdlog::debug("Found existing session {} for token {} on stream {} (IP ignored), request_type={}, duration={}s",
                      s.session_id, masked, r.stream, r.rt, s.duration);
        // The session row keeps the order of the session's updates; the rest waits for the lock's release.
        if (auto q = queue(st, db::SessionLog{s}); !q) queue_error = q.error().text();
    };
    session = store.touch_active(r.identity, match, now, on_reuse);
    // Checked before the session itself: a reused session whose row could not be queued fails the
    // request.
    if (!queue_error.empty()) return {std::unexpected(fmt::format("Failed to update session: {}", queue_error)), {}};
    if (session)
        sys_log(st, "INFO",
                fmt::format("Existing session {} found: stream={}, token={}, request_type={}, duration={}s (IP ignored)",
                            session->session_id, r.stream, masked, r.rt, session->duration));

    if (!session) {
        const auto count = store.count_active(r.identity, match);
        // The count is taken before the new session exists, hence <=. With 2 allowed, counts of 0
        // and 1 pass and a count of 2 is refused as "2 >= 2"; with 0 allowed no new session is
        // ever made.
        if (allowed <= count) {
            spdlog::debug("Exceeded allowed sessions ({}) for stream {} with token {} + user_agent, request_type={}",
                          allowed, r.stream, masked, r.rt);
            return {std::unexpected(refuse(
                        st,
                        fmt::format("Exceeded allowed sessions ({}) for stream {} token {} + user_agent, request_type={}",
                                    allowed, r.stream, masked, r.rt),
                        "unknown", r.stream, allowed,
                        fmt::format("Forbidden: Exceeded maximum sessions for token+user_agent: {} >= {}", count,
                                    allowed))),
                    {}};
        }
        ViewerSession s;
        s.session_id = new_uuid_v4();
        s.stream_name = r.stream;
        s.token = r.token;
        // Start and last activity take the same instant, so a new session begins with no idle
        // time.
        s.start_time = now;
        s.active = true;
        s.last_activity = now;
        s.ip = r.ip;
        s.user_agent = r.identity.user_agent;
        s.request_type = r.identity.request_type;
        // The origin flag goes in with the session, so the store can tell tokens this server made
        // up from those the token API has to judge.
        store.insert(s, r.generated);
        spdlog::debug("Created new session {} for token {} on stream {} (IP ignored), request_type={}", s.session_id,
                      masked, r.stream, r.rt);
        if (auto q = queue(st, db::SessionLog{s}); !q)
            return {std::unexpected(fmt::format("Failed to update session: {}", q.error().text())), {}};
        sys_log(st, "INFO",
                fmt::format("New session {} created: stream={}, token={}, request_type={} (IP ignored)", s.session_id,
                            r.stream, masked, r.rt));
        // Copied before the move below: one copy feeds the notification, the other becomes the
        // result.
        created = s;
        session = std::move(s);
    }

    // Reached by reused and new sessions alike. On failure the created session is still handed
    // back, so its start is announced.
    if (auto q = queue_response(st, session->session_id, r.stream, allowed, 200); !q)
        return {std::unexpected(fmt::format("Failed to log response: {}", q.error().text())), created};
    sys_log(st, "INFO",
            fmt::format("Session {} validated: stream={}, token={}, response=200, request_type={} (IP ignored)",
                        session->session_id, r.stream, masked, r.rt));
    spdlog::debug("Session validation completed in {}ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - r.started)
                      .count());
    return {ValidatedSession{std::move(*session), allowed}, created};
}

}  // namespace

runtime::Task<Result> validate_session(std::string stream_name, std::optional<std::string> token,
                                       std::optional<http::PeerAddress> client_address,
                                       std::optional<std::string> user_agent, server::StatePtr state,
                                       http::Client client, RequestType request_type) {
    const server::StatePtr st = state;
    const http::Client api = client;
    const auto settings = current_settings();
    auto prepared = prepare(*st, *settings, stream_name, token, client_address, user_agent, request_type);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    // Takes only the request out of the prepared value; the allowed count beside it stays readable
    // below.
    const Request req = std::move(prepared->req);
    std::uint32_t allowed = 0;
    if (prepared->allowed) {
        allowed = *prepared->allowed;
    } else {
        // The one point where this coroutine waits. An error text from the token check is passed
        // on unchanged, and finish() is then not run.
        auto verdict = co_await validate_token(req.token, req.stream, req.ip, api, st);
        if (!verdict) co_return std::unexpected(std::move(verdict.error()));
        allowed = verdict->count_session;
    }
    auto done = finish(*st, req, allowed);
    // Depends on whether a session was created, not on whether the result is a success. Reused
    // sessions send nothing.
    if (done.created) send_session_start_notification(*done.created, api);
    co_return std::move(done.result);
}

// The store is asked first: it also knows plain UUIDs issued without a key, and a hit spares the
// HMAC. The seal then covers tokens no session holds any more, as long as the key is the same.
bool issued_by_this_server(const server::ServerState& st, std::string_view token) {
    if (sessions().is_generated_token(token)) return true;
    return st.issued_token_key && issued_with(*st.issued_token_key, token);
}

}  // namespace pelorin::viewer
