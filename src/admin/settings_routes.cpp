/*
 * Serves the administrator's view of the settings. A copy with its password and token blanked goes
 * out, and a form coming back is checked, has blank secrets refilled from the running settings and
 * is then passed to stats for validation and saving. Reload works the other way, from the settings
 * file into the shared settings cell. The handler functions take ApiContext by value, so it lives
 * in their coroutine frame across awaits. Both notification handlers start from one context
 * builder, and the URL helpers at the end cut or mask what the statistics and the log show.
 */
#include "admin/settings_routes.hpp"

#include <algorithm>
#include <chrono>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "archive/segment_names.hpp"
#include "config/file_io.hpp"
#include "db/database.hpp"
#include "http/json_body.hpp"
#include "notify/context.hpp"
#include "notify/sender.hpp"
#include "runtime/blocking.hpp"
#include "runtime/json_record.hpp"
#include "runtime/time_text.hpp"
#include "stats/settings_save.hpp"

namespace pelorin::admin {

namespace {

http::Response json_object_reply(unsigned status, const nlohmann::json& body) {
  return json_reply(status, runtime::json::write_compact(body));
}

std::string now_text() { return runtime::rfc3339(std::chrono::system_clock::now()); }

// Segments of live buffer per channel: hours of video at any usual segment length.
constexpr std::uint64_t kMaxBufferSize = 10'000;

// True for the second and later bytes of a multi-byte UTF-8 character, whose top two bits are 10.
// A cut just before such a byte would split the character.
bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// ---- GET and PUT /api/settings, GET /api/system_token

http::Response settings_reply(const config::Settings& current) {
  // The settings object is shared with the rest of the server, so the blanking must happen on a
  // copy.
  config::Settings shown = current;
  // Secrets stay on the server: a form sends "" back to keep them.
  shown.admin_password.clear();
  // Cleared rather than reset: a set token shows as "" and an unset one stays unset, so the panel
  // can still tell the two apart.
  if (shown.admin_token) shown.admin_token->clear();
  return json_reply(200, config::serialize_settings_compact(shown));
}

// Covers bytes 0x00 to 0x1f and 0x7f. The cast matters where char is signed: a UTF-8 byte such as
// 0xc3 would be negative there and pass for a control character.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Values the rules above let through but the running server cannot live with: the
// admin path goes into the login redirect's Location header, an archive root is
// resolved against whatever the working directory is, and the live buffer is held
// in memory. Answered 400 before anything is written.
std::optional<std::string> unusable_setting(const config::Settings& s) {
  // Blank values are the rules' own refusals above.
  if (!config::is_blank(s.admin_path) && has_control_character(s.admin_path))
    return "Validation failed: admin_path must not contain control characters (CR, LF, tab, ...)";
  // The first entry that fails ends the check, so the reply names one problem at a time. For one
  // entry the absolute path rule comes before the control character rule.
  for (const auto& p : s.archive_path) {
    if (config::is_blank(p)) continue;
    if (!p.starts_with('/'))
      return fmt::format("Validation failed: archive_path entries must be absolute paths, got '{}'", p);
    if (has_control_character(p)) return "Validation failed: archive_path entries must not contain control characters";
  }
  // The limit itself is allowed: 10000 passes and 10001 is refused.
  if (s.buffer_size > kMaxBufferSize)
    return fmt::format("Validation failed: buffer_size must be at most {} segments, got {}", kMaxBufferSize,
                       s.buffer_size);
  return std::nullopt;
}

// Three steps in a fixed order: parse and check the form, refill the secrets it left blank, then
// validate and write. The request is held by reference and is read only by the body parser, before
// the first await.
http::Task<http::Outcome> save_settings(ApiContext ctx, const http::Request& req) {
  auto body = http::json_body<config::Settings>(req);
  if (!body) co_return http::reject(std::move(body.error()));
  if (auto why = unusable_setting(*body)) {
    spdlog::error("{}", *why);
    co_return http::reject(http::Rejection::custom(std::move(*why)));
  }
  // One snapshot serves both the refilling of the secrets and the save call, so a reload in
  // between cannot mix values from two sets of settings.
  const config::SettingsPtr current = ctx.settings();
  config::Settings s = std::move(*body);
  // Without these two lines, saving the form as settings_reply sent it out would overwrite both
  // secrets with empty strings. A token missing from the form is not refilled; only a present but
  // empty one means "keep".
  if (s.admin_password.empty()) s.admin_password = current->admin_password;
  if (s.admin_token && s.admin_token->empty()) s.admin_token = current->admin_token;
  co_return co_await stats::validate_and_save_settings(std::move(s), current, ctx.settings_file, ctx.state->db);
}

// ---- POST /api/settings/reload, GET /api/settings/info

http::Task<http::Outcome> reload(ApiContext ctx) {
  spdlog::info("🔄 Settings reload requested via API");
  // The cell is optional in the context. Without one there is nowhere to install reloaded
  // settings, so the request is refused before the file is touched.
  if (!ctx.settings_cell) co_return http::reject(http::Rejection::custom("Settings reload is not available"));
  auto reloaded = co_await config::reload_settings(*ctx.settings_cell, ctx.settings_file.string());
  // A failure is reported three times, to the log, the database log and the client, with the same
  // error text. The client gets a 500 whose JSON has the same message, status and timestamp keys
  // as a success.
  if (!reloaded) {
    const std::string& e = reloaded.error();
    spdlog::error("❌ Failed to reload settings via API: {}", e);
    co_await db::log_system(*ctx.state->db, "ERROR", "Failed to reload settings via API: " + e);
    co_return json_object_reply(
        500, {{"message", "Failed to reload settings: " + e}, {"status", "error"}, {"timestamp", now_text()}});
  }
  // Read back from the cell after the reload, so the reply shows what is installed now. The
  // pointer stays in the frame because s refers into it across the database await below.
  const config::SettingsPtr installed = ctx.settings_cell->get();
  const config::Settings& s = *installed;
  co_await db::log_system(*ctx.state->db, "INFO", "Settings reloaded successfully via API");
  spdlog::info("✅ Settings reloaded successfully: api_notifications_enabled={}, api_notifications_url={}",
               s.api_notifications_enabled,
               s.api_notifications_url ? fmt::format("Some(\"{}\")", loggable_url(*s.api_notifications_url))
                                       : std::string("None"));
  nlohmann::json out = {{"api_notifications_enabled", s.api_notifications_enabled},
                        {"api_notifications_url", nullptr},
                        {"message", "Settings reloaded successfully from file"},
                        {"status", "success"},
                        {"timestamp", now_text()}};
  // The key is already there as null, so clients find it whether or not a URL is configured.
  if (s.api_notifications_url) out["api_notifications_url"] = *s.api_notifications_url;
  co_return json_object_reply(200, out);
}

struct FileInfo {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since the epoch, 0 before it
};

// The stat call may block on a slow disk, so it runs through spawn_blocking with its own copy of
// the path. Its failure comes back as text in the expected value and becomes a 500 reply.
http::Task<http::Outcome> settings_info(ApiContext ctx) {
  auto look = [path = ctx.settings_file]() -> std::expected<FileInfo, std::string> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
      return std::unexpected(
          fmt::format("Failed to get file metadata for {}: {}", path.string(), config::os_error_text(errno)));
    // Times before 1970 are raised to 0: a tv_sec of -5 is reported as 0.
    return FileInfo{static_cast<std::uint64_t>(st.st_size), std::max<std::int64_t>(st.st_mtim.tv_sec, 0)};
  };
  auto info = co_await runtime::spawn_blocking(std::move(look));
  if (!info)
    co_return json_object_reply(500, {{"message", "Failed to get file info: " + info.error()}, {"status", "error"}});
  // A time that civil_second does not accept gets the epoch as its text, while last_modified still
  // carries the number itself.
  std::string iso = archive::civil_second(info->modified) ? archive::rfc3339_seconds(info->modified)
                                                          : std::string("1970-01-01T00:00:00+00:00");
  co_return json_object_reply(200, {{"auto_reload_enabled", true},
                                    {"check_interval_seconds", 1},
                                    {"file_path", "settings.json"},
                                    {"file_size", info->size},
                                    {"last_modified", info->modified},
                                    {"last_modified_iso", std::move(iso)},
                                    {"status", "success"}});
}

// ---- notifications

http::Task<notify::NotificationContext> notification_context(const ApiContext& ctx) {
  // The parameter is a reference, so a copy is kept in this coroutine's frame. The client, the
  // settings and the address cache are all taken from that copy and do not depend on the caller's
  // object during the await.
  const ApiContext c = ctx;
  const http::Client client = c.state->http_clients->api_client;
  // A context with its own address cache uses that one; otherwise the process-wide cache is
  // shared.
  notify::ServerAddress& address = c.server_address ? *c.server_address : notify::server_ip_cache();
  co_return co_await notify::build_notification_context(client, c.settings(), address);
}

http::Task<http::Outcome> notifications_stats(ApiContext ctx) {
  const notify::NotificationContext n = co_await notification_context(ctx);
  nlohmann::json inner = {{"cluster_id", n.cluster_id},
                          {"enabled", n.api_notifications_enabled},
                          {"has_url", n.api_notifications_url.has_value()},
                          {"notification_types", n.api_notification_types},
                          {"server_address", n.server_address}};
  // The full URL is left out of the statistics. has_url is always present, and this key appears
  // only when there is a URL to shorten.
  if (n.api_notifications_url) inner["api_url_masked"] = shortened_url(*n.api_notifications_url);
  co_return json_object_reply(200, {{"api_notifications", std::move(inner)}});
}

// Sends a real notification built from the current settings. A failed send is answered 400 with
// the sender's error text, so the panel can show why.
http::Task<http::Outcome> notification_test(ApiContext ctx) {
  const notify::NotificationContext n = co_await notification_context(ctx);
  auto tested = co_await notify::send_test_notification(n);
  if (!tested) {
    spdlog::error("API notification test failed: {}", tested.error());
    co_return json_object_reply(
        400, {{"message", "API notification test failed: " + tested.error()}, {"status", "error"}});
  }
  spdlog::info("API notification test successful");
  co_return json_reply(200, R"({"message":"API notification test successful","status":"success"})");
}

}  // namespace

