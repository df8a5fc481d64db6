/*
 * Posts notification documents over HTTP and decides whether they were delivered. All three
 * senders build their request with notification_request, so headers, time limit and body cap are
 * set in one place. They differ in what counts as success: the plain send looks only at the
 * status, while the confirmed send and the test look only at whether the body reads OK. Errors of
 * the HTTP client are sorted by whether the answer's head had arrived, which separates a silent
 * receiver from a broken body. The two notification senders log failures and return false, and the
 * test returns a text instead.
 */
#include "notify/sender.hpp"

#include <spdlog/spdlog.h>

#include "http/client.hpp"
#include "runtime/unicode_space.hpp"

namespace pelorin::notify {

namespace {

// Bounds only the debug line for a refused notification. How much of the body is read is set by
// SendLimits::max_body.
constexpr std::size_t kLoggedBodyChars = 500;

// The limit covers the whole exchange and the answer's body is capped, so a
// receiver that stalls or floods mid-body cannot hold a notification task.
http::ClientRequest notification_request(const std::string& url, const ApiNotification& n, runtime::Duration limit,
                                         std::size_t max_body) {
  auto request = http::ClientRequest::post(url)
                     .header("Content-Type", "application/json")
                     .header("User-Agent", "stream system api")
                     .with_timeout(limit);
  request.body = serialize_api_notification(n);
  request.max_body_size = max_body;
  return request;
}

// canonical_reason answers an unlisted status with a placeholder text, which is matched exactly
// here. If that text changes, the placeholder itself would reach the log.
std::string_view reason_or_unknown(int status) {
  const auto reason = http::canonical_reason(status);
  return reason == "<unknown status code>" ? std::string_view("Unknown") : reason;
}

// No answer within the limit: the time ran out before the head arrived.
bool timed_out_waiting(const http::ClientError& e) { return e.is_timeout() && !e.after_head; }

// The answer came, but its body could not be read whole (or was larger than the cap).
bool body_failed(const http::ClientError& e) {
  // A time limit that runs out during the body counts here as well. Callers test this first, so a
  // timeout that remains afterwards came before the head.
  return e.after_head || e.kind == http::ClientErrorKind::too_large;
}

// The URL to post to; nullopt (with the warning) when none is configured.
std::optional<std::string> configured_url(const NotificationContext& ctx) {
  if (!ctx.api_notifications_url) spdlog::warn("API notifications URL not configured");
  return ctx.api_notifications_url;
}

// Compares single ASCII letters, so no locale is involved. "OK", "ok", "Ok" and "oK" pass, while
// "OK." has three characters and fails.
bool equals_ok(std::string_view s) {
  return s.size() == 2 && (s[0] == 'O' || s[0] == 'o') && (s[1] == 'K' || s[1] == 'k');
}

}  // namespace

// Streams the reply so that the status is known before any of the body is asked for. `ctx` is held
// by reference and must outlive the task.
runtime::Task<bool> send_api_notification(ApiNotification notification, const NotificationContext& ctx,
                                          SendLimits limits) {
  const ApiNotification n = std::move(notification);
  // Refers into `n`, which lives in the coroutine's frame, so it stays valid across the awaits
  // below.
  const auto& id = n.session_data.session_id;
  // Only the URL is checked here. Whether notifications and the type are enabled is tested by the
  // workers before they call.
  const auto configured = configured_url(ctx);
  if (!configured) co_return false;
  const std::string url = *configured;
  spdlog::debug("Sending {} notification for session {} to {} from server {}", n.notification_type, id, url,
                ctx.server_address);
  // Only the head decides: a 2xx is delivered whatever its body does, so the body is
  // not read then (dropping the stream ends the transfer). Another status's body is
  // read, within the same limit and cap, for the debug line only.
  auto request = notification_request(url, n, limits.plain, limits.max_body);
  request.finite = true;
  auto reply = co_await ctx.client.stream(std::move(request));
  if (!reply) {
    if (timed_out_waiting(reply.error())) {
      spdlog::error("Timeout sending {} notification for session {} to {}", n.notification_type, id, url);
    } else {
      spdlog::error("Failed to send {} notification for session {}: {}", n.notification_type, id,
                    reply.error().message);
    }
    co_return false;
  }
  const int status = reply->head.status;
  if (reply->head.ok()) {
    reply->body.abort();
    spdlog::info("Successfully sent {} notification for session {} (HTTP {})", n.notification_type, id, status);
    co_return true;
  }
  spdlog::warn("API notification failed with HTTP {}: {} for session {}", status, reason_or_unknown(status), id);
  // The result is already false at this point. Reading the body, or failing to, changes only what
  // the debug log says.
  auto body = co_await reply->body.rest_bytes(limits.max_body);
  if (body) {
    const std::string text(body->begin(), body->end());
    spdlog::debug("API response body: {}", runtime::utf8_prefix(text, kLoggedBodyChars));
  } else {
    spdlog::debug("API response body could not be read: {}", body.error().message);
  }
  co_return false;
}

// Awaits the whole answer, since its body is the confirmation. An HTTP 500 with the body " ok\n"
// is trimmed to "ok" and confirms, while an HTTP 200 with an empty page or a JSON object does not.
// A false result leaves the retry to the caller.
runtime::Task<bool> send_api_notification_confirmed(ApiNotification notification, const NotificationContext& ctx,
                                                    std::uint32_t attempt, SendLimits limits) {
  const ApiNotification n = std::move(notification);
  const auto& id = n.session_data.session_id;
  const auto configured = configured_url(ctx);
  if (!configured) co_return false;
  const std::string url = *configured;
  spdlog::debug("Sending {} notification for session {} to {} (attempt {})", n.notification_type, id, url, attempt);
  auto reply = co_await ctx.client.request(notification_request(url, n, limits.confirmed, limits.max_body));
  // Must come before the timeout test, or a limit that ran out in the middle of the body would be
  // reported as a failed read no longer but as a network error.
  if (!reply && body_failed(reply.error())) {
    spdlog::error("🔥 Failed to read response body for session {} (attempt {}): {}", id, attempt,
                  reply.error().message);
    co_return false;
  }
  if (!reply) {
    if (timed_out_waiting(reply.error())) {
      spdlog::error("⏰ Timeout sending {} notification for session {} to {} (attempt {})", n.notification_type, id,
                    url, attempt);
    } else {
      spdlog::error("🔥 Network error sending {} notification for session {} (attempt {}): {}", n.notification_type,
                    id, attempt, reply.error().message);
    }
    co_return false;
  }
  const int status = reply->status;
  // Trimming lets an answer that ends with a line feed still match the exact two-letter test.
  const auto trimmed = runtime::trim_unicode_space(reply->body);
  if (equals_ok(trimmed)) {
    spdlog::info("✅ Received OK response for {} notification for session {} (HTTP {}) on attempt {}",
                 n.notification_type, id, status, attempt);
    co_return true;
  }
  spdlog::warn("❌ API returned HTTP {} but body was '{}' (expected 'OK') for session {} (attempt {})", status, trimmed,
               id, attempt);
  co_return false;
}

// Needs no database row: the session part is made up, while the server part comes from the context
// as in real notifications. "test" is none of the session type constants, so a receiver can tell
// it apart.
ApiNotification test_notification(const NotificationContext& ctx) {
  // Reads the clock anew on each call, so the three times can differ slightly. The server part
  // keeps the context's own timestamp.
  const auto now = [] { return notification_time(std::chrono::system_clock::now()); };
  ApiNotification n;
  n.notification_type = "test";
  n.timestamp = now();
  n.session_data = NotificationSessionData{.session_id = "test-session-id",
                                           .stream_name = "test-stream",
                                           .token = "fake-value",
                                           .start_time = now(),
                                           .end_time = std::nullopt,
                                           .active = true,
                                           .bytes_downloaded = 0,
                                           .last_activity = now(),
                                           .ip = "127.0.0.1",
                                           .user_agent = "test-user-agent",
                                           .duration = 0,
                                           .playlists_downloaded = 0,
                                           .segments_downloaded = 0,
                                           .blocked = false,
                                           .request_type = "test",
                                           .api_notified = false};
  n.server_info = NotificationServerInfo{ctx.server_address, ctx.cluster_id, ctx.timestamp};
  return n;
}

// Asks only whether notifications are enabled, not which types are, so the test can be sent
// whatever the type setting lists.
runtime::Task<std::expected<void, std::string>> send_test_notification(const NotificationContext& ctx,
                                                                       TestLimits limits) {
  if (!ctx.enabled()) co_return std::unexpected(std::string("API notifications are disabled"));
  const NotificationContext& c = ctx;
  // The URL is dereferenced without a check of its own. This relies on ctx.enabled() being true
  // only when a URL is set.
  auto request = notification_request(*c.api_notifications_url, test_notification(c), limits.time_limit,
                                      limits.max_body);
  auto reply = co_await c.client.request(std::move(request));
  if (!reply) {
    const http::ClientError& e = reply.error();
    // The order picks the text: a time limit hit during the body is reported as a failed read, and
    // "Request timeout" is left for an answer that never began.
    if (body_failed(e)) co_return std::unexpected("Failed to read response body: " + e.message);
    if (e.is_timeout()) co_return std::unexpected(std::string("Request timeout"));
    co_return std::unexpected("Request failed: " + e.message);
  }
  const std::string_view body = runtime::trim_unicode_space(reply->body);
  // The status is not tested. It appears in the message so that, for example, a 404 page can be
  // recognised as the cause.
  if (!equals_ok(body))
    co_return std::unexpected(fmt::format("API test failed - expected 'OK' but got '{}' (HTTP {})", body, reply->status));
  spdlog::info("API notification test successful - received OK response (HTTP {}) from server {}", reply->status,
               c.server_address);
  co_return std::expected<void, std::string>{};
}

}  // namespace pelorin::notify
