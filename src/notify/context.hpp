#pragma once
// What every notification is sent with: the notification settings of one
// snapshot, this server's address, the moment it was built and the HTTP client.
#include <optional>
#include <string>
#include <vector>

#include "config/settings_store.hpp"
#include "http/client.hpp"
#include "notify/notification.hpp"
#include "notify/server_address.hpp"
#include "runtime/task.hpp"

namespace pelorin::notify {

struct NotificationContext {
  std::vector<std::string> api_notification_types;
  std::string server_address;
  std::string cluster_id;
  std::string timestamp;
  std::optional<std::string> api_notifications_url;
  http::Client client;
  bool api_notifications_enabled = false;

  // Sending is switched on and has somewhere to go.
  bool enabled() const { return api_notifications_enabled && api_notifications_url.has_value(); }
  bool type_enabled(std::string_view type) const;
};

// An event document: the session's data under this context's server information,
// timestamped now.
ApiNotification make_notification(std::string_view type, NotificationSessionData session, const NotificationContext& ctx);

// Waits while the address is being found; never fails.
runtime::Task<NotificationContext> build_notification_context(http::Client client, config::SettingsPtr settings,
                                                              ServerAddress& address);

}  // namespace pelorin::notify
