/*
 * Lets an admin see viewer sessions, stop or reactivate one, and read back logged history. Listing
 * and toggling work on the shared store behind viewer::sessions(), while the history comes from
 * the session_logs table. A toggle changes the session inside the store's update callback and
 * queues a log record from there, and the handler turns the outcome into a plain-text reply. A
 * history request goes from JSON body to cutoff text, then through a parameterised query to rows
 * that are mapped and written as JSON.
 */
#include "admin/sessions.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "admin/log_time_query.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/rows.hpp"
#include "runtime/json_record.hpp"
#include "runtime/time_text.hpp"
#include "viewer/session_store.hpp"

namespace pelorin::admin {

// Both must fit the same session: the id finds it and the stream name has to equal the session's
// own.
struct ToggleSessionRequest {
  std::string stream_name;
  std::string session_id;
};

}  // namespace pelorin::admin

template <>
struct pelorin::runtime::json::Record<pelorin::admin::ToggleSessionRequest> {
  static constexpr std::string_view name = "ToggleSessionRequest";
  static constexpr auto fields =
      std::make_tuple(field("stream_name", &pelorin::admin::ToggleSessionRequest::stream_name),
                      field("session_id", &pelorin::admin::ToggleSessionRequest::session_id));
};

template <>
struct pelorin::runtime::json::Record<pelorin::db::SessionLogRow> {
  using R = pelorin::db::SessionLogRow;
  static constexpr std::string_view name = "SessionLogEntry";
  // Same fields in the same order as the SELECT list in kSessionLogColumns; a column added there
  // needs an entry here to show in the reply.
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("session_id", &R::session_id), field("token", &R::token), field("ip", &R::ip),
      field("stream_name", &R::stream_name), field("request_type", &R::request_type),
      field("start_time", &R::start_time), field("last_activity", &R::last_activity), field("end_time", &R::end_time),
      field("api_notified", &R::api_notified), field("bytes_downloaded", &R::bytes_downloaded),
      field("segments_downloaded", &R::segments_downloaded), field("playlists_downloaded", &R::playlists_downloaded),
      field("duration", &R::duration));
};