std::string shortened_url(std::string_view url) {
  constexpr std::size_t kKept = 10;
  // Cutting starts at 21 bytes. From here on the head and tail can't overlap, since the tail
  // begins at size - 10, which is at least 11.
  if (url.size() <= 2 * kKept) return std::string(url);
  // url[head] is the first byte dropped. If a two-byte character fills bytes 9 and 10, url[10] is
  // a continuation byte, head steps back to 9 and the whole character goes.
  std::size_t head = kKept;
  while (head > 0 && utf8_continuation(url[head])) --head;
  // The tail moves forward instead: with 30 bytes it starts at 20, or at 21 if byte 20 is the
  // second half of a character. Both loops only shorten what is kept, so neither side exceeds 10
  // bytes.
  std::size_t tail = url.size() - kKept;
  while (tail < url.size() && utf8_continuation(url[tail])) ++tail;
  return std::string(url.substr(0, head)) + "..." + std::string(url.substr(tail));
}

// Works by cutting from the right, fragment, then query, then user information. As an example,
// "u:p@h/x?k=v#f" becomes "***@h/x?***".
std::string loggable_url(std::string_view url) {
  std::string_view rest = url;
  // The fragment must go first, because a '?' after '#' belongs to the fragment and would
  // otherwise be taken for the start of a query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  bool has_query = false;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    has_query = true;
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string out;
  // With the query already removed, a "://" inside a query value can't be mistaken for the end of
  // the scheme. Text without a scheme is treated as starting with the authority.
  std::size_t authority = 0;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) authority = sep + 3;
  out.append(rest.substr(0, authority));
  std::string_view after = rest.substr(authority);
  // User information can only stand before the first slash, so an '@' in the path is left alone.
  // Without a slash, find gives npos and min turns it into the full length.
  const std::size_t end = std::min(after.find('/'), after.size());
  // The last '@' is used, so a password that itself holds an '@' is hidden whole. The '@' stays in
  // the output to show that something was masked.
  if (auto at = after.substr(0, end).rfind('@'); at != std::string_view::npos) {
    out += "***";
    after = after.substr(at);
  }
  out.append(after);
  if (has_query) out += query.empty() ? "?" : "?***";
  return out;
}

