/*
 * Describes the body of one posted notification as three nested structs, plus the Record
 * specialisations that give the JSON layer each member's key and place. A sender fills an
 * ApiNotification, serialize_api_notification turns it into the request body, and the nested
 * session and server objects have records of their own. The structs and the records are separate
 * lists, so a member added to a struct needs a matching field entry as well.
 */
#pragma once
// The JSON document of one viewer-session event posted to the notification API.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json_record.hpp"
#include "runtime/time_text.hpp"

namespace pelorin::notify {

// These texts are both the notification_type sent to the API and the values checked against the
// enabled types, so changing one alters the wire format and the meaning of existing settings.
inline constexpr std::string_view kSessionStart = "session_start";
inline constexpr std::string_view kSessionClose = "session_close";
inline constexpr std::string_view kSessionUpdate = "session_update";

struct NotificationSessionData {
  std::string session_id;
  std::string stream_name;
  std::string token;
  std::string start_time;
  // Empty while the session is open. notification_from_row derives `active` from it, so the two
  // agree for rows read from the database.
  std::optional<std::string> end_time;
  bool active = false;
  std::uint64_t bytes_downloaded = 0;
  std::string last_activity;
  std::string ip;
  std::optional<std::string> user_agent;
  std::int64_t duration = 0;
  std::uint32_t playlists_downloaded = 0;
  std::uint32_t segments_downloaded = 0;
  bool blocked = false;
  std::string request_type;
  // Copied from the row as it was loaded. Close notifications therefore carry false, because the
  // close query selects only sessions not yet marked.
  bool api_notified = false;
};

struct NotificationServerInfo {
  std::string server_address;
  std::string cluster_id;
  std::string timestamp;
};

struct ApiNotification {
  std::string notification_type;
  std::string timestamp;
  NotificationSessionData session_data;
  NotificationServerInfo server_info;
};

// Compact JSON, keys in declaration order, absent values as null.
std::string serialize_api_notification(const ApiNotification& n);

// The time text of every notification: UTC, RFC 3339 with "+00:00".
inline std::string notification_time(runtime::SysTime t) { return runtime::rfc3339(t); }

// Whether `types` (the api_notification_types setting) enables `type`: the
// single entry "all", or an entry equal to the type, byte for byte.
bool notification_type_enabled(const std::vector<std::string>& types, std::string_view type);

}  // namespace pelorin::notify

template <>
struct pelorin::runtime::json::Record<pelorin::notify::NotificationSessionData> {
  using D = pelorin::notify::NotificationSessionData;
  static constexpr std::string_view name = "NotificationSessionData";
  // The order of the arguments is the order of the keys, and each key equals its member's name.
  // Renaming a member leaves the JSON unchanged as long as its key text stays.
  static constexpr auto fields = std::make_tuple(
      field("session_id", &D::session_id), field("stream_name", &D::stream_name), field("token", &D::token),
      field("start_time", &D::start_time), field("end_time", &D::end_time), field("active", &D::active),
      field("bytes_downloaded", &D::bytes_downloaded), field("last_activity", &D::last_activity),
      field("ip", &D::ip), field("user_agent", &D::user_agent), field("duration", &D::duration),
      field("playlists_downloaded", &D::playlists_downloaded), field("segments_downloaded", &D::segments_downloaded),
      field("blocked", &D::blocked), field("request_type", &D::request_type), field("api_notified", &D::api_notified));
};

template <>
struct pelorin::runtime::json::Record<pelorin::notify::NotificationServerInfo> {
  using I = pelorin::notify::NotificationServerInfo;
  static constexpr std::string_view name = "NotificationServerInfo";
  static constexpr auto fields = std::make_tuple(field("server_address", &I::server_address),
                                                 field("cluster_id", &I::cluster_id),
                                                 field("timestamp", &I::timestamp));
};

template <>
struct pelorin::runtime::json::Record<pelorin::notify::ApiNotification> {
  using N = pelorin::notify::ApiNotification;
  static constexpr std::string_view name = "ApiNotification";
  static constexpr auto fields =
      std::make_tuple(field("notification_type", &N::notification_type), field("timestamp", &N::timestamp),
                      field("session_data", &N::session_data), field("server_info", &N::server_info));
};
