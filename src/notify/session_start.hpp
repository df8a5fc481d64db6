#pragma once
// The notification of a new viewer session, sent beside the viewer's request
// through a bounded queue with a bounded number of requests in flight.
#include <cstddef>
#include <functional>
#include <memory>

#include "config/settings_store.hpp"
#include "http/client.hpp"
#include "notify/context.hpp"
#include "notify/notification.hpp"
#include "notify/sender.hpp"
#include "notify/server_address.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "viewer/session_notify.hpp"
#include "viewer/session_record.hpp"

namespace pelorin::notify {

using SettingsSource = std::function<config::SettingsPtr()>;

ApiNotification session_start_notification(const viewer::ViewerSession& session, const NotificationContext& ctx);

// Decides from the settings of this moment whether the event is wanted and posts it once.
runtime::Task<void> notify_session_start(viewer::ViewerSession session, http::Client client,
                                         config::SettingsPtr settings, ServerAddress& address,
                                         SendLimits limits = {});

struct SessionStartLimits {
  std::size_t queue_capacity = 1024;  // waiting notifications; more are dropped with a warning
  std::size_t in_flight = 16;         // notifications being sent at once
  SendLimits send;
};

class SessionStartQueue final : public viewer::SessionStartNotifier {
 public:
  // Starts the task that works the queue off; it ends once the queue object is gone.
  static std::shared_ptr<SessionStartQueue> start(runtime::Executor ex, SettingsSource settings,
                                                  ServerAddress& address, SessionStartLimits limits = {});
  ~SessionStartQueue() override;

  void submit(viewer::ViewerSession session, http::Client client) override;
  std::size_t waiting() const { return tx_.size(); }

  struct Job {
    viewer::ViewerSession session;
    http::Client client;
  };

 private:
  explicit SessionStartQueue(runtime::Sender<Job> tx) : tx_(std::move(tx)) {}
  runtime::Sender<Job> tx_;
};

}  // namespace pelorin::notify