http::Route settings_routes(const ApiContext& ctx) {
  return http::first_of({
      guarded_route(ctx, "GET", "/api/settings",
                    [ctx](const http::Request&, Params) -> http::Task<http::Outcome> {
                      const config::SettingsPtr current = ctx.settings();
                      spdlog::info("Retrieved settings for admin panel");
                      co_return settings_reply(*current);
                    }),
      guarded_route(ctx, "PUT", "/api/settings",
                    [ctx](const http::Request& req, Params) { return save_settings(ctx, req); }),
      guarded_route(ctx, "GET", "/api/system_token",
                    [ctx](const http::Request&, Params) -> http::Task<http::Outcome> {
                      // A server without a system token answers with an empty string, so the key
                      // is always present and always a string.
                      nlohmann::json out = {{"system_token", ctx.state->system_token ? *ctx.state->system_token : ""}};
                      co_return json_object_reply(200, out);
                    }),
  });
}

http::Route notification_test_route(const ApiContext& ctx) {
  return guarded_route(ctx, "POST", "/api/admin/test-api-notifications",
                       [ctx](const http::Request&, Params) { return notification_test(ctx); });
}

http::Route settings_info_routes(const ApiContext& ctx) {
  return http::first_of({
      guarded_route(ctx, "GET", "/api/admin/api-notifications-stats",
                    [ctx](const http::Request&, Params) { return notifications_stats(ctx); }),
      guarded_route(ctx, "POST", "/api/settings/reload", [ctx](const http::Request&, Params) { return reload(ctx); }),
      guarded_route(ctx, "GET", "/api/settings/info",
                    [ctx](const http::Request&, Params) { return settings_info(ctx); }),
  });
}

}  // namespace pelorin::admin
