#pragma once
// Posting one notification document to the notification API.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "notify/context.hpp"
#include "notify/notification.hpp"
#include "runtime/task.hpp"

namespace pelorin::notify {

struct SendLimits {
  // send_api_notification: the whole exchange (the answer's body is read only when it is not 2xx).
  runtime::Duration plain = std::chrono::seconds(15);
  // send_api_notification_confirmed: the whole exchange, body included.
  runtime::Duration confirmed = std::chrono::seconds(30);
  // An answer body larger than this is a failed read.
  std::size_t max_body = 64 * 1024;
};

// true when the API answered 2xx. One request, never retried.
runtime::Task<bool> send_api_notification(ApiNotification notification, const NotificationContext& ctx,
                                          SendLimits limits = {});

// true when the answer's body, trimmed of white space, reads OK in any letter
// case, whatever the status. `attempt` is only reported.
runtime::Task<bool> send_api_notification_confirmed(ApiNotification notification, const NotificationContext& ctx,
                                                    std::uint32_t attempt, SendLimits limits = {});

// The administrator's check of the notification API: one made-up "test" session
// posted like the others. Success is a body that reads OK in any letter case,
// whatever the status. The whole exchange has one time limit and at most
// `max_body` bytes of the answer are read. Failures are the texts the admin
// panel shows ("API notifications are disabled", "Request timeout", ...).
struct TestLimits {
  runtime::Duration time_limit = std::chrono::seconds(10);
  std::size_t max_body = 64 * 1024;
};
ApiNotification test_notification(const NotificationContext& ctx);
runtime::Task<std::expected<void, std::string>> send_test_notification(const NotificationContext& ctx,
                                                                       TestLimits limits = {});

}  // namespace pelorin::notify
