/*
 * Gathers settings and the server's address into one context, from which any number of event
 * documents can then be stamped.
 */
#include "notify/context.hpp"


namespace pelorin::notify {

// Looks only at the type list, not at enabled(). A list of just "all" accepts every type.
bool NotificationContext::type_enabled(std::string_view type) const {
  return notification_type_enabled(api_notification_types, type);
}

// The document carries two times: its own, taken now, and the context's, taken when that was
// built.
ApiNotification make_notification(std::string_view type, NotificationSessionData session,
                                  const NotificationContext& ctx) {
  return ApiNotification{.notification_type = std::string(type),
                         .timestamp = notification_time(std::chrono::system_clock::now()),
                         .session_data = std::move(session),
                         .server_info = NotificationServerInfo{ctx.server_address, ctx.cluster_id, ctx.timestamp}};
}

runtime::Task<NotificationContext> build_notification_context(http::Client client, config::SettingsPtr settings,
                                                              ServerAddress& address) {
  const config::SettingsPtr s = settings;
  // Awaited before the timestamp is taken, so the wait does not make it stale. `address` is held
  // by reference and must outlive this wait.
  std::string server = co_await address.get(s->address);
  NotificationContext ctx{.api_notification_types = s->api_notification_types,
                          .server_address = std::move(server),
                          .cluster_id = s->cluster_id,
                          .timestamp = notification_time(std::chrono::system_clock::now()),
                          .api_notifications_url = s->api_notifications_url,
                          .client = client,
                          .api_notifications_enabled = s->api_notifications_enabled};
  co_return ctx;
}

}  // namespace pelorin::notify
