/*
 * Maps a refusal to one error reply and logs it. rejection_reply tests the reasons in a fixed
 * order and the first match answers; a custom message goes on to custom_reply, which picks the
 * status from the text. Warnings pass through a RepeatedWarning under a cause string, so what goes
 * into that string decides which lines are folded together.
 */
#include "admin/rejection.hpp"

#include <array>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "admin/api.hpp"
#include "admin/routes.hpp"
#include "config/settings_store.hpp"
#include "runtime/json_record.hpp"
#include "runtime/repeated_warning.hpp"

namespace pelorin::admin {

namespace {

std::string login_location(std::string_view admin_path) {
  return fmt::format("/{}/login", admin_path_segment(admin_path));
}

bool is_clean_header_value(std::string_view v) {
  // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and count as
  // below 0x20. They pass here, as do tabs and the empty string.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

http::Response custom_reply(const std::string& message, const config::Settings& settings,
                            runtime::RepeatedWarning& warnings) {
  if (auto folded = warnings.note("custom rejection: " + message))
    spdlog::warn("Unhandled custom rejection: {}{}", message, runtime::folded_suffix(*folded));
  if (message == "Not authenticated") {
    http::Response r = message_reply(302, "Redirect to login");
    std::string location = login_location(settings.admin_path);
    // A line break in the configured path must not reach the header, so the 302 then goes out
    // without a Location.
    if (is_clean_header_value(location)) {
      r.headers.set("location", std::move(location));
    } else {
      spdlog::error("Login redirect left without Location: the admin path holds characters a header cannot carry");
    }
    return r;
  }
  if (message == "Stream not found") return message_reply(404, "Stream not found");
  // The session filter's refusal under restrict_ip, the same reply the login gives.
  if (message == "Access denied: IP not allowed") return message_reply(403, message);
  if (message == "Source returned status: 404 Not Found") return message_reply(404, "Archive not found on source");
  constexpr std::array<std::string_view, 5> bad_input = {"Validation failed", "Invalid source URL", "Must start with",
                                                         "already exists", "Invalid audio tracks"};
  // Substring match, after the exact ones above: "Stream a already exists" gives 400, while "No
  // session found for stream a and session_id b" holds none of the phrases and falls through to
  // 500.
  for (auto phrase : bad_input)
    if (message.find(phrase) != std::string::npos) return message_reply(400, message);
  return message_reply(500, "Internal Server Error: " + message);
}

// The kinds alone: what a refusal carries besides (a content type, a header) is the
// sender's to vary.
std::string kinds_cause(const http::Rejection& rejection) {
  std::string out = "rejection:";
  for (const auto& r : rejection.reasons()) {
    out += ' ';
    out += http::to_string(r.kind);
  }
  return out;
}

}  // namespace

runtime::RepeatedWarning& rejection_warnings() {
  // Built on first use and shared by the callers; a new object per call could not remember which
  // causes were already written.
  static runtime::RepeatedWarning warnings;
  return warnings;
}

http::Response rejection_reply(const http::Rejection& rejection, const config::Settings& settings) {
  return rejection_reply(rejection, settings, rejection_warnings());
}

http::Response rejection_reply(const http::Rejection& rejection, const config::Settings& settings,
                               runtime::RepeatedWarning& warnings) {
  if (rejection.is_not_found()) {
    spdlog::debug("Not found: {}", rejection.debug_string());
    return message_reply(404, "Not Found");
  }
  if (const auto* body = rejection.find(http::RejectionKind::json_body)) {
    // The description is the sender's to vary: one cause for all of them.
    if (auto folded = warnings.note("json body"))
      spdlog::warn("Invalid JSON body: {}{}", body->message, runtime::folded_suffix(*folded));
    // append_escaped has to write the quotes around the text itself, as neither literal next to it
    // has them.
    std::string out = R"({"details":)";
    runtime::json::append_escaped(out, body->message);
    out += R"(,"message":"Invalid JSON body"})";
    return http::Response::json(400, std::move(out));
  }
  if (const auto* custom = rejection.find(http::RejectionKind::custom))
    return custom_reply(custom->message, settings, warnings);
  if (rejection.find(http::RejectionKind::payload_too_large)) return message_reply(413, "Payload Too Large");
  std::string rendered = rejection.debug_string();
  if (auto folded = warnings.note(kinds_cause(rejection)))
    spdlog::warn("Unhandled rejection: {}{}", rendered, runtime::folded_suffix(*folded));
  return message_reply(500, "Internal Server Error: " + rendered);
}

runtime::Task<http::Response> handle_rejection(const http::Request&, http::Rejection rejection) {
  // The local keeps the snapshot alive while the reply is built from a reference to it.
  auto settings = config::get_settings();
  co_return rejection_reply(rejection, *settings);
}

}  // namespace pelorin::admin