namespace pelorin::admin {

namespace {

using runtime::json::Writer;

void write_session(Writer& w, const viewer::ViewerSession& s) {
  // An absent text is written as null, so the key is still there and key and value calls stay
  // paired.
  auto opt_text = [&](const std::optional<std::string>& v) { v ? w.string(*v) : w.null(); };
  w.begin_object();
  w.key("session_id"), w.string(s.session_id);
  w.key("stream_name"), w.string(s.stream_name);
  w.key("token"), w.string(s.token);
  w.key("start_time"), w.string(runtime::rfc3339_z(s.start_time));
  w.key("active"), w.boolean(s.active);
  w.key("bytes_downloaded"), w.unsigned_integer(s.bytes_downloaded);
  w.key("last_activity"), w.string(runtime::rfc3339_z(s.last_activity));
  w.key("ip"), w.string(s.ip);
  w.key("last_segment"), opt_text(s.last_segment);
  w.key("persistent"), w.boolean(s.persistent);
  w.key("blocked"), w.boolean(s.blocked);
  w.key("playlists_downloaded"), w.unsigned_integer(s.playlists_downloaded);
  w.key("segments_downloaded"), w.unsigned_integer(s.segments_downloaded);
  w.key("user_agent"), opt_text(s.user_agent);
  w.key("request_type"), w.string(viewer::request_type_name(s.request_type));
  w.key("end_time");
  s.end_time ? w.string(runtime::rfc3339_z(*s.end_time)) : w.null();
  w.key("api_notified"), w.boolean(s.api_notified);
  w.key("duration"), w.integer(s.duration);
  w.end_object();
}

// Every session that is active or kept as persistent, with the counts.
http::Response list_sessions() {
  auto& store = viewer::sessions();
  std::vector<viewer::ViewerSession> listed;
  store.for_each([&](const viewer::ViewerSession& s) {
    // The copies let counting and writing happen after for_each has returned. A session stopped by
    // toggle_session is inactive but persistent, so it stays listed.
    if (s.active || s.persistent) listed.push_back(s);
  });
  // Counts the whole store, so total_clients can exceed the number of sessions listed: with one
  // active, one persistent and one neither, it is 3 beside two entries.
  const std::size_t total = store.size();
  std::uint64_t active = 0;
  for (const auto& s : listed) active += s.active ? 1 : 0;
  Writer w(false);
  w.begin_object();
  w.key("active_clients"), w.unsigned_integer(active);
  w.key("total_clients"), w.unsigned_integer(total);
  w.key("sessions"), w.begin_array();
  for (const auto& s : listed) write_session(w, s);
  w.end_array();
  w.end_object();
  // Viewer tokens are in it.
  return no_store(json_reply(200, w.take()));
}

// The text for the reply, and whether the log record was accepted; an error here becomes the
// handler's rejection.
struct ToggleOutcome {
  std::string action;
  db::DbResult<void> queued;
};

// Decides and applies the toggle under the session's write lock, and queues its record
// and the system log line before the lock is let go, so no reader sees one without the other.
std::optional<ToggleOutcome> toggle_session(const db::Database& database, const ToggleSessionRequest& req) {
  // Stays empty if the callback does not run or leaves early on a stream mismatch; the caller
  // reports both as no session found.
  std::optional<ToggleOutcome> out;
  viewer::sessions().update(req.session_id, [&](viewer::ViewerSession& s) {
    if (s.stream_name != req.stream_name) return;  // that id belongs to another channel
    std::string action;
    // Active, persistent, blocked = 1,0,0 becomes 0,1,1, and the next toggle gives 1,0,0 again.
    // Mixes that fit neither branch, such as inactive and not blocked, are left alone.
    if (s.active && !s.blocked) {
      s.active = false;
      s.persistent = true;
      s.blocked = true;
      action = "stopped and blocked";
    } else if (!s.active && s.blocked && s.persistent) {
      s.active = true;
      s.persistent = false;
      s.blocked = false;
      s.last_activity = std::chrono::system_clock::now();
      action = "reactivated";
    } else {
      action = "no change (already in desired state)";
    }
    spdlog::debug("Session {} for stream {}: {}", s.session_id, s.stream_name, action);
    // Queued after the flags are set, so the record is made from the new state; the no-change case
    // is recorded as well.
    auto queued = db::try_log_record(database, db::SessionLog{s});
    if (queued)
      db::try_log_system(database, "INFO",
                         fmt::format("Session {} toggled: stream={}, action={}", s.session_id, s.stream_name, action));
    // Moved last, because the log lines above still read action.
    out = ToggleOutcome{std::move(action), std::move(queued)};
  });
  return out;
}

http::Task<http::Outcome> toggle_handler(ApiContext ctx, const http::Request& req) {
  auto body = http::json_body<ToggleSessionRequest>(req);
  if (!body) co_return http::reject(std::move(body.error()));
  auto outcome = toggle_session(*ctx.state->db, *body);
  if (!outcome)
    co_return http::reject(http::Rejection::custom(fmt::format("No session found for stream {} and session_id {}",
                                                               body->stream_name, body->session_id)));
  if (!outcome->queued)
    co_return http::reject(http::Rejection::custom(fmt::format("Failed to update session: {}", outcome->queued.error())));
  // A plain-text reply: no Content-Type of its own.
  http::Response r = http::Response::empty(200);
  r.body = http::SharedBody::from_string(
      fmt::format("Session {} for stream {} {}", body->session_id, body->stream_name, outcome->action));
  co_return r;
}

// The trailing space matters, as the WHERE text is appended directly.
constexpr std::string_view kSessionLogColumns =
    "SELECT id, session_id, token, ip, stream_name, request_type, start_time, last_activity, end_time, api_notified, "
    "bytes_downloaded, segments_downloaded, playlists_downloaded, duration FROM session_logs ";

http::Task<http::Outcome> session_logs_handler(ApiContext ctx, const http::Request& req, std::string key) {
  auto query = log_time_query_body(req);
  if (!query) co_return http::reject(std::move(query.error()));
  const std::string cutoff = log_cutoff_text(query->hours, std::chrono::system_clock::now());
  const std::int64_t after_id = query->after_id.value_or(0);
  spdlog::info("Cutoff timestamp: {}, after_id: {}", cutoff, after_id);
  std::string sql(kSessionLogColumns);
  std::vector<db::Value> params;
  // "all" is a reserved key: it drops the session filter, so a session or token of that name
  // cannot be asked for alone.
  if (key == "all") {
    sql += "WHERE last_activity >= ? AND id > ? ";
  } else {
    sql += "WHERE (session_id = ? OR token = ?) AND last_activity >= ? AND id > ? ";
    // One key is tried as session id and as token, hence bound twice. These two must come before
    // the cutoff and after_id pushed below, since the ? marks are filled by position.
    params = {db::text_value(key), db::text_value(key)};
  }
  sql += "ORDER BY last_activity DESC LIMIT 1000";
  params.push_back(db::text_value(cutoff));
  params.push_back(db::int_value(after_id));
  auto rows = co_await db::fetch_all(ctx.state->pool, std::move(sql), std::move(params));
  if (!rows) co_return http::reject(http::Rejection::custom(fmt::format("Failed to fetch session logs: {}", rows.error())));
  std::vector<db::SessionLogRow> entries;
  entries.reserve(rows->size());
  for (const auto& row : *rows) {
    // One row that cannot be mapped fails the whole request; a partial list is not sent.
    auto entry = db::map_session_row(row);
    if (!entry)
      co_return http::reject(http::Rejection::custom(fmt::format("Failed to fetch session logs: {}", entry.error())));
    entries.push_back(std::move(*entry));
  }
  co_return no_store(json_reply(200, runtime::json::write_compact(entries)));
}

}  // namespace

http::Route viewer_session_routes(const ApiContext& ctx) {
  return http::first_of({
      guarded_route(ctx, "GET", "/api/sessions",
                    [](const http::Request&, Params) -> http::Task<http::Outcome> { co_return list_sessions(); }),
      guarded_route(ctx, "POST", "/api/toggle_session",
                    [ctx](const http::Request& req, Params) { return toggle_handler(ctx, req); }),
  });
}

http::Route session_logs_route(const ApiContext& ctx) {
  // p ends when this lambda returns, while the handler's coroutine may still be running, so the
  // key goes in as a string of its own.
  return guarded_route(ctx, "POST", "/api/session/logs/{}", [ctx](const http::Request& req, Params p) {
    return session_logs_handler(ctx, req, std::string(p.at(0)));
  });
}

}  // namespace pelorin::admin
